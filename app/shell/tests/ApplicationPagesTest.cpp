// The window's sections over the real pages and the pages' seams over the real application
// model on a temporary home: each seam passes the model's state on and starts its
// operations, the window shows the real page of each section and the onboarding while the
// model asks for it, and every section is saved as a PNG in both schemes for a person to
// look at.
#include <gtest/gtest.h>
#include <QSignalSpy>

#include <fstream>

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QTest>
#include <QLabel>
#include <QScrollBar>
#include <QScrollArea>

#include "app/components/KitTransitions.h"
#include "app/components/KitStyle.h"
#include "app/components/testing/UnnamedControls.h"
#include "app/model/AppModel.h"
#include "app/model/testing/AppModelWorld.h"
#include "app/pages/ActivityViews.h"
#include "app/pages/AppModelPageModels.h"
#include "app/pages/AppModelPages.h"
#include "app/pages/FirstLaunchOnboardingView.h"
#include "app/pages/SettingsViews.h"
#include "app/pages/TerminalViews.h"
#include "app/pages/testing/FakePageModels.h"
#include "app/shell/AppModelShell.h"
#include "app/shell/ApplicationPages.h"
#include "app/components/NavigationTabs.h"
#include "app/shell/ManagementWindow.h"
#include "app/terminals/TerminalDiscovery.h"
#include "app/components/testing/TransitionWait.h"
#include "tests/testkit/Processes.h"
#include "tests/testkit/ScopedEnvironment.h"

