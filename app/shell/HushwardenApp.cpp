#include "app/shell/HushwardenApp.h"

#include <iostream>
#include <unistd.h>
#include <utility>

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QSettings>
#include <QSocketNotifier>
#include <QTimer>
#include <QWindow>

#include "app/installer/ShellIntegrationInstalling.h"
#include "app/model/AppModel.h"
#include "app/model/BundleCodeIdentities.h"
#include "app/model/QSettingsPreferences.h"
#include "app/pages/AppModelPages.h"
#include "app/services/DesktopNotificationCenter.h"
#include "app/services/NotificationCoordinators.h"
#include "app/services/QtDesktopServices.h"
#include "app/services/ScheduledReminderCenter.h"
#include "app/services/SystemApplicationRelocationService.h"
#include "app/services/SystemLaunchAtLoginService.h"
#include "app/services/WindowFocus.h"
#include "app/shell/AppModelShell.h"
#include "app/shell/ApplicationBus.h"
#include "app/shell/ApplicationPages.h"
#include "app/shell/AuthenticationDialog.h"
#include "app/shell/CommandLineChangeWindow.h"
#include "app/shell/HushwardenApplicationDelegate.h"
#include "app/shell/ManagementWindow.h"
#include "app/shell/MenuBar.h"
#include "app/shell/RunningCopies.h"
#include "app/shell/ShellDesktop.h"
#include "app/shell/ShellIcons.h"
#include "app/shell/StartStageTable.h"
#include "app/shell/TerminationSignals.h"
#include "app/shell/WindowPlace.h"
#include "app/translations/Translate.h"
#include "app/variables/VariablesSection.h"
#include "app/work/BackgroundWork.h"
#include "app/work/Stages.h"
#include "core/model/ApplicationInstanceLock.h"
#include "core/model/ApplicationInstanceLockText.h"
#include "core/model/DataFolderText.h"
#include "core/model/VariableRecords.h"
#include "platform/auth/PamDeviceOwnerAuthenticator.h"
#include "platform/base/UniqueFd.h"
#include "platform/desktop/FreedesktopNotifications.h"
#include "core/model/DeviceKeyItemServices.h"
#include "platform/devicekeys/WrappedDeviceKeyBackend.h"
#include "platform/files/FolderPermissions.h"
#include "platform/files/SafeFiles.h"
#include "platform/keychain/FileItemStore.h"
#include "platform/session/LogindSessionLockState.h"
#include "platform/session/SystemdUserTimers.h"

namespace hushwarden {

namespace {

constexpr const char* reopenSettingsKey = "applicationRelocation.reopenSettings";

// The person's Quit (the tray's entry, Ctrl+Q): the event loops end, an alert's or a dialog's
// with the main one, and the orderly end after the main loop runs. QCoreApplication::quit()
// would first ask each window to close, and an alert without a cancel button refuses: the quit
// was then dropped, after the management window had closed, and the program stayed in the tray.
void endApplication() { QCoreApplication::exit(0); }


// Ctrl+Q in any of the application's windows. The management window's own shortcut is out of
// reach while an alert or a dialog of the application is up (modal, it blocks the window's
// shortcuts), or has the keyboard itself.
class QuitKeys final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyPress && watched->isWidgetType() &&
            static_cast<QKeyEvent*>(event)->matches(QKeySequence::Quit)) {
            endApplication();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }
};
constexpr const char* managementWindowPlaceKey = "managementWindow.geometry";

// The model's window focus: every window of the model is the management window here,
// opened first when it is closed, then brought forward by the focus service.
class ShellWindowFocus final : public AppWindowFocusing {
public:
    explicit ShellWindowFocus(HushwardenApp& app) : app_(app) {}
    void requestAppWindowFocus(AppWindowRole) override { app_.openManagementWindow(); }

private:
    HushwardenApp& app_;
};

// Marks the window's first paint and prints the start's stages, then goes.
class FirstPaintMark final : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            startStages.mark("first paint");
            StartStageTable::report();
            watched->removeEventFilter(this);
            deleteLater();
        }
        return false;
    }
};

