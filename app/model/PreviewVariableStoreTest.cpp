// The development preview's store on its own: the fixed samples, the list kept in memory
// across a reload, the placeholder value as the only one it takes, and the refusals of
// what needs the protected store.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app/model/ActivityLog.h"
#include "app/model/DevelopmentPreviewSecrets.h"
#include "app/model/PreviewVariableStore.h"
#include "app/model/ProtectedOperations.h"
#include "app/model/VariableCatalog.h"
#include "core/model/HushwardenPaths.h"
#include "tests/testkit/Computer.h"

namespace hushwarden {
namespace {

// A preview store as the model chooses it for a build that may not use protected storage.
struct Preview {
    // Builds in order of need: the operations refer to the activity log, and the store refers to
    // both the catalog and the operations, so it is put in last.
    Preview() {
        activity = std::make_unique<ActivityLog>(
            std::make_unique<SecureAuditLogStore>(computer.items, computer.deviceKeys, computer.authenticator,
                                                  computer.home.openSupportRoot(), SecureAuditLogStore::systemClock()),
            background, [] { return Date::now(); });
        // The gate's refusals and the catalog's errors land in the same `error`, so a test finds
        // either sentence in one place.
        operations = std::make_unique<ProtectedOperations>(*activity, background, [this](auto message) {
            error = std::move(message);
        });
        VariableCatalog::Hooks hooks;
        hooks.reportError = [this](std::optional<std::string> message) { error = std::move(message); };
        hooks.currentError = [this] { return error; };
        hooks.focusManagementWindow = [] {};
        hooks.requestWindowFocus = [](AppWindowRole) {};
        hooks.planExpirations = [](bool) {};
        hooks.listUnavailable = [](const char*) {};
        catalog = std::make_unique<VariableCatalog>(
            std::make_unique<SecureSecretStore>(computer.items, computer.deviceKeys, computer.authenticator,
                                                computer.home.openSupportRoot(), background.onMainThread()),
            background, std::move(hooks));
        catalog->useStore(std::make_unique<PreviewVariableStore>(*catalog, *operations, [] { return Date::now(); }));
        catalog->store().reload();
    }
    // Closes the background work first, then takes the parts down from user to used. Left to the
    // members' own order, `error`, declared last, would be gone while the hooks that write to it
    // still existed.
    ~Preview() {
        background.close();
        catalog.reset();
        operations.reset();
        activity.reset();
    }

    // The preview answers at once.
    bool answered(const std::function<void(VariableStore::Answer)>& operation) {
        // Starts empty to tell a missing answer from a false one. The callback writes to this
        // local, so the operation has to answer before it returns.
        std::optional<bool> answer;
        operation([&](bool result) { answer = result; });
        EXPECT_TRUE(answer.has_value());
        return answer.value_or(false);
    }

