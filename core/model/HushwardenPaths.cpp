/*
 * Works out where the application's files lie, all from one home folder. A Layout holds a checked,
 * absolute home and joins fixed names onto it; it only builds strings and neither creates nor
 * looks for the files. The static functions of HushwardenPaths first ask the account database for
 * the home, then build a Layout and forward to it. The .zshrc path is the exception: ZDOTDIR may
 * place it outside the home. A home or current folder that cannot be determined ends in a
 * HushwardenPathsError.
 */
#include "core/model/HushwardenPaths.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

#include "platform/devicekeys/WrappedDeviceKeyBackend.h"
#include "platform/keychain/FileItemStore.h"

namespace hushwarden {

const char* sentence(HushwardenPathsError::Code code) noexcept {
    using C = HushwardenPathsError::Code;
    switch (code) {
    case C::homeDirectoryUnavailable: return "The home folder of this account could not be determined.";
    case C::currentDirectoryUnavailable: return "The current folder could not be determined.";
    }
    return "Unexpected error.";
}

// The base class is initialized first, so the sentence is chosen from the parameter, not from
// code_, which has no value yet.
HushwardenPathsError::HushwardenPathsError(Code code) : FixedMessageError(sentence(code)), code_(code) {}

namespace {

// Appends one or more components; base is absolute and has no trailing slash except "/".
std::string join(std::string_view base, std::string_view relative) {
    std::string out(base);
    // Keeps the root from gaining a second separator: "/" and ".zshrc" give "/.zshrc", while
    // "/home/a" and ".zshrc" give "/home/a/.zshrc".
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(relative);
    return out;
}

// Stops at one character so that the root survives: "/home/a//" becomes "/home/a", and "//"
// becomes "/". An empty path stays empty.
std::string withoutTrailingSlashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return std::string(path);
}

std::string currentDirectory() {
    std::vector<char> buffer(4096);
    for (;;) {
        if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
        // Only ERANGE means the buffer was too small; any other error, such as a deleted folder,
        // will not go away with more room. The size doubles from 4096 up to 1 MiB, and failing at
        // that size also throws.
        if (errno != ERANGE || buffer.size() >= (1u << 20)) {
            throw HushwardenPathsError(HushwardenPathsError::Code::currentDirectoryUnavailable);
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

HushwardenPaths::Layout::Layout(std::string_view home) : home_(withoutTrailingSlashes(home)) {
    // An empty home fails the first test. A null byte is refused because system calls would take
    // the path as ending there and reach a different file. The root is accepted here, unlike in
    // HomePath::below.
    if (!home_.starts_with('/') || home_.find('\0') != std::string::npos) {
        throw HushwardenPathsError(HushwardenPathsError::Code::homeDirectoryUnavailable);
    }
}

// The base of the application's own folders and locks. Changing it moves everything below it,
// including the sockets, the audit log and the key folders.
std::string HushwardenPaths::Layout::supportRootDirectory() const { return join(home_, supportRootRelativePath); }
std::string HushwardenPaths::Layout::applicationSupportDirectory() const {
    return join(supportRootDirectory(), applicationSupportName);
}
std::string HushwardenPaths::Layout::agentSocketPath() const { return join(applicationSupportDirectory(), agentSocketName); }
std::string HushwardenPaths::Layout::managementSocketPath() const {
    return join(applicationSupportDirectory(), managementSocketName);
}
std::string HushwardenPaths::Layout::auditDirectoryPath() const {
    return join(applicationSupportDirectory(), auditDirectoryName);
}
std::string HushwardenPaths::Layout::auditLogPath() const { return join(auditDirectoryPath(), auditLogName); }
std::string HushwardenPaths::Layout::secretCatalogLockPath() const {
    return join(applicationSupportDirectory(), secretCatalogLockName);
}
std::string HushwardenPaths::Layout::approvedTerminalsLockPath() const {
    return join(applicationSupportDirectory(), approvedTerminalsLockName);
}
// Lies directly in the support root, beside the application support folder and not inside it.
std::string HushwardenPaths::Layout::instanceLockPath() const { return join(supportRootDirectory(), instanceLockFileName); }
std::string HushwardenPaths::Layout::installationDirectoryPath() const {
    return join(applicationSupportDirectory(), installationDirectoryName);
}
std::string HushwardenPaths::Layout::installationManifestPath() const {
    return join(installationDirectoryPath(), installationManifestName);
}
// The helper, the command-line tool and the zsh plugin go under the home itself, outside the
// support root. Their folders are fixed; no environment variable moves them.
std::string HushwardenPaths::Layout::installedShellHelperPath() const {
    return join(home_, ".local/libexec/hush-warden/hush-warden-shell-helper");
}
std::string HushwardenPaths::Layout::installedCommandLineToolPath() const { return join(home_, ".local/bin/hush-warden"); }
std::string HushwardenPaths::Layout::installedZshPluginPath() const {
    return join(home_, ".config/hush-warden/hush-warden.plugin.zsh");
}
// The folder name belongs to the store that uses it, as with the device keys below, so a change
// there is followed here.
std::string HushwardenPaths::Layout::keychainDirectory() const {
    return join(supportRootDirectory(), FileItemStore::folderName);
}
std::string HushwardenPaths::Layout::deviceKeysDirectory() const {
    return join(supportRootDirectory(), WrappedDeviceKeyBackend::folderName);
}

// An unset or empty ZDOTDIR means the home folder. A relative one is taken from the current
// folder: "conf" in "/tmp" gives "/tmp/conf/.zshrc". The current folder is asked for only then, so
// only a relative value can fail for that reason.
std::string HushwardenPaths::Layout::zshrcPath(const char* zdotdir) const {
    if (zdotdir == nullptr || *zdotdir == '\0') return join(home_, ".zshrc");
    const std::string_view value(zdotdir);
    const std::string folder = value.starts_with('/') ? std::string(value) : join(currentDirectory(), value);
    return join(withoutTrailingSlashes(folder), ".zshrc");
}

// Takes the home from the account entry of the real user ID and not from HOME, so changing that
// variable does not move the paths.
std::string HushwardenPaths::homeDirectory() {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when it has no size to suggest, and 16384 is used instead. Either is only a
    // starting point, since the loop below enlarges the buffer.
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    for (;;) {
        struct passwd entry {};
        struct passwd* result = nullptr;
        const int error = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result);
        // Once the buffer has reached 1 MiB, ERANGE is no longer retried and falls through to the
        // throw below.
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // A user without an account entry is reported as error 0 with a null result, so both have
        // to be tested.
        if (error != 0 || result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] != '/') {
            throw HushwardenPathsError(HushwardenPathsError::Code::homeDirectoryUnavailable);
        }
        // pw_dir points into the local buffer; the returned string is a copy that outlives it.
        return withoutTrailingSlashes(result->pw_dir);
    }
}

// Looks the home up anew on each call, and so does every static function below. Code that needs
// several paths can keep one Layout, which saves the lookups and ties them all to the same home.
HushwardenPaths::Layout HushwardenPaths::currentLayout() { return Layout(homeDirectory()); }

std::string HushwardenPaths::supportRootDirectory() { return currentLayout().supportRootDirectory(); }
std::string HushwardenPaths::applicationSupportDirectory() { return currentLayout().applicationSupportDirectory(); }
std::string HushwardenPaths::agentSocketPath() { return currentLayout().agentSocketPath(); }
std::string HushwardenPaths::managementSocketPath() { return currentLayout().managementSocketPath(); }
std::string HushwardenPaths::auditDirectoryPath() { return currentLayout().auditDirectoryPath(); }
std::string HushwardenPaths::auditLogPath() { return currentLayout().auditLogPath(); }
std::string HushwardenPaths::secretCatalogLockPath() { return currentLayout().secretCatalogLockPath(); }
std::string HushwardenPaths::approvedTerminalsLockPath() { return currentLayout().approvedTerminalsLockPath(); }
std::string HushwardenPaths::instanceLockPath() { return currentLayout().instanceLockPath(); }
std::string HushwardenPaths::installationDirectoryPath() { return currentLayout().installationDirectoryPath(); }
std::string HushwardenPaths::installationManifestPath() { return currentLayout().installationManifestPath(); }
std::string HushwardenPaths::installedShellHelperPath() { return currentLayout().installedShellHelperPath(); }
std::string HushwardenPaths::installedCommandLineToolPath() { return currentLayout().installedCommandLineToolPath(); }
std::string HushwardenPaths::installedZshPluginPath() { return currentLayout().installedZshPluginPath(); }
std::string HushwardenPaths::keychainDirectory() { return currentLayout().keychainDirectory(); }
std::string HushwardenPaths::deviceKeysDirectory() { return currentLayout().deviceKeysDirectory(); }
// ZDOTDIR is read at the time of the call, from this process's own environment; a shell started
// with a different value may read another .zshrc.
std::string HushwardenPaths::zshrcPath() { return currentLayout().zshrcPath(std::getenv("ZDOTDIR")); }

}  // namespace hushwarden
