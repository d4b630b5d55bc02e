#include "app/terminals/TerminalDiscovery.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <optional>

#include "app/translations/Translatable.h"
#include "core/authorization/CanonicalTerminalCodeRequirement.h"
#include "core/model/HushwardenPaths.h"
#include "platform/base/UniqueFd.h"
#include "platform/codesign/PlatformProgramPolicy.h"
#include "platform/desktop/DesktopKeyFile.h"

namespace hushwarden {

namespace {

using Code = TerminalDiscoveryError::Code;

constexpr std::string_view kDefaultDataDirs = "/usr/local/share/:/usr/share/";
constexpr std::size_t kMaximumDesktopFileBytes = 65536;

// Programs that run whatever text they are given. Approving one would approve every
// script it can run, so they never count as terminals, however they are signed.
constexpr std::array<std::string_view, 30> kInterpreters{
    "sh",   "bash", "dash",   "zsh",   "ksh",  "ksh93", "mksh",   "lksh",  "yash",    "posh",
    "rbash", "csh", "tcsh",   "fish",  "busybox", "python", "pypy", "perl", "ruby", "node",
    "nodejs", "lua", "luajit", "php",  "tclsh", "wish", "guile", "env", "java", "expect"};

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(separator, start), text.size());
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// The platform's file-URL standardization: "." and ".." removed, repeated and trailing
// slashes dropped; links are not resolved.
std::string standardizedPath(std::string_view path) {
    std::vector<std::string_view> components;
    for (std::string_view part : split(path, '/')) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!components.empty()) components.pop_back();
            continue;
        }
        components.push_back(part);
    }
    std::string result;
    for (std::string_view part : components) {
        result += '/';
        result += part;
    }
    return result.empty() ? "/" : result;
}

std::string_view fileName(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view withoutExtension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
}

std::optional<std::string> realPath(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

bool isWithin(std::string_view path, std::string_view folder) {
    if (folder.empty() || folder == "/") return false;
    return path == folder || (path.size() > folder.size() && path.substr(0, folder.size()) == folder &&
                              path[folder.size()] == '/');
}

bool isInterpreterName(std::string_view name) {
    if (name.starts_with("ld-linux") || name.starts_with("ld.so") || name.starts_with("ld64.so")) return true;
    // python3.11, perl5.36.0, lua5.4, tclsh8.6: the version does not change what it is.
    while (!name.empty() && (std::isdigit(static_cast<unsigned char>(name.back())) || name.back() == '.')) {
        name.remove_suffix(1);
    }
    return std::find(kInterpreters.begin(), kInterpreters.end(), name) != kInterpreters.end();
}

// Only a compiled program can be the terminal: a script's identity would be its
// interpreter's, and its text could be anything.
bool isCompiledProgram(const UniqueFd& file) {
    std::array<char, 4> magic{};
    return ::pread(file.get(), magic.data(), magic.size(), 0) == static_cast<ssize_t>(magic.size()) &&
           magic == std::array<char, 4>{'\x7f', 'E', 'L', 'F'};
}

struct DesktopEntry {
    std::string name;
    bool usable = false;  // Type=Application and not Hidden
};

// The desktop file of an id in one folder, when there is one. Its content names the
// terminal and nothing more: what is approved is the known program's code identity.
std::optional<DesktopEntry> readDesktopEntry(const std::string& folder, const std::string& desktopId) {
    const std::string path = folder + "/applications/" + desktopId + ".desktop";
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file.valid()) return std::nullopt;
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    std::string text(kMaximumDesktopFileBytes + 1, '\0');
    std::size_t length = 0;
    while (length < text.size()) {
        const ssize_t n = ::read(file.get(), text.data() + length, text.size() - length);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        length += static_cast<std::size_t>(n);
    }
    if (length > kMaximumDesktopFileBytes) return std::nullopt;
    text.resize(length);

    // A file the desktop cannot read still holds the id in this folder: it hides the
    // terminal as the desktop's own menu would.
    DesktopEntry entry;
    const std::optional<DesktopKeyFile> keys = DesktopKeyFile::parse(text);
    if (!keys) return entry;
    constexpr std::string_view group = DesktopKeyFile::desktopEntryGroup;
    entry.name = keys->string(group, "Name").value_or("");
    entry.usable = keys->string(group, "Type") == "Application" && keys->boolean(group, "Hidden") != true;
    return entry;
}

