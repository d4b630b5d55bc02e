/*
 * Turns an error case, with its status or payload, into the one English message the exception
 * carries. The factories and the public constructor all end in the private constructor, which has
 * messageFor build the text from sentence() and hands it to the base class. Three cases add
 * something to their sentence: keychain a number, socket and unauthorized a text. The others show
 * the sentence alone. The code, status and payload are kept beside the message, so callers can
 * tell errors apart without parsing text.
 */
#include "core/model/HushwardenError.h"

#include <cstring>

#include "platform/keychain/ItemStore.h"

namespace hushwarden {

const char* sentence(HushwardenError::Code code) noexcept {
    using C = HushwardenError::Code;
    // The switch has no default, so a compiler that warns about unhandled enumerators points here
    // when a case is added.
    switch (code) {
    // Left open on purpose: messageFor adds the number and the closing bracket.
    case C::keychain: return "Keychain operation failed (status ";
    case C::socket: return "Local agent error: ";
    case C::unauthorized: return "Shell access was denied: ";
    case C::deviceKeyUnavailable: return "The secure key storage is not available on this computer.";
    case C::invalidEnvironmentName: return "Use a non-reserved shell environment name such as SERVICE_API_TOKEN.";
    case C::invalidVariableDescription: return "Keep the description to one line and 80 characters or fewer.";
    case C::valueContainsNullByte: return "Environment values cannot contain a null byte.";
    case C::valueTooLarge: return "The protected value is larger than Hushwarden's safety limit.";
    case C::malformedKeychainItem: return "A stored item is malformed.";
    case C::legacyEnvelopeUnsupported:
        return "A development-era encrypted value uses an unauthenticated format. Remove and add it again before exporting.";
    case C::orphanedStore:
        return "Encrypted values exist, but their secure key storage key reference is missing. Reset or recover the store before adding another value.";
    case C::authenticationFailed: return "User authentication was denied.";
    case C::malformedRequest: return "The local agent received a malformed request.";
    case C::requestTooLarge: return "The local agent request was too large.";
    case C::localAgentUnavailable:
        return "Hushwarden's local agent is unavailable. Open the intended Hushwarden app and resolve its status. If multiple copies exist, keep only that app open and reinstall Shell Integration from it before opening a new shell.";
    case C::missingBundledHelper: return "The signed command-line helper is missing from the app bundle.";
    case C::auditLogIntegrityFailure: return "Encrypted activity history could not be verified. No entries were opened.";
    case C::auditLogFull: return "Encrypted activity history is full. Protected operations are paused.";
    case C::auditLogUnavailable: return "Encrypted activity recording is unavailable. Protected operations are paused.";
    case C::orphanedAuditLog:
        return "Encrypted activity history exists, but its secure key storage keys or signed anchor are missing.";
    case C::auditLogRequiresVerification:
        return "Encrypted activity must be freshly unlocked and fully verified before another protected operation.";
    case C::invalidScopedDirectory: return "Choose an existing folder using an absolute path or ~/ path.";
    case C::unsafeSelectorFile: return "The .env.warden selector is malformed or has unsafe permissions.";
    case C::secretCatalogIntegrityFailure:
        return "The protected secret catalog could not be verified. No values were released.";
    case C::secretCatalogMigrationRequired:
        return "Protected variable migration is required. Remove and add legacy records again, or deactivate or delete older same-name alternatives until only one remains active.";
    case C::conflictingSecretScope:
        return "Another variable with that name is active. Deactivate it before adding or activating this one.";
    case C::staleSecretState: return "This protected variable changed. Refresh the list and try again.";
    case C::workingDirectoryChanged:
        return "The shell changed folders while access was being approved. No values were released.";
    case C::protectedStoreBusy: return "Another Hushwarden process is using the protected store. Try again shortly.";
    case C::launchAtLoginUnavailable: return "Launch at Login is unavailable for this app.";
    case C::releaseProtectionUnavailable:
        return "The release protection level could not be verified or is not fully prepared. No values were released.";
    }
    // Reached only by a value that is none of the enumerators, such as one cast from an integer.
    return "Unexpected error.";
}

namespace {
// Completes the prefixes that sentence() leaves open. The status counts only for keychain and the
// payload only for socket and unauthorized; for the remaining cases both are ignored here.
std::string messageFor(HushwardenError::Code code, std::int32_t status, const std::string& payload) {
    using C = HushwardenError::Code;
    switch (code) {
    case C::keychain:
        // The item store's answer for a file that is not as the store left it (a foreign
        // header, a link, a wrong owner or mode): tampering, which a number hides.
        if (status == KeychainStatus::malformedItem) return std::string(HushwardenError::changedItemSentence);
        // With status -50 this gives "Keychain operation failed (status -50)."
        return std::string(sentence(code)) + std::to_string(status) + ").";
    case C::socket:
    // The payload follows the prefix as it is, so an empty one leaves "Local agent error: " with
    // its trailing space.
    case C::unauthorized: return std::string(sentence(code)) + payload;
    default: return sentence(code);
    }
}

// Must name the same cases that messageFor completes. A case with an open prefix that is missing
// here could be built through the public constructor and would show half a sentence.
bool hasPayload(HushwardenError::Code code) {
    using C = HushwardenError::Code;
    return code == C::keychain || code == C::socket || code == C::unauthorized;
}
}  // namespace

// The base class is initialized before the members, so messageFor reads the payload before it is
// moved into payload_.
HushwardenError::HushwardenError(Code code, std::int32_t status, std::string payload)
    : FixedMessageError(messageFor(code, status, payload)), code_(code), status_(status), payload_(std::move(payload)) {}

// A payload case given without its payload becomes a socket error: HushwardenError(Code::keychain)
// reads "Local agent error: internal failure", and its code() is socket, not keychain.
HushwardenError::HushwardenError(Code code)
    : HushwardenError(hasPayload(code) ? Code::socket : code, 0, hasPayload(code) ? "internal failure" : "") {}

// The factories can return a braced list because the private constructor is not explicit. The
// status is kept even where the message leaves it out.
HushwardenError HushwardenError::keychain(std::int32_t status) { return {Code::keychain, status, {}}; }
HushwardenError HushwardenError::socket(FixedText text) { return {Code::socket, 0, text.text}; }
HushwardenError HushwardenError::unauthorized(FixedText text) { return {Code::unauthorized, 0, text.text}; }

HushwardenError HushwardenError::socketErrno(int error) {
    // strerrordesc_np gives the fixed English table text, independent of the locale,
    // and never a text built from outside input.
    const char* description = ::strerrordesc_np(error);
    // The fallback is needed because strerrordesc_np returns null for a number it does not know,
    // and a std::string must not be built from null. The errno value itself is not kept;
    // keychainStatus() stays 0.
    return {Code::socket, 0, description != nullptr ? description : "unknown system error"};
}

// The message is not compared, since it follows entirely from these three fields.
bool operator==(const HushwardenError& a, const HushwardenError& b) noexcept {
    return a.code_ == b.code_ && a.status_ == b.status_ && a.payload_ == b.payload_;
}

}  // namespace hushwarden
