#pragma once

#include <string>
#include <string_view>

// The desktop entry that starts this application's program with one argument: the same
// entry in the autostart folder (open at login) and in the applications folder (starting
// by identifier).
namespace hushwarden::ApplicationEntry {

// The whole entry. The program must be one the desktop can start
// (DesktopKeyFile::isLaunchableProgramPath).
[[nodiscard]] std::string text(std::string_view program, std::string_view argument);

}  // namespace hushwarden::ApplicationEntry
