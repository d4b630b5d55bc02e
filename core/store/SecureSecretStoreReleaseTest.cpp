/*
 * Exercises how stored variables are released to a shell in two steps. prepareShellRelease checks
 * the request, takes the store lock, selects and opens the matching records, and returns them with
 * an authorization; revalidateShellRelease then checks that authorization against the store just
 * before delivery. The tests run against a StoreWorld whose items, authenticator, device keys and
 * session lock they can alter, and they change one thing between or before the two steps to see
 * which error comes back. Expected errors are compared by code, so the order of the checks matters
 * as much as their result.
 */
#include <gtest/gtest.h>

#include "core/store/testing/OperationTestSupport.h"
#include "tests/testkit/NamesReadAsCode.h"
#include "platform/devicekeys/DeviceKeyError.h"

namespace hushwarden {
namespace {

using namespace store_test;
using Code = HushwardenError::Code;
namespace Items = SecretStoreItems;
using Released = std::vector<std::pair<std::string, std::string>>;

// Builds a policy that admits this one folder and no other. The folder goes through
// canonicalDirectories first, since exactDirectories is handed that function's result and not the
// raw list.
SecretAccessPolicy policyFor(const ScopedDirectory& folder) {
    return SecretAccessPolicy::exactDirectories(SecretAccessPolicy::canonicalDirectories({folder}));
}

// ---- Request checks ----

struct NamesCase {
    const char* label;
    std::vector<std::string> names;
    // Accepted means only that the name checks let the request through, not that anything is
    // released. The test then expects protectedStoreBusy, the failure of the next step.
    bool accepted;
};

// Yields NAME_0, NAME_1 and so on. The names differ so that a list of 257 can be refused for its
// length alone and not for a repeated name.
std::vector<std::string> distinctNames(std::size_t count) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) names.push_back("NAME_" + std::to_string(i));
    return names;
}

class RequestedNames : public ::testing::TestWithParam<NamesCase> {};

TEST_P(RequestedNames, AreCheckedBeforeTheLock) {
    StoreWorld world;
    // Has to stay alive until prepare has run. Because the lock is already taken, a
    // malformedRequest can only come from a check made before the store tries to take it.
    const SecretStoreLock held = lockOf(world.store);
    const auto prepare = [&] {
        (void)world.store.prepareShellRelease(
            ShellReleasePhase::directoryChange, GetParam().names, shellFolder(), "r", [] {},
            [] { return shellFolder(); });
    };
    // Accepted names get as far as the lock, which the test holds.
    EXPECT_EQ(hushwardenFailure(prepare), GetParam().accepted ? Code::protectedStoreBusy : Code::malformedRequest);
}

// The limits are tested on both sides: 256 names pass and 257 fail, a name of 255 letters passes
// and one of 256 fails. PATH passes because this check looks at the form of a name; reserved names
// are dropped later, during selection, as HISTSIZE is in the Selection tests.
INSTANTIATE_TEST_SUITE_P(
    Names, RequestedNames,
    ::testing::Values(NamesCase{"Exactly256", distinctNames(256), true},
                      NamesCase{"Over256", distinctNames(257), false},
                      NamesCase{"Repeated", {"TOKEN", "OTHER", "TOKEN"}, false},
                      NamesCase{"Empty", {""}, false},
                      NamesCase{"Of255Letters", {std::string(255, 'A')}, true},
                      NamesCase{"Of256Letters", {std::string(256, 'A')}, false},
                      NamesCase{"LeadingDigit", {"1TOKEN"}, false},
                      NamesCase{"Hyphen", {"API-TOKEN"}, false},
                      NamesCase{"ReservedButWellFormed", {"PATH"}, true}),
    byLabel);

// ---- Selection ----

