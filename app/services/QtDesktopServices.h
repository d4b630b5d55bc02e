#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QDBusConnection>

#include "app/services/AppAppearance.h"
#include "app/services/WindowFocus.h"

class QWindow;

namespace hushwarden {

// The application's top-level windows through QtGui. A window's identifier is its
// objectName, stamped with stampAppWindow.
class QtAppWindowSystem final : public AppWindowSystem {
public:
    [[nodiscard]] std::vector<AppWindowFocusCandidate> windows() override;
    void activateApplication() override;
    void makeKeyAndOrderFront(std::size_t index) override;
    [[nodiscard]] bool isApplicationActive() override;
    [[nodiscard]] bool holdsKeyboardFocus(std::size_t index) override;
    void runAfter(std::chrono::milliseconds delay, std::function<void()> work) override;
};

// Gives the window the identifier of its role, so focus requests find it.
void stampAppWindow(QWindow& window, AppWindowRole role);

// The desktop's preference from the settings portal; nothing when no portal answers.
[[nodiscard]] std::optional<SystemColorSchemePreference> desktopColorSchemePreference();

class DesktopSettingWatcher;

// Keeps the "System" appearance following the desktop while the application runs: at each
// change of the desktop's colour scheme, reapply gets the new preference while the chosen
// appearance (asked of current at that moment) is system; a fixed dark or light appearance
// ignores the desktop. Main thread.
class SystemAppearanceFollower final {
public:
    SystemAppearanceFollower(std::function<AppAppearance()> current,
                             std::function<void(std::optional<SystemColorSchemePreference>)> reapply,
                             QDBusConnection connection = QDBusConnection::sessionBus());
    ~SystemAppearanceFollower();
    SystemAppearanceFollower(const SystemAppearanceFollower&) = delete;
    SystemAppearanceFollower& operator=(const SystemAppearanceFollower&) = delete;

    // Whether the bus took the subscription (false without a session bus).
    [[nodiscard]] bool isListening() const noexcept;

private:
    std::unique_ptr<DesktopSettingWatcher> watcher_;
};

// Whether the desktop asks applications to reduce motion (its animations switched off in the
// settings portal). A desktop that cannot be asked, or does not publish the switch, animates.
[[nodiscard]] bool desktopReducesMotion(const QDBusConnection& connection = QDBusConnection::sessionBus());

// Follows the desktop's wish for reduced motion while the application runs: apply gets the
// wish at once and again at each change of the desktop's animation switch. Main thread.
class DesktopMotionFollower final {
public:
    explicit DesktopMotionFollower(std::function<void(bool reduceMotion)> apply,
                                   QDBusConnection connection = QDBusConnection::sessionBus());
    ~DesktopMotionFollower();
    DesktopMotionFollower(const DesktopMotionFollower&) = delete;
    DesktopMotionFollower& operator=(const DesktopMotionFollower&) = delete;

    // Whether the bus took the subscription (false without a session bus).
    [[nodiscard]] bool isListening() const noexcept;

private:
    std::unique_ptr<DesktopSettingWatcher> watcher_;
};

}  // namespace hushwarden
