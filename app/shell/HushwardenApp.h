#pragma once

#include <memory>

#include <QObject>
#include <QPointer>

#include "app/shell/ShellPresenters.h"

namespace hushwarden {

class HushwardenApplicationDelegate;
class ManagementWindow;
class MenuBarContent;
class MenuBarStatusLabel;
class ShellModel;

// The application object. Constructed once, after the QApplication: it decides before
// any protected storage is touched whether this copy may run (the running-copy preflight,
// then the single-instance lock), builds the platform underneath the stores, the system
// services and the one application model, the tray and the window opener, and hands the
// delegate what it needs for the rest of the launch. Stopping happens in shutdown().
class HushwardenApp final : public QObject {
    Q_OBJECT

public:
    explicit HushwardenApp(LaunchArguments arguments, QObject* parent = nullptr);
    ~HushwardenApp() override;


    [[nodiscard]] HushwardenApplicationDelegate& delegate() noexcept;
    [[nodiscard]] ShellModel& shellModel() noexcept;
    [[nodiscard]] MenuBarContent& menuBarContent() noexcept;
    [[nodiscard]] ManagementWindow* managementWindow() const noexcept;

    // Opens the management window when it is closed and brings it to the front.
    void openManagementWindow();
    // Stops the local services and waits for the model's work; the end of the process.
    void shutdown();

private:
    struct Parts;
    // Over the copies watched since start.
    [[nodiscard]] ApplicationRunningCopyPreflight runningCopyPreflight() const;
    void watchRunningCopies();

    std::unique_ptr<Parts> parts_;
    QPointer<ManagementWindow> window_;
};

}  // namespace hushwarden