// Runs `shown` once the window is on the screen (mapped, or already there when answerSoon()
// is called), after the window system has carried out what was asked of the window, then goes.
class ExposedOnce final : public QObject {
public:
    ExposedOnce(QWindow& window, std::function<void()> shown) : QObject(&window), shown_(std::move(shown)) {
        window.installEventFilter(this);
    }
    ~ExposedOnce() override {
        // The window went before it was shown: the caller is answered all the same.
        if (shown_) std::exchange(shown_, nullptr)();
    }
    void answerSoon() {
        QMetaObject::invokeMethod(this, [this] { answer(); }, Qt::QueuedConnection);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Expose && static_cast<QWindow*>(watched)->isExposed()) answerSoon();
        return QObject::eventFilter(watched, event);
    }

private:
    void answer() {
        // Taken first: the round trip runs the event loop, where a later exposure, or the
        // window's end with this object, comes again.
        if (!shown_) return;
        const std::function<void()> shown = std::exchange(shown_, nullptr);
        const QPointer<ExposedOnce> self(this);
        QGuiApplication::sync();
        shown();
        if (self) deleteLater();
    }

    std::function<void()> shown_;
};

}  // namespace

struct HushwardenApp::Parts {
    HushwardenPaths::Layout layout{HushwardenPaths::homeDirectory()};
    std::unique_ptr<ApplicationInstanceLock> instanceLock;
    // The lock's descriptor, for an end forced beside a thread that may never leave.
    std::unique_ptr<TerminationSignals::LetGoFirst> instanceLockAtForcedEnd;
    QSettings settings{QStringLiteral("Hushwarden"), QStringLiteral("Hushwarden")};
    std::unique_ptr<QSettingsPreferences> preferences;
    // Where the person left the management window, across its closes and across starts.
    WindowPlace windowPlace{settings, QString::fromLatin1(managementWindowPlaceKey)};
    std::unique_ptr<LogindSessionLockState> sessionLock;
    std::unique_ptr<FileItemStore> items;
    std::unique_ptr<WrappedDeviceKeyBackend> deviceKeys;
    std::unique_ptr<DialogAuthenticationConversation> conversation;
    std::unique_ptr<PamDeviceOwnerAuthenticator> authenticator;
    std::unique_ptr<LaunchAtLoginServicing> launchAtLogin;
    std::unique_ptr<SystemApplicationRelocationService> relocation;
    CodeSignatureVerifier verifier;
    // Taken by the model's first start; a copy that waited for another reads again.
    std::unique_ptr<BundleCodeIdentitiesReadAhead> identitiesAhead;
    std::unique_ptr<AppearancePreferences> appearance;
    std::unique_ptr<SystemAppearanceFollower> desktopScheme;
    std::unique_ptr<DesktopMotionFollower> desktopMotion;
    QtAppWindowSystem windowSystem;
    std::unique_ptr<WindowFocus> windowFocus;
    // The notification center outlives the model, whose coordinators post to it.
    std::unique_ptr<FreedesktopNotifications> notificationServer;
    std::unique_ptr<SystemNotificationClock> notificationClock;
    std::unique_ptr<DesktopNotificationCenter> notifications;
    // Reminders ahead go to the user's service manager where one answers. They are made
    // off the main thread, and reach the desktop's center through desktopCalls.
    BackgroundWork desktopCalls;
    std::unique_ptr<SystemdUserTimers> userTimers;
    std::unique_ptr<ScheduledReminderCenter> reminders;
    std::unique_ptr<AppModel> model;
    std::unique_ptr<AppModelPages> pages;
    std::unique_ptr<AppModelShell> shell;
    std::unique_ptr<HushwardenApplicationDelegate> delegate;
    std::unique_ptr<MenuBarContent> menu;
    std::unique_ptr<MenuBarStatusLabel> label;
    std::unique_ptr<CommandLineChangeWindow> commandLineWindow;
    std::unique_ptr<ApplicationBus> bus;
    // A forced end lets go of the bus name too; gone before the bus.
    std::unique_ptr<TerminationSignals::LetGoOfName> busNameAtForcedEnd;
    // The other copies as they ran at start, held by their pidfds: one that is exiting
    // still counts as itself until it has ended. The notifiers go before the pidfds.
    std::vector<RunningCopies::Watched> watchedCopies;
    std::vector<std::unique_ptr<QSocketNotifier>> copyEndNotifiers;
    // The programs, none of them Hushwarden, found holding the lock at start.
    std::optional<std::vector<ApplicationInstanceLockHolder>> otherLockHolders;
    // Asked again at each retry while such a program holds the lock; the whole look is
    // made again only when the holders may have changed.
    std::unique_ptr<ApplicationInstanceLockHolderWatch> lockHolderWatch;
};

