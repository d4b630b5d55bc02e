// Feeds arbitrary bytes to the readers of the import's and the pickers' folder worker: the
// worker's readers of a plan (in a check's or a clean-up's request) and of the pickers'
// requests, and the application's readers of the worker's answers. A plan or a picker's
// request read is written back to the very same bytes; an answer reads as one thing.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "app/folders/FolderCheckWork.h"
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
    if (const auto folder = FolderCheckWork::readImportFolderCheckRequest(bytes)) {
        const auto again = FolderCheckWork::importFolderCheckRequest(*folder);
        require(std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()));
    }
    if (const auto resolve = FolderCheckWork::readResolveRequest(bytes)) {
        const auto again = FolderCheckWork::resolveRequest(resolve->typed, resolve->homeDirectory);
        require(std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()));
    }
    (void)FolderCheckWork::readCheckAnswer(bytes);
    // A resolved folder is an absolute path.
    if (const auto resolved = FolderCheckWork::readResolveAnswer(bytes); resolved && *resolved) {
        require((*resolved)->canonicalPath.starts_with('/'));
    }
    return 0;
}