class Selection : public ::testing::Test {
protected:
    // Each record beside GLOBAL_TOKEN and SCOPED_TOKEN misses release for one reason of its own,
    // so an extra name in a result points straight at the rule that failed.
    Selection() {
        world_.add("GLOBAL_TOKEN", "global");
        world_.add("SCOPED_TOKEN", "scoped", true, policyFor(shellFolder()));
        // A policy for a parent folder does not reach down into the folders below it.
        world_.add("PARENT_TOKEN", "parent", true, policyFor(ScopedDirectory("/work", 42, 7000)));
        // Carries the shell folder's path but another inode, 9999, so a comparison of paths alone
        // would wrongly release it.
        world_.add("REMADE_TOKEN", "remade", true, policyFor(ScopedDirectory("/work/project", 42, 9999)));
        world_.add("SLEEPING_TOKEN", "inactive", false);
        world_.add("HISTSIZE", "0");  // reserved by zsh: never released
    }

    // Reduces a release to name and value pairs in their order, so the comparisons below check the
    // order of the records too. A release with nothing in it compares equal to an empty list.
    Released release(ShellReleasePhase phase, std::vector<std::string> names) {
        return namesAndValues(releaseFor(world_, phase, std::move(names)));
    }

    StoreWorld world_;
};

TEST_F(Selection, StartupGetsTheGlobalsAndTheNamedVariablesOfExactlyThisFolder) {
    // Globals come at startup without being named, while a folder variable has to be asked for:
    // SCOPED_TOKEN is absent here and appears in the next request, which names it.
    EXPECT_EQ(release(ShellReleasePhase::startup, {}), (Released{{"GLOBAL_TOKEN", "global"}}));
    // Names that are unknown, inactive or meant for another folder are left out silently; one of
    // them does not make the whole request fail.
    EXPECT_EQ(release(ShellReleasePhase::startup,
                      {"SCOPED_TOKEN", "PARENT_TOKEN", "REMADE_TOKEN", "SLEEPING_TOKEN", "HISTSIZE", "MISSING"}),
              (Released{{"GLOBAL_TOKEN", "global"}, {"SCOPED_TOKEN", "scoped"}}));
}

// Records stored under such a name before it was refused, active, global or for this
// folder and named in the request: none of them is released, at startup or on a change
// of folder, and the ordinary variable beside them still is.
TEST(Release, NeverCarriesANameReadAsCode) {
    StoreWorld world;
    world.add("API_TOKEN", "ok", true, policyFor(shellFolder()));
    // The names are put in the request as well, so that a folder record is held back because of
    // its name and not because nobody asked for it.
    std::vector<std::string> requested = {"API_TOKEN"};
    // Flips with each name, so the first record is global, the second belongs to this folder, and
    // so on. Both kinds of policy thereby meet the name check.
    bool global = true;
    for (const std::string& name : testing::namesReadAsCode()) {
        // The value is a command substitution, which a shell that evaluated it would run. It
        // stands for what such a name could carry.
        world.add(name, "$(touch /tmp/released)", true,
                  global ? SecretAccessPolicy::global() : policyFor(shellFolder()));
        global = !global;
        requested.push_back(name);
    }
    EXPECT_EQ(namesAndValues(releaseFor(world, ShellReleasePhase::startup, requested)),
              (Released{{"API_TOKEN", "ok"}}));
    EXPECT_EQ(namesAndValues(releaseFor(world, ShellReleasePhase::directoryChange, requested)),
              (Released{{"API_TOKEN", "ok"}}));
}

TEST_F(Selection, AChangeOfFolderGetsOnlyNamedFolderVariables) {
    EXPECT_EQ(release(ShellReleasePhase::directoryChange, {}), Released{});
    // Naming a global does not bring it in on a change of folder; globals are handed out at
    // startup.
    EXPECT_EQ(release(ShellReleasePhase::directoryChange, {"GLOBAL_TOKEN"}), Released{});
    EXPECT_EQ(release(ShellReleasePhase::directoryChange, {"SCOPED_TOKEN", "PARENT_TOKEN"}),
              (Released{{"SCOPED_TOKEN", "scoped"}}));
}

