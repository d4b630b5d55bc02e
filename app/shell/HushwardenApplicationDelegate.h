#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QPointer>

#include "app/shell/ShellPresenters.h"

#include <QMessageBox>
class QTimer;

namespace hushwarden {

class ShellModel;

// Everything from the end of launching to termination: the alerts of a copy that may not
// run (with the lock retry while the other copy is still quitting), the start of the local
// services, the first window, reopening, clicked notifications and stopping the services
// at the end. It only calls the model and posts page requests on it. Its alerts are
// opened without a nested event loop; what follows an alert runs when it finishes.
class HushwardenApplicationDelegate final : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds lockRetryInterval{500};

    // What the delegate needs of the process around it; tests script them.
    struct Environment {
        std::function<ApplicationRunningCopyPreflight()> runningCopyPreflight;
        // Makes a lock object and tries it; keeps it on success.
        std::function<ApplicationInstanceLockAttempt()> tryAcquireInstanceLock;
        // Whether the lock is still held, asked first at each retry while a program that is
        // not Hushwarden holds it: no retry can take it meanwhile, so the look for an earlier
        // copy, which reads every process, waits until it is let go. None: always looked.
        std::function<bool()> lockStillHeld;
        std::function<void()> quit;
        std::function<bool()> isTrayAvailable = [] { return false; };
        std::function<bool()> hasVisibleWindows = [] { return false; };
        // Brings the management window forward (opening it when needed).
        std::function<void()> focusManagementWindow;
        // A copy that waits for another: asks the running copy to show its window without the
        // keyboard, and runs `shown` once it has (or did not answer). Without it the alert
        // opens at once.
        std::function<void(std::function<void()> shown)> showRunningCopy;
        // Reads and removes the relocation flag; true when it was set.
        std::function<bool()> consumeReopenSettings = [] { return false; };
        // Runs once the copy may run for sure (it holds the lock): claim the bus name.
        std::function<void()> didAcquireInstance;
        // A copy that waited for another has no model yet: made once a retry took the
        // lock, after the bus name. Nothing when it could not be made.
        std::function<ShellModel*()> makeModel;
        // What stands in the way and what to do about it, shown below the alert's message,
        // looked at when the alert opens and, while a program holds the lock, at each retry;
        // nothing to add when empty or it answers "".
        std::function<std::string(ApplicationStartupFailure)> startupFailureDetail;
        // Whether the copy found running runs this very program (a second start from the
        // menu) rather than another version; asked when the alert opens.
        std::function<RunningProgram()> runningProgram;
    };

    HushwardenApplicationDelegate(Environment environment, LaunchArguments arguments, QObject* parent = nullptr);
    ~HushwardenApplicationDelegate() override;

    void setModel(ShellModel* model);
    void setStartupFailure(std::optional<ApplicationStartupFailure> failure) { startupFailure_ = failure; }
    [[nodiscard]] std::optional<ApplicationStartupFailure> startupFailure() const noexcept { return startupFailure_; }

    void applicationDidFinishLaunching();
    // A second launch or the desktop asked to reopen. False in a copy that may not run.
    bool applicationShouldHandleReopen();
    void applicationWillTerminate();
    void notificationActivated(const std::string& identifier);

    // The start-up alert on screen, if any.
    [[nodiscard]] QMessageBox* startupAlert() const noexcept { return alert_; }
    [[nodiscard]] bool isRetrying() const noexcept;
    [[nodiscard]] bool hasContinuedLaunch() const noexcept { return launchContinued_; }
    [[nodiscard]] std::optional<InitialWindow> initialWindow() const noexcept { return initialWindow_; }

    void retryInstanceLockAcquisition();

signals:
    void launchContinued();

private:
    void presentAlreadyRunningAlert();
    // The alert of a copy that waits for the lock, with the retries running.
    void openAlreadyRunningAlert();
    void presentUnsafeAlertThenQuit();
    void alreadyRunningAlertEnded();
    void continueLaunch();
    // Once: the copy owns the instance (the bus name, the desktop's entries).
    void announceInstance();
    QMessageBox* makeStartupFailureAlert(ApplicationStartupFailure failure);
    // The alert's message with what stands in the way now, as the environment tells it.
    [[nodiscard]] QString informativeText(ApplicationStartupFailure failure) const;

    Environment environment_;
    LaunchArguments arguments_;
    QPointer<ShellModel> model_;
    std::optional<ApplicationStartupFailure> startupFailure_;
    QPointer<QMessageBox> alert_;
    QTimer* retryTimer_;
    bool launchContinued_ = false;
    bool instanceAnnounced_ = false;
    bool terminated_ = false;
    std::optional<InitialWindow> initialWindow_;
};

}  // namespace hushwarden
