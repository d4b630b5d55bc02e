#pragma once

// The desktop services the shell uses, kept apart from the application model's headers
// (both declare their own seams under the same names until they are reconciled).
#include <memory>
#include <string>

class QSettings;
class QWidget;

namespace hushwarden {

class AppearancePreferences;
class LaunchAtLoginServicing;

// The appearance preferences ("appearance.preference", the accent) in the settings file.
[[nodiscard]] std::unique_ptr<AppearancePreferences> makeAppearancePreferences(QSettings& settings);
// Gives the window the identifier of the management role, so focus requests find it.
void stampManagementWindow(QWidget& window);
// Open at login through the autostart folder.
std::unique_ptr<LaunchAtLoginServicing> makeLaunchAtLoginService();

}  // namespace hushwarden