TEST_F(Selection, NothingSelectedMeansNoPromptNoActivationAndNoKey) {
    // Erasing the key turns any attempt to open a value into a failure, so a clean return shows
    // that selection ended the work before the keys were touched.
    world_.items.eraseRaw(Items::masterKeyService, Items::masterKeyAccount);  // would fail any opening
    bool broughtForward = false;
    // Both callbacks are traps: the first records that it was called and the second throws, so
    // going on after an empty selection would show up either way.
    const auto release = world_.store.prepareShellRelease(
        ShellReleasePhase::directoryChange, {"GLOBAL_TOKEN"}, shellFolder(), "r", [&] { broughtForward = true; },
        []() -> ScopedDirectory { throw CheckFailed(); });
    EXPECT_FALSE(release);
    EXPECT_FALSE(broughtForward);
    EXPECT_TRUE(world_.authenticator.reasons().empty());
}

TEST(Release, RecordsComeSortedByNameWithTheirLifetimes) {
    StoreWorld world;
    // Added in an order that is not sorted, so the expected order cannot come from insertion.
    // BRAVO follows with a folder policy and must be merged among the globals, not appended after
    // them.
    for (const char* name : {"ZULU", "alpha", "ALPHA", "MIKE"}) world.add(name, std::string("v-") + name);
    world.add("BRAVO", "v-BRAVO", true, policyFor(shellFolder()));
    const auto release = releaseFor(world, ShellReleasePhase::startup, {"BRAVO"});
    ASSERT_TRUE(release);
    // Byte order: every upper-case name before a lower-case one.
    EXPECT_EQ(namesAndValues(release), (Released{{"ALPHA", "v-ALPHA"},
                                                 {"BRAVO", "v-BRAVO"},
                                                 {"MIKE", "v-MIKE"},
                                                 {"ZULU", "v-ZULU"},
                                                 {"alpha", "v-alpha"}}));
    // Index 0 is ALPHA, a global, and index 1 is BRAVO, the folder variable. The lifetime
    // therefore follows each record's policy through the sorting.
    EXPECT_EQ(release->records[0].lifetime(), ShellExportLifetime::global);
    EXPECT_EQ(release->records[1].lifetime(), ShellExportLifetime::scoped);
    EXPECT_EQ(release->authorization.credential, SecretReleaseCredential::userPresence);
    EXPECT_FALSE(release->usesUnlockedCredential());
}

TEST(Release, NamesAndValuesMayTotalExactly524288Bytes) {
    StoreWorld world;
    // Eight names of two bytes and eight values: 16 + 7 * 65536 + 65520 = 524288.
    std::vector<SecretMetadata> records;
    for (int i = 0; i < 8; ++i) {
        // The last value is 16 bytes short of the others, which makes room for the 16 bytes of
        // names. Counting values alone would miss the limit by that much.
        const std::size_t size = i == 7 ? 65520 : 65536;
        records.push_back(world.add("V" + std::to_string(i), std::string(size, 'a' + static_cast<char>(i)))
                              .envelope.metadata);
    }
    EXPECT_EQ(releaseFor(world, ShellReleasePhase::startup)->records.size(), 8U);

    // Growing the last value from 65520 to 65521 bytes brings the total to 524289. The value is
    // still below the 65536 that the other seven have, so the update goes through and only the
    // release, which adds everything up, refuses.
    world.authenticator.willSucceed();
    (void)world.store.update({.edited = records[7],
                              .value = SecretBytes::copyOf(std::string(65521, 'h'))},
                             "one byte more", noCheck);
    EXPECT_EQ(hushwardenFailure([&] { (void)releaseFor(world, ShellReleasePhase::startup); }), Code::valueTooLarge);
}