    testing::RealDiskComputer computer;
    BackgroundWork background;
    std::unique_ptr<ActivityLog> activity;
    std::unique_ptr<ProtectedOperations> operations;
    std::unique_ptr<VariableCatalog> catalog;
    std::optional<std::string> error;
};

// Pins the samples by count and position, since other tests pick records by index and compare
// whole lists with them.
TEST(DevelopmentPreviewSecretsTest, FortyFixedRecordsInSixGlobalAndSixFolderGroups) {
    const auto records = developmentPreviewSecrets();
    ASSERT_EQ(records.size(), 40u);
    // A second call gives an equal list, so ids and dates are fixed and not made anew; the reload
    // tests rest on this.
    EXPECT_EQ(records, developmentPreviewSecrets());
    EXPECT_EQ(records.front().id.uuidString(), "10000000-0000-0000-0000-000000000001");
    // The ids count in decimal digits: the fortieth ends in 40, where hexadecimal would give 28.
    EXPECT_EQ(records.back().id.uuidString(), "10000000-0000-0000-0000-000000000040");

    const auto global = std::count_if(records.begin(), records.end(), [](const auto& r) { return r.accessPolicy.isGlobal(); });
    const auto active = std::count_if(records.begin(), records.end(), [](const auto& r) { return r.isActive; });
    // Together with the loop below, which finds one folder on each record from index 6 on, this
    // places the 6 global records at 0 to 5 and leaves 34 bound to a folder.
    EXPECT_EQ(global, 6);
    // Leaves 7 of the 40 inactive, which gives the switching tests something to switch to.
    EXPECT_EQ(active, 33);
    EXPECT_TRUE(std::none_of(records.begin(), records.end(), [](const auto& r) { return r.expiresAt.has_value(); }));

    const auto& atlasFirst = records[6];
    EXPECT_EQ(atlasFirst.name, "ATLAS_API_TOKEN");
    EXPECT_EQ(atlasFirst.note, std::optional<std::string>("Primary project credential"));
    // 2026-07-12 02:00:00 UTC
    EXPECT_EQ(atlasFirst.createdAt, Date::fromSecondsSince1970(1783821600));
    EXPECT_FALSE(records[15].isActive);  // ATLAS_SIGNING_KEY, the last of its group
    EXPECT_EQ(records[15].name, "ATLAS_SIGNING_KEY");
    for (std::size_t index = 6; index < records.size(); ++index) {
        // An assertion that stops the test, because front() on an empty list would be undefined.
        ASSERT_EQ(records[index].accessPolicy.directories().size(), 1u);
        EXPECT_EQ(records[index].accessPolicy.directories().front().deviceID, 7u);
    }
    for (std::size_t index = 32; index < 36; ++index) {
        EXPECT_EQ(records[index].accessPolicy.directories().front().canonicalPath, "/Projects/LittleBear");
        // rfind with start position 0 tests for a prefix: it gives 0 when the name begins with it
        // and npos otherwise.
        EXPECT_EQ(records[index].name.rfind("BEAR_", 0), 0u) << records[index].name;
    }
}

// Makes one change, reloads over it, tries two refused changes, then empties the list to reach the
// refill.
TEST(PreviewVariableStoreTest, AReloadKeepsChangesAndRefillsOnlyAnEmptyList) {
    Preview preview;
    auto& store = preview.catalog->store();
    EXPECT_EQ(preview.catalog->secrets(), developmentPreviewSecrets());
    EXPECT_TRUE(preview.catalog->listState().isLoaded());
    EXPECT_TRUE(store.canEdit());

    // Both records are copies, because the switch replaces the catalog's list. `active` is used
    // again below as an outdated record.
    const auto inactive = preview.catalog->secrets()[1];  // DATABASE_URL, Development
    const auto active = preview.catalog->secrets()[0];
    ASSERT_TRUE(preview.answered([&](auto answer) { store.switchActive(inactive, active, answer); }));
    // The state all later steps are compared with: record 1 on, record 0 off.
    const auto switched = preview.catalog->secrets();
    EXPECT_TRUE(switched[1].isActive);
    EXPECT_FALSE(switched[0].isActive);

    store.reload();
    EXPECT_EQ(preview.catalog->secrets(), switched);

    // Switching to a record of another name, or to the listed record again, changes nothing.
    EXPECT_FALSE(preview.answered([&](auto answer) { store.switchActive(switched[3], switched[2], answer); }));
    // `active` still says isActive is true while the listed record 0 is now off, so the comparison
    // of whole records fails.
    EXPECT_FALSE(preview.answered([&](auto answer) { store.setActive(active, false, answer); }));  // not the listed one
    EXPECT_EQ(preview.catalog->secrets(), switched);

    // Only now does reload bring the samples back, and the switch made above is gone with the old
    // list.
    preview.catalog->setSecrets({});
    store.reload();
    EXPECT_EQ(preview.catalog->secrets(), developmentPreviewSecrets());
}

// Tries a refused value before the accepted one, so the second add also shows that a success
// clears the earlier error.
TEST(PreviewVariableStoreTest, OnlyThePlaceholderValueIsTakenAndItIsKeptInMemory) {
    Preview preview;
    auto& store = preview.catalog->store();
    const auto before = preview.catalog->secrets().size();
    // Each call builds its own request with fresh bytes, as add takes the request by value. Only
    // the value differs between the two calls.
    const auto add = [&](std::string value) {
        return preview.answered([&](auto answer) {
            store.add({"PREVIEW_TOKEN", SecretBytes::copyOf(value), std::nullopt, SecretAccessPolicy::global(),
                       std::nullopt},
                      answer);
        });
    };

    EXPECT_FALSE(add("a real secret"));
    EXPECT_TRUE(preview.error.has_value());
    EXPECT_EQ(preview.catalog->secrets().size(), before);

    EXPECT_TRUE(add(std::string(DevelopmentPreviewSecretPolicy::placeholderValue)));
    EXPECT_FALSE(preview.error.has_value());  // the earlier refusal is cleared
    // Stops the test if nothing was added, since back() would then be one of the samples.
    ASSERT_EQ(preview.catalog->secrets().size(), before + 1);
    EXPECT_EQ(preview.catalog->secrets().back().name, "PREVIEW_TOKEN");
    // Nothing was saved.
    const auto keychain = HushwardenPaths::Layout(preview.computer.home.path()).keychainDirectory();
    // A folder that was never made counts as nothing saved. Its existence is checked first because
    // is_empty throws on a missing path.
    EXPECT_TRUE(!std::filesystem::exists(keychain) || std::filesystem::is_empty(keychain));
}

TEST(PreviewVariableStoreTest, WhatNeedsTheProtectedStoreIsRefusedWithItsSentence) {
    Preview preview;
    auto& store = preview.catalog->store();
    const auto first = preview.catalog->secrets().front();
    // One refused operation: `run` gives back whether it succeeded, and `sentence` is the exact
    // error it must leave behind.
    struct Case {
        const char* name;
        std::function<bool()> run;
        std::string sentence;
    };
    // The entries capture the fixture, the store and `first` by reference, so they are run within
    // this test.
    const std::vector<Case> cases{
        {"replace",
         [&] {
             return preview.answered([&](auto answer) {
                 store.replace({first, std::nullopt, std::nullopt, SecretAccessPolicy::global(), std::nullopt}, answer);
             });
         },
         AppModelTexts::storingNeedsTeamSignedBuild},
        {"reveal",
         [&] {
             // The outer optional says whether an answer came, the inner one whether it carried a
             // value; true needs both.
             std::optional<std::optional<RevealedSecretValue>> revealed;
             store.reveal(first, [&](std::optional<RevealedSecretValue> value) { revealed = std::move(value); });
             return revealed && revealed->has_value();
         },
         AppModelTexts::viewingNeedsTeamSignedBuild},
        {"level",
         [&] {
             return preview.answered([&](auto answer) {
                 store.setReleaseProtectionLevel(SecretReleaseProtectionLevel::whileUnlocked, answer);
             });
         },
         AppModelTexts::releaseProtectionNeedsVariables},
        // A delete goes to the gate, which has no activity log to record it in.
        {"delete", [&] { return preview.answered([&](auto answer) { store.remove(first, answer); }); },
         AppModelTexts::teamSignedBuildRequired},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared before each case, so that the sentence found afterwards was published by this
        // case and not left by the one before.
        preview.error.reset();
        EXPECT_FALSE(c.run());
        EXPECT_EQ(preview.error, std::optional<std::string>(c.sentence));
        EXPECT_EQ(preview.catalog->secrets(), developmentPreviewSecrets());
        // The delete takes the gate before it is refused, so this shows that the refusal gave it
        // back.
        EXPECT_FALSE(preview.operations->isBusy());
    }
    // Even the level that reload itself publishes cannot be chosen.
    EXPECT_FALSE(store.canSelectReleaseProtectionLevel(SecretReleaseProtectionLevel::requireConfirmation));
}

}  // namespace
}  // namespace hushwarden
