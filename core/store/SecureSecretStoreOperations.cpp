// What the protected operations share: the input checks, the prompt and the trip to the
// main actor for the caller's checks.

#include <exception>
#include <string>

#include "core/model/HushwardenError.h"
#include "core/model/MetadataRules.h"
#include "core/store/SecureSecretStore.h"
#include "core/store/internal/EnvelopeSealer.h"
#include "core/store/internal/OwnerAuthentication.h"
#include "core/store/internal/VerifiedSecretState.h"

namespace hushwarden {

namespace {

using Code = HushwardenError::Code;

constexpr const char* kPartialCompletionText =
    " protected variables were saved before the import stopped. The source files were not deleted. Review the "
    "protected list and the selected folder before continuing.";
constexpr const char* kIndeterminateText =
    "The protected import stopped in an indeterminate state. The source files were not deleted. Review the protected "
    "list and the selected folder before continuing.";

std::string batchMessage(SecretBatchCreationError::Code code, std::size_t completedCount) {
    switch (code) {
    case SecretBatchCreationError::Code::partialCompletion:
        return std::to_string(completedCount) + kPartialCompletionText;
    case SecretBatchCreationError::Code::indeterminate: return kIndeterminateText;
    }
    return "Unexpected error.";
}

}  // namespace

SecretBatchCreationError::SecretBatchCreationError(Code code, std::size_t completedCount)
    : FixedMessageError(batchMessage(code, completedCount)), code_(code), completedCount_(completedCount) {}

SecretBatchCreationError SecretBatchCreationError::partialCompletion(std::size_t completedCount) {
    return {Code::partialCompletion, completedCount};
}

SecretBatchCreationError SecretBatchCreationError::indeterminate() { return {Code::indeterminate, 0}; }

void SecureSecretStore::checkValue(const SecretBytes& value) { EnvelopeSealer::requireSealableValue(value); }

void SecureSecretStore::checkNote(const std::optional<std::string>& note) {
    if (note && !SecretNotePolicy::isValid(std::string_view(*note))) {
        throw HushwardenError(Code::invalidVariableDescription);
    }
}

void SecureSecretStore::checkExpiration(const std::optional<Date>& expiresAt) {
    // Only the wire form is required; a date in the past is the caller's business.
    if (expiresAt) (void)SecretMetadataDatePolicy::millisecondsSince1970(*expiresAt);
}

void SecureSecretStore::requireSameSnapshot(const VerifiedSecretState& before, const VerifiedSecretState& after) {
    // The user approved a change to the store as it was before the prompt. Anything that
    // committed meanwhile without our lock (a process that ignores it, a restored backup)
    // makes that approval stale.
    if (!(before.snapshot() == after.snapshot())) throw HushwardenError(Code::staleSecretState);
}

void SecureSecretStore::requireNoConflictingNames(const VerifiedSecretState& state) {
    if (!state.compatibility().conflictingNames.empty()) throw HushwardenError(Code::secretCatalogMigrationRequired);
}

AuthenticationContext SecureSecretStore::authenticate(std::string_view reason) {
    return authenticateOwner(authenticator_, reason);
}

bool SecureSecretStore::runOnMainActor(const std::function<void()>& step) {
    if (!step) return true;
    if (!mainActor_) {
        step();
        return true;
    }
    // The executor sees a job that cannot throw; the step's own error is carried back here
    // and rethrown unchanged. The executor returns only after the job ran, which orders
    // these writes before the reads below.
    std::exception_ptr failure;
    bool ran = false;
    mainActor_([&]() noexcept {
        ran = true;
        try {
            step();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure) std::rethrow_exception(failure);
    return ran;
}

void SecureSecretStore::revalidateOnMainActor(const RevalidationCheck& revalidate) {
    // A check that never ran confirmed nothing: treat the caller's view as out of date.
    if (!runOnMainActor(revalidate)) throw HushwardenError(Code::staleSecretState);
}

void SecureSecretStore::revalidate(const Revalidation& revalidate) {
    if (revalidate.onOperationThread) revalidate.onOperationThread();
    revalidateOnMainActor(revalidate.onMainActor);
}

}  // namespace hushwarden