ApplicationRunningCopyPreflight HushwardenApp::runningCopyPreflight() const {
    return RunningCopies::preflight(RunningCopies::programName, parts_->watchedCopies);
}

ApplicationInstanceLockAttempt HushwardenApp::acquireInstanceLock() {
    // The support root and any folder above it that is missing are made owner-only: a
    // fresh home has no ~/.local/share yet, and the lock makes only its own folder.
    const std::string supportRoot = parts_->layout.supportRootDirectory();
    try {
        (void)SafeFiles::openAbsoluteDirectory(supportRoot, SafeFiles::MissingFolders::create);
        auto lock = std::make_unique<ApplicationInstanceLock>(supportRoot);
        const ApplicationInstanceLockAttempt attempt = lock->tryAcquire();
        if (attempt == ApplicationInstanceLockAttempt::acquired) {
            parts_->instanceLockAtForcedEnd = std::make_unique<TerminationSignals::LetGoFirst>(lock->descriptor());
            parts_->instanceLock = std::move(lock);
        }
        return attempt;
    } catch (const std::exception&) {
        return ApplicationInstanceLockAttempt::unsafeState;
    }
}

HushwardenApp::HushwardenApp(LaunchArguments arguments, std::unique_ptr<BundleCodeIdentitiesReadAhead> identities,
                             QObject* parent)
    : QObject(parent), parts_(std::make_unique<Parts>()) {
    Parts& parts = *parts_;

    // The instance check comes before anything protected is opened.
    parts.watchedCopies = RunningCopies::watch();
    const ApplicationRunningCopyPreflight preflight = runningCopyPreflight();
    std::optional<ApplicationInstanceLockAttempt> attempt;
    if (preflight == ApplicationRunningCopyPreflight::proceed) attempt = acquireInstanceLock();
    // Held while no copy was found: by a copy that started with this one, or by another program.
    if (attempt == ApplicationInstanceLockAttempt::alreadyRunning) {
        parts.lockHolderWatch = std::make_unique<ApplicationInstanceLockHolderWatch>(parts.layout.supportRootDirectory());
        parts.otherLockHolders = RunningCopies::lockHeldByOtherProgram(*parts.lockHolderWatch);
    }
    const StartupDecision decision = decideStartup(preflight, attempt, parts.otherLockHolders.has_value());
    // Only a copy that waits for the others keeps them watched.
    if (!waitsForLock(decision.failure)) parts.watchedCopies.clear();
    // The identities read ahead serve a start now only: a copy that starts its model once
    // another copy has gone judges the files as they are then.
    if (decision.allowsProtectedInitialization) parts.identitiesAhead = std::move(identities);
    identities.reset();
    std::cout << "instance: " << (decision.failure ? "waiting" : "acquired") << std::endl;
    // Whoever started the program from a terminal reads what stands in the way there too.
    if (decision.failure) {
        if (const std::string detail = startupFailureDetail(*decision.failure); !detail.empty()) {
            std::cerr << "Hushwarden: " << title(*decision.failure) << ". " << detail << '\n';
        }
    }
    startStages.mark("instance decided");

    parts.preferences = std::make_unique<QSettingsPreferences>(parts.settings);
    startStages.mark("settings read");
    parts.sessionLock = std::make_unique<LogindSessionLockState>();
    startStages.mark("session lock state");
    parts.conversation = std::make_unique<DialogAuthenticationConversation>(this);
    parts.authenticator = std::make_unique<PamDeviceOwnerAuthenticator>(*parts.conversation);
    parts.launchAtLogin = makeLaunchAtLoginService();
    parts.relocation =
        std::make_unique<SystemApplicationRelocationService>(SystemApplicationRelocationService::forRunningApplication());
    startStages.mark("login and relocation services");
    parts.appearance = makeAppearancePreferences(parts.settings);
    parts.windowFocus = std::make_unique<WindowFocus>(parts.windowSystem);
    parts.notificationServer = std::make_unique<FreedesktopNotifications>();
    parts.notificationClock = std::make_unique<SystemNotificationClock>();
    parts.notifications = std::make_unique<DesktopNotificationCenter>(*parts.notificationServer, *parts.notificationClock);
    startStages.mark("notifications");
    parts.userTimers = SystemdUserTimers::connect();
    if (parts.userTimers && parts.userTimers->isAvailable()) {
        parts.reminders = std::make_unique<ScheduledReminderCenter>(
            *parts.notifications, *parts.notificationClock, *parts.userTimers,
            ScheduledReminderCenter::reminderCommandFor(QCoreApplication::applicationFilePath().toStdString()),
            parts.desktopCalls.onMainThread());
    } else {
        parts.userTimers.reset();
    }

    startStages.mark("user timers");
    HushwardenApplicationDelegate::Environment delegateEnvironment;
    delegateEnvironment.runningCopyPreflight = [this] { return runningCopyPreflight(); };
    delegateEnvironment.tryAcquireInstanceLock = [this] { return acquireInstanceLock(); };
    delegateEnvironment.lockStillHeld = [this] {
        return parts_->lockHolderWatch && parts_->lockHolderWatch->look().held;
    };
    delegateEnvironment.quit = [] { QCoreApplication::quit(); };
    delegateEnvironment.isTrayAvailable = &MenuBarStatusLabel::isTrayAvailable;
    delegateEnvironment.hasVisibleWindows = [this] { return window_ && window_->isVisible(); };
    delegateEnvironment.focusManagementWindow = [this] { openManagementWindow(); };
    // The running copy comes forward, as a second launch of a running program does, and
    // answers once its window is on the screen: this copy's alert then opens over it.
    delegateEnvironment.showRunningCopy = [this](std::function<void()> shown) {
        ApplicationBus::showRunningCopyUnderAlert(this, std::move(shown));
    };
    delegateEnvironment.consumeReopenSettings = [this] {
        QSettings& settings = parts_->settings;
        const bool set = settings.value(QString::fromLatin1(reopenSettingsKey)).toBool();
        if (settings.contains(QString::fromLatin1(reopenSettingsKey))) {
            settings.remove(QString::fromLatin1(reopenSettingsKey));
            settings.sync();
        }
        return set;
    };
    delegateEnvironment.didAcquireInstance = [this] {
        std::cout << "instance: running" << std::endl;
        parts_->bus = std::make_unique<ApplicationBus>([this] { activateFromBus(); });
        parts_->bus->onShowUnderAlert = [this](std::function<void(bool promptOpen)> answer) {
            // The person is typing a password: the second start's alert waits until the prompt
            // has closed, and nothing comes up meanwhile.
            if (const AuthenticationDialog* prompt = parts_->conversation ? parts_->conversation->dialog() : nullptr;
                prompt != nullptr && prompt->isVisible()) {
                answer(true);
                return;
            }
            showManagementWindowUnderAlert([answer = std::move(answer)] { answer(false); });
        };
        parts_->bus->onNotification = [this](const std::string& identifier) {
            if (parts_->delegate) parts_->delegate->notificationActivated(identifier);
        };
        startStages.mark("bus made");
        if (parts_->bus->claim()) {
            parts_->busNameAtForcedEnd = std::make_unique<TerminationSignals::LetGoOfName>(
                [] { ApplicationBus::releaseNameWithin(ApplicationBus::forcedEndReleaseLimitMilliseconds); });
        } else {
            std::cerr << "Hushwarden: the session bus name is not available\n";
        }
        // Only the copy that runs registers itself, so the entries name the program that
        // holds the lock.
        if (const auto executable = QCoreApplication::applicationFilePath().toStdString();
            DesktopRegistration::registerApplication(executable, DesktopRegistration::defaultDataHome()) ==
            DesktopRegistration::Result::refused) {
            std::cerr << "Hushwarden: this copy's location cannot be registered with the desktop\n";
        }
        // The copy in ~/Applications shows in the desktop's application list; the entry of one
        // that is gone goes too.
        (void)DesktopRegistration::placeMenuEntry(QCoreApplication::applicationFilePath().toStdString(),
                                                  SystemLaunchAtLoginService::defaultLocations().installedExecutable,
                                                  DesktopRegistration::defaultDataHome(),
                                                  DesktopRegistration::builtMenuIcon());
        startStages.mark("bus claimed, desktop entries");
    };
    delegateEnvironment.makeModel = [this]() -> ShellModel* {
        // Called from the delegate's alert handler, where nothing may throw: a model that
        // cannot be made ends the program as a failed start does.
        try {
            buildModel();
            return parts_->shell.get();
        } catch (const std::exception& error) {
            std::cerr << "Hushwarden: " << error.what() << '\n';
            QCoreApplication::exit(70);
            return nullptr;
        }
    };
    delegateEnvironment.startupFailureDetail = [this](ApplicationStartupFailure failure) {
        return startupFailureDetail(failure);
    };
    delegateEnvironment.runningProgram = [this] {
        return RunningCopies::runThisProgram(parts_->watchedCopies) ? RunningProgram::same : RunningProgram::another;
    };
    parts.delegate = std::make_unique<HushwardenApplicationDelegate>(std::move(delegateEnvironment), arguments);
    parts.delegate->setStartupFailure(decision.failure);
    // A click on a notification opens the page it is about.
    parts.notifications->onActivated = [this](const std::string& identifier) {
        if (parts_->delegate) parts_->delegate->notificationActivated(identifier);
    };

    // The palette and the kit's environment, now, at every change of the desktop's scheme
    // while "System" is chosen, and at every change of the accent (the settings page
    // applies a change of appearance itself); the desktop's wish for reduced motion, now
    // and at every change.
    startStages.mark("delegate made");
    QGuiApplication::setWindowIcon(applicationIcon());
    applyStoredApplicationAppearance(*parts.appearance);
    parts.desktopScheme = followDesktopColorScheme(*parts.appearance);
    parts.desktopMotion = followDesktopMotion();
    startStages.mark("appearance applied");

    // Only a copy that may run builds the model over its stores now. A copy that waits
    // for another builds it once a retry took the lock: until then it may not even make
    // the folder the stores live in, and a copy that may not run at all never needs one.
    if (decision.allowsProtectedInitialization) buildModel();

    if (waitsForLock(decision.failure)) watchRunningCopies();
}

