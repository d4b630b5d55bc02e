#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/PresentationRules.h"

namespace hushwarden {

// The status as the settings page shows it: "On", "Off", "Waiting for approval", and
// "Unavailable in this copy" for both notFound and unavailable.
std::string_view title(LaunchAtLoginServiceStatus status) noexcept;

// Open at login through the desktop's autostart folder: the entry
// <config home>/autostart/com.hushwarden.app.desktop starts the installed copy with
// --launched-at-login, which is how a start tells that it came from the login. The service
// keeps no state: every call reads the folder afresh, so an entry edited or removed by
// hand shows at once.
class SystemLaunchAtLoginService final : public LaunchAtLoginServicing {
public:
    static constexpr std::string_view entryName = "com.hushwarden.app.desktop";
    static constexpr std::string_view launchedAtLoginArgument = "--launched-at-login";
    static constexpr std::size_t maximumEntrySize = 64 * 1024;

    struct Locations {
        std::string configHome;           // absolute; its "autostart" folder holds the entry
        std::string installedExecutable;  // the program of the copy in ~/Applications
    };
    // $XDG_CONFIG_HOME when it is an absolute path, else ~/.config, and the program of
    // ~/Applications/Hushwarden.app, home from the account database.
    [[nodiscard]] static Locations defaultLocations();

    explicit SystemLaunchAtLoginService(Locations locations);

    // notFound while the installed copy's program is missing; enabled when the entry
    // starts that program with the login argument and is neither Hidden nor switched off;
    // notRegistered otherwise (no entry, an entry switched off or pointing elsewhere, a
    // link or a file that is not ours, which registering replaces); unavailable when the
    // autostart folder cannot be used (a link, another owner, writable by others) or the
    // program's path is one no entry can start (a control character or "%").
    [[nodiscard]] LaunchAtLoginServiceStatus status() override;
    // Writes the entry atomically. Throws std::system_error, or std::invalid_argument for
    // a program path the desktop could not start (control characters, "%", not absolute).
    void registerLoginItem() override;
    // Removes the entry; an entry already gone is no failure. Throws std::system_error.
    void unregisterLoginItem() override;
    // The desktop has no approval step, so there is no settings page to send the user to.
    void openSystemSettingsLoginItems() noexcept override {}

private:
    Locations locations_;
};

}  // namespace hushwarden
