/*
 * Pins the exact wording of the messages and the meaning of equality for HushwardenError. The
 * payload cases are built through their factories, the others through the public constructor, so
 * both ways into the private constructor are exercised. The expected sentences are written out
 * here instead of being taken from sentence(), so a change of wording has to be made in both
 * places.
 */
#include "core/model/HushwardenError.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace hushwarden {
namespace {

using Code = HushwardenError::Code;

// Zero and the most negative status are included to show that the number is printed as it is, with
// its sign and without a special meaning for 0.
TEST(HushwardenError, PayloadCasesBuildTheirMessage) {
    EXPECT_STREQ(HushwardenError::keychain(-50).what(), "Keychain operation failed (status -50).");
    EXPECT_STREQ(HushwardenError::keychain(0).what(), "Keychain operation failed (status 0).");
    // The smallest 32-bit value is written as a subtraction because 2147483648 does not fit an
    // int, so a minus sign in front of it would not give an int literal.
    EXPECT_STREQ(HushwardenError::keychain(-2147483647 - 1).what(),
                 "Keychain operation failed (status -2147483648).");
    // A stored item found changed on disk is said in words; the status stays for callers.
    const HushwardenError changed = HushwardenError::keychain(-26275);
    // Passes only while KeychainStatus::malformedItem is -26275. With any other value for the
    // constant, the message would fall back to the form with the number.
    EXPECT_STREQ(changed.what(), "A stored item was changed outside Hushwarden, so it was not used.");
    EXPECT_EQ(changed.keychainStatus(), -26275);
    // An empty payload is accepted and leaves the bare prefix, including the space after the
    // colon.
    EXPECT_STREQ(HushwardenError::socket("").what(), "Local agent error: ");
    EXPECT_STREQ(HushwardenError::socket("operation timed out").what(), "Local agent error: operation timed out");
    EXPECT_STREQ(HushwardenError::unauthorized("remote login ancestry is never authorized").what(),
                 "Shell access was denied: remote login ancestry is never authorized");
    // The words after the prefix come from the C library's own table, so this line also depends on
    // the library's wording for ECONNREFUSED.
    EXPECT_STREQ(HushwardenError::socketErrno(ECONNREFUSED).what(), "Local agent error: Connection refused");
}

// Each unequal pair differs in a single field, so dropping any one of the compared fields, except
// the payload, makes a line here fail.
TEST(HushwardenError, EqualityComparesCaseAndPayload) {
    // Two objects built separately are equal: the comparison is by value, not by identity.
    EXPECT_EQ(HushwardenError(Code::staleSecretState), HushwardenError(Code::staleSecretState));
    // The payload is "x" and the status 0 on both sides, so only the code tells them apart.
    EXPECT_FALSE(HushwardenError::socket("x") == HushwardenError::unauthorized("x"));
    // Same code and same empty payload; only the status differs.
    EXPECT_FALSE(HushwardenError::keychain(-25300) == HushwardenError::keychain(-25299));
    EXPECT_EQ(HushwardenError::keychain(-25300), HushwardenError::keychain(-25300));
    // Neither case carries a status or a payload, so the code alone must separate them.
    EXPECT_FALSE(HushwardenError(Code::auditLogFull) == HushwardenError(Code::auditLogUnavailable));
}

// The loop visits only the rows listed, so a new case without payload needs its own row here. The
// three payload cases are left out because the public constructor would turn them into a socket
// error.
TEST(HushwardenError, EveryCaseWithoutPayloadHasItsOwnFixedSentence) {
    const struct {
        Code code;
        const char* message;
    } cases[] = {
        {Code::deviceKeyUnavailable, "The secure key storage is not available on this computer."},
        {Code::invalidEnvironmentName, "Use a non-reserved shell environment name such as SERVICE_API_TOKEN."},
        {Code::invalidVariableDescription, "Keep the description to one line and 80 characters or fewer."},
        {Code::valueContainsNullByte, "Environment values cannot contain a null byte."},
        {Code::valueTooLarge, "The protected value is larger than Hushwarden's safety limit."},
        {Code::malformedKeychainItem, "A stored item is malformed."},
        {Code::legacyEnvelopeUnsupported,
         "A development-era encrypted value uses an unauthenticated format. Remove and add it again before exporting."},
        {Code::orphanedStore,
         "Encrypted values exist, but their secure key storage key reference is missing. Reset or recover the store "
         "before adding another value."},
        {Code::authenticationFailed, "User authentication was denied."},
        {Code::malformedRequest, "The local agent received a malformed request."},
        {Code::requestTooLarge, "The local agent request was too large."},
        {Code::localAgentUnavailable,
         "Hushwarden's local agent is unavailable. Open the intended Hushwarden app and resolve its status. If "
         "multiple copies exist, keep only that app open and reinstall Shell Integration from it before opening a "
         "new shell."},
        {Code::missingBundledHelper, "The signed command-line helper is missing from the app bundle."},
        {Code::auditLogIntegrityFailure, "Encrypted activity history could not be verified. No entries were opened."},
        {Code::auditLogFull, "Encrypted activity history is full. Protected operations are paused."},
        {Code::auditLogUnavailable, "Encrypted activity recording is unavailable. Protected operations are paused."},
        {Code::orphanedAuditLog,
         "Encrypted activity history exists, but its secure key storage keys or signed anchor are missing."},
        {Code::auditLogRequiresVerification,
         "Encrypted activity must be freshly unlocked and fully verified before another protected operation."},
        {Code::invalidScopedDirectory, "Choose an existing folder using an absolute path or ~/ path."},
        {Code::unsafeSelectorFile, "The .env.warden selector is malformed or has unsafe permissions."},
        {Code::secretCatalogIntegrityFailure,
         "The protected secret catalog could not be verified. No values were released."},
        {Code::secretCatalogMigrationRequired,
         "Protected variable migration is required. Remove and add legacy records again, or deactivate or delete "
         "older same-name alternatives until only one remains active."},
        {Code::conflictingSecretScope,
         "Another variable with that name is active. Deactivate it before adding or activating this one."},
        {Code::staleSecretState, "This protected variable changed. Refresh the list and try again."},
        {Code::workingDirectoryChanged,
         "The shell changed folders while access was being approved. No values were released."},
        {Code::protectedStoreBusy, "Another Hushwarden process is using the protected store. Try again shortly."},
        {Code::launchAtLoginUnavailable, "Launch at Login is unavailable for this app."},
        {Code::releaseProtectionUnavailable,
         "The release protection level could not be verified or is not fully prepared. No values were released."},
    };
    for (const auto& c : cases) {
        const HushwardenError error(c.code);
        // A case wrongly listed in hasPayload would fail here, reading "Local agent error:
        // internal failure" instead of its sentence.
        EXPECT_STREQ(error.what(), c.message);
        // Shows that the constructor kept the case it was given and did not replace it with
        // socket.
        EXPECT_EQ(error.code(), c.code);
    }
}

}  // namespace
}  // namespace hushwarden