namespace hushwarden {
namespace {

using testing::AppModelWorld;
using testing::spinUntil;

void settle() {
    for (int i = 0; i < 3; ++i) {
        QApplication::processEvents();
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

// The model, the seams and the window as the application puts them together.
struct WindowOverModel {
    explicit WindowOverModel(bool onboardingDone = true, bool zshInstalled = true) {
        if (onboardingDone) world.preferences.setInteger("firstLaunchOnboarding.completedVersion", 1);
        if (!zshInstalled) world.shellIntegration->outcome = installer::RefreshOutcome::notInstalled;
        model = world.startedModel();
        // The appearance is applied before the window opens, as the application does.
        applyStoredApplicationAppearance(appearance);
        pages = std::make_unique<AppModelPages>(*model, appearance);
        shell = std::make_unique<AppModelShell>(*model);
        window = std::make_unique<ManagementWindow>(*shell, applicationPageFactory(*pages, {}));
        window->setOnboardingFactory(applicationOnboardingFactory(*pages));
        window->resize(ManagementWindow::idealWidth, 600);
        window->show();
        settle();
    }
    ~WindowOverModel() {
        window.reset();
        settle();
    }

    AppModelWorld world;
    testing::MapPreferences appearance;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<AppModelPages> pages;
    std::unique_ptr<AppModelShell> shell;
    std::unique_ptr<ManagementWindow> window;
};

void saveScreenshots(WindowOverModel& setup, const QString& name) {
    const QString folder = QStringLiteral(HUSHWARDEN_SCREENSHOT_DIR);
    QDir().mkpath(folder);
    for (AppAppearance appearance : {AppAppearance::dark, AppAppearance::light}) {
        // As the settings page's control changes it: stored, then applied to the open window.
        setup.appearance.setString(AppearancePreferenceKeys::appearance, rawValue(appearance));
        applyApplicationAppearance(appearance, setup.appearance);
        settle();
        // A page or panel still arriving is drawn where it ends, not half way.
        EXPECT_TRUE(kit::testing::waitForTransitionsToEnd(setup.window.get()));
        setup.window->grab().save(folder + QStringLiteral("/window-%1-%2.png")
                                               .arg(name, QString::fromUtf8(rawValue(appearance).data())));
    }
    setup.appearance.setString(AppearancePreferenceKeys::appearance, "dark");
    applyApplicationAppearance(AppAppearance::dark, setup.appearance);
}

// An operation of the window that fails: the model publishes its error message.
void failAnOperation(WindowOverModel& setup) {
    ASSERT_TRUE(setup.model->tryBeginProtectedWork());
    EXPECT_FALSE(setup.model->performProtectedOperation(AuditedOperationKind::secretDelete, std::nullopt,
                                                        AppWindowRole::management, [] {}));
    setup.model->endProtectedWork();
    settle();
}

TEST(ApplicationPagesTest, EachSectionShowsItsRealPage) {
    WindowOverModel setup;
    EXPECT_EQ(setup.window->onboarding(), nullptr);
    struct Case {
        AppSection section;
        std::function<bool(QWidget*)> isExpectedPage;
        const char* screenshot;
    };
    const std::vector<Case> cases{
        {AppSection::activity, [](QWidget* page) { return dynamic_cast<ActivityTab*>(page) != nullptr; }, "activity"},
        {AppSection::terminals, [](QWidget* page) { return dynamic_cast<TerminalsTab*>(page) != nullptr; }, "terminals"},
        {AppSection::settings, [](QWidget* page) { return dynamic_cast<SettingsTab*>(page) != nullptr; }, "settings"},
        // The variables page is plugged in apart from these.
        {AppSection::warden, [](QWidget* page) { return page->objectName() == QStringLiteral("hushwarden.page.warden"); },
         "variables"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.screenshot);
        setup.window->selectSection(c.section);
        settle();
        ASSERT_NE(setup.window->page(), nullptr);
        EXPECT_TRUE(c.isExpectedPage(setup.window->page()));
        EXPECT_TRUE(setup.window->page()->isVisible());
        saveScreenshots(setup, QString::fromUtf8(c.screenshot));
    }
    // A page request of the model routes to the real page too.
    setup.model->requestManagementRoute(ManagementRoute::approvedTerminals);
    settle();
    EXPECT_NE(dynamic_cast<TerminalsTab*>(setup.window->page()), nullptr);
    EXPECT_FALSE(setup.model->managementRouteRequest().has_value());
}

// The tray's "Set Up zsh Integration…" shows Settings with the whole Shell Integration section
// in view and the keyboard on "Install zsh Integration…", at the window's default size: from
// another section, and again with Settings already shown and scrolled back to its top.
TEST(ApplicationPagesTest, TheTraysZshSetUpShowsTheShellIntegrationSectionWithTheKeyboardOnInstall) {
    WindowOverModel setup(/*onboardingDone=*/true, /*zshInstalled=*/false);
    setup.window->resize(ManagementWindow::idealWidth, ManagementWindow::minimumHeight);
    setup.window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(setup.window.get()));
    settle();
    struct Case {
        const char* label;
        AppSection from;
        const char* screenshot;  // none for no picture
    };
    const std::vector<Case> cases{
        {"from the variables page", AppSection::warden, "settings-after-tray-zsh-set-up"},
        {"with Settings shown at its top", AppSection::settings, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        setup.window->selectSection(c.from);
        settle();
        if (auto* shown = dynamic_cast<SettingsTab*>(setup.window->page())) {
            shown->findChild<QScrollArea*>()->verticalScrollBar()->setValue(0);
            setup.window->navigation().tab(AppSection::settings)->setFocus(Qt::TabFocusReason);
        }
        setup.model->requestManagementRoute(ManagementRoute::shellIntegration);
        settle();
        auto* page = dynamic_cast<SettingsTab*>(setup.window->page());
        ASSERT_NE(page, nullptr);
        auto* install = page->findChild<QWidget*>(QStringLiteral("hushwarden.settings.install-zsh-integration"));
        ASSERT_NE(install, nullptr);
        ASSERT_TRUE(install->isVisible() && install->isEnabled()) << "the button to put the keyboard on is not offered";
        EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::focusWidget() == install; }))
            << "the keyboard is on "
            << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "nothing");
        // The section's header, its button and the note below it, whole inside the form's view.
        QWidget* view = page->findChild<QScrollArea*>()->viewport();
        QWidget* header = nullptr;
        QWidget* note = nullptr;
        for (QLabel* label : page->findChildren<QLabel*>()) {
            if (label->text() == QStringLiteral("Shell Integration")) header = label;
            if (label->text().startsWith(QStringLiteral("Install the signed helper, hush-warden command"))) note = label;
        }
        ASSERT_NE(header, nullptr);
        ASSERT_NE(note, nullptr);
        for (QWidget* part : {header, install, note}) {
            const QRect place(part->mapTo(view, QPoint()), part->size());
            EXPECT_TRUE(view->rect().contains(place))
                << part->objectName().toStdString() << " at " << place.top() << ".." << place.bottom()
                << " where the form shows 0.." << view->height() - 1;
        }
        if (c.screenshot != nullptr) saveScreenshots(setup, QString::fromUtf8(c.screenshot));
    }
}

