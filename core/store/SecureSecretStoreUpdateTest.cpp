/*
 * Exercises how the store changes records it already holds: replacing a record's fields and value,
 * turning a record on or off, and swapping which of two same-named records is active. Each test
 * builds its own StoreWorld, arms the authenticator where an operation should get as far as
 * asking, and then compares the returned metadata with what the store lists, reveals or holds in
 * its verified state. Metadata returned by one call is the ticket for the next, since a call given
 * an outdated revision is refused. Refusal tests check the exact error code and, in several cases,
 * that the count of prompts has not grown.
 */
#include <limits>

#include <gtest/gtest.h>

#include "core/store/testing/OperationTestSupport.h"

namespace hushwarden {
namespace {

using namespace store_test;
using Code = HushwardenError::Code;
namespace Items = SecretStoreItems;

// Adding one to this value would wrap to 0, and a stored record with revision 0 is rejected as
// malformed, so there is no next revision to give out.
constexpr std::uint64_t kLastRevision = std::numeric_limits<std::uint64_t>::max();

// Looks the record up in the verified state rather than in returned metadata. A missing record is
// reported as a test failure here and then returned as false, so an EXPECT_FALSE around this call
// cannot pass unnoticed for a record that is gone. EXPECT is used because ASSERT needs a function
// returning void.
bool hasCopy(StoreWorld& world, const Uuid& id) {
    const VerifiedSecretState state = store_test::verifiedState(world);
    const StoredSecretEnvelope* record = store_test::storedWithId(state, id);
    EXPECT_NE(record, nullptr);
    return record != nullptr && record->envelope.hasUnlockedCopy();
}

// ---- update ----

TEST(Update, ReplacesTheFieldsAndTheValueUnderTheNextRevision) {
    StoreWorld world;
    world.authenticator.willSucceed();
    // Every field that the update replaces or drops gets a value first, so the later checks can
    // tell a real change from a field that was empty all along.
    const SecretMetadata before = world.store.create({.name = "API_TOKEN",
                                                      .value = SecretBytes::copyOf("one"),
                                                      .note = "old note",
                                                      .expiresAt = Date(800000000)},
                                                     "add", noCheck);
    world.authenticator.willSucceed();
    // The edited metadata says which record is meant and which revision the caller last saw. The
    // other fields are the complete new content, so leaving out expiresAt means no date rather
    // than an unchanged one.
    const SecretMetadata after = world.store.update({.edited = before,
                                                     .value = SecretBytes::copyOf("two"),
                                                     .note = "new note",
                                                     .accessPolicy = store_test::shellFolderPolicy()},
                                                    "update", noCheck);

    EXPECT_EQ(after.id, before.id);
    EXPECT_EQ(after.name, before.name);
    EXPECT_EQ(after.createdAt, before.createdAt);
    EXPECT_TRUE(after.isActive);
    EXPECT_EQ(after.note, "new note");
    EXPECT_EQ(after.accessPolicy, store_test::shellFolderPolicy());
    EXPECT_FALSE(after.expiresAt);  // absent removes the date
    EXPECT_EQ(after.recordRevision, 2U);
    // Comparing the whole list shows both that the change was stored as returned and that it
    // replaced the record instead of adding a second one.
    EXPECT_EQ(world.store.listSecrets(), std::vector<SecretMetadata>{after});
    EXPECT_EQ(world.reveal(after.id).exposeText(), "two");

    // The metadata from before the change no longer names the record.
    const std::size_t prompts = world.authenticator.reasons().size();
    // The authenticator is ready to agree, so the refusal can only come from the outdated
    // revision: the caller still holds revision 1 while the store is at 2.
    world.authenticator.willSucceed();
    EXPECT_EQ(hushwardenFailure([&] {
                  (void)world.store.update({.edited = before}, "update", noCheck);
              }),
              Code::staleSecretState);
    EXPECT_EQ(world.authenticator.reasons().size(), prompts);  // refused before the prompt
}

TEST(Update, WithoutAValueReSealsTheStoredOne) {
    StoreWorld world;
    const StoredSecretEnvelope before = world.add("API_TOKEN", "kept");
    world.authenticator.willSucceed();
    // Note, policy and expiry are passed through from the stored record because an absent field is
    // not kept; only an absent value means that the old one stays.
    const SecretMetadata after =
        world.store.update({.edited = before.envelope.metadata,
                            .note = before.envelope.metadata.note,
                            .accessPolicy = before.envelope.metadata.accessPolicy,
                            .expiresAt = before.envelope.metadata.expiresAt},
                           "update", noCheck);
    EXPECT_EQ(after.recordRevision, 2U);
    const VerifiedSecretState state = store_test::verifiedState(world);
    const StoredSecretEnvelope* stored = store_test::storedWithId(state, after.id);
    ASSERT_NE(stored, nullptr);
    // The plaintext stays the same, yet both the envelope digest and the sealed bytes must differ.
    // Carrying the old sealed bytes over into the new revision would fail here, even if the value
    // could still be revealed.
    EXPECT_NE(stored->digest, before.digest);
    EXPECT_NE(stored->envelope.sealedValue, before.envelope.sealedValue);
    EXPECT_EQ(world.reveal(after.id).exposeText(), "kept");
}

// One way of spoiling valid metadata, with the code each of the two operations must answer with.
// The codes are separate because the operations do not look at the same things: the BadName row is
// the one where they differ.
struct GivenRecordCase {
    const char* label;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*spoil)(SecretMetadata&);
    Code update;
    Code setActive;
};

class GivenRecord : public ::testing::TestWithParam<GivenRecordCase> {};

TEST_P(GivenRecord, IsRefusedBeforeThePrompt) {
    StoreWorld world;
    // The stored record stays valid; only this local copy is spoiled, as if a caller had handed in
    // wrong metadata.
    SecretMetadata record = world.add("API_TOKEN", "v").envelope.metadata;
    GetParam().spoil(record);
    EXPECT_EQ(hushwardenFailure([&] {
                  (void)world.store.update({.edited = record}, "update", noCheck);
              }),
              GetParam().update);
    EXPECT_EQ(hushwardenFailure([&] { (void)world.store.setActive(record, false, "deactivate", noCheck); }),
              GetParam().setActive);
    // Adding a record through the test world asks for nothing, so an empty list covers both
    // refused calls above.
    EXPECT_TRUE(world.authenticator.reasons().empty());
}

// Revision 7 is a possible revision but not the one stored, and a random id matches no record;
// both count as stale, as does the impossible revision 0. The legacy flag is answered with the
// migration code instead, although id and revision are right.
INSTANTIATE_TEST_SUITE_P(
    Records, GivenRecord,
    ::testing::Values(
        GivenRecordCase{"BadName", [](SecretMetadata& m) { m.name = "PATH"; }, Code::invalidEnvironmentName,
                        Code::staleSecretState},
        GivenRecordCase{"RevisionZero", [](SecretMetadata& m) { m.recordRevision = 0; }, Code::staleSecretState,
                        Code::staleSecretState},
        GivenRecordCase{"Legacy", [](SecretMetadata& m) { m.isLegacy = true; }, Code::secretCatalogMigrationRequired,
                        Code::secretCatalogMigrationRequired},
        GivenRecordCase{"OtherRevision", [](SecretMetadata& m) { m.recordRevision = 7; }, Code::staleSecretState,
                        Code::staleSecretState},
        GivenRecordCase{"Unknown", [](SecretMetadata& m) { m.id = Uuid::random(); }, Code::staleSecretState,
                        Code::staleSecretState}),
    byLabel);

TEST(Update, AnInactiveAlternativeIsUpdatedWithoutACopy) {
    StoreWorld world;
    // The level is changed before any record exists, so the active record is created with an
    // unlocked copy, and the test can show that the inactive one does not gain a copy by being
    // updated.
    store_test::changeLevel(world, Level::whileUnlocked);
    const SecretMetadata active = createVariable(world, "API_TOKEN", "active");
    const SecretMetadata inactive = world.add("API_TOKEN", "inactive", false).envelope.metadata;
    world.authenticator.willSucceed();
    const SecretMetadata updated = world.store.update({.edited = inactive,
                                                       .value = SecretBytes::copyOf("changed")},
                                                      "update", noCheck);
    EXPECT_FALSE(updated.isActive);
    EXPECT_FALSE(hasCopy(world, updated.id));
    EXPECT_TRUE(hasCopy(world, active.id));
    // Listing must still accept a store where one record has a copy and its alternative has none.
    EXPECT_NO_THROW((void)world.store.listSecrets());
}

TEST(Update, TheLastRevisionCannotGrow) {
    StoreWorld world;
    SecretMetadata record = metadataNamed("API_TOKEN");
    // The record is planted directly at the last revision, since no test could reach it by
    // updating.
    record.recordRevision = kLastRevision;
    world.add(record, "v");
    world.authenticator.willSucceed();
    EXPECT_EQ(hushwardenFailure([&] {
                  (void)world.store.update({.edited = record}, "update", noCheck);
              }),
              Code::secretCatalogIntegrityFailure);
    // Deactivating also needs a next revision, so it meets the same limit. The record handed in is
    // still the current one because the failed update changed nothing.
    EXPECT_EQ(hushwardenFailure([&] { (void)world.store.setActive(record, false, "deactivate", noCheck); }),
              Code::secretCatalogIntegrityFailure);
}

// ---- setActive ----

TEST(SetActive, MovesTheCopyWithTheStateAtTheWhileUnlockedLevel) {
    // Both levels run the same steps in a fresh world; the trace names the level in a failure
    // message.
    for (const Level level : {Level::requireConfirmation, Level::whileUnlocked}) {
        SCOPED_TRACE(rawValue(level));
        StoreWorld world;
        if (level == Level::whileUnlocked) store_test::changeLevel(world, level);
        const SecretMetadata created = createVariable(world, "API_TOKEN", "value");
        world.authenticator.willSucceed();
        const SecretMetadata off = world.store.setActive(created, false, "deactivate", noCheck);
        EXPECT_FALSE(off.isActive);
        EXPECT_EQ(off.recordRevision, 2U);
        EXPECT_FALSE(hasCopy(world, off.id));
        world.authenticator.willSucceed();
        // Takes the metadata returned by the deactivation. The earlier one is at revision 1 and
        // would be refused as stale, whereas this one is at 2 and leads to 3.
        const SecretMetadata on = world.store.setActive(off, true, "activate", noCheck);
        EXPECT_TRUE(on.isActive);
        EXPECT_EQ(on.recordRevision, 3U);
        // Activation brings the copy back at the whileUnlocked level and must not create one at
        // requireConfirmation, where being active is not enough.
        EXPECT_EQ(hasCopy(world, on.id), level == Level::whileUnlocked);
        EXPECT_EQ(world.reveal(on.id).exposeText(), "value");
        EXPECT_NO_THROW((void)world.store.listSecrets());
    }
}

TEST(SetActive, RefusalsComeBeforeThePrompt) {
    StoreWorld world;
    const SecretMetadata active = world.add("API_TOKEN", "a").envelope.metadata;
    const SecretMetadata inactive = world.add("API_TOKEN", "b", false).envelope.metadata;
    EXPECT_EQ(hushwardenFailure([&] { (void)world.store.setActive(active, true, "activate", noCheck); }),
              Code::staleSecretState);  // already in that state
    // Activating this record would leave two active records named API_TOKEN.
    EXPECT_EQ(hushwardenFailure([&] { (void)world.store.setActive(inactive, true, "activate", noCheck); }),
              Code::conflictingSecretScope);  // the switch is the operation for that
    EXPECT_TRUE(world.authenticator.reasons().empty());
}

TEST(SetActive, OnlyDeactivationsGoOnWhileNamesHaveSeveralActiveRecords) {
    StoreWorld world;
    const SecretMetadata inactive = world.add("OTHER", "v", false).envelope.metadata;
    const auto [first, second] = store_test::plantActiveAlternatives(world, "DATABASE_URL");
    // This record's own name has no conflict. It is refused all the same, because two active
    // DATABASE_URL records block activations and updates across the whole store.
    EXPECT_EQ(hushwardenFailure([&] { (void)world.store.setActive(inactive, true, "activate", noCheck); }),
              Code::secretCatalogMigrationRequired);
    // Copied into the lambda: clang 14 cannot capture a structured binding.
    EXPECT_EQ(hushwardenFailure([&, edited = first] {
                  (void)world.store.update({.edited = edited, .accessPolicy = edited.accessPolicy}, "update", noCheck);
              }),
              Code::secretCatalogMigrationRequired);
    EXPECT_EQ(world.store.compatibilityState(), SecretStoreCompatibilityState::requiresActiveNameConvergence);

    // Deactivating one of the two leaves a single active DATABASE_URL, which is enough to bring
    // the store back to its current state without a separate migration step.
    world.authenticator.willSucceed();
    (void)world.store.setActive(second, false, "deactivate", noCheck);
    EXPECT_EQ(world.store.compatibilityState(), SecretStoreCompatibilityState::current);
    // The fallback is true, so the flag has to be present and false; an absent flag fails the
    // test.
    EXPECT_FALSE(world.rawCatalog().state.committedSnapshot().legacyActiveScopeCompatibility.value_or(true));
}

// ---- switchActiveAlternative ----

TEST(Switch, DeactivatesThenActivatesInTwoCommits) {
    for (const Level level : {Level::requireConfirmation, Level::whileUnlocked}) {
        SCOPED_TRACE(rawValue(level));
        StoreWorld world;
        if (level == Level::whileUnlocked) store_test::changeLevel(world, level);
        const SecretMetadata active = createVariable(world, "API_TOKEN", "old");
        const SecretMetadata inactive = world.add("API_TOKEN", "new", false).envelope.metadata;
        const std::uint64_t generation = world.committedSnapshot().generation;
        const std::size_t prompts = world.authenticator.reasons().size();

        world.authenticator.willSucceed();
        // The record to activate comes first, the one that is active now second.
        const SecretMetadata activated = world.store.switchActiveAlternative(inactive, active, "switch", noCheck);
        EXPECT_EQ(activated.id, inactive.id);
        EXPECT_TRUE(activated.isActive);
        EXPECT_EQ(activated.recordRevision, 2U);
        // Each of the two records is committed on its own, so the generation grows by two while
        // each record's revision grows by one.
        EXPECT_EQ(world.committedSnapshot().generation, generation + 2);
        EXPECT_EQ(world.authenticator.reasons().size(), prompts + 1);  // one prompt for both records

        const SecretMetadata formerlyActive = store_test::listedNamed(world, "API_TOKEN", false);
        EXPECT_EQ(formerlyActive.id, active.id);
        EXPECT_EQ(formerlyActive.recordRevision, 2U);
        EXPECT_EQ(hasCopy(world, activated.id), level == Level::whileUnlocked);
        EXPECT_FALSE(hasCopy(world, active.id));
        EXPECT_EQ(world.reveal(activated.id).exposeText(), "new");
        EXPECT_EQ(world.reveal(active.id).exposeText(), "old");
    }
}

TEST(Switch, ImpossiblePairsAreRefusedBeforeTheLock) {
    StoreWorld world;
    const SecretMetadata active = world.add("API_TOKEN", "a").envelope.metadata;
    const SecretMetadata inactive = world.add("API_TOKEN", "b", false).envelope.metadata;
    const SecretMetadata otherName = world.add("OTHER", "c", false).envelope.metadata;
    // Differs from the valid inactive record in the flag alone, so the flag alone must cause the
    // refusal.
    SecretMetadata legacy = inactive;
    legacy.isLegacy = true;
    const SecretStoreLock held = lockOf(world.store);  // proves no lock is even tried
    // In order: the same active record twice, two different names, the roles reversed, the same
    // inactive record twice, and a legacy record. The legacy pair is answered as stale here,
    // unlike in update and setActive, which ask for migration.
    for (const auto& [secret, alternative] : std::vector<std::pair<SecretMetadata, SecretMetadata>>{
             {active, active}, {otherName, active}, {active, inactive}, {inactive, inactive}, {legacy, active}}) {
        // Named into the lambda: clang 14 cannot capture a structured binding.
        EXPECT_EQ(hushwardenFailure([&, &from = secret, &to = alternative] {
                      (void)world.store.switchActiveAlternative(from, to, "s", noCheck);
                  }),
                  Code::staleSecretState);
    }
}

TEST(Switch, ACheckFailingBetweenTheCommitsLeavesNoActiveAlternative) {
    StoreWorld world;
    const SecretMetadata active = world.add("API_TOKEN", "a").envelope.metadata;
    const SecretMetadata inactive = world.add("API_TOKEN", "b", false).envelope.metadata;
    ScriptedCheck check(world.items, 3);  // after the prompt, before commit 1, before commit 2
    world.authenticator.willSucceed();
    EXPECT_THROW((void)world.store.switchActiveAlternative(inactive, active, "switch", check.check()), CheckFailed);
    // The first commit is not rolled back: the old record stays off and the new one was never
    // turned on. The order of the commits means an interruption leaves no active record rather
    // than two.
    for (const auto& record : world.store.listSecrets()) EXPECT_FALSE(record.isActive) << record.id.uuidString();

    // Either record can be activated afterwards.
    world.authenticator.willSucceed();
    // This metadata is still current because the second commit never happened. The formerly active
    // record has moved on by one revision, so its old metadata would be stale.
    EXPECT_TRUE(world.store.setActive(inactive, true, "activate", noCheck).isActive);
}

}  // namespace
}  // namespace hushwarden
