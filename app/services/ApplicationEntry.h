#pragma once

#include <string>
#include <string_view>

// The desktop entries of the application's program. One starts it with one argument and shows in
// no menu: the same entry in the autostart folder (open at login) and in the applications folder
// (starting by identifier). The other is the menu's.
namespace hushwarden::ApplicationEntry {

// The whole entry. The program must be one the desktop can start
// (DesktopKeyFile::isLaunchableProgramPath).
[[nodiscard]] std::string text(std::string_view program, std::string_view argument);

// The entry a person starts the application from in the desktop's application list: the program
// alone (its window comes up), the icon `icon` from the icon theme, and a TryExec naming the
// program, so the desktop drops the entry from its list as soon as the program is gone. The
// icon's stamp (X-Hushwarden-Icon-Stamp) changes with the icon's bytes.
[[nodiscard]] std::string menuText(std::string_view program, std::string_view icon, std::string_view iconStamp);

}  // namespace hushwarden::ApplicationEntry
