#include <dirent.h>
#include <sys/stat.h>

#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files/SafeFiles.h"
#include "core/store/testing/OnDiskStore.h"
#include "core/store/testing/StoreTestSupport.h"
#include "platform/crypto/SecureRandom.h"

namespace hushwarden {
namespace {

using namespace store_test;
namespace Items = SecretStoreItems;
using ::testing::HasSubstr;
using ::testing::Not;
using Code = HushwardenError::Code;
using Level = SecretReleaseProtectionLevel;

std::vector<std::string> namesOf(const std::vector<SecretMetadata>& records) {
    std::vector<std::string> names;
    for (const auto& record : records) names.push_back(record.name);
    return names;
}

// An envelope item of a development format, as an older build wrote it.
void plantLegacyEnvelope(StoreWorld& world, const std::string& name, std::int64_t version, bool invalidFolders = false) {
    nlohmann::json metadata = toJson(metadataNamed(name));
    if (invalidFolders) {
        metadata["accessPolicy"] = {{"kind", "exactDirectories"},
                                    {"directories", {{{"canonicalPath", "relative"}, {"deviceID", 1}, {"inode", 2}}}}};
    }
    const nlohmann::json envelope{{"version", version},
                                  {"metadata", metadata},
                                  {"ephemeralPublicKey", Base64::encode(std::vector<unsigned char>(65, 4))},
                                  {"sealedValue", Base64::encode(std::vector<unsigned char>(28, 1))}};
    world.items.setRawData(Items::envelopeService, metadata["id"].get<std::string>(), bytesOf(envelope.dump()));
}

bool anyCopy(StoreWorld& world) {
    const SecretStoreLock lock = lockOf(world.store);
    const VerifiedSecretState state = world.parts.loader.load(lock);
    return std::any_of(state.records().begin(), state.records().end(),
                       [](const StoredSecretEnvelope& r) { return r.envelope.hasUnlockedCopy(); });
}

TEST(StoreReads, AFreshStoreIsCreatedByTheFirstListing) {
    StoreWorld world;
    EXPECT_TRUE(world.store.listSecrets().empty());
    EXPECT_TRUE(world.items.rawData(Items::catalogService, Items::catalogAccount));
    EXPECT_EQ(world.store.releaseProtectionLevel(), Level::requireConfirmation);
    EXPECT_EQ(world.store.compatibilityState(), SecretStoreCompatibilityState::current);
}

TEST(StoreReads, LegacyOnlyStoresAreListedAndLeftAsTheyAre) {
    StoreWorld world;
    plantLegacyEnvelope(world, "OLD_TOKEN", 2, true);
    plantLegacyEnvelope(world, "ANCIENT_TOKEN", 1);
    const auto before = world.items.items();

    const auto listed = world.store.listSecrets();
    EXPECT_EQ(namesOf(listed), (std::vector<std::string>{"ANCIENT_TOKEN", "OLD_TOKEN"}));
    EXPECT_TRUE(listed[0].isLegacy && listed[1].isLegacy);
    EXPECT_EQ(world.store.releaseProtectionLevel(), Level::requireConfirmation);
    EXPECT_EQ(world.store.compatibilityState(), SecretStoreCompatibilityState::current);
    EXPECT_EQ(world.items.items(), before);  // no key, no catalog

    const SecretStoreLock lock = lockOf(world.store);
    EXPECT_EQ(hushwardenFailure([&] { (void)world.parts.loader.load(lock); }), Code::legacyEnvelopeUnsupported);
}

TEST(StoreReads, LegacyItemsBesideACatalogAreRefused) {
    StoreWorld world;
    (void)world.store.listSecrets();
    plantLegacyEnvelope(world, "OLD_TOKEN", 2);
    EXPECT_EQ(hushwardenFailure([&] { (void)world.store.listSecrets(); }), Code::secretCatalogIntegrityFailure);
    EXPECT_EQ(hushwardenFailure([&] { (void)world.store.releaseProtectionLevel(); }), Code::secretCatalogIntegrityFailure);
    EXPECT_EQ(world.store.compatibilityState(), SecretStoreCompatibilityState::current);

    StoreWorld mixed;
    (void)mixed.add("CURRENT_TOKEN", "v");
    plantLegacyEnvelope(mixed, "OLD_TOKEN", 2);
    EXPECT_EQ(hushwardenFailure([&] { (void)mixed.store.listSecrets(); }), Code::secretCatalogIntegrityFailure);
    EXPECT_EQ(hushwardenFailure([&] { (void)mixed.store.compatibilityState(); }), Code::secretCatalogIntegrityFailure);
    EXPECT_EQ(hushwardenFailure([&] { (void)mixed.store.releaseProtectionLevel(); }), Code::legacyEnvelopeUnsupported);
}

TEST(StoreReads, ListingOrderIsByCollatedNameThenById) {
    StoreWorld world;
    SecretMetadata later = metadataNamed("SAME", false);
    later.id = *Uuid::parse("B0000000-0000-4000-8000-000000000000");
    SecretMetadata earlier = metadataNamed("SAME", false);
    earlier.id = *Uuid::parse("A0000000-0000-4000-8000-000000000000");
    (void)world.add("TOKEN_10", "v");
    (void)world.add(later, "v");
    (void)world.add("TOKEN_2", "v");
    (void)world.add("alpha", "v");
    (void)world.add(earlier, "v");

    const auto listed = world.store.listSecrets();
    EXPECT_EQ(namesOf(listed), (std::vector<std::string>{"alpha", "SAME", "SAME", "TOKEN_2", "TOKEN_10"}));
    EXPECT_EQ(listed[1].id, earlier.id);
    EXPECT_EQ(listed[2].id, later.id);
}

TEST(StoreReads, TheWhileUnlockedLevelMustBeCompletelyPrepared) {
    StoreWorld complete;
    complete.enterWhileUnlockedLevel();
    (void)complete.add("ACTIVE", "v");
    (void)complete.add("INACTIVE", "v", false);
    EXPECT_EQ(complete.store.listSecrets().size(), 2U);
    EXPECT_EQ(complete.store.releaseProtectionLevel(), Level::whileUnlocked);
    complete.items.eraseRaw(Items::masterKeyService, Items::whileUnlockedKeyAccount);
    EXPECT_EQ(hushwardenFailure([&] { (void)complete.store.listSecrets(); }), Code::releaseProtectionUnavailable);

    StoreWorld activeWithoutCopy;
    (void)activeWithoutCopy.add("ACTIVE", "v");
    activeWithoutCopy.enterWhileUnlockedLevel();
    EXPECT_EQ(hushwardenFailure([&] { (void)activeWithoutCopy.store.listSecrets(); }), Code::releaseProtectionUnavailable);

    StoreWorld inactiveWithCopy;
    inactiveWithCopy.enterWhileUnlockedLevel();
    {
        const SecretStoreLock lock = lockOf(inactiveWithCopy.store);
        const VerifiedSecretState state = inactiveWithCopy.parts.loader.load(lock);
        const auto key = inactiveWithCopy.parts.keys.loadWhileUnlocked(lock, std::nullopt);
        const auto record = sealFor(inactiveWithCopy.parts, lock, metadataNamed("INACTIVE", false),
                                    SecretBytes::copyOf(std::string_view("v")), std::nullopt, key->publicKey());
        inactiveWithCopy.parts.loader.commit(lock, state, {record},
                                             [&] { inactiveWithCopy.parts.envelopes.write(lock, record, false); });
    }
    EXPECT_EQ(hushwardenFailure([&] { (void)inactiveWithCopy.store.listSecrets(); }), Code::releaseProtectionUnavailable);
}

TEST(StoreReads, TheConfirmationLevelListingRemovesLeftoverCopiesOneCommitEach) {
    StoreWorld world;
    world.enterWhileUnlockedLevel();
    const auto first = world.add("FIRST", "one");
    (void)world.add("SECOND", "two");
    (void)world.add("IDLE", "idle", false);
    world.commitConfirmationLevelOnly();  // a change of level interrupted before its copies went
    const SecretCatalogSnapshot before = world.committedSnapshot();
    ASSERT_TRUE(anyCopy(world));

    // The first listing is cut short after one removal; the next one finishes the work.
    world.items.stopAfterWrites(3);
    EXPECT_THROW((void)world.store.listSecrets(), HushwardenError);
    world.items.reopen();
    EXPECT_EQ(world.committedSnapshot().generation, before.generation + 1);

    EXPECT_EQ(world.store.listSecrets().size(), 3U);
    EXPECT_FALSE(anyCopy(world));
    EXPECT_FALSE(world.items.rawData(Items::masterKeyService, Items::whileUnlockedKeyAccount));
    EXPECT_EQ(world.committedSnapshot().generation, before.generation + 2);
    EXPECT_EQ(world.reveal(first.envelope.metadata.id).exposeText(), "one");

    // Nothing left to clean: no further commit.
    (void)world.store.listSecrets();
    EXPECT_EQ(world.committedSnapshot().generation, before.generation + 2);
}

TEST(StoreReads, RemovingACopyNeedsARecordThatHasOne) {
    StoreWorld world;
    const auto record = world.add("PLAIN", "v");
    const SecretStoreLock lock = lockOf(world.store);
    const VerifiedSecretState state = world.parts.loader.load(lock);
    EXPECT_EQ(hushwardenFailure(
                  [&] { (void)world.parts.whileUnlocked.removeCopy(lock, record.envelope.metadata.id, state); }),
              Code::secretCatalogIntegrityFailure);
    EXPECT_EQ(hushwardenFailure([&] { (void)world.parts.whileUnlocked.removeCopy(lock, Uuid::random(), state); }),
              Code::secretCatalogIntegrityFailure);

    // A store without copies only loses a stray while-unlocked key.
    (void)world.parts.keys.createWhileUnlocked(lock);
    VerifiedSecretState after = world.parts.whileUnlocked.removeAll(lock, world.parts.loader.load(lock));
    EXPECT_EQ(after.snapshot(), state.snapshot());
    EXPECT_FALSE(world.items.rawData(Items::masterKeyService, Items::whileUnlockedKeyAccount));
    EXPECT_NO_THROW((void)world.parts.whileUnlocked.removeAll(lock, std::move(after)));
}

// Secret hygiene on real files: the item store and the device keys on disk in a temporary
// home, a random canary as the value. It must never reach a file or an error text.
TEST(SecretHygiene, TheCanaryNeverAppearsInAFileOrAnErrorText) {
    OnDiskStore disk;
    const testing::TempHome& home = disk.home;
    testing::ScriptedDeviceOwnerAuthenticator& authenticator = disk.authenticator;
    SecureSecretStore& store = disk.store;
    StoreParts& parts = disk.parts;

    const std::string canary = "canary-" + Base64::encode(secureRandomBytes(18));
    std::vector<std::string> errors;
    const auto collect = [&](const std::function<void()>& f) {
        try {
            f();
        } catch (const std::exception& error) {
            errors.emplace_back(error.what());
        }
    };

    StoredSecretEnvelope record;
    {
        const SecretStoreLock lock = lockOf(store);
        const VerifiedSecretState state = parts.loader.load(lock);
        const auto key = parts.keys.createWhileUnlocked(lock);
        const Sha256Digest digest = Sha256::hash(key->publicKeyBytes());
        (void)parts.loader.commitReleaseProtection(
            lock, state,
            SecretReleaseProtectionSettings::initial().transitioned(
                Level::whileUnlocked, std::vector<unsigned char>(digest.begin(), digest.end())));
        const VerifiedSecretState current = parts.loader.load(lock);
        record = sealFor(parts, lock, metadataNamed("CANARY"), SecretBytes::copyOf(canary));
        parts.loader.commit(lock, current, {record}, [&] { parts.envelopes.write(lock, record, false); });

        authenticator.willSucceed();
        const AuthenticationContext context = authenticateOwner(authenticator, "reveal CANARY");
        const auto master = parts.keys.restoreMaster(lock, context);
        EXPECT_EQ(EnvelopeSealer::openPrimary(record.envelope, *master).exposeText(), canary);
        const auto unlocked = parts.keys.loadWhileUnlocked(lock, std::nullopt);
        EXPECT_EQ(EnvelopeSealer::openCopy(record.envelope, *unlocked).exposeText(), canary);

        // Failures around the value: wrong key, moved metadata, an oversized canary payload.
        collect([&] { (void)EnvelopeSealer::openPrimary(record.envelope, *unlocked); });
        SecretEnvelope moved = record.envelope;
        moved.metadata.name = "MOVED";
        collect([&] { (void)EnvelopeSealer::openPrimary(moved, *master); });
        SecretPayloadV3 oversized;
        oversized.value = SecretBytes::copyOf(canary + std::string(70000, 'x'));
        collect([&] { (void)EnvelopeSealer::decodePayload(oversized.canonicalEncoding(), record.envelope); });
        collect([&] {
            (void)sealFor(parts, lock, metadataNamed("CANARY"), SecretBytes::copyOf(canary + std::string(1, '\0')));
        });
    }
    EXPECT_EQ(store.listSecrets().size(), 1U);
    EXPECT_EQ(errors.size(), 4U);
    for (const auto& text : errors) EXPECT_THAT(text, Not(HasSubstr(canary)));

    // Every file under the home, at any depth.
    std::vector<std::string> pending{home.path()};
    std::size_t filesRead = 0;
    while (!pending.empty()) {
        const std::string folder = pending.back();
        pending.pop_back();
        DIR* dir = ::opendir(folder.c_str());
        ASSERT_NE(dir, nullptr) << folder;
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            const std::string path = folder + "/" + name;
            struct stat info {};
            ASSERT_EQ(::lstat(path.c_str(), &info), 0);
            if (S_ISDIR(info.st_mode)) {
                pending.push_back(path);
            } else if (S_ISREG(info.st_mode)) {
                ++filesRead;
                EXPECT_THAT(testing::readFile(path), Not(HasSubstr(canary))) << path;
            }
        }
        ::closedir(dir);
    }
    EXPECT_GE(filesRead, 6U);  // lock, device key, catalog, signing key, master key, while-unlocked key, envelope
}

}  // namespace
}  // namespace hushwarden
