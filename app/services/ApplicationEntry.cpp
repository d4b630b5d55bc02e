#include "app/services/ApplicationEntry.h"

#include "platform/desktop/DesktopKeyFile.h"

namespace hushwarden::ApplicationEntry {

std::string text(std::string_view program, std::string_view argument) {
    constexpr std::string_view group = DesktopKeyFile::desktopEntryGroup;
    DesktopKeyFile entry;
    entry.setString(group, "Type", "Application");
    entry.setString(group, "Name", "Hushwarden");
    entry.setExec(group, {std::string(program), std::string(argument)}, DesktopKeyFile::ExecRules::desktopEntry);
    entry.setBoolean(group, "Terminal", false);
    entry.setBoolean(group, "NoDisplay", true);
    entry.setBoolean(group, "X-GNOME-Autostart-enabled", true);
    return entry.text();
}

}  // namespace hushwarden::ApplicationEntry
