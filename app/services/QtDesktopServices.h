#pragma once

#include <optional>

#include <QPalette>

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

// The palette of a scheme, with the accent as highlight and the readable accent for
// links and highlighted text.
[[nodiscard]] QPalette appearancePalette(ColorScheme scheme, const SrgbColor& accent);

// The desktop's preference from the settings portal; nothing when no portal answers.
[[nodiscard]] std::optional<SystemColorSchemePreference> desktopColorSchemePreference();

// Applies the appearance to the application and every window: the palette of the
// scheme it resolves to with the stored accent. Needs a QGuiApplication.
void applyAppAppearance(AppAppearance appearance, AppearancePreferences& preferences);

}  // namespace hushwarden