// A screen reader, walking the window's accessible tree on each section and on the
// onboarding, finds a name on every control a person can operate.
TEST(ApplicationPagesTest, EveryControlOfEachSectionHasAnAccessibleName) {
    WindowOverModel setup;
    for (const AppSection section : {AppSection::warden, AppSection::activity, AppSection::terminals, AppSection::settings}) {
        SCOPED_TRACE(int(section));
        setup.window->selectSection(section);
        settle();
        ASSERT_NE(setup.window->page(), nullptr);
        EXPECT_EQ(testing::unnamedControls(setup.window.get()), std::vector<std::string>());
    }
    WindowOverModel onboarding(false);
    ASSERT_NE(onboarding.window->onboarding(), nullptr);
    EXPECT_EQ(testing::unnamedControls(onboarding.window.get()), std::vector<std::string>());
}

// The appearance setting and the stored accent reach the open window through the kit's one
// style and palette: stock widgets and the kit's controls change scheme together.
TEST(ApplicationPagesTest, TheAppearanceSettingRestylesTheOpenWindowInOneStyle) {
    WindowOverModel setup;
    ASSERT_TRUE(kit::kitStyleInstalled());
    const QStyle* style = QApplication::style();
    setup.appearance.setString(AppearancePreferenceKeys::accent, "1A9E8F");
    struct Case {
        AppAppearance appearance;
        kit::Scheme scheme;
    };
    for (const Case& c : {Case{AppAppearance::light, kit::Scheme::light}, Case{AppAppearance::dark, kit::Scheme::dark}}) {
        SCOPED_TRACE(std::string(rawValue(c.appearance)));
        setup.appearance.setString(AppearancePreferenceKeys::appearance, rawValue(c.appearance));
        applyApplicationAppearance(c.appearance, setup.appearance);
        const bool dark = c.scheme == kit::Scheme::dark;
        EXPECT_TRUE(QTest::qWaitFor([&] {
            return (setup.window->palette().color(QPalette::Window).lightnessF() < 0.5) == dark;
        }));
        EXPECT_EQ(kit::kitEnvironment(setup.window.get()).scheme, c.scheme);
        EXPECT_EQ(setup.window->palette().color(QPalette::Highlight), QColor(0x1A, 0x9E, 0x8F));
        EXPECT_EQ(QApplication::style(), style) << "one style for the life of the program";
    }
    // The desktop's wish for reduced motion is not part of the appearance: it reaches the open
    // window, and a change of appearance keeps it.
    kit::applyKitReduceMotion(true);
    EXPECT_TRUE(kit::kitEnvironment(setup.window.get()).reduceMotion);
    applyApplicationAppearance(AppAppearance::light, setup.appearance);
    EXPECT_TRUE(kit::kitEnvironment(setup.window.get()).reduceMotion);
    kit::applyKitReduceMotion(false);
    EXPECT_FALSE(kit::kitEnvironment(setup.window.get()).reduceMotion);
    setup.appearance.setString(AppearancePreferenceKeys::accent, "");
    applyApplicationAppearance(AppAppearance::dark, setup.appearance);
}

TEST(ApplicationPagesTest, OnboardingShowsAtFirstLaunchUntilItIsCompleted) {
    WindowOverModel setup(false);
    ASSERT_TRUE(setup.model->shouldPresentFirstLaunchOnboarding());
    QWidget* sheet = setup.window->onboarding();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(sheet->isVisible());
    // The view declares no meta-object of its own, so it is found by its C++ type.
    FirstLaunchOnboardingView* view = nullptr;
    for (QWidget* child : sheet->findChildren<QWidget*>()) {
        if (auto* candidate = dynamic_cast<FirstLaunchOnboardingView*>(child)) view = candidate;
    }
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->step(), OnboardingStep::welcome);
    saveScreenshots(setup, QStringLiteral("onboarding"));

    // A failure while the sheet is up is the sheet's to show, not a second alert behind it.
    failAnOperation(setup);
    EXPECT_EQ(setup.window->errorAlert(), nullptr);
    setup.model->clearErrorMessage();
    settle();

    setup.pages->terminals().completeFirstLaunchOnboarding();
    settle();
    EXPECT_EQ(setup.window->onboarding(), nullptr);
    EXPECT_FALSE(setup.model->shouldPresentFirstLaunchOnboarding());
    EXPECT_EQ(setup.world.preferences.integer("firstLaunchOnboarding.completedVersion"), std::optional<long long>(1));
}

