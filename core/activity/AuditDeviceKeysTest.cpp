// The activity format over device keys, as the log holds them: an encryption key that
// works only inside an authenticated operation, a signing key refused while the session
// is locked. Sealing must need neither; opening must need the first.

#include <gtest/gtest.h>

#include "core/activity/AuditChain.h"
#include "core/activity/AuditChainHead.h"
#include "core/activity/testing/AuditTestSupport.h"
#include "platform/auth/ScriptedDeviceOwnerAuthenticator.h"
#include "platform/devicekeys/DeviceKeyError.h"
#include "platform/devicekeys/FakeDeviceKeyBackend.h"
#include "platform/session/FakeSessionLockState.h"

namespace hushwarden {
namespace {

using namespace audit_test;

// Runs the action and yields the code of the DeviceKeyError it throws, so a test can compare the
// exact reason for a refusal and not just the fact that something threw.
template <class Action>
std::optional<DeviceKeyError::Code> deviceKeyError(Action&& action) {
    return testing::thrownCode<DeviceKeyError>(std::forward<Action>(action));
}

class AuditOverDeviceKeys : public ::testing::Test {
protected:
    // Takes only the public half of the encryption key, so sealing never meets that key's
    // userPresence demand. The signing key does use its private half, through auditSignWith, and
    // so sealing fails while lockState is locked.
    SealedAuditChain seal(const std::vector<AuditEvent>& events) const {
        return AuditChain::sealChain(events, chainID, encryption->publicKey(), signing->publicKey(),
                                     auditSignWith(*signing));
    }

    // Members initialise in declaration order: backend is built from lockState, and both keys come
    // from backend, so this order must stay.
    testing::FakeSessionLockState lockState{false};
    testing::FakeDeviceKeyBackend backend{lockState};
    std::unique_ptr<DeviceKeyAgreementKey> encryption = backend.createKeyAgreementKey(
        DeviceKeyAccessFlags::privateKeyUsage | DeviceKeyAccessFlags::userPresence);
    std::unique_ptr<DeviceSigningKey> signing =
        backend.createSigningKey(DeviceKeyAccessFlags::privateKeyUsage | DeviceKeyAccessFlags::whenUnlocked);
    testing::ScriptedDeviceOwnerAuthenticator authenticator;
    Uuid chainID = Uuid::random();
    std::vector<AuditEvent> history{trailStarted(), release({"API_TOKEN"})};
};

TEST_F(AuditOverDeviceKeys, SealsWithoutAskingAndOpensOnlyInsideAnAuthenticatedUnlock) {
    const SealedAuditChain chain = seal(history);
    // Verification needs just the signing public key, so it completes before any authentication
    // and leaves the decryption step as the one place a refusal can arise below.
    const auto verified = AuditChain::verifiedRecords(AuditRecordFormat::logFrames(chain.slotFile), chainID,
                                                      signing->publicKey());

    // The key as created carries no authentication: its refusal passes up unchanged.
    EXPECT_EQ(deviceKeyError([&] { (void)AuditChain::openEvents(verified, auditKeyAgreementWith(*encryption)); }),
              DeviceKeyError::Code::authenticationRequired);

    authenticator.willSucceed();
    AuthenticationContext context = authenticator.authenticate("unlock the activity history");
    // Restores the same key from its stored representation, now bound to the authenticated
    // context. The context is passed by address and must outlive the restored key; the original
    // handle stays unauthenticated.
    const auto unlocked = backend.restoreKeyAgreementKey(encryption->dataRepresentation(), &context);
    EXPECT_EQ(AuditChain::openEvents(verified, auditKeyAgreementWith(*unlocked)), history);

    // An unlock withdrawn midway stops at the next record that needs the key.
    int opened = 0;
    const AuditKeyAgreement withdrawnAfterOne = [&](const P256PublicKey& peer) {
        // The history holds two events. The first call makes opened 1 and gets its secret; the
        // second makes it 2 and invalidates the context before asking, so that request is refused.
        if (++opened == 2) context.invalidate();
        return unlocked->sharedSecret(peer);
    };
    EXPECT_EQ(deviceKeyError([&] { (void)AuditChain::openEvents(verified, withdrawnAfterOne); }),
              DeviceKeyError::Code::authenticationRequired);
}

TEST_F(AuditOverDeviceKeys, SigningRefusedWhileLockedPassesUpUnchanged) {
    // Locks after the fixture has created its keys, so the refusal comes from using the signing
    // key and not from creating it.
    lockState.setLocked(true);
    EXPECT_EQ(deviceKeyError([&] { (void)seal(history); }), DeviceKeyError::Code::sessionLocked);
    // Sealing one record directly must report the same code as sealing a whole chain.
    EXPECT_EQ(deviceKeyError([&] {
                  (void)AuditRecordFormat::sealRecord(trailStarted(), chainID, 1, {}, encryption->publicKey(),
                                                      auditSignWith(*signing));
              }),
              DeviceKeyError::Code::sessionLocked);
}

TEST_F(AuditOverDeviceKeys, AHeadBelongsToItsOwnKeyPair) {
    const SealedAuditChain chain = seal(history);
    AuditAnchorContent content;
    content.chainID = chainID;
    // With the two events in history this is 2, taken from the record count. The next line reads
    // the last record, so the chain must not be empty.
    content.lastSequence = chain.records.size();
    content.lastRecordDigest.assign(chain.records.back().digest.begin(), chain.records.back().digest.end());
    const Sha256Digest encryptionDigest = AuditHeadFormat::publicKeyDigest(encryption->publicKey());
    const Sha256Digest signingDigest = AuditHeadFormat::publicKeyDigest(signing->publicKey());
    content.encryptionPublicKeyDigest.assign(encryptionDigest.begin(), encryptionDigest.end());
    content.signingPublicKeyDigest.assign(signingDigest.begin(), signingDigest.end());
    const Bytes item = AuditHeadFormat::itemValue(AuditHeadFormat::signedAnchor(content, auditSignWith(*signing)));

    // Loading with the original pair must succeed first, so the failure below can be put down to
    // the swapped key alone.
    EXPECT_EQ(AuditHeadFormat::loadHead(item, encryption->publicKey(), signing->publicKey()).content, content);
    // A new encryption key swapped in under the existing head is not the key the head names.
    const auto replacement = backend.createKeyAgreementKey(DeviceKeyAccessFlags::privateKeyUsage);
    // The item and signing key are unchanged, so only the encryption key digest in the content
    // disagrees.
    expectIntegrityFailure(
        [&] { (void)AuditHeadFormat::loadHead(item, replacement->publicKey(), signing->publicKey()); });
}

}  // namespace
}  // namespace hushwarden
