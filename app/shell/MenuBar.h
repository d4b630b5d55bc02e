#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QObject>
#include <QPointer>

#include "app/shell/ShellPresenters.h"

class QMenu;
class QSystemTrayIcon;
class QTimer;

namespace hushwarden {

class ShellModel;

// The tray's pull-down menu, rebuilt from the presenter on every change of the model and
// when it is about to show (tray hosts over D-Bus may never announce that, so changes
// rebuild it eagerly too). The expiration notice is computed against a reference time
// refreshed when it may next read otherwise (a day at most), never by ticking.
class MenuBarContent final : public QObject {
    Q_OBJECT

public:
    MenuBarContent(ShellModel& model, std::function<void()> quit, QObject* parent = nullptr);
    ~MenuBarContent() override;

    [[nodiscard]] QMenu& menu() noexcept { return *menu_; }
    // The state the presenter is given right now.
    [[nodiscard]] MenuBarState state() const;
    // Assigns a fresh page request; opening the window is the status label's job.
    void requestRoute(ManagementRoute route);
    void openSettingsWindow();
    void rebuild();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void trigger(const MenuEntry& entry);
    void scheduleReference();

    ShellModel& model_;
    std::function<void()> quit_;
    std::unique_ptr<QMenu> menu_;
    QTimer* referenceTimer_;
    Date referenceDate_;
    // While the menu is stepped past its lines that only say something.
    bool stepping_ = false;
};

// The tray icon: the drawn padlock while protection is ready or shows a notice, the
// status symbol otherwise, with "Hushwarden — " and the status as its tooltip. It is also
// where page requests open the window: every new request calls `openWindow`.
class MenuBarStatusLabel final : public QObject {
    Q_OBJECT

public:
    MenuBarStatusLabel(ShellModel& model, MenuBarContent& content, std::function<void()> openWindow,
                       QObject* parent = nullptr);
    ~MenuBarStatusLabel() override;

    [[nodiscard]] static bool isTrayAvailable();
    // Shows the icon when the desktop has a tray.
    void show();
    [[nodiscard]] QSystemTrayIcon& trayIcon() noexcept { return *tray_; }
    void refresh();
    void openRequestedManagementWindow();

private:
    ShellModel& model_;
    std::function<void()> openWindow_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    // Which icon the tray shows: "padlock" or the status symbol. Every change of the model
    // refreshes the label, and a new icon makes the tray paint and send it again.
    std::string shownIcon_;
};

}  // namespace hushwarden