std::string HushwardenApp::startupFailureDetail(ApplicationStartupFailure failure) {
    const std::string supportRoot = parts_->layout.supportRootDirectory();
    const std::string& home = parts_->layout.home();
    switch (failure) {
        case ApplicationStartupFailure::unsafeInstanceLock: {
            // The lock's folder with every data folder open beside it, in the words the running
            // application uses for them: one chmod puts all right, and one start follows.
            const std::vector<FolderPermissions::OpenFolder> open = DataFolderText::openFolders(supportRoot);
            if (open.empty()) return {};
            return DataFolderText::openToOthers(DataFolderText::shown(open, home), modelSentence,
                                                DataFolderText::Then::start);
        }
        case ApplicationStartupFailure::lockHeldByOtherProgram: {
            // Looked at again each time: while the copy waits, holders end and others take their
            // place. The last look stands while the lock is free or a copy took it, until the next
            // retry settles it.
            if (!parts_->lockHolderWatch) parts_->lockHolderWatch = std::make_unique<ApplicationInstanceLockHolderWatch>(supportRoot);
            if (auto now = RunningCopies::lockHeldByOtherProgram(*parts_->lockHolderWatch)) {
                parts_->otherLockHolders = std::move(now);
            }
            return ApplicationInstanceLockText::heldByOtherProgram(
                UserPathPresentation::abbreviatedPath(parts_->layout.instanceLockPath(), home),
                parts_->otherLockHolders.value_or(std::vector<ApplicationInstanceLockHolder>{}), modelSentence);
        }
        case ApplicationStartupFailure::alreadyRunning: return {};
    }
    return {};
}

