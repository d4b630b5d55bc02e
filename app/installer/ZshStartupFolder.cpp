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
#include <vector>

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
// The answer ends at a NUL, which no value of ZDOTDIR holds: a program a .zshenv started
// in the background keeps the pipe open, and its end would never come.
constexpr std::string_view kProgram = "print -rn -- \"${ZDOTDIR-}\" >&3 && print -rn -- $'\\0' >&3";
constexpr std::size_t kAnswerCap = 64 * 1024;

// The account's own names, as a desktop session gives them to every program of it, never a
// value a shell of the person's was given.
std::vector<std::string> probeEnvironment(const std::string& home, const std::optional<std::string>& zdotdir,
                                          const std::optional<std::string>& xdgConfigHome) {
    std::vector<std::string> environment{"HOME=" + home};
    if (xdgConfigHome) environment.push_back("XDG_CONFIG_HOME=" + *xdgConfigHome);
    for (const char* name : {"USER", "LOGNAME", "PATH", "LANG", "LC_ALL", "LC_CTYPE"}) {
        if (const char* value = std::getenv(name); value != nullptr) environment.push_back(std::string(name) + "=" + value);
    }
    if (std::none_of(environment.begin(), environment.end(), [](const std::string& e) { return e.starts_with("PATH="); })) {
        environment.emplace_back("PATH=/usr/local/bin:/usr/bin:/bin");
    }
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

std::optional<std::string> zshStartupFolder(const ZshStartupProbe& probe, const std::string& home,
                                            const std::optional<std::string>& zdotdir,
                                            const std::optional<std::string>& xdgConfigHome) {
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
        // zsh takes a relative ZDOTDIR from the folder it starts in, as a terminal's does.
        ::posix_spawn_file_actions_addchdir_np(&spawn.actions, home.c_str()) != 0 ||
        ::posix_spawn_file_actions_addclosefrom_np(&spawn.actions, kAnswerChannel + 1) != 0) {
        return std::nullopt;
    }
    std::string program(probe.zsh);
    std::string option = "-c";
    std::string command(kProgram);
    std::array<char*, 4> argv{program.data(), option.data(), command.data(), nullptr};
    std::vector<std::string> environment = probeEnvironment(home, zdotdir, xdgConfigHome);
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

std::string personsZshrc(const std::string& home, const ZshStartupProbe& probe) {
    if (const char* zdotdir = std::getenv("ZDOTDIR"); zdotdir != nullptr && *zdotdir != '\0') {
        return HushwardenPaths::Layout(home).zshrcPath(zdotdir);
    }
    const char* xdgValue = std::getenv("XDG_CONFIG_HOME");
    const std::optional<std::string> xdg =
        xdgValue != nullptr && *xdgValue != '\0' ? std::optional<std::string>(xdgValue) : std::nullopt;
    if (const std::optional<std::string> folder = zshStartupFolder(probe, home, std::nullopt, xdg)) {
        return *folder == "/" ? "/.zshrc" : *folder + "/.zshrc";
    }
    if (const std::optional<std::string> text = ZshStartupFile::readEnvironmentText(home + "/.zshenv")) {
        for (const ZdotdirAssignment& assignment : zdotdirAssignments(*text, home, xdg)) {
            if (assignment.folder) return *assignment.folder + "/.zshrc";
        }
    }
    return home + "/.zshrc";
}

}  // namespace hushwarden::installer