TEST(Release, TheShellIsCheckedAgainAfterThePrompt) {
    StoreWorld world;
    world.add("GLOBAL_TOKEN", "v");
    // Runs one preparation with the given second look at the shell's folder. A successful answer
    // is queued each time because each call prompts anew.
    const auto prepareWith = [&](const SecureSecretStore::ShellReauthorization& reauthorize) {
        world.authenticator.willSucceed();
        (void)world.store.prepareShellRelease(ShellReleasePhase::startup, {}, shellFolder(), "r", [] {}, reauthorize);
    };
    // The same path made again has another inode: the shell is elsewhere now.
    EXPECT_EQ(hushwardenFailure([&] { prepareWith([] { return ScopedDirectory("/work/project", 42, 9999); }); }),
              Code::workingDirectoryChanged);
    // An exception from the callback reaches the caller as it is and is not turned into a store
    // error.
    EXPECT_THROW(prepareWith([]() -> ScopedDirectory { throw CheckFailed(); }), CheckFailed);
    // Two prompts for two failed attempts show that the folder was looked at after the owner had
    // answered, not instead of asking.
    EXPECT_EQ(world.authenticator.reasons().size(), 2U);
}

// ---- The while-unlocked level ----

TEST(WhileUnlockedRelease, NeedsNoPromptAndProvesTheKeyAtTheLastCheck) {
    StoreWorld world;
    store_test::changeLevel(world, Level::whileUnlocked);
    createVariable(world, "GLOBAL_TOKEN", "v");
    // Counted after the setup, so prompts caused by changing the level or creating the variable do
    // not matter. Only a prompt added by the release would alter the number.
    const std::size_t prompts = world.authenticator.reasons().size();
    bool broughtForward = false;
    const auto release = world.store.prepareShellRelease(
        ShellReleasePhase::startup, {}, shellFolder(), "r", [&] { broughtForward = true; },
        [] { return shellFolder(); });
    ASSERT_TRUE(release);
    EXPECT_EQ(namesAndValues(release), (Released{{"GLOBAL_TOKEN", "v"}}));
    EXPECT_TRUE(release->usesUnlockedCredential());
    EXPECT_FALSE(broughtForward);
    EXPECT_EQ(world.authenticator.reasons().size(), prompts);
    // Must pass before the session is locked; otherwise the failure that follows could not be put
    // down to the lock.
    EXPECT_NO_THROW(world.store.revalidateShellRelease(release->authorization));

    // The session locked between preparation and delivery: the key refuses its agreement.
    world.sessionLock.setLocked(true);
    try {
        world.store.revalidateShellRelease(release->authorization);
        ADD_FAILURE() << "delivered while locked";
    } catch (const DeviceKeyError& error) {
        EXPECT_EQ(error.code(), DeviceKeyError::Code::sessionLocked);
    }
    // Nor does preparation open anything while locked.
    EXPECT_THROW((void)world.store.prepareShellRelease(ShellReleasePhase::startup, {}, shellFolder(), "r", [] {},
                                                       [] { return shellFolder(); }),
                 DeviceKeyError);
}

TEST(WhileUnlockedRelease, AnIncompleteLevelReleasesNothingWithoutAPrompt) {
    StoreWorld world;
    store_test::changeLevel(world, Level::whileUnlocked);
    const SecretMetadata record = createVariable(world, "GLOBAL_TOKEN", "v");
    const std::size_t prompts = world.authenticator.reasons().size();
    {
        // The lock is confined to this block because releaseFor needs it next and would otherwise
        // fail with protectedStoreBusy. Removing the copy leaves a record that the level says
        // should have one.
        const SecretStoreLock lock = lockOf(world.store);
        (void)world.parts.whileUnlocked.removeCopy(lock, record.id, world.parts.loader.load(lock));
    }
    // The release fails as a whole: it neither skips the record without a copy nor falls back to a
    // prompt and the master key.
    EXPECT_EQ(hushwardenFailure([&] { (void)releaseFor(world, ShellReleasePhase::startup); }),
              Code::releaseProtectionUnavailable);

    StoreWorld keyless;
    store_test::changeLevel(keyless, Level::whileUnlocked);
    createVariable(keyless, "GLOBAL_TOKEN", "v");
    // The opposite gap to the one above: the record keeps its copy, but the key that opens it is
    // gone. Both end in the same code.
    keyless.items.eraseRaw(Items::masterKeyService, Items::whileUnlockedKeyAccount);
    EXPECT_EQ(hushwardenFailure([&] { (void)releaseFor(keyless, ShellReleasePhase::startup); }),
              Code::releaseProtectionUnavailable);
    EXPECT_EQ(world.authenticator.reasons().size(), prompts);
}

