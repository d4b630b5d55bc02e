#include "app/shell/HushwardenApplicationDelegate.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include "app/shell/ShellModel.h"
#include "app/work/Stages.h"

namespace hushwarden {

HushwardenApplicationDelegate::HushwardenApplicationDelegate(Environment environment, LaunchArguments arguments,
                                                             QObject* parent)
    : QObject(parent), environment_(std::move(environment)), arguments_(std::move(arguments)), retryTimer_(new QTimer(this)) {
    retryTimer_->setInterval(lockRetryInterval);
    connect(retryTimer_, &QTimer::timeout, this, &HushwardenApplicationDelegate::retryInstanceLockAcquisition);
}

HushwardenApplicationDelegate::~HushwardenApplicationDelegate() {
    if (alert_) delete alert_.data();
}

void HushwardenApplicationDelegate::setModel(ShellModel* model) { model_ = model; }

bool HushwardenApplicationDelegate::isRetrying() const noexcept { return retryTimer_->isActive(); }

QString HushwardenApplicationDelegate::informativeText(ApplicationStartupFailure failure) const {
    const std::string detail = environment_.startupFailureDetail ? environment_.startupFailureDetail(failure) : "";
    const RunningProgram running = failure == ApplicationStartupFailure::alreadyRunning && environment_.runningProgram
                                       ? environment_.runningProgram()
                                       : RunningProgram::another;
    return QString::fromStdString(alertText(failure, detail, running));
}

QMessageBox* HushwardenApplicationDelegate::makeStartupFailureAlert(ApplicationStartupFailure failure) {
    auto* alert = new QMessageBox(QMessageBox::Warning, QString::fromStdString(title(failure)),
                                  QString::fromStdString(title(failure)), QMessageBox::NoButton);
    alert->setObjectName(QStringLiteral("hushwarden.startup-alert"));
    alert->setTextFormat(Qt::PlainText);
    alert->setInformativeText(informativeText(failure));
    // The detail names paths and programs, never markup; the person copies the command in it,
    // by mouse or by keyboard. Selectable by keyboard alone, a label takes focus only by click:
    // Tab has to reach it too.
    const Qt::TextInteractionFlags selectable = Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard;
    alert->setTextInteractionFlags(selectable);
    if (auto* label = alert->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        label->setTextFormat(Qt::PlainText);
        label->setTextInteractionFlags(selectable);
        label->setFocusPolicy(Qt::StrongFocus);
    }
    // The button keeps the keyboard when the alert opens: Return answers it, as before.
    alert->setDefaultButton(alert->addButton(QString::fromStdString(quitButtonTitle(failure)), QMessageBox::AcceptRole));
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->setWindowModality(Qt::ApplicationModal);
    return alert;
}

void HushwardenApplicationDelegate::applicationDidFinishLaunching() {
    if (startupFailure_ == ApplicationStartupFailure::unsafeInstanceLock) {
        presentUnsafeAlertThenQuit();
    } else if (waitsForLock(startupFailure_)) {
        presentAlreadyRunningAlert();
    } else {
        continueLaunch();
    }
}

void HushwardenApplicationDelegate::presentUnsafeAlertThenQuit() {
    QMessageBox* alert = makeStartupFailureAlert(ApplicationStartupFailure::unsafeInstanceLock);
    alert_ = alert;
    connect(alert, &QDialog::finished, this, [this] {
        if (environment_.quit) environment_.quit();
    });
    alert->open();
    alert->raise();
    alert->activateWindow();
}

void HushwardenApplicationDelegate::presentAlreadyRunningAlert() {
    retryTimer_->start();
    // Who has the keyboard is decided once: the running copy shows its window without taking
    // it, and the alert opens over that window when the copy says it is on the screen, and
    // takes it. Nothing takes it back afterwards. A program that is not Hushwarden has no
    // window to show.
    if (environment_.showRunningCopy && startupFailure_ == ApplicationStartupFailure::alreadyRunning) {
        environment_.showRunningCopy([this] { openAlreadyRunningAlert(); });
    } else {
        openAlreadyRunningAlert();
    }
}

void HushwardenApplicationDelegate::openAlreadyRunningAlert() {
    if (alert_ || terminated_ || !waitsForLock(startupFailure_)) return;
    QMessageBox* alert = makeStartupFailureAlert(*startupFailure_);
    alert_ = alert;
    connect(alert, &QDialog::finished, this, &HushwardenApplicationDelegate::alreadyRunningAlertEnded);
    alert->open();
    alert->raise();
    alert->activateWindow();
}

void HushwardenApplicationDelegate::retryInstanceLockAcquisition() {
    // Only while the copy waits: once a retry found an unsafe state, its alert stays until
    // the user answers it, whatever a later retry would find.
    if (!alert_ || !waitsForLock(startupFailure_) || !environment_.runningCopyPreflight) {
        return;
    }
    const bool heldByOther = startupFailure_ == ApplicationStartupFailure::lockHeldByOtherProgram &&
                             environment_.lockStillHeld && environment_.lockStillHeld();
    const ApplicationRunningCopyPreflight preflight =
        heldByOther ? ApplicationRunningCopyPreflight::proceed : environment_.runningCopyPreflight();
    std::optional<ApplicationInstanceLockAttempt> attempt;
    if (heldByOther) attempt = ApplicationInstanceLockAttempt::alreadyRunning;
    if (!heldByOther && preflight == ApplicationRunningCopyPreflight::proceed && environment_.tryAcquireInstanceLock) {
        attempt = environment_.tryAcquireInstanceLock();
    }
    switch (lockRetryOutcome(preflight, attempt)) {
        case LockRetryOutcome::keepWaiting:
            // The programs that hold the lock come and go while the copy waits (flock's
            // command outlives it): the alert names those that hold it now. Set only when it
            // changed, so that a selection in the text stays.
            if (startupFailure_ == ApplicationStartupFailure::lockHeldByOtherProgram) {
                if (const QString now = informativeText(*startupFailure_); now != alert_->informativeText()) {
                    alert_->setInformativeText(now);
                }
            }
            return;
        case LockRetryOutcome::acquired: startupFailure_.reset(); break;
        case LockRetryOutcome::unsafe: startupFailure_ = ApplicationStartupFailure::unsafeInstanceLock; break;
    }
    retryTimer_->stop();
    alert_->done(0);
}

void HushwardenApplicationDelegate::alreadyRunningAlertEnded() {
    retryTimer_->stop();
    alert_ = nullptr;
    if (waitsForLock(startupFailure_)) {
        if (environment_.quit) environment_.quit();
        return;
    }
    if (startupFailure_ == ApplicationStartupFailure::unsafeInstanceLock) {
        presentUnsafeAlertThenQuit();
        return;
    }
    // A retry took the lock. The copy takes the bus name at once, before the slower opening
    // of protected storage: an activation in between then reaches it instead of starting
    // yet another copy. Then it may open protected storage after all.
    announceInstance();
    if (!model_ && environment_.makeModel) setModel(environment_.makeModel());
    if (model_ && !model_->allowsProtectedInitialization()) {
        model_->setAllowsProtectedInitialization(true);
        model_->start();
    }
    continueLaunch();
}

void HushwardenApplicationDelegate::continueLaunch() {
    if (launchContinued_) return;
    launchContinued_ = true;
    announceInstance();
    if (model_) model_->startLocalAgent();
    startStages.mark("local agent started");
    // The relocation flag is consumed even without a model, so it opens settings once.
    const bool reopenSettings = environment_.consumeReopenSettings && environment_.consumeReopenSettings();
    if (reopenSettings && model_) model_->requestRoute(ManagementRoute::settings);

    const bool onboarding = model_ && model_->shouldPresentFirstLaunchOnboarding();
    // The flag's route counts as asked for even once answered: the tray opens the window at the
    // request, which takes the route before requestRoute returns, and the Warden page asked for
    // over it would take the place of Settings.
    const bool routePending = reopenSettings || (model_ && model_->managementRouteRequest().has_value());
    initialWindow_ = decideInitialWindow(arguments_.isQuiet(), environment_.isTrayAvailable(), onboarding, routePending);
    if (*initialWindow_ != InitialWindow::hide) {
        if (model_ && !routePending) model_->requestRoute(ManagementRoute::variables);
        if (environment_.focusManagementWindow) environment_.focusManagementWindow();
    }
    emit launchContinued();
}

void HushwardenApplicationDelegate::announceInstance() {
    if (instanceAnnounced_) return;
    instanceAnnounced_ = true;
    if (environment_.didAcquireInstance) environment_.didAcquireInstance();
}

bool HushwardenApplicationDelegate::applicationShouldHandleReopen() {
    if (startupFailure_) return false;
    if (environment_.hasVisibleWindows()) {
        // The desktop does not raise a running program by itself: bring the window forward.
        if (environment_.focusManagementWindow) environment_.focusManagementWindow();
        return true;
    }
    if (model_) model_->requestRoute(ManagementRoute::variables);
    return true;
}

void HushwardenApplicationDelegate::applicationWillTerminate() {
    if (terminated_) return;
    terminated_ = true;
    retryTimer_->stop();
    if (model_ && launchContinued_) model_->stopLocalAgent();
}

void HushwardenApplicationDelegate::notificationActivated(const std::string& identifier) {
    if (model_) model_->requestRoute(notificationRoute(identifier));
}

}  // namespace hushwarden
