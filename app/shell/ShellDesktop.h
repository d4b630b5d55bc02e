#pragma once

// The desktop services the shell uses, kept apart from the application model's headers
// (both declare their own seams under the same names until they are reconciled).
#include <memory>
#include <string>

class QSettings;
class QWidget;

namespace hushwarden {

class LaunchAtLoginServicing;

// Reads "appearance.preference" and applies it, with the stored accent, to the
// application's palette and every window.
void applyStoredAppearance(QSettings& settings);
// Gives the window the identifier of the management role, so focus requests find it.
void stampManagementWindow(QWidget& window);
// Open at login through the autostart folder.
std::unique_ptr<LaunchAtLoginServicing> makeLaunchAtLoginService();

}  // namespace hushwarden
