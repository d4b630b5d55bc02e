#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

    enum class Kind : std::uint8_t { plan = 16, revalidate = 17, cleanUp = 18 };

    [[nodiscard]] static SecretBytes planRequest(std::string_view folderPath, std::string_view homeDirectory);
    [[nodiscard]] static SecretBytes revalidateRequest(const DotEnvImportPlan& plan);
    [[nodiscard]] static SecretBytes cleanUpRequest(const DotEnvImportPlan& plan);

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
    // deleted.
    [[nodiscard]] static std::optional<std::string> cleanUp(const DotEnvImportPlan& plan);

    // The plan's own encoding, for both directions; exposed for the fuzz target.
    [[nodiscard]] static SecretBytes encodePlan(const DotEnvImportPlan& plan);
    [[nodiscard]] static std::optional<DotEnvImportPlan> decodePlan(std::span<const unsigned char> bytes);
};

}  // namespace hushwarden
