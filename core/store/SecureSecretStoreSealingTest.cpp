/*
 * Covers how values are sealed into envelopes and opened again, and the keys this depends on. Each
 * envelope has a primary form opened with the master key, and may have a second copy opened with
 * the while-unlocked key; the level in force and the record's active flag decide whether the copy
 * is made. The tests obtain keys through world.parts.keys under the store lock, and the master key
 * needs an authentication context that is still valid when the key is used. Failures in the
 * cryptography, the device keys, the store and the prompt have separate error types, which the
 * tests tell apart.
 */
#include <gtest/gtest.h>

#include "tests/testkit/Errors.h"

#include "core/store/testing/StoreTestSupport.h"
#include "platform/crypto/CryptoError.h"

namespace hushwarden {
namespace {

using namespace store_test;
namespace Items = SecretStoreItems;
using Code = HushwardenError::Code;

// The counterpart of hushwardenFailure for errors raised while opening a value, so a test can tell
// a failed decryption from a refusal by the store.
std::optional<CryptoError::Code> cryptoFailure(const std::function<void()>& f) {
    return hushwarden::testing::thrownCode<CryptoError>(f);
}

class Sealing : public ::testing::Test {
protected:
    // The master key restored under a fresh authentication (which must outlive it), and
    // the while-unlocked key.
    void restoreKeys(const SecretStoreLock& lock) {
        // The answer has to be queued before authenticateOwner asks for it, and the context has to
        // exist before the master key is restored under it.
        world_.authenticator.willSucceed();
        context_.emplace(authenticateOwner(world_.authenticator, "open values"));
        master_ = world_.parts.keys.restoreMaster(lock, *context_);
        // No digest is given, so the key is loaded without being compared with a recorded one.
        whileUnlocked_ = world_.parts.keys.loadWhileUnlocked(lock, std::nullopt);
    }