TEST(ApplicationPagesTest, TheWindowAloneShowsAFailureOnTheSettingsPage) {
    WindowOverModel setup;
    setup.window->selectSection(AppSection::settings);
    settle();
    failAnOperation(setup);
    ASSERT_TRUE(setup.model->errorMessage().has_value());
    ASSERT_NE(setup.window->errorAlert(), nullptr);
    EXPECT_EQ(setup.window->findChildren<QMessageBox*>().size(), 1);
    setup.window->errorAlert()->done(0);
    settle();
    EXPECT_FALSE(setup.model->errorMessage().has_value());
}

// The window keeps every page it built: a failure shows in one alert whichever section is
// shown, the window's own or, on the Terminals page, the page's; a page off screen shows none.
TEST(ApplicationPagesTest, AFailureShowsInOneAlertWhilePagesAreKeptOffScreen) {
    WindowOverModel setup;
    for (const AppSection section : allAppSections) setup.window->selectSection(section);
    settle();
    const auto visibleAlerts = [&] {
        int shown = 0;
        for (QWidget* top : QApplication::topLevelWidgets()) shown += qobject_cast<QMessageBox*>(top) && top->isVisible();
        return shown;
    };
    for (const AppSection section : {AppSection::warden, AppSection::activity, AppSection::settings, AppSection::terminals}) {
        SCOPED_TRACE(std::string(caseName(section)));
        setup.window->selectSection(section);
        settle();
        failAnOperation(setup);
        ASSERT_TRUE(setup.model->errorMessage().has_value());
        EXPECT_EQ(visibleAlerts(), 1);
        EXPECT_EQ(setup.window->errorAlert() != nullptr, section != AppSection::terminals);
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (auto* alert = qobject_cast<QMessageBox*>(top); alert && alert->isVisible()) alert->done(0);
        }
        settle();
        EXPECT_FALSE(setup.model->errorMessage().has_value());
    }
    // A message waiting when the Terminals page comes back is shown by the page then.
    setup.window->selectSection(AppSection::settings);
    settle();
    failAnOperation(setup);
    setup.window->selectSection(AppSection::terminals);
    settle();
    EXPECT_EQ(setup.window->errorAlert(), nullptr);
    EXPECT_EQ(visibleAlerts(), 1);
}

TEST(ApplicationPagesTest, TheActivitySeamFollowsTheLogThroughUnlockAndLock) {
    AppModelWorld world;
    const auto model = world.startedModel();
    AppModelActivityPage activity(*model);
    int changes = 0;
    QObject::connect(&activity, &ActivityPageModel::activityStateChanged, &activity, [&] { ++changes; });
    EXPECT_EQ(activity.activityState().kind, ActivityPageState::Kind::locked);

    world.authenticator().willSucceed();
    activity.unlockActivity();
    EXPECT_EQ(activity.activityState().kind, ActivityPageState::Kind::unlocking);
    ASSERT_TRUE(spinUntil([&] { return activity.activityState().kind != ActivityPageState::Kind::unlocking; }));
    const ActivityPageState unlocked = activity.activityState();
    ASSERT_EQ(unlocked.kind, ActivityPageState::Kind::unlocked);
    ASSERT_NE(unlocked.events, nullptr);
    EXPECT_EQ(unlocked.events->size(), model->auditLogState().events().size());
    EXPECT_EQ(unlocked.verifiedAt, model->auditLogState().verifiedAt());
    // One copy per change: reading the state again shares it.
    EXPECT_EQ(activity.activityState().events, unlocked.events);

    activity.lockActivity();
    EXPECT_EQ(activity.activityState().kind, ActivityPageState::Kind::locked);
    EXPECT_EQ(activity.activityState().events, nullptr);
    EXPECT_EQ(changes, 3);

    world.authenticator().willFail(DeviceOwnerAuthenticationError::Code::authenticationFailed);
    activity.unlockActivity();
    ASSERT_TRUE(spinUntil([&] {
        const auto kind = activity.activityState().kind;
        return kind != ActivityPageState::Kind::unlocking && kind != ActivityPageState::Kind::locked;
    }));
    EXPECT_EQ(activity.activityState().message, model->auditLogState().message());
}

