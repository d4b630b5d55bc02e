#include "app/installer/ZshStartupFolder.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <condition_variable>
#include <map>
#include <mutex>
#include <pwd.h>
#include <sys/stat.h>
#include <vector>

#include "app/installer/InstallationArtifacts.h"
#include "app/installer/InstallationFiles.h"
#include "app/installer/ZshStartupFile.h"
#include "app/installer/ZshStartupText.h"
#include "core/model/HushwardenPaths.h"
#include "platform/base/UniqueFd.h"
#include "platform/process/StuckWorkers.h"

namespace hushwarden::installer {

namespace {

// The descriptor zsh writes its answer to: its standard output stays on /dev/null, so
// whatever a .zshenv prints is no part of the answer.
constexpr int kAnswerChannel = 3;
// zsh starts in the root folder, so that nothing before the bound waits on the home; it
// goes into the home itself (a relative ZDOTDIR is taken from there, as a terminal's zsh
// takes it) and runs the .zshenv a terminal's zsh runs, as one: interactive, but started
// with no startup file of the person's, so that no .zshrc runs. The answer ends at a NUL,
// which no value of ZDOTDIR holds: a program a .zshenv started in the background keeps the
// pipe open, and its end would never come.
constexpr std::string_view kProgram =
    "builtin cd -q -- \"$HOME\" || exit; setopt rcs; "
    "[[ -r ${ZDOTDIR:-$HOME}/.zshenv ]] && builtin source ${ZDOTDIR:-$HOME}/.zshenv; "
    "print -rn -- \"${ZDOTDIR-}\" >&3 && print -rn -- $'\\0' >&3";
constexpr std::size_t kAnswerCap = 64 * 1024;

// The names a desktop session gives every program of it, which a terminal's zsh has too; a
// .zshenv that looks for them (an SSH agent to start where none is given) finds them.
constexpr const char* kSessionNames[] = {"USER", "LOGNAME", "PATH", "LANG", "LC_ALL", "LC_CTYPE", "LC_MESSAGES",
                                         "DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE",
                                         "XDG_CURRENT_DESKTOP", "XDG_SESSION_ID", "DBUS_SESSION_BUS_ADDRESS",
                                         "SSH_AUTH_SOCK", "SHELL"};

// The account's and the session's own names, never a value a shell of the person's was given:
// Hushwarden is also started from terminals whose variables it released.
std::vector<std::string> probeEnvironment(const std::string& home, const std::optional<std::string>& zdotdir,
                                          const std::optional<std::string>& xdgConfigHome) {
    std::vector<std::string> environment{"HOME=" + home};
    if (xdgConfigHome) environment.push_back("XDG_CONFIG_HOME=" + *xdgConfigHome);
    for (const char* name : kSessionNames) {
        if (const char* value = std::getenv(name); value != nullptr) environment.push_back(std::string(name) + "=" + value);
    }
    if (std::none_of(environment.begin(), environment.end(), [](const std::string& e) { return e.starts_with("PATH="); })) {
        environment.emplace_back("PATH=/usr/local/bin:/usr/bin:/bin");
    }
    // Every terminal gives its zsh one.
    const char* term = std::getenv("TERM");
    environment.push_back(std::string("TERM=") + (term != nullptr && *term != '\0' ? term : "xterm-256color"));
    if (zdotdir) environment.push_back("ZDOTDIR=" + *zdotdir);
    return environment;
}

struct Spawn {
    posix_spawnattr_t attributes{};
    posix_spawn_file_actions_t actions{};
    bool attributesMade = false;
    bool actionsMade = false;
    ~Spawn() {
        if (actionsMade) ::posix_spawn_file_actions_destroy(&actions);
        if (attributesMade) ::posix_spawnattr_destroy(&attributes);
    }
};

}  // namespace

// Asks, and waits up to the bound.
std::optional<std::string> askZsh(const ZshStartupProbe& probe, const std::string& home,
                                  const std::vector<std::string>& given) {
    if (probe.zsh.empty() || ::access(probe.zsh.c_str(), X_OK) != 0) return std::nullopt;
    std::array<int, 2> ends{-1, -1};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0) return std::nullopt;
    UniqueFd ours(ends[0]);
    UniqueFd theirs(ends[1]);

