/*
 * Checks what the model publishes once it has been made or started: the variable list, the
 * activity log state, the launch-at-login state, the protection status and the first-launch
 * request. The worlds differ in signing, key storage, stored variables, preferences and whether
 * protected initialization is allowed, and these are set up before the model is created. Where a
 * start must leave protected data alone, keychainEntries() and the folders on disk are the
 * evidence.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app/model/AppModel.h"
#include "app/model/DevelopmentPreviewSecrets.h"
#include "app/model/testing/AppModelWorld.h"

namespace hushwarden {
namespace {

using testing::AppModelWorld;

// Counts regular files at any depth and leaves folders out, so an empty folder tree still gives 0.
// The existence check comes first because the directory iterator throws on a path that is not
// there.
std::size_t keychainEntries(const AppModelWorld& world) {
    const auto keychain = world.layout().keychainDirectory();
    if (!std::filesystem::exists(keychain)) return 0;
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(keychain)) {
        if (entry.is_regular_file()) ++count;
    }
    return count;
}

// With no identities at all the model shows sample variables and still allows editing, while the
// log, launch at login and the agent stay off. Asking for the agent afterwards must change neither
// the disk nor the preview status.
TEST(AppModelStartupTest, UnsignedBuildRunsAsDevelopmentPreviewWithSamplesAndNoAgent) {
    AppModelWorld world;
    world.identities = {};  // a program outside a sealed bundle carries no identity
    const auto model = world.startedModel();

    EXPECT_FALSE(model->isTeamSigned());
    EXPECT_EQ(model->secrets(), developmentPreviewSecrets());
    EXPECT_EQ(model->secretListState(), SecretListState::loaded());
    // The terminals depend on the machine that runs the test, so the expected number is taken from
    // a discovery done here instead of a fixed figure.
    EXPECT_EQ(model->approvedTerminals().size(), TerminalDiscovery().installedTerminals().size());
    EXPECT_EQ(model->auditLogState().kind(), AuditLogViewState::Kind::unavailable);
    EXPECT_EQ(model->auditLogState().message(), AppModelTexts::activityNeedsTeamSignedBuild);
    EXPECT_EQ(model->launchAtLoginStatus(), LaunchAtLoginServiceStatus::unavailable);
    EXPECT_EQ(model->protectionStatus().kind(), ProtectionStatus::Kind::developmentPreview);
    EXPECT_EQ(model->protectionStatus().text(), "Development preview — protection is off");
    EXPECT_TRUE(model->canEditSecrets());

    model->startLocalAgent();
    EXPECT_EQ(model->agentStatus(), AppModelTexts::agentDisabledInPreview);
    EXPECT_FALSE(model->isAgentReady());
    EXPECT_FALSE(world.exists(world.layout().agentSocketPath()));
    EXPECT_FALSE(world.exists(world.layout().managementSocketPath()));
    // Nothing protected was read or written: no item, and the preview still shows its status.
    EXPECT_EQ(keychainEntries(world), 0u);
    EXPECT_EQ(model->protectionStatus().kind(), ProtectionStatus::Kind::developmentPreview);
    EXPECT_EQ(world.shellIntegration->refreshes, 0);
}

// Follows one model from a blocked start to an allowed one. While blocked, the same text explains
// the list, the agent and the activity log.
TEST(AppModelStartupTest, BlockedStartPublishesItsStateAndTouchesNoStoreUntilALateStart) {
    AppModelWorld world;
    const auto model = world.makeModel(false);

    EXPECT_EQ(model->secretListState(), SecretListState::failure(AppModelTexts::couldNotStartSafely));
    EXPECT_EQ(model->agentStatus(), AppModelTexts::couldNotStartSafely);
    EXPECT_EQ(model->auditLogState().kind(), AuditLogViewState::Kind::unavailable);
    EXPECT_EQ(model->auditLogState().message(), AppModelTexts::couldNotStartSafely);
    EXPECT_EQ(model->launchAtLoginStatus(), LaunchAtLoginServiceStatus::unavailable);
    EXPECT_FALSE(model->isTeamSigned());
    EXPECT_TRUE(model->shellIntegrationInstallationIsSafe());
    EXPECT_EQ(keychainEntries(world), 0u);
    // Stricter than counting items: even the support folder must not have been created.
    EXPECT_FALSE(world.exists(world.layout().applicationSupportDirectory()));

    model->startLocalAgent();  // refused while the lock is not ours: nothing changes
    EXPECT_EQ(model->agentStatus(), AppModelTexts::couldNotStartSafely);

    // The delegate took the lock on a retry.
    model->setAllowsProtectedInitialization(true);
    model->start();
    // Part of the start runs in the background, so the states below are settled only after this
    // wait. The limit turns a start that hangs into a failed test.
    ASSERT_TRUE(model->waitForBackgroundWork(std::chrono::seconds(20)));
    EXPECT_TRUE(model->isTeamSigned());
    EXPECT_EQ(model->secretListState(), SecretListState::loaded());
    EXPECT_TRUE(model->isAuditLogReady());
    // Ready and locked hold at the same time: after a start the log can be used, but its view is
    // still locked.
    EXPECT_EQ(model->auditLogState().kind(), AuditLogViewState::Kind::locked);
}

// Onboarding is due below version 1 and not from 1 upwards. Version 2 is in the table to show that
// a later version counts as done too, so a comparison for equality with 1 would fail here.
TEST(AppModelStartupTest, OnboardingIsDueUntilVersionOneIsRecorded) {
    struct Case {
        std::optional<long long> completedVersion;
        bool due;
    };
    for (const auto& c : {Case{std::nullopt, true}, Case{0, true}, Case{1, false}, Case{2, false}}) {
        AppModelWorld world;
        world.identities = {};
        // For the nullopt case the key is never written, which is different from storing 0, yet
        // both must leave onboarding due.
        if (c.completedVersion) world.preferences.setInteger("firstLaunchOnboarding.completedVersion", *c.completedVersion);
        const auto model = world.makeModel();
        EXPECT_EQ(model->shouldPresentFirstLaunchOnboarding(), c.due);
        EXPECT_EQ(model->managementRouteRequest().has_value(), c.due);
        if (c.due) {
            EXPECT_EQ(model->managementRouteRequest()->route, ManagementRoute::variables);
            // The window acknowledges an older request: the current one stays.
            model->acknowledgeManagementRouteRequest(ManagementRouteRequest::make(ManagementRoute::variables));
            // Both requests name the variables route, so a request cannot be matched by its route
            // alone. Only handing back the current request itself, as the next line does, clears
            // it.
            EXPECT_TRUE(model->managementRouteRequest().has_value());
            model->acknowledgeManagementRouteRequest(*model->managementRouteRequest());
            EXPECT_FALSE(model->managementRouteRequest().has_value());
        }
    }
}

// A signed build without key storage is not a preview: the list is empty and carries its own
// failure state instead of showing samples, and the log and the protection status each give the
// reason in their own words.
TEST(AppModelStartupTest, WithoutSecureKeyStorageTheListAndActivityExplainWhy) {
    AppModelWorld world(/*inMemory=*/true);
    world.memory->deviceKeys.setAvailable(false);
    const auto model = world.startedModel();

    EXPECT_TRUE(model->isTeamSigned());
    EXPECT_EQ(model->secretListState(), SecretListState::deviceKeyUnavailable());
    EXPECT_TRUE(model->secrets().empty());
    EXPECT_EQ(model->auditLogState().message(), AppModelTexts::activityNeedsSecureKeyStorage);
    EXPECT_EQ(model->protectionStatus().text(), AppModelTexts::secureKeyStorageUnavailable);
}