void HushwardenApp::buildModel() {
    Parts& parts = *parts_;
    // Without the user's service manager, reminders ahead wait in the application; those that
    // fell due while it was closed are shown now. Only the copy that holds the lock keeps
    // them, so a copy waiting for another neither shows them twice nor forgets them.
    if (parts.instanceLock) {
        parts.notifications->onPendingChanged = [this](const std::vector<UserNotificationRequest>& pending) {
            savePendingNotifications(parts_->settings, pending);
        };
        parts.notifications->restorePending(loadPendingNotifications(parts.settings));
    }

    const std::string supportRoot = parts.layout.supportRootDirectory();
    auto openSupportRoot = [supportRoot] { return SafeFiles::openAbsoluteDirectory(supportRoot); };
    AppModelEnvironment environment;
    environment.layout = parts.layout;
    try {
        parts.items = std::make_unique<FileItemStore>(openSupportRoot());
        parts.deviceKeys = std::make_unique<WrappedDeviceKeyBackend>(
            openSupportRoot(), *parts.sessionLock, wrappedKeysIn(*parts.items, deviceKeyItemServices));
    } catch (const std::exception& error) {
        std::cerr << "Hushwarden: " << error.what() << '\n';
    }
    startStages.mark("item store, device keys");
    environment.items = parts.items.get();
    environment.deviceKeys = parts.deviceKeys.get();
    environment.authenticator = parts.authenticator.get();
    environment.openSupportRoot = openSupportRoot;
    environment.readCodeIdentities = [this] {
        if (const auto ahead = std::move(parts_->identitiesAhead)) return ahead->take();
        return BundleCodeIdentities::read(parts_->verifier);
    };
    environment.preferences = parts.preferences.get();
    environment.windowFocus = std::make_shared<ShellWindowFocus>(*this);
    environment.activateApplication = [this] { parts_->windowSystem.activateApplication(); };
    environment.terminateApplication = [] { QCoreApplication::quit(); };
    environment.makeExpirationNotifications = [this]() -> std::unique_ptr<ExpirationNotificationCoordinating> {
        // The user's service manager may keep every call waiting for seconds: the
        // reminders are made on a thread of their own, so the window never waits for it.
        if (parts_->reminders) {
            return std::make_unique<SecretExpirationNotificationCoordinator>(
                *parts_->reminders, SecretExpirationNotificationCoordinator::offMainThread);
        }
        return std::make_unique<SecretExpirationNotificationCoordinator>(*parts_->notifications);
    };
    environment.makeReleaseNotifications = [this]() -> std::unique_ptr<ReleaseNotificationCoordinating> {
        return std::make_unique<WhileUnlockedReleaseNotificationCoordinator>(*parts_->notifications);
    };
    environment.continuousTimer = std::make_shared<BootTimeTimer>();
    // The integration of the bundle this copy runs from: without it onboarding and Settings
    // cannot install zsh support, and an earlier installation is never refreshed.
    if (const auto bundle = BundleCodeIdentities::runningBundlePath()) {
        environment.shellIntegration = installer::BundleShellIntegration::forBundle(parts.layout.home(), *bundle);
    }
    startStages.mark("model environment");
    const bool protectedAllowed = parts.items && parts.deviceKeys;
    parts.model = std::make_unique<AppModel>(std::move(environment), *parts.launchAtLogin, *parts.relocation,
                                             protectedAllowed);
    startStages.mark("model made");
    parts.pages = std::make_unique<AppModelPages>(*parts.model, *parts.appearance, parts.deviceKeys.get());
    parts.shell = std::make_unique<AppModelShell>(*parts.model);
    // One line per change of the agent's status, for whoever started the program.
    auto reportStatus = [this] {
        std::cout << "status: " << parts_->model->agentStatus() << (parts_->model->isAgentReady() ? " (listening)" : "")
                  << std::endl;
    };
    QObject::connect(parts.model.get(), &AppModel::agentStatusChanged, this, reportStatus);
    parts.delegate->setModel(parts.shell.get());
    QObject::connect(parts.delegate.get(), &HushwardenApplicationDelegate::launchContinued, this, reportStatus);

    startStages.mark("pages, shell model");
    // The tray's label first: it must see a page request before the window acknowledges it.
    parts.menu = std::make_unique<MenuBarContent>(*parts.shell, [] { endApplication(); });
    QCoreApplication::instance()->installEventFilter(new QuitKeys(this));
    parts.label = std::make_unique<MenuBarStatusLabel>(*parts.shell, *parts.menu, [this] { openManagementWindow(); });
    startStages.mark("tray made");
    parts.commandLineWindow = std::make_unique<CommandLineChangeWindow>(
        *parts.shell, [this]() -> QWidget* { return window_.data(); }, x11DesktopKeyboard());
    parts.conversation->setDoneWithKeyboard([this] {
        if (parts_->commandLineWindow) parts_->commandLineWindow->promptDoneWithKeyboard();
    });
    // The window says a failed start of the local agent in plain words; the system's own
    // reason goes to whoever started the program.
    QObject::connect(parts.model.get(), &AppModel::errorMessageChanged, this, [this] {
        if (const auto& message = parts_->model->errorMessage(); message && parts_->model->agentStartFailed()) {
            std::cerr << "Hushwarden: " << *message << '\n';
        }
    });
    // An unlock that ends with no window open reopens the window on the Activity page (an
    // open window brings itself forward).
    QObject::connect(parts.shell.get(), &ShellModel::activityUnlockingChanged, this, [this] {
        if (!parts_->shell->isActivityUnlocking() && !window_) parts_->shell->requestRoute(ManagementRoute::activity);
    });
    // The tray appears once the copy may run, whether or not its window opens. Shown even
    // where no tray is up yet: Qt docks a shown icon in a tray that comes later, as a panel
    // started after the programs of a login does.
    QObject::connect(parts.delegate.get(), &HushwardenApplicationDelegate::launchContinued, this,
                     [this] { parts_->label->show(); });
    QObject::connect(parts.model.get(), &AppModel::accentStorageValueChanged, this,
                     [this] { applyStoredApplicationAppearance(*parts_->appearance); });
}

