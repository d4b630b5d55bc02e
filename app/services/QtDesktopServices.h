#pragma once

#include <optional>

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

}  // namespace hushwarden