// ---- The last check before delivery ----

struct BetweenCase {
    const char* label;
    // The level in force while the release is prepared; meanwhile may change it afterwards.
    Level level;
    // What happens after preparation and before the last check.
    std::function<void(StoreWorld&)> meanwhile;
};

class ChangeBeforeDelivery : public ::testing::TestWithParam<BetweenCase> {};

TEST_P(ChangeBeforeDelivery, StopsTheDelivery) {
    StoreWorld world;
    // A new StoreWorld already asks for confirmation, so only the other level has to be set up.
    // This must come before the preparation, since the authorization is tied to the level it was
    // made under.
    if (GetParam().level == Level::whileUnlocked) store_test::changeLevel(world, Level::whileUnlocked);
    createVariable(world, "GLOBAL_TOKEN", "v");
    const auto release = releaseFor(world, ShellReleasePhase::startup);
    ASSERT_TRUE(release);
    GetParam().meanwhile(world);
    EXPECT_EQ(hushwardenFailure([&] { world.store.revalidateShellRelease(release->authorization); }),
              Code::releaseProtectionUnavailable);
}

// AnotherVariableAdded leaves the released record alone and still stops the delivery: the
// authorization holds for the state of the store as a whole, not just for the records it covers.
// The level cases run in both directions, so a change to either level counts.
INSTANTIATE_TEST_SUITE_P(
    Changes, ChangeBeforeDelivery,
    ::testing::Values(
        BetweenCase{"AnotherVariableAdded", Level::requireConfirmation,
                    [](StoreWorld& w) { (void)createVariable(w, "OTHER", "x"); }},
        BetweenCase{"LevelRaised", Level::requireConfirmation,
                    [](StoreWorld& w) { store_test::changeLevel(w, Level::whileUnlocked); }},
        BetweenCase{"LevelLowered", Level::whileUnlocked,
                    [](StoreWorld& w) { store_test::changeLevel(w, Level::requireConfirmation); }},
        BetweenCase{"VariableDeactivated", Level::whileUnlocked,
                    [](StoreWorld& w) {
                        w.authenticator.willSucceed();
                        (void)w.store.setActive(store_test::listedNamed(w, "GLOBAL_TOKEN"), false, "off", noCheck);
                    }},
        BetweenCase{"KeyItemDeleted", Level::whileUnlocked,
                    [](StoreWorld& w) { w.items.eraseRaw(Items::masterKeyService, Items::whileUnlockedKeyAccount); }},
        // Another key under the item: not the key the values were opened with, nor the one
        // the signed settings name.
        BetweenCase{"KeyItemReplaced", Level::whileUnlocked,
                    [](StoreWorld& w) {
                        // A well-formed key from the same device keys, so the item can still be
                        // read as a key. The check has to notice that it is a different one.
                        const auto other = w.deviceKeys.createKeyAgreementKey(DeviceKeyAccessFlags::privateKeyUsage |
                                                                              DeviceKeyAccessFlags::whenUnlocked);
                        w.items.setRawData(Items::masterKeyService, Items::whileUnlockedKeyAccount,
                                           other->dataRepresentation());
                    }}),
    byLabel);

// The key kept from preparation serves the last check only while the device keys can be
// opened; otherwise the check goes the full way and reports what the backend says.
TEST(LastCheck, DeviceKeysThatCannotBeOpenedStopTheDelivery) {
    StoreWorld world;
    store_test::changeLevel(world, Level::whileUnlocked);
    createVariable(world, "GLOBAL_TOKEN", "v");
    const auto release = releaseFor(world, ShellReleasePhase::startup);
    ASSERT_TRUE(release);
    world.deviceKeys.setAvailable(false);
    EXPECT_THROW(world.store.revalidateShellRelease(release->authorization), DeviceKeyError);
    world.deviceKeys.setAvailable(true);
    // The same authorization passes once the keys can be opened again, so a failed check does not
    // use it up.
    EXPECT_NO_THROW(world.store.revalidateShellRelease(release->authorization));
}

