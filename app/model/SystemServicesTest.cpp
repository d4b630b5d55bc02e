// The desktop services on their own: the zsh integration found at the start and installed
// under the gate, and open at login as a build that may or may not use it sees it.
#include <chrono>
#include <functional>
#include <thread>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <gtest/gtest.h>

#include "app/model/ActivityLog.h"
#include "app/model/ProtectedOperations.h"
#include "app/model/SystemServices.h"
#include "app/model/testing/DesktopFakes.h"
#include "tests/testkit/Computer.h"

namespace hushwarden {
namespace {

struct Services {
    // `before`: what the desktop is like when the services are made.
    explicit Services(bool signedBuild = true, const std::function<void(Services&)>& before = {})
        : teamSigned(signedBuild) {
        if (before) before(*this);
        activity = std::make_unique<ActivityLog>(
            std::make_unique<SecureAuditLogStore>(computer.items, computer.deviceKeys, computer.authenticator,
                                                  computer.home.openSupportRoot(), SecureAuditLogStore::systemClock()),
            background, [] { return Date::now(); });
        operations = std::make_unique<ProtectedOperations>(*activity, background, [](auto) {});
        SystemServices::Hooks hooks;
        hooks.reportError = [this](std::optional<std::string> message) { error = std::move(message); };
        hooks.isTeamSigned = [this] { return teamSigned; };
        hooks.isAgentReady = [] { return true; };
        hooks.shellIntegrationInstalled = [this] {
            ++installedAnnouncements;
            busyWhenAnnounced = operations->isBusy();
        };
        services = std::make_unique<SystemServices>(
            SystemServices::Environment{&preferences, launchAtLogin, relocation, shellIntegration, nullptr, nullptr,
                                        nullptr, [] { return Date::now(); },
                                        [] { return *unicode::Calendar::inTimeZone("UTC"); }, {}},
            *operations, background, std::move(hooks));
    }
    ~Services() {
        background.close();
        services.reset();
        operations.reset();
        activity.reset();
    }

