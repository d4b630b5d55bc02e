#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/folders/DotEnvImporter.h"
#include "platform/base/SecretBytes.h"
#include "platform/process/WorkerProcess.h"

namespace hushwarden {

// The dotenv import's looks into and writes to the person's folder, as requests to a folder
// worker (FolderWorker) and their answers: the plan, its check at the commit, and the clean-up
// (the names into .env.warden, the plaintext files deleted). A plan holds the values read:
// requests and answers that carry one are kept as secrets, end to end.
class ImportFolderWork final {
public:
    ImportFolderWork() = delete;

    // The clean-up is two requests, so that a folder that stops answering in the second is
    // known to have its .env.warden written.
    enum class Kind : std::uint8_t { plan = 16, revalidate = 17, listNames = 18, deleteSources = 19 };

    [[nodiscard]] static SecretBytes planRequest(std::string_view folderPath, std::string_view homeDirectory);
    [[nodiscard]] static SecretBytes revalidateRequest(const DotEnvImportPlan& plan);
    // The clean-up's step (listNames or deleteSources) with the plan's folder, files and
    // names, and none of its values: they are stored by then, and the files' digests stand
    // for them.
    [[nodiscard]] static std::vector<unsigned char> cleanUpRequest(Kind step, const DotEnvImportPlan& plan);
    struct CleanUpRequest {
        Kind step = Kind::listNames;
        // Every value empty.
        DotEnvImportPlan plan;
    };
    // The worker's reader of it; nothing for bytes that are no such request, whole.
    [[nodiscard]] static std::optional<CleanUpRequest> readCleanUpRequest(std::span<const unsigned char> bytes);

    // A plan, or the sentence that refused it; nothing for bytes that are neither.
    struct PlanAnswer {
        std::optional<DotEnvImportPlan> plan;
        std::string failure;
    };
    [[nodiscard]] static std::optional<PlanAnswer> readPlanAnswer(std::span<const unsigned char> bytes);
    // The check's or the clean-up's answer: nothing when it went through, else the refusal.
    // Bytes that are no such answer are a refusal too (sourceChanged, cleanupIncomplete).
    [[nodiscard]] static std::optional<DotEnvImportError> readRevalidateAnswer(std::span<const unsigned char> bytes);
    [[nodiscard]] static std::optional<std::string> readCleanUpAnswer(std::span<const unsigned char> bytes);

    // The worker's answer to one of these requests, or to one of FolderCheckWork's (the
    // worker programs' one chain after FolderWorker's own); nothing for bytes that are none.
    [[nodiscard]] static std::optional<SecretBytes> answer(std::span<const unsigned char> request);

    // The three as the application asks them: of the folder workers where a worker program
    // is set (FolderWorkers), else in this process. The plan waits as long as the folder
    // takes, until `cancel`; a cancelled plan answers with an empty failure.
    [[nodiscard]] static PlanAnswer plan(std::string_view folderPath, std::string_view homeDirectory,
                                         const Cancellation* cancel);
    // Throws DotEnvImportError, folderNotResponding when the folder has not answered within
    // `bound`.
    static void revalidate(const DotEnvImportPlan& plan, std::chrono::milliseconds bound);
    // The refusal's sentence, or nothing once the names are in .env.warden and the files
    // deleted. Ends within `bound`, both steps together: a folder that has not answered by
    // then is said so (selectorNotResponding, deletionNotResponding) and its worker left
    // behind, so that the import lets go of everything it holds.
    [[nodiscard]] static std::optional<std::string> cleanUp(const DotEnvImportPlan& plan,
                                                            std::chrono::milliseconds bound);

    // The plan's own encoding, for both directions; exposed for the fuzz target.
    [[nodiscard]] static SecretBytes encodePlan(const DotEnvImportPlan& plan);
    [[nodiscard]] static std::optional<DotEnvImportPlan> decodePlan(std::span<const unsigned char> bytes);
};

}  // namespace hushwarden