// Started from the menu, Hushwarden has no ZDOTDIR of its own: the startup file the
// onboarding and Settings show is the one the home's .zshenv moves zsh to, and it follows
// that file as it is changed while the application runs.
TEST(ApplicationPagesTest, TheStartupFileShownIsTheOneTheHomesZshReads) {
    const testing::ScopedEnvironment noZdotdir("ZDOTDIR", nullptr);
    const testing::ScopedEnvironment noXdg("XDG_CONFIG_HOME", nullptr);
    AppModelWorld world;
    const auto model = world.startedModel();
    AppModelTerminalPage terminals(*model);
    const std::string zshenv = world.home().path() + "/.zshenv";
    const auto write = [&](const std::string& text) {
        std::ofstream(zshenv, std::ios::binary | std::ios::trunc) << text;
    };
    const struct {
        const char* zshenv;  // nullptr: none
        const char* shown;
    } steps[] = {
        {nullptr, "~/.zshrc"},
        {"export ZDOTDIR=${ZDOTDIR:-$HOME/.config/zsh}\n", "~/.config/zsh/.zshrc"},
        {"export EDITOR=vi\n", "~/.zshrc"},
        {": ${XDG_CONFIG_HOME:=$HOME/.config}\nexport ZDOTDIR=$XDG_CONFIG_HOME/zsh-xdg\n", "~/.config/zsh-xdg/.zshrc"},
    };
    // zsh is asked on a worker, never on the window's thread: the pages are told when it has
    // answered, and read it then.
    QSignalSpy told(&terminals, &TerminalPageModel::zshrcPathChanged);
    for (const auto& step : steps) {
        SCOPED_TRACE(step.shown);
        if (step.zshenv != nullptr) write(step.zshenv);
        // Each look asks again where zsh has not answered for the files as they are now.
        std::string shown;
        EXPECT_TRUE(testing::eventually(
            [&] {
                QCoreApplication::processEvents();
                return (shown = model->zshrcPath()) == step.shown;
            },
            std::chrono::seconds(60)))
            << shown;
        EXPECT_EQ(terminals.zshrcPath(), step.shown);
    }
    EXPECT_GE(told.count(), 1);
}

TEST(ApplicationPagesTest, TheTerminalSeamApprovesDisablesAndRemovesThroughTheModel) {
    AppModelWorld world;
    const auto model = world.startedModel();
    AppModelTerminalPage terminals(*model);
    EXPECT_TRUE(terminals.isTeamSigned());
    EXPECT_EQ(terminals.zshrcPath(), model->zshrcPath());
    // Under the home, from "~", as the window writes every path (ZDOTDIR may lead elsewhere).
    if (std::getenv("ZDOTDIR") == nullptr) {
        EXPECT_EQ(model->zshrcPath(), "~/.zshrc");
    }
    EXPECT_EQ(terminals.accentHex(), "7D6EF5");

    const ApprovedTerminal candidate = terminals.terminalCandidate("/usr/bin/true");
    EXPECT_TRUE(candidate.wasManuallyAdded);
    EXPECT_THROW((void)terminals.terminalCandidate(world.home().path() + "/missing"), TerminalDiscoveryError);
    auto stored = [&]() -> std::optional<ApprovedTerminal> {
        for (const auto& terminal : terminals.approvedTerminals()) {
            if (terminal.designatedRequirement == candidate.designatedRequirement) return terminal;
        }
        return std::nullopt;
    };
    auto settled = [&] { return spinUntil([&] { return !terminals.isUIOperationInProgress(); }); };

    terminals.approveTerminal(candidate);
    ASSERT_TRUE(settled());
    ASSERT_TRUE(stored().has_value()) << terminals.errorMessage().value_or("");
    EXPECT_TRUE(stored()->isEnabled);

    struct Step {
        bool enabled;
    };
    for (const Step step : {Step{false}, Step{true}, Step{false}}) {
        SCOPED_TRACE(step.enabled);
        terminals.setTerminalEnabled(*stored(), step.enabled);
        ASSERT_TRUE(settled());
        ASSERT_TRUE(stored().has_value());
        EXPECT_EQ(stored()->isEnabled, step.enabled) << terminals.errorMessage().value_or("");
    }

    terminals.removeTerminal(*stored());
    ASSERT_TRUE(settled());
    EXPECT_FALSE(stored().has_value());
    EXPECT_FALSE(terminals.errorMessage().has_value());

    // A failure reaches the page through the model's one message, and the page clears it.
    ApprovedTerminal renamed = candidate;
    renamed.displayName = "Something else";
    terminals.approveTerminal(renamed);
    ASSERT_TRUE(settled());
    EXPECT_EQ(terminals.errorMessage(), std::optional<std::string>(AppModelTexts::terminalChangedDuringReview));
    terminals.clearErrorMessage();
    EXPECT_EQ(model->errorMessage(), std::nullopt);
}

