#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/folders/DotEnvImportError.h"
#include "core/ipc/FolderWorker.h"
#include "core/model/VariableRecords.h"
#include "platform/base/SecretBytes.h"
#include "platform/process/WorkerProcess.h"

namespace hushwarden {

// The pickers' looks into a folder the person chose or typed, as requests to a folder worker
// (FolderWorker) and their answers: the import's check of a chosen folder, and the editor's
// resolution of a typed or chosen path. Neither reads a file's content: nothing here is a
// secret, and no path goes into an error's text.
class FolderCheckWork final {
public:
    FolderCheckWork() = delete;

    enum class Kind : std::uint8_t { importFolderCheck = 32, resolveFolder = 33 };

    [[nodiscard]] static std::vector<unsigned char> importFolderCheckRequest(std::string_view folderPath);
    [[nodiscard]] static std::vector<unsigned char> resolveRequest(std::string_view typed, std::string_view homeDirectory);

    // The worker's readers of the two requests; nothing for bytes that are no such request, whole.
    [[nodiscard]] static std::optional<std::string> readImportFolderCheckRequest(std::span<const unsigned char> bytes);
    struct ResolveRequest {
        std::string typed;
        std::string homeDirectory;
    };
    [[nodiscard]] static std::optional<ResolveRequest> readResolveRequest(std::span<const unsigned char> bytes);

    // The check's answer: taken, refused by the importer (its reason), or unreadable for
    // another reason (the picker's generic sentence).
    struct CheckAnswer {
        enum class Verdict : std::uint8_t { taken, refused, unreadable };
        Verdict verdict = Verdict::unreadable;
        DotEnvImportError::Code code = DotEnvImportError::Code::unsafeDirectory;
    };
    // Nothing for bytes that are no such answer.
    [[nodiscard]] static std::optional<CheckAnswer> readCheckAnswer(std::span<const unsigned char> bytes);
    // The folder the path resolves to, or none where it does not; nothing for bytes that are
    // no such answer.
    [[nodiscard]] static std::optional<std::optional<ScopedDirectory>> readResolveAnswer(std::span<const unsigned char> bytes);

    // The worker's answer to one of these requests; nothing for bytes that are none.
    [[nodiscard]] static std::optional<SecretBytes> answer(std::span<const unsigned char> request);

    // The refusal for a look that got no answer (outcome not answered), by its cause.
    [[nodiscard]] static DotEnvImportError::Code refusalOf(FolderWorkerClient::Outcome outcome) noexcept;

    // As the picker asks it: of the folder workers where a worker program is set, else in
    // this process (DotEnvImporter::validateFolder). Waits as long as the folder takes, until
    // `cancel`. Throws DotEnvImportError for the importer's refusal (folderNotResponding once
    // cancelled), std::runtime_error for a folder that could not be checked otherwise.
    static void checkImportFolder(std::string_view folderPath, const Cancellation* cancel);

    // As the editor asks it: resolved, not a folder that can be chosen, or no answer within
    // `bound` (a share that stopped answering; only where a worker program is set), or not
    // looked into at all, by why not: no process could be started to look, the one started
    // broke, or as many looks wait in shares that stopped answering as are kept.
    struct Resolution {
        enum class Outcome : std::uint8_t { resolved, failed, notAnswering, lookNotStarted, lookBroken, tooManyLooksWaiting };
        Outcome outcome = Outcome::failed;
        std::optional<ScopedDirectory> directory;
    };
    [[nodiscard]] static Resolution resolve(std::string_view typed, std::string_view homeDirectory,
                                            std::chrono::milliseconds bound);
};

}  // namespace hushwarden
