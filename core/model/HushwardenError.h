#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/FixedMessageError.h"

namespace hushwarden {

// The core library's error: one closed set of cases, each with one fixed English
// sentence that the three programs show as it stands.
class HushwardenError final : public FixedMessageError {
public:
    enum class Code {
        // Cases with a payload.
        keychain,
        socket,
        unauthorized,
        // Cases without one.
        deviceKeyUnavailable,
        invalidEnvironmentName,
        invalidVariableDescription,
        valueContainsNullByte,
        valueTooLarge,
        malformedKeychainItem,
        legacyEnvelopeUnsupported,
        orphanedStore,
        authenticationFailed,
        malformedRequest,
        requestTooLarge,
        localAgentUnavailable,
        missingBundledHelper,
        auditLogIntegrityFailure,
        auditLogFull,
        auditLogUnavailable,
        orphanedAuditLog,
        auditLogRequiresVerification,
        invalidScopedDirectory,
        unsafeSelectorFile,
        secretCatalogIntegrityFailure,
        secretCatalogMigrationRequired,
        conflictingSecretScope,
        staleSecretState,
        workingDirectoryChanged,
        protectedStoreBusy,
        launchAtLoginUnavailable,
        releaseProtectionUnavailable,
    };

    // A case without payload. keychain, socket and unauthorized have their own factories.
    explicit HushwardenError(Code code);

    // Its message gives the status, except for an item the store found changed outside
    // the application (KeychainStatus::malformedItem), which changedItemSentence names.
    static HushwardenError keychain(std::int32_t status);
    static constexpr std::string_view changedItemSentence =
        "A stored item was changed outside Hushwarden, so it was not used.";
    // The payload is a literal: messages never carry data read at run time.
    static HushwardenError socket(FixedText text);
    static HushwardenError unauthorized(FixedText text);
    // The system's own description of an errno value, for socket failures.
    static HushwardenError socketErrno(int error);

    [[nodiscard]] Code code() const noexcept { return code_; }
    [[nodiscard]] std::int32_t keychainStatus() const noexcept { return status_; }
    [[nodiscard]] const std::string& payloadText() const noexcept { return payload_; }

    friend bool operator==(const HushwardenError& a, const HushwardenError& b) noexcept;

private:
    HushwardenError(Code code, std::int32_t status, std::string payload);

    Code code_;
    std::int32_t status_ = 0;
    std::string payload_;
};

// The fixed sentence of a case without payload; the payload cases give their prefix.
const char* sentence(HushwardenError::Code code) noexcept;

// How a prepared shell release was unlocked.
enum class SecretReleaseCredential { userPresence, unlocked };

}  // namespace hushwarden
