#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QObject>
#include <QPointer>

#include "app/shell/ShellPresenters.h"

namespace hushwarden {

class BundleCodeIdentitiesReadAhead;
class HushwardenApplicationDelegate;
class ManagementWindow;
class MenuBarContent;
class MenuBarStatusLabel;
class ShellModel;

// The application object. Constructed once, after the QApplication: it decides before
// any protected storage is touched whether this copy may run (the running-copy preflight,
// then the single-instance lock), builds the system services and hands the delegate what
// it needs for the rest of the launch. The platform underneath the stores, the one
// application model, the tray and the window opener come once the copy holds the lock:
// at once, or when a copy that waited for another takes it over. Stopping happens in
// shutdown().
class HushwardenApp final : public QObject {
    Q_OBJECT

public:
    // `identities`: the bundle's code identities as read ahead since the program started;
    // without it the model's start reads them itself.
    explicit HushwardenApp(LaunchArguments arguments, std::unique_ptr<BundleCodeIdentitiesReadAhead> identities = nullptr,
                           QObject* parent = nullptr);
    ~HushwardenApp() override;


    [[nodiscard]] HushwardenApplicationDelegate& delegate() noexcept;
    [[nodiscard]] ManagementWindow* managementWindow() const noexcept;

    // Opens the management window when it is closed and brings it to the front.
    void openManagementWindow();
    // For a second start's alert: shows the management window and raises it, leaving the
    // keyboard alone; `shown` runs once the window is on the screen (at once when there is
    // none to show), so that what opens next opens over it.
    void showManagementWindowUnderAlert(std::function<void()> shown);
    // Activate on the session bus (the desktop's launcher, the management command): the window
    // comes forward as a reopen brings it. While a password prompt is up the keyboard stays
    // with the prompt: the window is shown under it and the prompt is brought forward, so
    // that what the person types still goes to the prompt.
    void activateFromBus();
    // The first step of the end, before the local services stop: a password prompt still up
    // ends as a decline and leaves the screen with its hold on the keyboard, and the operation
    // that asked for it ends as a declined one does.
    void endOpenPrompts();
    // Stops the local services and waits for the model's work; the end of the process.
    void shutdown();

private:
    struct Parts;
    // Over the copies watched since start.
    [[nodiscard]] ApplicationRunningCopyPreflight runningCopyPreflight() const;
    // Makes the support root where missing and tries a new lock; keeps it when taken.
    ApplicationInstanceLockAttempt acquireInstanceLock();
    // What stands in the way of the copy and what to do, for the start-up alert; "" when there
    // is nothing to add to its message.
    [[nodiscard]] std::string startupFailureDetail(ApplicationStartupFailure failure);
    // The stores, the model and what shows it (the pages, the tray): for a copy that
    // holds the lock. Throws what opening the support root throws.
    void buildModel();
    void watchRunningCopies();
    // The management window, made when there is none.
    ManagementWindow& managementWindowMade();

    std::unique_ptr<Parts> parts_;
    QPointer<ManagementWindow> window_;
};

}  // namespace hushwarden
