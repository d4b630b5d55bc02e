// Feeds arbitrary bytes to the readers of the import's folder worker: the worker's reader of a
// plan (in a check's or a clean-up's request) and the application's readers of the worker's
// answers. A plan read is written back to the very same bytes; an answer reads as one thing.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "app/folders/ImportFolderWork.h"

namespace {

using namespace hushwarden;

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const unsigned char> bytes(data, size);
    if (const auto plan = ImportFolderWork::decodePlan(bytes)) {
        require(plan->variables.size() <= DotEnvImportPlan::maximumVariables);
        const SecretBytes again = ImportFolderWork::encodePlan(*plan);
        require(again == SecretBytes::copyOf(bytes));
    }
    // A plan, or a refusal's sentence, never both.
    if (const auto answer = ImportFolderWork::readPlanAnswer(bytes)) require(!answer->plan || answer->failure.empty());
    (void)ImportFolderWork::readRevalidateAnswer(bytes);
    (void)ImportFolderWork::readCleanUpAnswer(bytes);
    return 0;
}