    Spawn spawn;
    if (::posix_spawnattr_init(&spawn.attributes) != 0) return std::nullopt;
    spawn.attributesMade = true;
    if (::posix_spawn_file_actions_init(&spawn.actions) != 0) return std::nullopt;
    spawn.actionsMade = true;
    sigset_t all;
    sigset_t none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    // A session of its own: no terminal of ours for a .zshenv to read from or stop on.
    const short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID;
    if (::posix_spawnattr_setsigdefault(&spawn.attributes, &all) != 0 ||
        ::posix_spawnattr_setsigmask(&spawn.attributes, &none) != 0 ||
        ::posix_spawnattr_setflags(&spawn.attributes, flags) != 0 ||
        ::posix_spawn_file_actions_addopen(&spawn.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
        ::posix_spawn_file_actions_addopen(&spawn.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) != 0 ||
        ::posix_spawn_file_actions_addopen(&spawn.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) != 0 ||
        ::posix_spawn_file_actions_adddup2(&spawn.actions, theirs.get(), kAnswerChannel) != 0 ||
        // Not the home: a change into it on a share that stopped answering would hold this
        // thread inside posix_spawn, past the bound. zsh changes into it itself.
        ::posix_spawn_file_actions_addchdir_np(&spawn.actions, "/") != 0 ||
        ::posix_spawn_file_actions_addclosefrom_np(&spawn.actions, kAnswerChannel + 1) != 0) {
        return std::nullopt;
    }
    std::string program(probe.zsh);
    std::string setOption = "-o";
    std::string noStartupFiles = "norcs";
    std::string interactive = "-i";
    std::string option = "-c";
    std::string command(kProgram);
    std::array<char*, 7> argv{program.data(), setOption.data(), noStartupFiles.data(), interactive.data(),
                              option.data(), command.data(), nullptr};
    std::vector<std::string> environment = given;
    std::vector<char*> envp;
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), &spawn.actions, &spawn.attributes, argv.data(), envp.data()) != 0) {
        return std::nullopt;
    }
    theirs.reset();

    std::string answer;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + probe.bound;
    while (!ended && answer.size() <= kAnswerCap) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd wanted{ours.get(), POLLIN, 0};
        const int ready = ::poll(&wanted, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        std::array<char, 4096> buffer{};
        const ssize_t got = ::read(ours.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        answer.append(buffer.data(), static_cast<std::size_t>(got));
        ended = answer.find('\0') != std::string::npos;
    }
    int status = 0;
    if (!ended) {
        // Its whole session: a .zshenv that hangs may have started others.
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
    }
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        // One stuck in a share cannot end until it answers: reaped whenever it does.
        StuckWorkers::keep(pid, {});
    }
    if (!ended) return std::nullopt;
    answer.resize(answer.find('\0'));
    if (answer.empty()) return home;
    const std::string folder = answer.starts_with('/') ? answer : home + "/" + answer;
    std::string standardized = InstallationFiles::standardizedPath(folder);
    if (standardized.empty()) return std::nullopt;
    return standardized;
}

namespace {

// Answers kept with what they were asked of: zsh, its arguments' environment, and the state of
// every file it reads (the system's environment file and the .zshenv it starts from).
struct Kept {
    bool done = false;
    std::optional<std::string> folder;
};
std::mutex keptMutex;
std::condition_variable keptChanged;
std::map<std::string, Kept>& kept() {
    static std::map<std::string, Kept> answers;
    return answers;
}

void addState(std::string& key, const std::string& path) {
    key += '\0';
    key += path;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return;
    for (const auto value : {static_cast<long long>(status.st_dev), static_cast<long long>(status.st_ino),
                             static_cast<long long>(status.st_size), static_cast<long long>(status.st_mtim.tv_sec),
                             static_cast<long long>(status.st_mtim.tv_nsec), static_cast<long long>(status.st_ctim.tv_sec),
                             static_cast<long long>(status.st_ctim.tv_nsec)}) {
        key += ':' + std::to_string(value);
    }
}

}  // namespace