void HushwardenApp::watchRunningCopies() {
    // Besides the retry every half second, the end of a running copy (its pidfd becomes
    // readable once all of its threads have exited, and its lock with them) starts a
    // retry at once.
    for (const RunningCopies::Watched& copy : parts_->watchedCopies) {
        auto notifier = std::make_unique<QSocketNotifier>(copy.pidfd.get(), QSocketNotifier::Read);
        QSocketNotifier* raw = notifier.get();
        QObject::connect(raw, &QSocketNotifier::activated, this, [this, raw] {
            raw->setEnabled(false);
            parts_->delegate->retryInstanceLockAcquisition();
        });
        parts_->copyEndNotifiers.push_back(std::move(notifier));
    }
}

HushwardenApp::~HushwardenApp() {
    // A reminder waiting for the main thread is let go before the model ends its thread.
    parts_->desktopCalls.close();
    if (window_) delete window_.data();
    parts_->notifications->onActivated = nullptr;
    parts_->conversation->setDoneWithKeyboard(nullptr);
    parts_->commandLineWindow.reset();
    parts_->label.reset();
    parts_->menu.reset();
    parts_->delegate.reset();
    parts_->shell.reset();
    parts_->pages.reset();
    parts_->model.reset();
}

HushwardenApplicationDelegate& HushwardenApp::delegate() noexcept { return *parts_->delegate; }
ManagementWindow* HushwardenApp::managementWindow() const noexcept { return window_.data(); }

