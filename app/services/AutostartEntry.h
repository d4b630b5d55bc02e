#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The desktop entry of an autostart item, in freedesktop.org's key=value format that every
// desktop reads: writing one that starts a program with one argument, and reading back what a file says. The file
// lives in the user's config folder, where other programs and the user edit it, so the
// reader takes any bytes.
namespace hushwarden::AutostartEntry {

// What the [Desktop Entry] group says, the last line of a key winning as desktops read it.
struct Keys {
    std::optional<std::string> exec;  // the raw value, string escapes still in
    bool hidden = false;              // Hidden=true
    bool switchedOff = false;         // X-GNOME-Autostart-enabled=false
};
[[nodiscard]] Keys parse(std::string_view text);

// The Exec value as it stands in the file: the program quoted as one argument (with
// "\"", "`", "$" and "\\" escaped inside the quotes and "%" doubled), then the argument
// (which must need no quoting), and on top the string escapes of every desktop entry value.
// The program must hold no control character: a line break would end the line early.
[[nodiscard]] std::string execValue(std::string_view executable, std::string_view argument);
// The arguments of an Exec value read from a file; nothing when it is malformed or holds
// a field code (an entry we did not write).
[[nodiscard]] std::optional<std::vector<std::string>> parseExecValue(std::string_view value);

// The whole entry for the program and its argument.
[[nodiscard]] std::string text(std::string_view executable, std::string_view argument);

}  // namespace hushwarden::AutostartEntry