// Items that are no longer the bytes the values were opened from send the last check
// back to a full load, which refuses them as any load would.
TEST(LastCheck, AnItemRewrittenBeforeDeliveryIsRefusedAsALoadRefusesIt) {
    for (const Level level : {Level::requireConfirmation, Level::whileUnlocked}) {
        SCOPED_TRACE(rawValue(level));
        StoreWorld world;
        if (level == Level::whileUnlocked) store_test::changeLevel(world, Level::whileUnlocked);
        const SecretMetadata record = createVariable(world, "GLOBAL_TOKEN", "v");
        (void)createVariable(world, "OTHER_TOKEN", "w");
        const auto release = releaseFor(world, ShellReleasePhase::startup);
        ASSERT_TRUE(release);
        // The record's item now holds its neighbour's bytes.
        for (const auto& key : world.items.items()) {
            if (key.service == Items::envelopeService && key.account != record.id.uuidString()) {
                world.items.setRawData(Items::envelopeService, record.id.uuidString(),
                                       world.items.rawData(key.service, key.account)->expose());
            }
        }
        // The expected code is taken from a real load instead of being written down, so the test
        // demands agreement between the two paths. The lock is released when the lambda ends,
        // before the last check needs it.
        const auto loadRefusal = hushwardenFailure([&] {
            const SecretStoreLock lock = lockOf(world.store);
            (void)world.parts.loader.load(lock);
        });
        // Guards the comparison below: if neither path failed, two empty results would be equal
        // and the test would pass without proving anything.
        ASSERT_TRUE(loadRefusal);
        EXPECT_EQ(hushwardenFailure([&] { world.store.revalidateShellRelease(release->authorization); }), loadRefusal);
    }
}

// Two items that trade places keep every byte the values were opened from: only the
// accounts they are stored under tell the change, and the last check must see it.
TEST(LastCheck, ItemsSwappedBeforeDeliveryAreRefusedAsALoadRefusesThem) {
    StoreWorld world;
    const SecretMetadata first = createVariable(world, "GLOBAL_TOKEN", "v");
    const SecretMetadata second = createVariable(world, "OTHER_TOKEN", "w");
    const auto release = releaseFor(world, ShellReleasePhase::startup);
    ASSERT_TRUE(release);
    const std::string firstAccount = first.id.uuidString();
    const std::string secondAccount = second.id.uuidString();
    // Both values are read before either is written; writing first would overwrite the bytes that
    // the second half of the swap needs.
    const SecretBytes firstBytes = *world.items.rawData(Items::envelopeService, firstAccount);
    const SecretBytes secondBytes = *world.items.rawData(Items::envelopeService, secondAccount);
    world.items.setRawData(Items::envelopeService, firstAccount, secondBytes.expose());
    world.items.setRawData(Items::envelopeService, secondAccount, firstBytes.expose());
    EXPECT_EQ(hushwardenFailure([&] { world.store.revalidateShellRelease(release->authorization); }),
              Code::secretCatalogIntegrityFailure);
}

TEST(LastCheck, ACredentialThatNoLongerMatchesTheLevelIsRefused) {
    StoreWorld world;
    createVariable(world, "GLOBAL_TOKEN", "v");
    const auto release = releaseFor(world, ShellReleasePhase::startup);
    ASSERT_TRUE(release);
    // Changes a copy, so the original authorization remains for the control check at the end. That
    // check passes, which shows the altered credential alone caused the refusal.
    ShellReleaseAuthorization forged = release->authorization;
    forged.credential = SecretReleaseCredential::unlocked;
    EXPECT_EQ(hushwardenFailure([&] { world.store.revalidateShellRelease(forged); }), Code::releaseProtectionUnavailable);
    EXPECT_NO_THROW(world.store.revalidateShellRelease(release->authorization));
}

}  // namespace
}  // namespace hushwarden
