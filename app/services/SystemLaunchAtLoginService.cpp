#include "app/services/SystemLaunchAtLoginService.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <QtGlobal>

#include "app/services/ApplicationEntry.h"
#include "core/model/HushwardenPaths.h"
#include "platform/base/UniqueFd.h"
#include "platform/desktop/DesktopKeyFile.h"
#include "platform/files/SafeFiles.h"

namespace hushwarden {

namespace {

constexpr std::string_view kAutostartFolder = "autostart";

[[noreturn]] void throwErrno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// The desktop reads the entry as this user, so a folder that another user owns or may
// write to could hand it an entry of someone else's choosing.
bool isUsableFolder(const UniqueFd& folder) {
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0) return false;
    return S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

UniqueFd openConfigHome(const std::string& path, bool create) {
    UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid() && errno == ENOENT && create) {
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) throwErrno("mkdir");
        folder.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    return folder;
}

// The autostart folder, never through a link. Nothing when it is missing and create is
// false; throws when it exists but cannot be used.
std::optional<UniqueFd> openAutostartFolder(const std::string& configHome, bool create) {
    UniqueFd home = openConfigHome(configHome, create);
    if (!home.valid()) {
        if (errno == ENOENT && !create) return std::nullopt;
        throwErrno("open");
    }
    const std::string name(kAutostartFolder);
    UniqueFd folder(::openat(home.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid() && errno == ENOENT) {
        if (!create) return std::nullopt;
        if (::mkdirat(home.get(), name.c_str(), 0700) != 0 && errno != EEXIST) throwErrno("mkdirat");
        folder.reset(::openat(home.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!folder.valid()) throwErrno("openat");
    if (!isUsableFolder(folder)) throw std::system_error(EPERM, std::generic_category(), "autostart folder");
    return folder;
}

// The entry's bytes, or nothing when it is absent or not a plain file of ours that only
// we can change (such an entry counts as not ours, and registering replaces it).
std::optional<std::string> readEntry(const UniqueFd& folder) {
    const std::string name(SystemLaunchAtLoginService::entryName);
    UniqueFd file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) return std::nullopt;
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return std::nullopt;
    }
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > SystemLaunchAtLoginService::maximumEntrySize) return std::nullopt;
    }
    return text;
}

bool isFileRegular(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// In English; the settings page shows them translated under its own context.
std::string_view title(LaunchAtLoginServiceStatus status) noexcept {
    switch (status) {
    case LaunchAtLoginServiceStatus::enabled: return QT_TRANSLATE_NOOP("SettingsTab", "On");
    case LaunchAtLoginServiceStatus::notRegistered: return QT_TRANSLATE_NOOP("SettingsTab", "Off");
    case LaunchAtLoginServiceStatus::requiresApproval: return QT_TRANSLATE_NOOP("SettingsTab", "Waiting for approval");
    case LaunchAtLoginServiceStatus::notFound:
    case LaunchAtLoginServiceStatus::unavailable: break;
    }
    return QT_TRANSLATE_NOOP("SettingsTab", "Unavailable in this copy");
}

SystemLaunchAtLoginService::Locations SystemLaunchAtLoginService::defaultLocations() {
    const std::string home = HushwardenPaths::homeDirectory();
    const char* configured = std::getenv("XDG_CONFIG_HOME");
    // XDG_CONFIG_HOME must be absolute; desktops ignore a relative value, and so do we.
    std::string configHome = configured != nullptr && configured[0] == '/' ? std::string(configured) : home + "/.config";
    return {std::move(configHome), home + "/Applications/Hushwarden.app/Contents/bin/Hushwarden"};
}

SystemLaunchAtLoginService::SystemLaunchAtLoginService(Locations locations) : locations_(std::move(locations)) {}

LaunchAtLoginServiceStatus SystemLaunchAtLoginService::status() {
    if (!isFileRegular(locations_.installedExecutable)) return LaunchAtLoginServiceStatus::notFound;
    // An entry for this program would never start: nothing to turn on, whatever a file says.
    if (!DesktopKeyFile::isLaunchableProgramPath(locations_.installedExecutable)) {
        return LaunchAtLoginServiceStatus::unavailable;
    }
    std::optional<UniqueFd> folder;
    try {
        folder = openAutostartFolder(locations_.configHome, /*create=*/false);
    } catch (const std::system_error&) {
        return LaunchAtLoginServiceStatus::unavailable;
    }
    if (!folder) return LaunchAtLoginServiceStatus::notRegistered;
    const std::optional<std::string> text = readEntry(*folder);
    if (!text) return LaunchAtLoginServiceStatus::notRegistered;
    const std::optional<DesktopKeyFile> entry = DesktopKeyFile::parse(*text);
    if (!entry) return LaunchAtLoginServiceStatus::notRegistered;
    constexpr std::string_view group = DesktopKeyFile::desktopEntryGroup;
    if (entry->boolean(group, "Hidden") == true || entry->boolean(group, "X-GNOME-Autostart-enabled") == false) {
        return LaunchAtLoginServiceStatus::notRegistered;
    }
    const std::vector<std::string> ours{locations_.installedExecutable, std::string(launchedAtLoginArgument)};
    if (entry->exec(group, DesktopKeyFile::ExecRules::desktopEntry) != ours) {
        return LaunchAtLoginServiceStatus::notRegistered;
    }
    return LaunchAtLoginServiceStatus::enabled;
}

void SystemLaunchAtLoginService::registerLoginItem() {
    const std::string& executable = locations_.installedExecutable;
    // A line break would end the Exec line early and let the rest of the path add keys; a
    // "%" names no file for the desktop's launcher.
    if (!DesktopKeyFile::isLaunchableProgramPath(executable)) {
        throw std::invalid_argument("program path cannot be started from an autostart entry");
    }
    const std::optional<UniqueFd> folder = openAutostartFolder(locations_.configHome, /*create=*/true);
    const std::string text = ApplicationEntry::text(executable, launchedAtLoginArgument);
    try {
        SafeFiles::writeFileAtomically(*folder, entryName,
                                       {reinterpret_cast<const unsigned char*>(text.data()), text.size()}, 0644,
                                       SafeFiles::ReplaceMode::replace);
    } catch (const SafeFilesError& e) {
        throw std::system_error(e.systemError() != 0 ? e.systemError() : EIO, std::generic_category(), "autostart entry");
    }
}

void SystemLaunchAtLoginService::unregisterLoginItem() {
    const std::optional<UniqueFd> folder = openAutostartFolder(locations_.configHome, /*create=*/false);
    if (!folder) return;
    try {
        (void)SafeFiles::removeFileAt(*folder, entryName);
    } catch (const SafeFilesError& e) {
        throw std::system_error(e.systemError() != 0 ? e.systemError() : EIO, std::generic_category(), "autostart entry");
    }
}

}  // namespace hushwarden