TEST(AppModelStartupTest, StoredVariablesAreListedAndHandedToTheReminders) {
    AppModelWorld world;
    {
        // Writes through the same items, device keys and support folder the world gives the model,
        // and goes out of scope before the model starts.
        SecureSecretStore store(world.items(), world.deviceKeys(), world.authenticator(), world.home().openSupportRoot());
        // One successful approval for each of the two create calls below.
        world.authenticator().willSucceed(2);
        (void)store.create({.name = "API_TOKEN",
                            .value = SecretBytes::copyOf(std::string_view("one")),
                            .expiresAt = Date::now().addingSeconds(3 * 86400.0)},
                           "add", {});
        (void)store.create({.name = "DATABASE_URL", .value = SecretBytes::copyOf(std::string_view("two"))}, "add", {});
    }
    const auto model = world.startedModel();

    // Has to be an ASSERT, as the next line indexes into the list.
    ASSERT_EQ(model->secrets().size(), 2u);
    EXPECT_EQ(model->secrets()[0].name, "API_TOKEN");
    EXPECT_EQ(model->secretListState(), SecretListState::loaded());
    ASSERT_EQ(world.expirationHandOvers->size(), 1u);
    EXPECT_EQ(world.expirationHandOvers->back().generation, 1u);
    // DATABASE_URL has no expiry date and is counted all the same: the whole list is handed over,
    // not just the variables that expire.
    EXPECT_EQ(world.expirationHandOvers->back().secretCount, 2u);
    EXPECT_FALSE(world.expirationHandOvers->back().requestAuthorization);
    // One reminder plan is pending; when it is due the list is handed over again.
    ASSERT_EQ(world.timer->pending.size(), 1u);
    // Runs the pending plan at once instead of waiting for it. That makes a second hand-over and
    // moves the generation from 1 to 2.
    world.timer->fireAll();
    EXPECT_EQ(world.expirationHandOvers->size(), 2u);
    EXPECT_EQ(model->expirationNotificationRequestGeneration(), 2u);
}

}  // namespace
}  // namespace hushwarden
