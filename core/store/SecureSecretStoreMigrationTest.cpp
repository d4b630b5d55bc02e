/*
 * Runs changes of the release-protection level against a store world with scripted prompts and
 * item writes, then checks what is left behind. The helpers read the committed settings, the
 * copies and the key item separately, because an interrupted change can leave them disagreeing.
 * The order of the steps is tested first as plain data. Later cases cut a change short by allowing
 * a fixed number of item writes, or disturb the store by hand, and follow how it recovers; after a
 * cut they call reopen before looking at the store again.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "core/store/testing/OperationTestSupport.h"

namespace hushwarden {
namespace {

using namespace store_test;
using Code = HushwardenError::Code;
using Step = ReleaseProtectionMigrationStep;
namespace Items = SecretStoreItems;

// The parse result is dereferenced without a test, so the text has to be a well-formed UUID.
Uuid idFrom(const char* text) { return *Uuid::parse(text); }

// Reads the committed catalog, so settings that a running change has prepared but not yet
// committed do not show here.
SecretReleaseProtectionSettings settingsOf(StoreWorld& world) {
    return world.committedSnapshot().effectiveReleaseProtection();
}

// Counts over active and inactive records alike, so a copy on a record that should have none
// raises the number too.
std::size_t copies(StoreWorld& world) {
    const VerifiedSecretState state = store_test::verifiedState(world);
    return static_cast<std::size_t>(std::count_if(state.records().begin(), state.records().end(),
                                                  [](const auto& r) { return r.envelope.hasUnlockedCopy(); }));
}

// Looks for the raw item without consulting the settings, which also finds a key that no committed
// level names.
bool keyItemExists(StoreWorld& world) {
    return world.items.rawData(Items::masterKeyService, Items::whileUnlockedKeyAccount).has_value();
}

TEST(MigrationPlan, OrdersItsStepsSoNoInterruptionOpensMoreThanTheLevelAllows) {
    const Uuid a = idFrom("0A000000-0000-4000-8000-000000000000");
    const Uuid b = idFrom("0B000000-0000-4000-8000-000000000000");
    const Uuid c = idFrom("0C000000-0000-4000-8000-000000000000");
    // Both id lists are handed over out of order, while the expected plans run a, b, c: the plan
    // sorts by id. Record a is in both lists, so raising the level first removes its old copy and
    // later adds a new one.
    const auto plan = [&](Level from, Level to) {
        return WhileUnlockedMaterial::migrationPlan(from, to, {c, a}, {b, a});
    };
    // Raising clears old copies and the old key before the new key exists, and commits the level
    // last. A stop at any earlier step therefore leaves the confirmation level in force.
    EXPECT_EQ(plan(Level::requireConfirmation, Level::whileUnlocked),
              (std::vector<Step>{Step::removeUnlockedCopy(a), Step::removeUnlockedCopy(b), Step::deleteUnlockedKey(),
                                 Step::createUnlockedKey(), Step::addUnlockedCopy(a), Step::addUnlockedCopy(c),
                                 Step::commitPolicy()}));
    // Lowering deletes the key first, since the copies cannot be opened without it. The level
    // follows, and removing the copies is only cleaning up.
    EXPECT_EQ(plan(Level::whileUnlocked, Level::requireConfirmation),
              (std::vector<Step>{Step::deleteUnlockedKey(), Step::commitPolicy(), Step::removeUnlockedCopy(a),
                                 Step::removeUnlockedCopy(b)}));
    // Tidying has no commitPolicy step, because the level is already the wanted one.
    EXPECT_EQ(plan(Level::requireConfirmation, Level::requireConfirmation),
              (std::vector<Step>{Step::removeUnlockedCopy(a), Step::removeUnlockedCopy(b), Step::deleteUnlockedKey()}));
    EXPECT_TRUE(plan(Level::whileUnlocked, Level::whileUnlocked).empty());
    // An id listed twice is refused instead of being planned twice.
    EXPECT_EQ(
        hushwardenFailure([&] {
            (void)WhileUnlockedMaterial::migrationPlan(Level::requireConfirmation, Level::whileUnlocked, {a, a}, {});
        }),
        Code::secretCatalogIntegrityFailure);
}

TEST(SetReleaseProtection, AnEmptyStoreGainsAKeyAndSettingsNamingIt) {
    StoreWorld world;
    changeLevel(world, Level::whileUnlocked);
    const SecretReleaseProtectionSettings settings = settingsOf(world);
    EXPECT_EQ(settings.formatVersion, 1);
    EXPECT_EQ(settings.revision, 2U);
    EXPECT_EQ(settings.level, Level::whileUnlocked);
    const SecretStoreLock lock = lockOf(world.store);
    const auto key = world.parts.keys.loadWhileUnlocked(lock, std::nullopt);
    // The digest is computed from the stored key itself, so equality shows that the settings name
    // the key that is really there.
    const Sha256Digest digest = Sha256::hash(key->publicKeyBytes());
    EXPECT_EQ(settings.unlockedKeyPublicKeyDigest, std::vector<unsigned char>(digest.begin(), digest.end()));
}

TEST(SetReleaseProtection, OnlyActiveRecordsGainCopiesUnderOnePrompt) {
    StoreWorld world;
    std::vector<SecretMetadata> active;
    for (const char* name : {"ONE", "TWO", "THREE"}) active.push_back(world.add(name, name).envelope.metadata);
    // Shares the name ONE with an active record. Being inactive, it does not count as a name
    // conflict, which would stop the change before the prompt.
    const SecretMetadata inactive = world.add("ONE", "older", false).envelope.metadata;
    const std::uint64_t generation = world.committedSnapshot().generation;

    changeLevel(world, Level::whileUnlocked);
    // The authentication context lives in the run, and the master key is restored once, at the
    // first copy, then reused for the other two.
    EXPECT_EQ(world.authenticator.reasons().size(), 1U);
    EXPECT_EQ(world.committedSnapshot().generation, generation + 3 + 1);  // a commit per copy, one for the level
    EXPECT_EQ(copies(world), 3U);
    const VerifiedSecretState state = store_test::verifiedState(world);
    EXPECT_FALSE(store_test::storedWithId(state, inactive.id)->envelope.hasUnlockedCopy());
    // The records themselves did not change: what callers hold stays current.
    EXPECT_EQ(world.store.listSecrets().size(), 4U);
    // Sealing anew reuses the old metadata, revision included, so the whole metadata must compare
    // equal.
    for (const auto& record : active) EXPECT_EQ(store_test::storedWithId(state, record.id)->envelope.metadata, record);
    const auto release = store_test::releaseFor(world, ShellReleasePhase::startup);
    EXPECT_EQ(store_test::namesAndValues(release),
              (std::vector<std::pair<std::string, std::string>>{{"ONE", "ONE"}, {"THREE", "THREE"}, {"TWO", "TWO"}}));
}

TEST(SetReleaseProtection, BackAndForthRaisesTheRevisionAndLeavesNothingBehind) {
    StoreWorld world;
    world.add("API_TOKEN", "v");
    std::vector<std::uint64_t> revisions;
    // Going round twice shows that a lowered store can be raised again with a new key. Each pass
    // raises the revision by one, also when the level returns to an earlier value.
    for (const Level level : {Level::whileUnlocked, Level::requireConfirmation, Level::whileUnlocked,
                              Level::requireConfirmation}) {
        changeLevel(world, level);
        revisions.push_back(settingsOf(world).revision);
        EXPECT_EQ(settingsOf(world).level, level);
        EXPECT_EQ(copies(world), level == Level::whileUnlocked ? 1U : 0U);
        EXPECT_EQ(keyItemExists(world), level == Level::whileUnlocked);
        EXPECT_EQ(settingsOf(world).unlockedKeyPublicKeyDigest.has_value(), level == Level::whileUnlocked);
    }
    EXPECT_EQ(revisions, (std::vector<std::uint64_t>{2, 3, 4, 5}));
}

TEST(SetReleaseProtection, TheLevelInForceIsTestedOrTidiedWithoutAPrompt) {
    StoreWorld world;
    world.add("API_TOKEN", "v");
    changeLevel(world, Level::whileUnlocked);
    // Taken after the first change, so both calls below must leave the number of prompts as it is
    // here.
    const std::size_t prompts = world.authenticator.reasons().size();
    const std::size_t writes = world.items.writeCount();
    world.store.setReleaseProtection(Level::whileUnlocked, "again");
    EXPECT_EQ(world.items.writeCount(), writes);

    // A confirmation level left with copies and a key by an interrupted change: tidied.
    world.commitConfirmationLevelOnly();
    // Makes sure there is something to tidy; without the leftover copy the checks after the call
    // would prove nothing.
    ASSERT_EQ(copies(world), 1U);
    world.store.setReleaseProtection(Level::requireConfirmation, "again");
    EXPECT_EQ(copies(world), 0U);
    EXPECT_FALSE(keyItemExists(world));
    EXPECT_EQ(world.authenticator.reasons().size(), prompts);
}

TEST(SetReleaseProtection, AnUnpreparedWhileUnlockedLevelFailsItsTest) {
    StoreWorld world;
    const SecretMetadata record = world.add("API_TOKEN", "v").envelope.metadata;
    changeLevel(world, Level::whileUnlocked);
    {
        // The inner block gives the lock back before setReleaseProtection asks for it; otherwise
        // the call would fail as busy instead of reaching the readiness test.
        const SecretStoreLock lock = lockOf(world.store);
        (void)world.parts.whileUnlocked.removeCopy(lock, record.id, world.parts.loader.load(lock));
    }
    EXPECT_EQ(hushwardenFailure([&] { world.store.setReleaseProtection(Level::whileUnlocked, "again"); }),
              Code::releaseProtectionUnavailable);
    // Lowering the level repairs it.
    changeLevel(world, Level::requireConfirmation);
    EXPECT_NO_THROW((void)world.store.listSecrets());
}

TEST(SetReleaseProtection, NamesWithSeveralActiveRecordsKeepTheLevelFromOpening) {
    StoreWorld world;
    (void)store_test::plantActiveAlternatives(world, "DATABASE_URL");
    // An answer is scripted although none should be needed: the name conflict is found before
    // authenticate is called, as the empty list of reasons shows.
    world.authenticator.willSucceed();
    EXPECT_EQ(hushwardenFailure([&] { world.store.setReleaseProtection(Level::whileUnlocked, "raise"); }),
              Code::secretCatalogMigrationRequired);
    EXPECT_TRUE(world.authenticator.reasons().empty());
    EXPECT_NO_THROW(world.store.setReleaseProtection(Level::requireConfirmation, "tidy"));
}

TEST(SetReleaseProtection, AChangeThatStopsHalfWayKeepsTheOldLevelUntilTheListingTidiesUp) {
    StoreWorld world;
    for (const char* name : {"ONE", "TWO", "THREE"}) world.add(name, name);
    // Key deletion, key creation, three writes for the first copy, the prepared catalog of
    // the second: its item update is refused.
    world.items.stopAfterWrites(6);
    world.authenticator.willSucceed();
    EXPECT_EQ(hushwardenFailure([&] { world.store.setReleaseProtection(Level::whileUnlocked, "raise"); }),
              Code::keychain);
    world.items.reopen();

    EXPECT_EQ(settingsOf(world).level, Level::requireConfirmation);
    // The first copy was fully committed before the stop, while the second never was. The level
    // stays unchanged because its commit is the last step.
    EXPECT_EQ(copies(world), 1U);
    EXPECT_TRUE(keyItemExists(world));
    // The leftover copy and key are ignored: the level in force decides which credential a release
    // uses.
    const auto release = store_test::releaseFor(world, ShellReleasePhase::startup);
    EXPECT_FALSE(release->usesUnlockedCredential());

    EXPECT_EQ(world.store.listSecrets().size(), 3U);
    EXPECT_EQ(copies(world), 0U);
    EXPECT_FALSE(keyItemExists(world));
}

TEST(SetReleaseProtection, AStopAfterTheKeyIsGoneFailsReleasesUntilTheChangeIsMadeAgain) {
    StoreWorld world;
    world.add("API_TOKEN", "v");
    changeLevel(world, Level::whileUnlocked);
    world.items.stopAfterWrites(1);  // the key's deletion only
    world.authenticator.willSucceed();
    EXPECT_THROW(world.store.setReleaseProtection(Level::requireConfirmation, "lower"), HushwardenError);
    world.items.reopen();

    // The key goes before the level is committed, so the settings still name a key that no longer
    // exists. Releases then fail until the level is lowered again, which needs neither the key nor
    // the copies.
    EXPECT_EQ(settingsOf(world).level, Level::whileUnlocked);
    EXPECT_EQ(hushwardenFailure([&] { (void)store_test::releaseFor(world, ShellReleasePhase::startup); }),
              Code::releaseProtectionUnavailable);
    changeLevel(world, Level::requireConfirmation);
    EXPECT_EQ(store_test::namesAndValues(store_test::releaseFor(world, ShellReleasePhase::startup)).size(), 1U);
}

TEST(SetReleaseProtection, WithoutSecureKeyStorageNothingIsTouched) {
    StoreWorld world;
    // Key storage is tested before the lock, the load and the prompt, so the item store stays
    // empty.
    world.deviceKeys.setAvailable(false);
    EXPECT_EQ(hushwardenFailure([&] { world.store.setReleaseProtection(Level::whileUnlocked, "raise"); }),
              Code::deviceKeyUnavailable);
    EXPECT_TRUE(world.items.items().empty());
}

}  // namespace
}  // namespace hushwarden