    StoreWorld world_;
    // Declared before master_ because members are destroyed in reverse order: the key goes first
    // and never outlives the context it was restored under. Keep this order.
    std::optional<AuthenticationContext> context_;
    std::unique_ptr<DeviceKeyAgreementKey> master_;
    std::unique_ptr<DeviceKeyAgreementKey> whileUnlocked_;
};

TEST_F(Sealing, EachSealingIsFreshAndBothFormsOpenToTheSameValue) {
    world_.enterWhileUnlockedLevel();
    const SecretMetadata metadata = metadataNamed("SERVICE_TOKEN");
    const SecretStoreLock lock = lockOf(world_.store);
    const StoredSecretEnvelope first =
        sealFor(world_.parts, lock, metadata, SecretBytes::copyOf(std::string_view("s3cret")));
    // Sealed from the same metadata and value as the first, so any difference between the two
    // envelopes comes from the sealing itself.
    const StoredSecretEnvelope second =
        sealFor(world_.parts, lock, metadata, SecretBytes::copyOf(std::string_view("s3cret")));
    ASSERT_TRUE(first.envelope.hasUnlockedCopy());
    EXPECT_NE(first.envelope.ephemeralPublicKey, second.envelope.ephemeralPublicKey);
    EXPECT_NE(first.envelope.unlockedEphemeralPublicKey, second.envelope.unlockedEphemeralPublicKey);
    EXPECT_NE(std::vector(first.envelope.sealedValue.begin(), first.envelope.sealedValue.begin() + 12),
              std::vector(second.envelope.sealedValue.begin(), second.envelope.sealedValue.begin() + 12));
    EXPECT_NE(first.digest, second.digest);
    EXPECT_EQ(first.encoded, first.envelope.canonicalEncoding());
    // The digest is taken over the canonical encoding, so it differs between sealings of the same
    // value and identifies one envelope, not its content.
    EXPECT_EQ(first.digest, Sha256::hash(first.encoded));

    restoreKeys(lock);
    for (const auto* record : {&first, &second}) {
        EXPECT_EQ(EnvelopeSealer::openPrimary(record->envelope, *master_).exposeText(), "s3cret");
        EXPECT_EQ(EnvelopeSealer::openCopy(record->envelope, *whileUnlocked_).exposeText(), "s3cret");
    }
    // Each key opens only its own form.
    EXPECT_EQ(cryptoFailure([&] { (void)EnvelopeSealer::openPrimary(first.envelope, *whileUnlocked_); }),
              CryptoError::Code::authenticationFailed);
    EXPECT_EQ(cryptoFailure([&] { (void)EnvelopeSealer::openCopy(first.envelope, *master_); }),
              CryptoError::Code::authenticationFailed);
}

TEST(SealingLevels, CopyOnlyForActiveRecordsAtTheWhileUnlockedLevel) {
    StoreWorld world;
    // Takes the lock for one sealing and gives it back on return, so the level can be changed
    // between calls.
    const auto sealActive = [&](bool active) {
        const SecretStoreLock lock = lockOf(world.store);
        return sealFor(world.parts, lock, metadataNamed("NAME", active), SecretBytes::copyOf(std::string_view("v")))
            .envelope.hasUnlockedCopy();
    };
    EXPECT_FALSE(sealActive(true));  // a new store has no settings
    world.enterWhileUnlockedLevel();
    EXPECT_TRUE(sealActive(true));
    // The level alone is not enough: an inactive record gets no copy even here.
    EXPECT_FALSE(sealActive(false));
    world.commitConfirmationLevelOnly();
    // The level is read afresh at each sealing, so leaving it stops new copies at once, even for
    // an active record.
    EXPECT_FALSE(sealActive(true));
}

TEST(SealingLevels, AWrongOrMissingWhileUnlockedKeyStopsSealingBeforeAnyWrite) {
    StoreWorld world;
    world.enterWhileUnlockedLevel();
    (void)world.add("FIRST", "one");  // the master key exists from here on
    const SecretStoreLock lock = lockOf(world.store);
    const auto attempt = [&] {
        return hushwardenFailure([&] {
            (void)sealFor(world.parts, lock, metadataNamed("NAME"), SecretBytes::copyOf(std::string_view("v")));
        });
    };
    // A usable key that is not the one the level was set up with. Sealing to it would make a copy
    // that the proper key could not open.
    const auto foreign = world.deviceKeys.createKeyAgreementKey(DeviceKeyAccessFlags::privateKeyUsage);
    world.items.setRawData(Items::masterKeyService, Items::whileUnlockedKeyAccount, foreign->dataRepresentation());
    // Read after the foreign key has been put in place, so the test's own write is part of the
    // baseline and both attempts must leave the number as it is.
    const std::size_t writes = world.items.writeCount();
    EXPECT_EQ(attempt(), Code::releaseProtectionUnavailable);
    world.items.eraseRaw(Items::masterKeyService, Items::whileUnlockedKeyAccount);
    EXPECT_EQ(attempt(), Code::releaseProtectionUnavailable);
    EXPECT_EQ(world.items.writeCount(), writes);
}

TEST(SealedValues, OpenOnlyInsideTheEnvelopeTheyWereSealedFor) {
    StoreWorld world;
    world.enterWhileUnlockedLevel();
    const SecretStoreLock lock = lockOf(world.store);
    const StoredSecretEnvelope sealed =
        sealFor(world.parts, lock, metadataNamed("SERVICE_TOKEN"), SecretBytes::copyOf(std::string_view("v")));
    world.authenticator.willSucceed();
    const AuthenticationContext context = authenticateOwner(world.authenticator, "open");
    const auto master = world.parts.keys.restoreMaster(lock, context);
    const auto unlocked = world.parts.keys.loadWhileUnlocked(lock, std::nullopt);

    // Each entry alters one field of the metadata and leaves the sealed bytes alone. That opening
    // then fails shows the metadata is authenticated along with the value, in both forms.
    const std::vector<std::function<void(SecretEnvelope&)>> changes{
        [](SecretEnvelope& e) { e.metadata.name = "OTHER_NAME"; },
        [](SecretEnvelope& e) { e.metadata.isActive = false; },
        [](SecretEnvelope& e) { e.metadata.recordRevision = 2; },
        [](SecretEnvelope& e) { e.metadata.note = "added later"; },
        [](SecretEnvelope& e) { e.metadata.id = Uuid::random(); },
    };
    for (const auto& change : changes) {
        // Starts from the untouched envelope each time, so the changes do not add up and each
        // failure belongs to one field.
        SecretEnvelope moved = sealed.envelope;
        change(moved);
        EXPECT_EQ(cryptoFailure([&] { (void)EnvelopeSealer::openPrimary(moved, *master); }),
                  CryptoError::Code::authenticationFailed);
        EXPECT_EQ(cryptoFailure([&] { (void)EnvelopeSealer::openCopy(moved, *unlocked); }),
                  CryptoError::Code::authenticationFailed);
    }
    SecretEnvelope withoutCopy = sealed.envelope;
    // A missing copy is reported as a store error before any decryption, unlike an altered one,
    // which fails authentication.
    withoutCopy.unlockedSealedValue.reset();
    EXPECT_EQ(hushwardenFailure([&] { (void)EnvelopeSealer::openCopy(withoutCopy, *unlocked); }),
              Code::releaseProtectionUnavailable);
}

TEST(MasterKey, IsMadeOnceForANewStoreAndNeverBesideOrphanedValues) {
    StoreWorld world;
    const StoredSecretEnvelope first = world.add("FIRST", "one");
    const auto item = world.items.rawData(Items::masterKeyService, Items::masterKeyAccount);
    ASSERT_TRUE(item);
    EXPECT_EQ(world.items.rawLabel(Items::masterKeyService, Items::masterKeyAccount), "Hushwarden master key reference");
    (void)world.add("SECOND", "two");
    // The item's bytes are unchanged after the second add, so the key was reused. A new one would
    // have cut off the value sealed first.
    EXPECT_EQ(*world.items.rawData(Items::masterKeyService, Items::masterKeyAccount), *item);
    EXPECT_EQ(world.reveal(first.envelope.metadata.id).exposeText(), "one");

    world.items.eraseRaw(Items::masterKeyService, Items::masterKeyAccount);
    // Taken after the key is erased. Envelopes without their key must not get a new master key
    // beside them, as it could not open them; comparing the items proves that the refused add
    // wrote nothing.
    const auto before = world.items.items();
    EXPECT_EQ(hushwardenFailure([&] { (void)world.add("THIRD", "three"); }), Code::orphanedStore);
    EXPECT_EQ(world.items.items(), before);
    try {
        (void)world.reveal(first.envelope.metadata.id);
        ADD_FAILURE() << "opened without a master key";
    } catch (const HushwardenError& error) {
        // Revealing reports the missing item's keychain status, whereas adding reports
        // orphanedStore.
        EXPECT_EQ(error.keychainStatus(), KeychainStatus::itemNotFound);
    }
}

TEST(MasterKey, WorksOnlyUnderAValidAuthenticationAndAnUnlockedSession) {
    StoreWorld world;
    const StoredSecretEnvelope record = world.add("SERVICE_TOKEN", "value");
    const SecretStoreLock lock = lockOf(world.store);
    // The key can be obtained without a prompt, but opening a value with it fails. The protection
    // applies when the key is used, not when it is loaded.
    const auto withoutContext = world.parts.keys.loadOrCreateMaster(lock);
    EXPECT_THROW((void)EnvelopeSealer::openPrimary(record.envelope, *withoutContext), DeviceKeyError);

    world.authenticator.willSucceed();
    // Not const, because it is invalidated below while the key restored under it is still around.
    AuthenticationContext context = authenticateOwner(world.authenticator, "open");
    const auto master = world.parts.keys.restoreMaster(lock, context);
    world.sessionLock.setLocked(true);
    EXPECT_THROW((void)EnvelopeSealer::openPrimary(record.envelope, *master), DeviceKeyError);
    // Locking the session only suspends the key: the same object works again afterwards.
    // Invalidating the context ends its use, although the session is unlocked.
    world.sessionLock.setLocked(false);
    EXPECT_EQ(EnvelopeSealer::openPrimary(record.envelope, *master).exposeText(), "value");
    context.invalidate();
    EXPECT_THROW((void)EnvelopeSealer::openPrimary(record.envelope, *master), DeviceKeyError);
}

TEST(WhileUnlockedKey, IsCheckedAgainstTheRecordedDigest) {
    StoreWorld world;
    const SecretStoreLock lock = lockOf(world.store);
    EXPECT_FALSE(world.parts.keys.whileUnlockedExists(lock));
    // Passing no digest waives the comparison, not the need for a key: a missing one is still
    // refused.
    EXPECT_EQ(hushwardenFailure([&] { (void)world.parts.keys.loadWhileUnlocked(lock, std::nullopt); }),
              Code::releaseProtectionUnavailable);

    const auto created = world.parts.keys.createWhileUnlocked(lock);
    EXPECT_TRUE(world.parts.keys.whileUnlockedExists(lock));
    EXPECT_EQ(world.items.rawLabel(Items::masterKeyService, Items::whileUnlockedKeyAccount),
              "Hushwarden while-unlocked key reference");
    // The recorded digest is the SHA-256 of the public key bytes, so it can be kept and compared
    // without touching the private key.
    const Sha256Digest digest = Sha256::hash(created->publicKeyBytes());
    const std::vector<unsigned char> exact(digest.begin(), digest.end());

    EXPECT_EQ(world.parts.keys.loadWhileUnlocked(lock, exact)->publicKey(), created->publicKey());
    EXPECT_EQ(world.parts.keys.loadWhileUnlocked(lock, std::nullopt)->publicKey(), created->publicKey());
    // An existing key is taken as it is.
    EXPECT_EQ(world.parts.keys.createWhileUnlocked(lock)->publicKey(), created->publicKey());

    // The three wrong digests have 31, 33 and 32 bytes, the last with one bit flipped. The first
    // two would slip past a comparison that stops at the shorter length.
    std::vector<unsigned char> shorter(exact.begin(), exact.end() - 1);
    std::vector<unsigned char> longer = exact;
    longer.push_back(0);
    std::vector<unsigned char> other = exact;
    other[0] ^= 1;
    for (const auto& wrong : {shorter, longer, other}) {
        EXPECT_EQ(hushwardenFailure([&] { (void)world.parts.keys.loadWhileUnlocked(lock, wrong); }),
                  Code::releaseProtectionUnavailable);
    }
    // An unreadable item raises an error and does not count as absent. An answer of false would
    // suggest that a new key may be made in its place.
    world.items.markMalformed(Items::masterKeyService, Items::whileUnlockedKeyAccount);
    EXPECT_EQ(hushwardenFailure([&] { (void)world.parts.keys.whileUnlockedExists(lock); }),
              Code::releaseProtectionUnavailable);
}

TEST(DeviceOwnerAuthentication, EveryOperationPromptsAndRefusalsPassThroughUnchanged) {
    StoreWorld world;
    // Two answers are queued for two calls with the same reason, so an earlier success is not
    // reused for the second.
    world.authenticator.willSucceed(2);
    (void)authenticateOwner(world.authenticator, "reveal SERVICE_TOKEN");
    (void)authenticateOwner(world.authenticator, "reveal SERVICE_TOKEN");
    EXPECT_EQ(world.authenticator.reasons().size(), 2U);
    EXPECT_EQ(world.authenticator.cancelTitles().front(), "Deny");

    // The refusal arrives as the authenticator's own error type with its code intact, so a caller
    // can tell a cancelled prompt from a failure of the store.
    world.authenticator.willFail(DeviceOwnerAuthenticationError::Code::userCancel);
    try {
        (void)authenticateOwner(world.authenticator, "reveal SERVICE_TOKEN");
        ADD_FAILURE() << "a denied prompt authenticated";
    } catch (const DeviceOwnerAuthenticationError& error) {
        EXPECT_EQ(error.code(), DeviceOwnerAuthenticationError::Code::userCancel);
    }
}

}  // namespace
}  // namespace hushwarden
