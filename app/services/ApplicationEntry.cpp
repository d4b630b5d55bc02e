/*
 * Builds the text of two desktop entries, each by filling a fresh DesktopKeyFile and returning its
 * text, so nothing is saved here. Both put their keys in the same group and differ in arguments
 * and menu keys.
 */
#include "app/services/ApplicationEntry.h"

#include "platform/desktop/DesktopKeyFile.h"

namespace hushwarden::ApplicationEntry {

std::string text(std::string_view program, std::string_view argument) {
    constexpr std::string_view group = DesktopKeyFile::desktopEntryGroup;
    DesktopKeyFile entry;
    entry.setString(group, "Type", "Application");
    entry.setString(group, "Name", "Hushwarden");
    // Program and argument are passed as separate elements, not joined with a space, so setExec
    // can tell where each ends.
    entry.setExec(group, {std::string(program), std::string(argument)}, DesktopKeyFile::ExecRules::desktopEntry);
    entry.setBoolean(group, "Terminal", false);
    entry.setBoolean(group, "NoDisplay", true);
    entry.setBoolean(group, "X-GNOME-Autostart-enabled", true);
    return entry.text();
}

std::string menuText(std::string_view program, std::string_view icon, std::string_view iconStamp) {
    constexpr std::string_view group = DesktopKeyFile::desktopEntryGroup;
    DesktopKeyFile entry;
    entry.setString(group, "Type", "Application");
    entry.setString(group, "Name", "Hushwarden");
    entry.setString(group, "Comment", "Keep secret environment variables for approved zsh sessions");
    entry.setString(group, "Icon", icon);
    entry.setExec(group, {std::string(program)}, DesktopKeyFile::ExecRules::desktopEntry);
    // Must name the same program as Exec, but as a plain string and not an argument list.
    entry.setString(group, "TryExec", program);
    entry.setBoolean(group, "Terminal", false);
    // A list value in the desktop entry format, where a semicolon ends each item.
    entry.setString(group, "Categories", "System;Security;");
    entry.setString(group, "X-Hushwarden-Icon-Stamp", iconStamp);
    return entry.text();
}

}  // namespace hushwarden::ApplicationEntry