// As the desktop does: the first folder that holds the id decides, and a hidden entry there
// hides the terminal.
std::optional<DesktopEntry> usableEntry(const std::string& desktopId, const std::vector<std::string>& folders) {
    for (const std::string& folder : folders) {
        std::optional<DesktopEntry> entry = readDesktopEntry(folder, desktopId);
        if (entry) return entry->usable ? entry : std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

TerminalDiscoveryError::TerminalDiscoveryError(Code code) : FixedMessageError(sentence(code)), code_(code) {}

// Marked for translation: the window shows the sentence in the user's language.
const char* sentence(TerminalDiscoveryError::Code code) noexcept {
    switch (code) {
    case Code::untrustedSigningIdentity:
        return translatable("AppModel",
                            "Choose a root-owned program the system installed, or a program signed with a Hushwarden "
                            "team key.");
    case Code::missingSigningIdentity:
        return translatable("AppModel", "The selected item does not have a usable stable code-signing identity.");
    }
    return translatable("AppModel", "Unexpected error.");
}

std::vector<KnownTerminal> TerminalDiscovery::defaultKnownTerminals() {
    return {
        {"org.gnome.Terminal", "/usr/libexec/gnome-terminal-server"},
        {"org.kde.konsole", "/usr/bin/konsole"},
        {"debian-xterm", "/usr/bin/xterm"},
        {"kitty", "/usr/bin/kitty"},
        {"Alacritty", "/usr/bin/alacritty"},
        {"org.alacritty.Alacritty", "/usr/bin/alacritty"},
        {"foot", "/usr/bin/foot"},
        {"footclient", "/usr/bin/foot"},
        {"foot-server", "/usr/bin/foot"},
        {"com.gexperts.Tilix", "/usr/bin/tilix"},
        {"xfce4-terminal", "/usr/bin/xfce4-terminal"},
        {"org.gnome.Console", "/usr/bin/kgx"},
        {"org.wezfurlong.wezterm", "/usr/bin/wezterm-gui"},
        {"com.mitchellh.ghostty", "/usr/bin/ghostty"},
    };
}

TerminalDiscovery::TerminalDiscovery(std::vector<KnownTerminal> knownTerminals, CodeSignatureVerifier verifier)
    : known_(std::move(knownTerminals)), verifier_(std::move(verifier)) {}

std::vector<std::string> TerminalDiscovery::systemDataFolders(std::string_view xdgDataDirs, std::string_view userHome,
                                                              std::string_view userDataHome) {
    const std::optional<std::string> home = userHome.empty() ? std::nullopt : realPath(std::string(userHome));
    const std::optional<std::string> dataHome =
        userDataHome.empty() ? std::nullopt : realPath(std::string(userDataHome));
    std::vector<std::string> folders;
    for (std::string_view entry : split(xdgDataDirs.empty() ? kDefaultDataDirs : xdgDataDirs, ':')) {
        if (entry.empty() || entry.front() != '/') continue;
        // Resolved first, so a link from a system-looking path into the home is seen.
        const std::optional<std::string> resolved = realPath(std::string(entry));
        if (!resolved) continue;
        // The user's own folders are the user's to write, and so anything planted there:
        // terminals are looked up in the system's folders only.
        if ((home && isWithin(*resolved, *home)) || (dataHome && isWithin(*resolved, *dataHome))) continue;
        if (std::find(folders.begin(), folders.end(), *resolved) == folders.end()) folders.push_back(*resolved);
    }
    return folders;
}

std::vector<std::string> TerminalDiscovery::currentDataFolders() {
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    std::string home;
    try {
        home = HushwardenPaths::homeDirectory();
    } catch (const HushwardenPathsError&) {
        // Without an account home the only user folder we can name is the data home.
    }
    const std::string defaultDataHome = home.empty() ? std::string() : home + "/.local/share";
    return systemDataFolders(dataDirs ? dataDirs : "", home,
                             (dataHome && *dataHome == '/') ? std::string_view(dataHome) : defaultDataHome);
}

std::vector<ApprovedTerminal> TerminalDiscovery::installedTerminals() const { return installedIn(currentDataFolders()); }

std::vector<ApprovedTerminal> TerminalDiscovery::installedTerminals(std::string_view xdgDataDirs,
                                                                    std::string_view userHome,
                                                                    std::string_view userDataHome) const {
    return installedIn(systemDataFolders(xdgDataDirs, userHome, userDataHome));
}

std::vector<ApprovedTerminal> TerminalDiscovery::installedIn(const std::vector<std::string>& folders) const {
    std::vector<ApprovedTerminal> found;
    for (const KnownTerminal& terminal : known_) {
        const std::optional<DesktopEntry> entry = usableEntry(terminal.desktopId, folders);
        if (!entry) continue;
        try {
            found.push_back(candidate(terminal.programPath, entry->name, /*wasManuallyAdded=*/false));
        } catch (const TerminalDiscoveryError&) {
            // Not installed after all, or not a program we can identify: left out.
        }
    }
    return found;
}

ApprovedTerminal TerminalDiscovery::approvedTerminal(std::string_view path, bool wasManuallyAdded) const {
    if (!wasManuallyAdded && !path.empty() && path.front() == '/') {
        // A discovered terminal is named by its desktop entry ("XTerm" for /usr/bin/xterm):
        // read it again the same way, so an approval compares with what the review showed.
        // Only this program's entry is read; no other terminal is identified for it.
        const std::string standardized = standardizedPath(path);
        const std::vector<std::string> folders = currentDataFolders();
        for (const KnownTerminal& terminal : known_) {
            if (standardizedPath(terminal.programPath) != standardized) continue;
            if (const std::optional<DesktopEntry> entry = usableEntry(terminal.desktopId, folders)) {
                return candidate(path, entry->name, wasManuallyAdded);
            }
        }
    }
    return candidate(path, {}, wasManuallyAdded);
}

ApprovedTerminal TerminalDiscovery::candidate(std::string_view path, std::string_view displayName,
                                              bool wasManuallyAdded) const {
    if (path.empty() || path.front() != '/') throw TerminalDiscoveryError(Code::untrustedSigningIdentity);
    const std::string standardized = standardizedPath(path);
    const std::optional<PlatformProgramPolicy::OpenedProgram> program = PlatformProgramPolicy::openResolved(standardized);
    if (!program || !isCompiledProgram(program->file) || isInterpreterName(fileName(program->resolvedPath))) {
        throw TerminalDiscoveryError(Code::untrustedSigningIdentity);
    }
    const std::optional<CanonicalTerminalCodeIdentity> identity = CanonicalTerminalCodeRequirement::identityOfRunningFile(
        program->file, program->resolvedPath, /*mayBeUnlinked=*/false, verifier_);
    if (!identity) throw TerminalDiscoveryError(Code::untrustedSigningIdentity);

    std::string name = TerminalIdentityTextPolicy::sanitized(displayName, TerminalIdentityTextPolicy::promptLabelMaximumCharacters);
    if (name.empty()) {
        name = TerminalIdentityTextPolicy::sanitized(withoutExtension(fileName(standardized)),
                                                     TerminalIdentityTextPolicy::promptLabelMaximumCharacters);
    }
    if (name.empty()) throw TerminalDiscoveryError(Code::missingSigningIdentity);

    return ApprovedTerminal{Uuid::random(),
                            std::move(name),
                            standardized,
                            identity->signingIdentifier,
                            identity->teamIdentifier,
                            identity->signerKind,
                            identity->requirementData,
                            /*isEnabled=*/false,
                            wasManuallyAdded};
}

}  // namespace hushwarden