void HushwardenApp::openManagementWindow() {
    if (!parts_->model || (parts_->delegate && parts_->delegate->startupFailure())) return;
    startStages.mark("window asked for");
    ManagementWindow& window = managementWindowMade();
    if (window.isMinimized()) window.showNormal();
    window.show();
    startStages.mark("window show called");
    // The desktop may hand the focus over late (or never): the focus service retries.
    parts_->windowFocus->requestAppWindowFocus(AppWindowRole::management);
}

void HushwardenApp::showManagementWindowUnderAlert(std::function<void()> shown) {
    if (!parts_->model || (parts_->delegate && parts_->delegate->startupFailure())) {
        shown();
        return;
    }
    ManagementWindow& window = managementWindowMade();
    if (window.isMinimized()) window.showNormal();
    window.show();
    window.raise();
    QWindow* handle = window.windowHandle();
    if (handle == nullptr) {
        shown();
        return;
    }
    // Answered after the desktop has the window's requests: once the window is mapped, or, when
    // it was already, after a round trip that carries the raise to the window system.
    auto* onScreen = new ExposedOnce(*handle, std::move(shown));
    if (handle->isExposed()) onScreen->answerSoon();
}

void HushwardenApp::activateFromBus() {
    AuthenticationDialog* prompt = parts_->conversation ? parts_->conversation->dialog() : nullptr;
    if (prompt == nullptr || !prompt->isVisible()) {
        if (parts_->delegate) (void)parts_->delegate->applicationShouldHandleReopen();
        return;
    }
    // A reopen would hand the window the keyboard, and the password typed next would go into
    // the window instead of the prompt that waits for it.
    showManagementWindowUnderAlert([] {});
    prompt->raise();
    prompt->activateWindow();
}

