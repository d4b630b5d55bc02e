#include <gtest/gtest.h>

#include <cmath>
#include <sys/stat.h>
#include <unistd.h>

#include "app/model/AppModel.h"
#include "app/model/testing/AppModelWorld.h"
#include "core/model/DataFolderText.h"

namespace hushwarden {
namespace {

using testing::AppModelWorld;
using testing::SignalCounter;
using testing::spinUntil;

TEST(AppModelPresentationTest, ChangeSignalsFireOncePerChangeAndNotForAnEqualValue) {
    AppModelWorld world;
    world.identities = {};
    const auto model = world.startedModel();

    SignalCounter secrets(*model, &AppModel::secretsChanged);
    SignalCounter error(*model, &AppModel::errorMessageChanged);
    SignalCounter accent(*model, &AppModel::accentStorageValueChanged);
    SignalCounter status(*model, &AppModel::agentStatusChanged);

    // The preview's list answers at once.
    const auto setActive = [&](const SecretMetadata& secret, bool isActive) {
        std::optional<bool> changed;
        model->setSecretActive(secret, isActive, [&](bool result) { changed = result; });
        return changed.value_or(false);
    };
    const auto record = model->secrets()[2];  // SENTRY_DSN, active
    ASSERT_TRUE(setActive(record, false));
    EXPECT_EQ(secrets.count(), 1);
    EXPECT_EQ(error.count(), 0);  // it was already clear
    EXPECT_FALSE(setActive(record, false));  // no longer the listed record
    EXPECT_EQ(secrets.count(), 1);

    model->setAccentHex("7D6EF5");  // the value already shown
    EXPECT_EQ(accent.count(), 0);
    model->setAccentHex("12ab9F");
    EXPECT_EQ(accent.count(), 1);
    EXPECT_EQ(model->accentStorageValue(), "12ab9F");
    model->setAccentHex("12AB9");  // five digits: ignored
    EXPECT_EQ(accent.count(), 1);

    model->startLocalAgent();
    model->startLocalAgent();
    EXPECT_EQ(status.count(), 1);
    EXPECT_EQ(model->agentStatus(), AppModelTexts::agentDisabledInPreview);
}

TEST(AppModelPresentationTest, ALateStartAnnouncesEachChangedPropertyOnce) {
    AppModelWorld world;
    const auto model = world.makeModel(false);
    SignalCounter teamSigned(*model, &AppModel::isTeamSignedChanged);
    SignalCounter tools(*model, &AppModel::canInstallShellIntegrationChanged);
    SignalCounter listState(*model, &AppModel::secretListStateChanged);
    SignalCounter secrets(*model, &AppModel::secretsChanged);

    model->setAllowsProtectedInitialization(true);
    model->start();
    ASSERT_TRUE(model->waitForBackgroundWork(std::chrono::seconds(20)));
    EXPECT_EQ(teamSigned.count(), 1);
    EXPECT_EQ(tools.count(), 1);
    EXPECT_EQ(listState.count(), 2);  // failure -> loading -> loaded
    EXPECT_EQ(secrets.count(), 0);    // empty before and after
}

TEST(AppModelPresentationTest, TheAccentComesFromTheCurrentKeyThenTheOlderOneThenTheDefault) {
    struct Case {
        std::optional<std::string> current;
        std::optional<std::string> legacy;
        std::string shown;
        std::optional<std::string> storedAfter;
    };
    for (const auto& c : {Case{std::nullopt, std::nullopt, "7D6EF5", std::nullopt},
                          Case{std::nullopt, "00FF00", "00FF00", "00FF00"},
                          Case{"nothex", "00FF00", "00FF00", "00FF00"},
                          Case{"ABCDEF", "00FF00", "ABCDEF", "ABCDEF"}}) {
        AppModelWorld world;
        world.identities = {};
        if (c.current) world.preferences.setString("appearance.accent", *c.current);
        if (c.legacy) world.preferences.setString("development.appearance.accent", *c.legacy);
        const auto model = world.makeModel();
        EXPECT_EQ(model->accentStorageValue(), c.shown);
        if (c.storedAfter) {
            EXPECT_EQ(world.preferences.string("appearance.accent"), c.storedAfter);
        }
    }
}

TEST(AppModelPresentationTest, TheExpirationNoticeNamesExpiredVariablesFirst) {
    AppModelWorld world;
    const Date now = Date::now();
    const Date soon = now.addingSeconds(2 * 86400.0 + 3600.0);
    const Date later = now.addingSeconds(3 * 86400.0 + 3600.0);
    {
        SecureSecretStore store(world.items(), world.deviceKeys(), world.authenticator(), world.home().openSupportRoot());
        world.authenticator().willSucceed(3);
        const auto value = SecretBytes::copyOf(std::string_view("v"));
        (void)store.create({.name = "FIRST_TOKEN", .value = value.clone(), .expiresAt = soon}, "add", {});
        (void)store.create({.name = "SECOND_TOKEN", .value = value.clone(), .expiresAt = later}, "add", {});
        (void)store.create({.name = "NEVER_EXPIRES", .value = value.clone()}, "add", {});
    }
    const auto model = world.startedModel();

    struct Case {
        Date reference;
        std::optional<ExpirationNotice> notice;
    };
    const std::vector<Case> cases{
        {now, ExpirationNotice{"2 protected variables expire within 7 days", "clock.badge.exclamationmark"}},
        {soon.addingSeconds(60), ExpirationNotice{"FIRST_TOKEN has expired", "exclamationmark.triangle.fill"}},
        {later.addingSeconds(60),
         ExpirationNotice{"2 protected variables have expired", "exclamationmark.triangle.fill"}},
        {now.addingSeconds(-30 * 86400.0), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(model->expirationNotice(c.reference), c.notice);
}

TEST(AppModelPresentationTest, OneExpiringVariableIsNamedWithItsDaysLeft) {
    AppModelWorld world;
    const Date now = Date::now();
    // Noon UTC two days ahead, so the reference days below are whole calendar days away.
    const double day = 86400.0;
    const double startOfToday = std::floor(now.secondsSince1970() / day) * day;
    const Date expiry = Date::fromSecondsSince1970(startOfToday + 2 * day + 12 * 3600.0);
    {
        SecureSecretStore store(world.items(), world.deviceKeys(), world.authenticator(), world.home().openSupportRoot());
        world.authenticator().willSucceed();
        (void)store.create({.name = "ONLY_TOKEN",
                            .value = SecretBytes::copyOf(std::string_view("v")),
                            .expiresAt = expiry},
                           "add", {});
    }
    const auto model = world.startedModel();
    const auto at = [&](double secondsBeforeExpiry) { return expiry.addingSeconds(-secondsBeforeExpiry); };
    EXPECT_EQ(model->expirationNotice(at(2 * day)),
              (ExpirationNotice{"ONLY_TOKEN expires in 2 days", "clock.badge.exclamationmark"}));
    EXPECT_EQ(model->expirationNotice(at(3600.0)),
              (ExpirationNotice{"ONLY_TOKEN expires today", "clock.badge.exclamationmark"}));
    EXPECT_EQ(model->expirationNotice(at(-60.0)),
              (ExpirationNotice{"ONLY_TOKEN has expired", "exclamationmark.triangle.fill"}));
    EXPECT_EQ(model->expirationNotice(at(8 * day)), std::nullopt);
}

// A data folder a chmod opened to others is refused by every store that reads through it, each
// in its own words (the list, the device key, the activity log, the approved terminals, the
// installed integration). The model names the folder once as their cause: the status line says
// only that the permissions are unsafe, and the sentence names the folder and the command, the
// home written as "~". After chmod 700 and a new start everything reads again and no cause is
// left.
TEST(AppModelPresentationTest, ADataFolderOpenToOthersIsTheOneCauseNamedWithWhatPutsItRight) {
    struct Case {
        const char* folder;  // below the support folder
        bool installerFails;  // the installer reads its receipt below it too
    };
    const std::vector<Case> cases{
        {"com.hushwarden.app", true},
        {"Keychain", false},
        {"DeviceKeys", false},
        {"com.hushwarden.app/Audit", false},
        {"com.hushwarden.app/Installation", true},
    };
    int keptOff = 0;      // cases whose agent the folder kept off
    int saveRefused = 0;  // cases whose folder stops a new variable from being saved
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        AppModelWorld world;
        const std::string folder = world.layout().supportRootDirectory() + "/" + c.folder;
        {
            const auto first = world.startedModel();
            ASSERT_TRUE(first->secretListState().isLoaded());
        }
        if (!world.exists(folder)) {
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        }
        ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
        if (c.installerFails) world.shellIntegration->outcome = std::nullopt;
        {
            const auto model = world.startedModel();
            const bool somethingFailed = !model->secretListState().isLoaded() || model->auditRecordingWarning() ||
                                         model->approvedTerminalsLoadError() ||
                                         !model->shellIntegrationInstallationIsSafe();
            ASSERT_TRUE(somethingFailed) << "nothing read through the folder failed";
            EXPECT_EQ(model->openDataFolders(), (std::vector<FolderPermissions::OpenFolder>{{folder, 0777}}));
            EXPECT_EQ(model->protectionStatus().kind(), ProtectionStatus::Kind::attention);
            EXPECT_EQ(model->protectionStatus().text(), "Data folder permissions are unsafe");
            // The agent kept off by it says the same cause (the status printed for whoever
            // started the application), not an install or a preview.
            if (!model->isAgentReady()) {
                ++keptOff;
                EXPECT_EQ(model->agentStatus(), "Data folder permissions are unsafe");
            }
            const std::string shown = std::string("~/.local/share/Hushwarden/") + c.folder;
            EXPECT_EQ(model->openDataFolderSentence(),
                      "The permissions of Hushwarden's data folder " + shown +
                          " are unsafe: other accounts can add, remove or rename what is in it, so Hushwarden does "
                          "not use it. Run "
                          "chmod 700 " + shown + ", then quit and open Hushwarden again.");
            // Saving a variable now, where the folder stops it (the activity log's), is
            // refused for that cause, said alone.
            if (model->secretListState().isLoaded()) {
                world.authenticator().willSucceed();
                std::optional<bool> added;
                model->addSecret({"NEW_KEY", SecretBytes::copyOf(std::string_view("v")), std::nullopt,
                                  SecretAccessPolicy::global(), std::nullopt},
                                 [&](bool result) { added = result; });
                ASSERT_TRUE(spinUntil([&] { return added.has_value(); }));
                if (!*added) {
                    ++saveRefused;
                    EXPECT_EQ(model->errorMessage(), model->openDataFolderSentence());
                }
            }
        }
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
        world.shellIntegration->outcome = installer::RefreshOutcome::current;
        const auto restarted = world.startedModel();
        EXPECT_TRUE(restarted->openDataFolders().empty());
        EXPECT_EQ(restarted->openDataFolderSentence(), std::nullopt);
        EXPECT_TRUE(restarted->secretListState().isLoaded());
        EXPECT_EQ(restarted->auditRecordingWarning(), std::nullopt);
        EXPECT_EQ(restarted->approvedTerminalsLoadError(), std::nullopt);
        EXPECT_NE(restarted->protectionStatus().kind(), ProtectionStatus::Kind::attention)
            << restarted->protectionStatus().text();
    }
    EXPECT_GT(keptOff, 0);
    EXPECT_GT(saveRefused, 0);
}

// The application folder handed to another account (a copy restored as another user, a
// chown gone wrong): nothing below it is read, and the window names that folder with the
// words the tool uses, not the failures it caused or an offer to install.
TEST(AppModelPresentationTest, TheApplicationFolderOfAnotherAccountIsNamedAsTheToolNamesIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "handing a folder to another account needs root";
    AppModelWorld world;
    const std::string folder = world.layout().applicationSupportDirectory();
    {
        const auto first = world.startedModel();
        ASSERT_TRUE(first->secretListState().isLoaded());
    }
    const uid_t other = ::geteuid() + 4242;
    ASSERT_EQ(::chown(folder.c_str(), other, other), 0);
    {
        const auto model = world.startedModel();
        EXPECT_FALSE(model->secretListState().isLoaded());
        EXPECT_EQ(model->openDataFolderSentence(),
                  DataFolderText::notOfThisAccount("~/.local/share/Hushwarden/com.hushwarden.app"));
        EXPECT_EQ(model->openDataFolderSentence(),
                  "~/.local/share/Hushwarden/com.hushwarden.app is not a private folder of your account, so "
                  "Hushwarden does not use it. Move it away so that Hushwarden can make its own, then quit and "
                  "open Hushwarden again.");
        EXPECT_EQ(model->protectionStatus().text(), "Data folder permissions are unsafe");
    }
    ASSERT_EQ(::chown(folder.c_str(), ::geteuid(), ::getegid()), 0);
    const auto restarted = world.startedModel();
    EXPECT_EQ(restarted->openDataFolderSentence(), std::nullopt);
    EXPECT_TRUE(restarted->secretListState().isLoaded());
}

// A folder of the person's own below the support folder, opened to others, through which no
// store reads: nothing failed, so nothing is blamed on it.
TEST(AppModelPresentationTest, AnOpenDataFolderIsNamedOnlyWhenSomethingReadThroughItFailed) {
    AppModelWorld world;
    (void)world.startedModel();
    const std::string folder = world.layout().supportRootDirectory() + "/notes";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    const auto model = world.startedModel();
    ASSERT_TRUE(model->secretListState().isLoaded());
    ASSERT_EQ(model->auditRecordingWarning(), std::nullopt);
    EXPECT_TRUE(model->openDataFolders().empty());
    EXPECT_NE(model->protectionStatus().text(), "Data folder permissions are unsafe");
}

// Onboarding may be left with the zsh integration not installed and no terminal approved:
// the agent is ready, yet no shell receives anything, and the line says which is missing.
TEST(AppModelPresentationTest, AReadyLineSaysWhatKeepsEveryShellFromReceivingValues) {
    struct Case {
        bool installed;
        bool approved;
        ProtectionStatus::Kind kind;
        std::string text;
    };
    const std::vector<Case> cases{
        {false, false, ProtectionStatus::Kind::notice, AppModelTexts::zshIntegrationNorTerminal},
        {false, true, ProtectionStatus::Kind::notice, AppModelTexts::zshIntegrationNotInstalled},
        {true, false, ProtectionStatus::Kind::notice, AppModelTexts::noTerminalApproved},
        {true, true, ProtectionStatus::Kind::ready, "Ready for approved local shells"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.installed ? "installed" : "not installed") + (c.approved ? ", approved" : ""));
        AppModelWorld world;
        if (!c.installed) world.shellIntegration->outcome = installer::RefreshOutcome::notInstalled;
        const auto model = world.startedModel();
        if (c.approved) {
            bool done = false;
            model->approveTerminal(TerminalDiscovery().approvedTerminal("/usr/bin/true", true), [&] { done = true; });
            ASSERT_TRUE(spinUntil([&] { return done; }));
            ASSERT_FALSE(model->approvedTerminals().empty()) << model->errorMessage().value_or("");
        }
        model->startLocalAgent();
        ASSERT_TRUE(model->isProtectionReady());
        EXPECT_EQ(model->protectionStatus().kind(), c.kind);
        EXPECT_EQ(model->protectionStatus().text(), c.text);
        model->stopLocalAgent();
    }
}

TEST(AppModelPresentationTest, TheStatusLineFollowsTheFirstMatchingCondition) {
    AppModelWorld world;
    const auto model = world.startedModel();
    // Everything but the services: the line repeats the agent's own status.
    EXPECT_EQ(model->protectionStatus().kind(), ProtectionStatus::Kind::notice);
    EXPECT_EQ(model->protectionStatus().text(), AppModelTexts::startingLocalAgent);
    model->startLocalAgent();
    // Ready, with no terminal approved in this home: the line says that instead (below).
    EXPECT_EQ(model->protectionStatus().text(), AppModelTexts::noTerminalApproved);
    EXPECT_TRUE(model->isProtectionReady());
    model->stopLocalAgent();

    AppModelWorld mismatched;
    mismatched.identities.command = testing::identity("com.hushwarden.Hushwarden.cli", "ZYXWVUTSRQ");
    EXPECT_EQ(mismatched.startedModel()->protectionStatus().text(), AppModelTexts::signedToolsDoNotMatch);

    AppModelWorld foreign;
    foreign.shellIntegration->outcome = installer::RefreshOutcome::unmanagedArtifactsPresent;
    EXPECT_EQ(foreign.startedModel()->protectionStatus().text(), AppModelTexts::installZshIntegration);
}

TEST(AppModelStateTest, ValuesAreEqualOnlyWhenEveryPartIs) {
    EXPECT_EQ(SecretListState::loaded(), SecretListState::loaded());
    EXPECT_NE(SecretListState::loading(), SecretListState::loaded());
    EXPECT_NE(SecretListState::failure("a"), SecretListState::failure("b"));

    const auto first = ManagementRouteRequest::make(ManagementRoute::variables);
    const auto second = ManagementRouteRequest::make(ManagementRoute::variables);
    EXPECT_NE(first, second);

    const auto folders = [](std::uint64_t inode) {
        return SecretAccessPolicy::exactDirectories({ScopedDirectory("/Projects/A", 7, inode)});
    };
    EXPECT_NE((ManagementMutationKind{ManagementMutationKind::Add{"TOKEN", folders(1)}}),
              (ManagementMutationKind{ManagementMutationKind::Add{"TOKEN", folders(2)}}));
    SecretMetadata record;
    record.name = "TOKEN";
    auto revised = record;
    revised.recordRevision += 1;
    EXPECT_NE((ManagementMutationKind{ManagementMutationKind::Update{record}}),
              (ManagementMutationKind{ManagementMutationKind::Update{revised}}));

    const ManagementMutationKind kind{ManagementMutationKind::Delete{record}};
    EXPECT_NE((ManagementMutationPrompt{Uuid::random(), kind, "xterm"}),
              (ManagementMutationPrompt{Uuid::random(), kind, "xterm"}));

    const RevealedSecretValue one{record, SecretBytes::copyOf(std::string_view("a"))};
    const RevealedSecretValue two{record, SecretBytes::copyOf(std::string_view("b"))};
    EXPECT_EQ(one.id(), two.id());

    EXPECT_EQ(ProtectionStatus::attention("").text(), "");
    EXPECT_EQ(ProtectionStatus::notice("Starting").text(), "Starting");
    EXPECT_EQ(ProtectionStatus::ready().text(), "Ready for approved local shells");
}

TEST(BootTimeTimerTest, FiresOnceAndNeverAfterCancel) {
    BootTimeTimer timer;
    int fired = 0;
    int cancelledFired = 0;
    const auto cancelled = timer.schedule(std::chrono::milliseconds(1), [&] { ++cancelledFired; });
    timer.schedule(std::chrono::milliseconds(5), [&] { ++fired; });
    timer.cancel(cancelled);
    ASSERT_TRUE(spinUntil([&] { return fired == 1; }));
    // A timer due after both has fired: the cancelled one would have fired before it.
    bool later = false;
    timer.schedule(std::chrono::milliseconds(10), [&] { later = true; });
    ASSERT_TRUE(spinUntil([&] { return later; }));
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(cancelledFired, 0);
    EXPECT_EQ(timer.pendingCount(), 0u);
}

}  // namespace
}  // namespace hushwarden
