#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app/model/AppModel.h"
#include "app/model/DevelopmentPreviewSecrets.h"
#include "app/model/testing/AppModelWorld.h"

namespace hushwarden {
namespace {

using testing::AppModelWorld;

std::size_t keychainEntries(const AppModelWorld& world) {
    const auto keychain = world.layout().keychainDirectory();
    if (!std::filesystem::exists(keychain)) return 0;
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(keychain)) {
        if (entry.is_regular_file()) ++count;
    }
    return count;
}

TEST(DevelopmentPreviewSecretsTest, FortyFixedRecordsInSixGlobalAndSixFolderGroups) {
    const auto records = developmentPreviewSecrets();
    ASSERT_EQ(records.size(), 40u);
    EXPECT_EQ(records, developmentPreviewSecrets());
    EXPECT_EQ(records.front().id.uuidString(), "10000000-0000-0000-0000-000000000001");
    EXPECT_EQ(records.back().id.uuidString(), "10000000-0000-0000-0000-000000000040");

    const auto global = std::count_if(records.begin(), records.end(), [](const auto& r) { return r.accessPolicy.isGlobal(); });
    const auto active = std::count_if(records.begin(), records.end(), [](const auto& r) { return r.isActive; });
    EXPECT_EQ(global, 6);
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
        ASSERT_EQ(records[index].accessPolicy.directories().size(), 1u);
        EXPECT_EQ(records[index].accessPolicy.directories().front().deviceID, 7u);
    }
    for (std::size_t index = 32; index < 36; ++index) {
        EXPECT_EQ(records[index].accessPolicy.directories().front().canonicalPath, "/Projects/LittleBear");
        EXPECT_EQ(records[index].name.rfind("BEAR_", 0), 0u) << records[index].name;
    }
}

TEST(AppModelStartupTest, UnsignedBuildRunsAsDevelopmentPreviewWithSamplesAndNoAgent) {
    AppModelWorld world;
    world.identities = {};  // a program outside a sealed bundle carries no identity
    const auto model = world.startedModel();

    EXPECT_FALSE(model->isTeamSigned());
    EXPECT_EQ(model->secrets(), developmentPreviewSecrets());
    EXPECT_EQ(model->secretListState(), SecretListState::loaded());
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

TEST(AppModelStartupTest, PreviewReloadKeepsChangesAndRefillsOnlyAnEmptyList) {
    AppModelWorld world;
    world.identities = {};
    const auto model = world.startedModel();

    const auto inactive = model->secrets()[1];  // DATABASE_URL, Development
    const auto active = model->secrets()[0];
    // The preview's list answers at once.
    const auto switchActive = [&](const SecretMetadata& to, const SecretMetadata& from) {
        std::optional<bool> switched;
        model->switchActiveSecret(to, from, [&](bool result) { switched = result; });
        return switched.value_or(false);
    };
    ASSERT_TRUE(switchActive(inactive, active));
    const auto switched = model->secrets();
    EXPECT_TRUE(switched[1].isActive);
    EXPECT_FALSE(switched[0].isActive);

    model->reloadSecrets();
    EXPECT_EQ(model->secrets(), switched);

    // Switching to a record of another name changes nothing.
    EXPECT_FALSE(switchActive(switched[3], switched[2]));
    EXPECT_EQ(model->secrets(), switched);
}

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
    EXPECT_FALSE(world.exists(world.layout().applicationSupportDirectory()));

    model->startLocalAgent();  // refused while the lock is not ours: nothing changes
    EXPECT_EQ(model->agentStatus(), AppModelTexts::couldNotStartSafely);

    // The delegate took the lock on a retry.
    model->setAllowsProtectedInitialization(true);
    model->start();
    ASSERT_TRUE(model->waitForBackgroundWork(std::chrono::seconds(20)));
    EXPECT_TRUE(model->isTeamSigned());
    EXPECT_EQ(model->secretListState(), SecretListState::loaded());
    EXPECT_TRUE(model->isAuditLogReady());
    EXPECT_EQ(model->auditLogState().kind(), AuditLogViewState::Kind::locked);
}

TEST(AppModelStartupTest, OnboardingIsDueUntilVersionOneIsRecorded) {
    struct Case {
        std::optional<long long> completedVersion;
        bool due;
    };
    for (const auto& c : {Case{std::nullopt, true}, Case{0, true}, Case{1, false}, Case{2, false}}) {
        AppModelWorld world;
        world.identities = {};
        if (c.completedVersion) world.preferences.setInteger("firstLaunchOnboarding.completedVersion", *c.completedVersion);
        const auto model = world.makeModel();
        EXPECT_EQ(model->shouldPresentFirstLaunchOnboarding(), c.due);
        EXPECT_EQ(model->managementRouteRequest().has_value(), c.due);
        if (c.due) {
            EXPECT_EQ(model->managementRouteRequest()->route, ManagementRoute::variables);
            // The window acknowledges an older request: the current one stays.
            model->acknowledgeManagementRouteRequest(ManagementRouteRequest::make(ManagementRoute::variables));
            EXPECT_TRUE(model->managementRouteRequest().has_value());
            model->acknowledgeManagementRouteRequest(*model->managementRouteRequest());
            EXPECT_FALSE(model->managementRouteRequest().has_value());
        }
    }
}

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
        SecureSecretStore store(world.items(), world.deviceKeys(), world.authenticator(), world.home().openSupportRoot());
        world.authenticator().willSucceed(2);
        (void)store.create("API_TOKEN", SecretBytes::copyOf(std::string_view("one")), std::nullopt,
                           SecretAccessPolicy::global(), Date::now().addingSeconds(3 * 86400.0), "add", {});
        (void)store.create("DATABASE_URL", SecretBytes::copyOf(std::string_view("two")), std::nullopt,
                           SecretAccessPolicy::global(), std::nullopt, "add", {});
    }
    const auto model = world.startedModel();

    ASSERT_EQ(model->secrets().size(), 2u);
    EXPECT_EQ(model->secrets()[0].name, "API_TOKEN");
    EXPECT_EQ(model->secretListState(), SecretListState::loaded());
    ASSERT_EQ(world.expirationHandOvers->size(), 1u);
    EXPECT_EQ(world.expirationHandOvers->back().generation, 1u);
    EXPECT_EQ(world.expirationHandOvers->back().secretCount, 2u);
    EXPECT_FALSE(world.expirationHandOvers->back().requestAuthorization);
    // One reminder plan is pending; when it is due the list is handed over again.
    ASSERT_EQ(world.timer->pending.size(), 1u);
    world.timer->fireAll();
    EXPECT_EQ(world.expirationHandOvers->size(), 2u);
    EXPECT_EQ(model->expirationNotificationRequestGeneration(), 2u);
}

}  // namespace
}  // namespace hushwarden
