// Feeds arbitrary bytes to the readers of the import's, the pickers' and the folder setup's
// folder worker: the worker's readers of a plan (in a check's request), of a clean-up's step,
// of the pickers' requests and of the folder setup's, and the application's readers of the
// worker's answers. A plan, a clean-up's step, a picker's request or a folder setup's look
// read is written back to the very same bytes; an answer reads as one thing; and the clean-up's
// steps sent for a plan read are the same bytes whatever its values.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "app/folders/FolderCheckWork.h"
#include "app/folders/ImportFolderWork.h"
#include "app/folders/SelectorEditorWork.h"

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
        // A clean-up's step sends names and files, never a value: the bytes sent for the plan
        // with its values are those sent for the same plan with other values.
        DotEnvImportPlan otherValues{plan->sources, plan->id, plan->directory, {}};
        for (const DotEnvImportVariable& variable : plan->variables) {
            std::vector<unsigned char> other(variable.value.expose().begin(), variable.value.expose().end());
            for (unsigned char& byte : other) byte = static_cast<unsigned char>(~byte);
            other.push_back(0x5a);
            otherValues.variables.push_back({variable.name, SecretBytes::copyOf(other), variable.sourceFileName});
        }
        for (const ImportFolderWork::Kind step : {ImportFolderWork::Kind::listNames, ImportFolderWork::Kind::deleteSources}) {
            require(ImportFolderWork::cleanUpRequest(step, *plan) == ImportFolderWork::cleanUpRequest(step, otherValues));
        }
    }
    // A clean-up's step reads back as the very bytes sent for it.
    if (const auto cleanUp = ImportFolderWork::readCleanUpRequest(bytes)) {
        const auto again = ImportFolderWork::cleanUpRequest(cleanUp->step, cleanUp->plan);
        require(std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()));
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
    // The folder setup's requests and answers.
    if (const auto look = SelectorEditorWork::readProposalRequest(bytes)) {
        require(SelectorEditorWork::proposalRequest(look->directory, look->names) == SecretBytes::copyOf(bytes));
    }
    (void)SelectorEditorWork::readApplyRequest(bytes);
    (void)SelectorEditorWork::readProposalAnswer(bytes);
    (void)SelectorEditorWork::readApplyAnswer(bytes);
    return 0;
}