ManagementWindow& HushwardenApp::managementWindowMade() {
    if (!window_) {
        auto* window = new ManagementWindow(
            *parts_->shell,
            applicationPageFactory(*parts_->pages, [this](SectionContext& context) {
                auto section = std::make_unique<VariablesSection>(
                    *parts_->model, parts_->preferences.get(), context.requestsAddVariable,
                    [navigate = context.navigate](VariablesNavigation to) {
                        navigate(to == VariablesNavigation::activity    ? AppSection::activity
                                 : to == VariablesNavigation::terminals ? AppSection::terminals
                                                                        : AppSection::settings);
                    });
                // The window keeps the section: later add requests reach the live page.
                QObject::connect(&context.window, &ManagementWindow::addVariableRequested, section.get(),
                                 [page = section.get(), &flag = context.requestsAddVariable] {
                                     page->answerAddRequest(flag);
                                 });
                return std::unique_ptr<QWidget>(std::move(section));
            }));
        window->setAttribute(Qt::WA_DeleteOnClose);
        stampManagementWindow(*window);
        parts_->windowPlace.follow(*window);
        window->setOnboardingFactory(applicationOnboardingFactory(*parts_->pages));
        // The tray menu's Quit is out of reach on a desktop without a tray (GNOME without an
        // indicator extension): the window answers the same shortcut.
        auto* quit = new QAction(window);
        quit->setShortcut(QKeySequence::Quit);
        quit->setShortcutContext(Qt::WindowShortcut);
        QObject::connect(quit, &QAction::triggered, window, [] { endApplication(); });
        window->addAction(quit);
        window_ = window;
        startStages.mark("window made");
        if (startStages.observed()) window->installEventFilter(new FirstPaintMark(window));
    }
    return *window_;
}

// The declined operation's steps still to come (its end record, its answer to the shell or the
// command) run while shutdown() waits for the model's background work.
void HushwardenApp::endOpenPrompts() { parts_->conversation->declineAll(); }

void HushwardenApp::shutdown() {
    endOpenPrompts();
    if (window_ && window_->isVisible()) parts_->windowPlace.remember(*window_);
    parts_->delegate->applicationWillTerminate();
    // With the sockets gone, the bus name and then the lock go before anything that may
    // wait: a new start then proceeds, and owns the name, even while a thread of this one
    // waits for good in a mount that stopped answering, which keeps the descriptors, and with
    // them the lock and the bus connection, until it leaves. The stores keep their own locks
    // for the writes still to finish.
    parts_->busNameAtForcedEnd.reset();
    if (parts_->bus) parts_->bus->release();
    parts_->instanceLockAtForcedEnd.reset();
    parts_->instanceLock.reset();
    if (parts_->model) parts_->model->waitForBackgroundWork(std::chrono::seconds(5));
}

}  // namespace hushwarden