TEST(ApplicationPagesTest, TheSettingsSeamReadsTheModelAndStartsItsOperations) {
    AppModelWorld world;
    const auto model = world.startedModel();
    AppModelSettingsPage settings(*model);
    int changes = 0;
    QObject::connect(&settings, &SettingsPageModel::changed, &settings, [&] { ++changes; });

    SettingsSnapshot snapshot = settings.settingsSnapshot();
    EXPECT_EQ(snapshot.accentHex, "7D6EF5");
    EXPECT_EQ(snapshot.releaseProtectionLevel, model->releaseProtectionLevel());
    EXPECT_EQ(snapshot.launchAtLoginStatus, model->launchAtLoginStatus());
    EXPECT_EQ(snapshot.relocationStatus, model->applicationRelocationStatus());
    EXPECT_EQ(snapshot.canOfferRelocation, model->canOfferApplicationRelocation());
    EXPECT_EQ(snapshot.isShellIntegrationInstalled, model->isShellIntegrationInstalled());
    EXPECT_EQ(snapshot.zshrcPath, model->zshrcPath());
    EXPECT_EQ(snapshot.canSelectLevel[0], model->canSelectReleaseProtectionLevel(allReleaseProtectionLevels[0]));
    EXPECT_EQ(snapshot.canSelectLevel[1], model->canSelectReleaseProtectionLevel(allReleaseProtectionLevels[1]));

    settings.setAccentHex("12AB9F");
    EXPECT_EQ(settings.settingsSnapshot().accentHex, "12AB9F");
    settings.setAccentHex("#12AB9F");  // not six digits: ignored
    EXPECT_EQ(settings.settingsSnapshot().accentHex, "12AB9F");

    settings.setOpenAtLogin(true);
    EXPECT_EQ(world.launchAtLogin.current, LaunchAtLoginServiceStatus::enabled)
        << settings.settingsSnapshot().launchAtLoginError.value_or("");
    EXPECT_EQ(settings.settingsSnapshot().launchAtLoginStatus, LaunchAtLoginServiceStatus::enabled);
    settings.setOpenAtLogin(false);
    EXPECT_EQ(settings.settingsSnapshot().launchAtLoginStatus, LaunchAtLoginServiceStatus::notRegistered);

    // The copy is offered for installation while open at login is unavailable.
    world.launchAtLogin.current = LaunchAtLoginServiceStatus::unavailable;
    settings.refreshLoginAndRelocationStatus();
    EXPECT_EQ(settings.settingsSnapshot().launchAtLoginStatus, LaunchAtLoginServiceStatus::unavailable);
    settings.relocateToApplications(false);
    ASSERT_TRUE(spinUntil([&] { return !model->isApplicationRelocationInProgress(); }));
    EXPECT_EQ(world.relocation.installs, 1);
    EXPECT_EQ(settings.settingsSnapshot().relocationError, model->applicationRelocationError());
    EXPECT_TRUE(settings.settingsSnapshot().relocationError.has_value());
    // The page reports no failure of its own: the window shows the model's one message.
    EXPECT_EQ(settings.errorMessage(), std::nullopt);
    EXPECT_GT(changes, 0);
}

}  // namespace
}  // namespace hushwarden