ZshStartupAnswer zshStartupAnswer(const ZshStartupProbe& probe, const std::string& home,
                                  const std::optional<std::string>& zdotdir,
                                  const std::optional<std::string>& xdgConfigHome) {
    const std::vector<std::string> given = probeEnvironment(home, zdotdir, xdgConfigHome);
    std::string key = probe.zsh + '\0' + home + '\0' + std::to_string(probe.bound.count());
    for (const std::string& entry : given) key += '\0' + entry;
    addState(key, probe.zsh);
    addState(key, "/etc/zsh/zshenv");
    // zsh reads the .zshenv of a relative ZDOTDIR from the folder it starts in.
    const std::string start = zdotdir && !zdotdir->empty() ? (zdotdir->starts_with('/') ? *zdotdir : home + "/" + *zdotdir) : home;
    addState(key, start + "/.zshenv");

    std::unique_lock lock(keptMutex);
    auto [entry, asking] = kept().try_emplace(key);
    if (!asking) {
        if (!entry->second.done && !probe.wait) return {};
        keptChanged.wait(lock, [&] { return entry->second.done; });
        return {true, entry->second.folder};
    }
    if (!probe.wait) {
        kept().erase(entry);
        return {};
    }
    lock.unlock();
    std::optional<std::string> folder;
    try {
        folder = askZsh(probe, home, given);
    } catch (...) {
    }
    lock.lock();
    entry->second = Kept{true, folder};
    keptChanged.notify_all();
    return {true, folder};
}

std::optional<std::string> zshStartupFolder(const ZshStartupProbe& probe, const std::string& home,
                                            const std::optional<std::string>& zdotdir,
                                            const std::optional<std::string>& xdgConfigHome) {
    return zshStartupAnswer(probe, home, zdotdir, xdgConfigHome).folder;
}

std::string ZshStartupProbe::accountsZsh() {
    if (const struct passwd* account = ::getpwuid(::getuid()); account != nullptr && account->pw_shell != nullptr) {
        const std::string shell = account->pw_shell;
        if (shell.starts_with('/') && lastComponentOf(shell).starts_with("zsh") && ::access(shell.c_str(), X_OK) == 0) {
            return shell;
        }
    }
    return "/usr/bin/zsh";
}

namespace {

std::optional<std::string> shellsXdgConfigHome() {
    const char* value = std::getenv("XDG_CONFIG_HOME");
    return value != nullptr && *value != '\0' ? std::optional<std::string>(value) : std::nullopt;
}

std::string zshrcIn(const std::string& folder) { return folder == "/" ? "/.zshrc" : folder + "/.zshrc"; }

}  // namespace

std::optional<std::string> personsZshrcIfKnown(const std::string& home) {
    if (const char* zdotdir = std::getenv("ZDOTDIR"); zdotdir != nullptr && *zdotdir != '\0') {
        return HushwardenPaths::Layout(home).zshrcPath(zdotdir);
    }
    ZshStartupProbe probe;
    probe.wait = false;
    const ZshStartupAnswer answer = zshStartupAnswer(probe, home, std::nullopt, shellsXdgConfigHome());
    if (!answer.known) return std::nullopt;
    if (answer.folder) return zshrcIn(*answer.folder);
    return personsZshrc(home, probe);
}

std::string personsZshrc(const std::string& home, const ZshStartupProbe& probe) {
    if (const char* zdotdir = std::getenv("ZDOTDIR"); zdotdir != nullptr && *zdotdir != '\0') {
        return HushwardenPaths::Layout(home).zshrcPath(zdotdir);
    }
    const std::optional<std::string> xdg = shellsXdgConfigHome();
    if (const std::optional<std::string> folder = zshStartupFolder(probe, home, std::nullopt, xdg)) {
        return zshrcIn(*folder);
    }
    if (const std::optional<std::string> text = ZshStartupFile::readEnvironmentText(home + "/.zshenv")) {
        for (const ZdotdirAssignment& assignment : zdotdirAssignments(*text, home, xdg)) {
            if (assignment.folder) return *assignment.folder + "/.zshrc";
        }
    }
    return home + "/.zshrc";
}

}  // namespace hushwarden::installer