    bool teamSigned;
    testing::RealDiskComputer computer;
    BackgroundWork background;
    InMemoryPreferences preferences;
    testing::FakeLaunchAtLogin launchAtLogin;
    testing::FakeRelocation relocation;
    std::shared_ptr<testing::FakeShellIntegration> shellIntegration = std::make_shared<testing::FakeShellIntegration>();
    std::unique_ptr<ActivityLog> activity;
    std::unique_ptr<ProtectedOperations> operations;
    std::unique_ptr<SystemServices> services;
    std::optional<std::string> error;
    int installedAnnouncements = 0;
    bool busyWhenAnnounced = false;
};

TEST(SystemServicesTest, TheStartBringsAnExistingIntegrationUpToThisBundleOrMarksItUnsafe) {
    struct Case {
        const char* name;
        bool canInstall;
        std::optional<installer::RefreshOutcome> outcome;  // none: reading the files fails
        bool installed;
        bool safe;
        int refreshes;
    };
    const Case cases[] = {
        {"current", true, installer::RefreshOutcome::current, true, true, 1},
        {"updated", true, installer::RefreshOutcome::updated, true, true, 1},
        {"not installed", true, installer::RefreshOutcome::notInstalled, false, true, 1},
        {"files of someone else", true, installer::RefreshOutcome::unmanagedArtifactsPresent, false, false, 1},
        {"unreadable", true, std::nullopt, false, false, 1},
        {"tools of another build", false, installer::RefreshOutcome::current, false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Services services;
        services.shellIntegration->outcome = c.outcome;
        services.services->startShellIntegration(c.canInstall);
        EXPECT_EQ(services.services->canInstallShellIntegration(), c.canInstall);
        EXPECT_EQ(services.services->isShellIntegrationInstalled(), c.installed);
        EXPECT_EQ(services.services->isShellIntegrationInstallationSafe(), c.safe);
        EXPECT_EQ(services.shellIntegration->refreshes, c.refreshes);
    }
}

TEST(SystemServicesTest, AnInstallHoldsTheGateSaysWhyItFailedAndAnnouncesOnlySuccess) {
    Services services;
    EXPECT_FALSE(services.services->installShellIntegration());  // before the start allowed it
    EXPECT_EQ(services.error, std::optional<std::string>(AppModelTexts::shellIntegrationNeedsSameTeam));

    services.shellIntegration->outcome = installer::RefreshOutcome::unmanagedArtifactsPresent;
    services.services->startShellIntegration(true);
    services.shellIntegration->installFailure = "The startup file could not be written.";
    EXPECT_FALSE(services.services->installShellIntegration());
    EXPECT_EQ(services.error, services.shellIntegration->installFailure);
    EXPECT_FALSE(services.services->isShellIntegrationInstallationSafe());
    EXPECT_FALSE(services.operations->isBusy());

    services.shellIntegration->installFailure.reset();
    EXPECT_TRUE(services.services->installShellIntegration());
    EXPECT_FALSE(services.error.has_value());
    EXPECT_TRUE(services.services->isShellIntegrationInstalled());
    EXPECT_TRUE(services.services->isShellIntegrationInstallationSafe());
    EXPECT_EQ(services.installedAnnouncements, 1);
    EXPECT_TRUE(services.busyWhenAnnounced);  // the services start while the gate is still held
    EXPECT_FALSE(services.operations->isBusy());

    auto gate = services.operations->take();  // another operation runs
    EXPECT_FALSE(services.services->installShellIntegration());
    EXPECT_EQ(services.shellIntegration->installs, 2);
}

// Installed all but the .zshenv block: the integration counts as installed, and the message
// names the file as the user reads it, why it was left alone and what its block prevents.
TEST(SystemServicesTest, AnInstallThatLeftTheZshenvAloneSaysWhichFileWhyAndWhatIsMissing) {
    Services services;
    services.services->startShellIntegration(true);
    const std::string home = services.computer.home.path();
    services.shellIntegration->home = home;
    services.shellIntegration->leftAlone = {
        {home + "/.zshenv", installer::EnvironmentFileLeftAlone::Reason::writableByOthers},
        {home + "/.config/zsh/.zshenv", installer::EnvironmentFileLeftAlone::Reason::notReplaceable}};
    EXPECT_TRUE(services.services->installShellIntegration());
    EXPECT_TRUE(services.services->isShellIntegrationInstalled());
    EXPECT_EQ(services.installedAnnouncements, 1);
    ASSERT_TRUE(services.error.has_value());
    EXPECT_TRUE(services.error->starts_with(
        "Shell integration is installed, but ~/.zshenv was left unchanged because others can write to it. "
        "Without Hushwarden's block at its top, a zsh started with exec in a granted folder"))
        << *services.error;
    // Each file left alone is named, with its own reason.
    EXPECT_NE(services.error->find("but ~/.config/zsh/.zshenv was left unchanged because it cannot be replaced (it is "
                                   "immutable, or a file mounted over its name"),
              std::string::npos)
        << *services.error;
    EXPECT_NE(services.error->find("still drops that folder's variables at the .zshrc block"), std::string::npos);
}

TEST(SystemServicesTest, AFailedInstallNamesTheFileItStoppedAtAsTheUserReadsIt) {
    Services services;
    services.services->startShellIntegration(true);
    const std::string home = services.computer.home.path();
    services.shellIntegration->home = home;
    // A folder whose name holds a line feed and a terminal escape, as any user may make.
    services.shellIntegration->installRefusal =
        ShellIntegrationError(ShellIntegrationError::Code::unsafeDirectory, home + "/.config/hush\nwarden\x1b[2J");
    EXPECT_FALSE(services.services->installShellIntegration());
    EXPECT_EQ(services.error, std::optional<std::string>("Shell integration stopped because ~/.config/hush\\x0awarden"
                                                         "\\x1b[2J is not owned privately by this user."));
    EXPECT_FALSE(services.operations->isBusy());

    // The ZDOTDIR refusal names the line of the file that sets it, and what to do.
    services.shellIntegration->installRefusal =
        ShellIntegrationError(ShellIntegrationError::Code::startupFileNotRead, home + "/.zshenv", 2);
    EXPECT_FALSE(services.services->installShellIntegration());
    ASSERT_TRUE(services.error.has_value());
    EXPECT_TRUE(services.error->starts_with("Shell integration stopped because ~/.zshenv sets ZDOTDIR on line 2 to "))
        << *services.error;
    EXPECT_TRUE(services.error->ends_with("or with the ZDOTDIR that line sets, and install again.")) << *services.error;
    // A line only a terminal's zsh may take: both folders too, as the home shows them.
    services.shellIntegration->installRefusal =
        ShellIntegrationError(ShellIntegrationError::Code::startupFolderOnlyForTerminals, home + "/.zshenv", 2,
                              home + "/.config/zsh", home);
    EXPECT_FALSE(services.services->installShellIntegration());
    ASSERT_TRUE(services.error.has_value());
    EXPECT_TRUE(services.error->starts_with("Shell integration stopped because ~/.zshenv sets ZDOTDIR on line 2 to "
                                            "~/.config/zsh, but a zsh started without a terminal reads .zshrc from ~, "))
        << *services.error;
    // Where zsh moved it with no line of the files' own, no file is named.
    services.shellIntegration->installRefusal = ShellIntegrationError(ShellIntegrationError::Code::startupFileNotRead);
    EXPECT_FALSE(services.services->installShellIntegration());
    ASSERT_TRUE(services.error.has_value());
    EXPECT_TRUE(services.error->starts_with("Shell integration stopped because a line of a zsh environment file sets ZDOTDIR "))
        << *services.error;

    // A case without a file reads as its sentence.
    services.shellIntegration->installRefusal = ShellIntegrationError(ShellIntegrationError::Code::unmanagedSourceLine);
    EXPECT_FALSE(services.services->installShellIntegration());
    EXPECT_EQ(services.error, std::optional<std::string>(sentence(ShellIntegrationError::Code::unmanagedSourceLine)));
}

TEST(SystemServicesTest, OpenAtLoginIsOnlyForABuildThatMayUseItAndRecordsTheChoice) {
    Services preview(false);
    preview.services->setOpenAtLogin(true);
    EXPECT_EQ(preview.services->launchAtLoginStatus(), LaunchAtLoginServiceStatus::unavailable);
    EXPECT_EQ(preview.services->launchAtLoginError(),
              std::optional<std::string>(AppModelTexts::openAtLoginNeedsTeamSignedBuild));
    EXPECT_EQ(preview.launchAtLogin.current, LaunchAtLoginServiceStatus::notRegistered);

    Services services;
    services.relocation.current = ApplicationRelocationStatus::installed;
    services.services->refreshLoginAndRelocationStatus();
    EXPECT_EQ(services.services->launchAtLoginStatus(), LaunchAtLoginServiceStatus::notRegistered);
    EXPECT_TRUE(services.services->shouldOfferLaunchAtLogin());

    services.services->setOpenAtLogin(true);
    EXPECT_EQ(services.launchAtLogin.current, LaunchAtLoginServiceStatus::enabled);
    EXPECT_EQ(services.services->launchAtLoginStatus(), LaunchAtLoginServiceStatus::enabled);
    EXPECT_FALSE(services.services->launchAtLoginError().has_value());
    EXPECT_FALSE(services.services->shouldOfferLaunchAtLogin());
    EXPECT_EQ(services.preferences.boolean("launchAtLogin.choiceRecorded"), std::optional<bool>(true));
}

// What the settings show is the desktop's own status, except a login item the desktop
// cannot find: off for the copy in ~/Applications, unavailable for any other copy.
TEST(SystemServicesTest, TheShownLoginStatusIsTheDesktopsOwnExceptOneItCannotFind) {
    using S = LaunchAtLoginServiceStatus;
    using Where = ApplicationRelocationStatus;
    struct Case {
        S desktop;
        Where copy;
        S shown;
    };
    for (const Case& c : std::vector<Case>{{S::notFound, Where::installed, S::notRegistered},
                                           {S::notFound, Where::readyToInstall, S::unavailable},
                                           {S::notFound, Where::replacementRequired, S::unavailable},
                                           {S::requiresApproval, Where::readyToInstall, S::requiresApproval},
                                           {S::enabled, Where::readyToInstall, S::enabled},
                                           {S::unavailable, Where::installed, S::unavailable},
                                           {S::notRegistered, Where::readyToInstall, S::notRegistered}}) {
        SCOPED_TRACE(static_cast<int>(c.desktop) * 10 + static_cast<int>(c.copy));
        Services services;
        services.launchAtLogin.current = c.desktop;
        services.relocation.current = c.copy;
        services.services->refreshLoginAndRelocationStatus();
        EXPECT_EQ(services.services->launchAtLoginStatus(), c.shown);
    }
}

// A copy in ~/Applications that is not the running one is verified once for the start,
// after its first window, off the main thread: the start's reads tell only what needs no
// verification, and offer no install until the verification has answered.
TEST(SystemServicesTest, TheStartVerifiesAnInstalledCopyOnceAndOnlyAfterItsWindow) {
    Services services(true, [](Services& made) {
        made.relocation.verifies = true;
        made.relocation.current = ApplicationRelocationStatus::replacementRequired;
        made.launchAtLogin.current = LaunchAtLoginServiceStatus::unavailable;
    });
    // The model's start, and a settings page that opens at once and reads again.
    services.services->refreshLoginAndRelocationStatus();
    services.services->refreshLoginAndRelocationStatus();
    // The first window is shown in the turns of the event loop that follow the start; what
    // those turns hand to a worker has run, and answered, once the work is idle. Nothing
    // was verified by then, and Settings still offers no install.
    QObject window;
    bool shown = false;
    QTimer::singleShot(0, &window, [&] { shown = true; });
    while (!shown) QCoreApplication::processEvents();
    ASSERT_TRUE(services.background.waitUntilIdle(std::chrono::seconds(30)));
    EXPECT_EQ(services.relocation.verifications, 0) << "verified on the way to the first window";
    EXPECT_FALSE(services.services->canOfferRelocation());

    QElapsedTimer waited;
    waited.start();
    while (services.services->relocationStatus() != ApplicationRelocationStatus::replacementRequired &&
           waited.elapsed() < 30'000) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(services.services->relocationStatus(), ApplicationRelocationStatus::replacementRequired);
    EXPECT_TRUE(services.services->canOfferRelocation());
    EXPECT_EQ(services.relocation.verifications, 1) << "the start verified the copy more than once";

    // Later reads, as the settings page makes them when it comes forward, verify again (the
    // files may have changed) without waiting for a start.
    services.relocation.current = ApplicationRelocationStatus::unavailable;
    services.services->refreshLoginAndRelocationStatus();
    waited.restart();
    while (services.services->relocationStatus() != ApplicationRelocationStatus::unavailable && waited.elapsed() < 30'000) {
        QCoreApplication::processEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(services.services->relocationStatus(), ApplicationRelocationStatus::unavailable);
    EXPECT_EQ(services.relocation.verifications, 2);
}

}  // namespace
}  // namespace hushwarden
