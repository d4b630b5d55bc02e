#include "app/installer/ZshStartupFolder.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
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

// The descriptor zsh writes its answer to: its standard output is the terminal, so whatever a
// .zshenv prints there is no part of the answer.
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

// The names a served shell marks as given it by a release, where this process was started
// from one (or from a program such a shell started): its values of them are the release's,
// not the session's. The mark is its process id and the names, split into numbered parts
// where long.
std::vector<std::string> releasedNames() {
    const char* first = std::getenv("_hush_warden_given");
    if (first == nullptr) return {};
    std::string mark = first;
    for (int part = 2;; ++part) {
        const char* more = std::getenv(("_hush_warden_given_" + std::to_string(part)).c_str());
        if (more == nullptr || *more == '\0') break;
        mark += ' ';
        mark += more;
    }
    std::vector<std::string> words;
    for (std::size_t at = 0; at < mark.size();) {
        const std::size_t space = std::min(mark.find(' ', at), mark.size());
        if (space > at) words.push_back(mark.substr(at, space - at));
        at = space + 1;
    }
    if (!words.empty()) words.erase(words.begin());  // the process id
    return words;
}

// The account's and the session's own names, never a value a shell of the person's was given:
// Hushwarden is also started from terminals whose variables it released.
std::vector<std::string> probeEnvironment(const std::string& home, const std::optional<std::string>& zdotdir,
                                          const std::optional<std::string>& xdgConfigHome) {
    const std::vector<std::string> released = releasedNames();
    std::vector<std::string> environment{"HOME=" + home};
    if (xdgConfigHome) environment.push_back("XDG_CONFIG_HOME=" + *xdgConfigHome);
    for (const char* name : kSessionNames) {
        if (std::find(released.begin(), released.end(), name) != released.end()) continue;
        if (const char* value = std::getenv(name); value != nullptr) environment.push_back(std::string(name) + "=" + value);
    }
    if (std::none_of(environment.begin(), environment.end(), [](const std::string& e) { return e.starts_with("PATH="); })) {
        environment.emplace_back("PATH=/usr/local/bin:/usr/bin:/bin");
    }
    // Every terminal gives its zsh one.
    const char* term = std::find(released.begin(), released.end(), "TERM") == released.end() ? std::getenv("TERM") : nullptr;
    environment.push_back(std::string("TERM=") + (term != nullptr && *term != '\0' ? term : "xterm-256color"));
    if (zdotdir) environment.push_back("ZDOTDIR=" + *zdotdir);
    return environment;
}

bool stopped(int stop) noexcept {
    if (stop < 0) return false;
    pollfd wanted{stop, POLLIN, 0};
    return ::poll(&wanted, 1, 0) > 0;
}

// What the copies below need, made before the copy: a copy of a process with other threads
// may only make system calls until it ends.
struct Prepared {
    std::string zsh;
    std::string terminal;  // the pseudo-terminal's own end, by its path
    std::vector<std::string> arguments;
    std::vector<std::string> environment;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

// The number after the command's name in /proc/PID/stat: its parent.
pid_t parentOf(const char* pid) noexcept {
    char path[64] = "/proc/";
    std::size_t at = std::strlen(path);
    for (const char* c = pid; *c != '\0' && at + 6 < sizeof path; ++c) path[at++] = *c;
    std::memcpy(path + at, "/stat", 6);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[512];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return 0;
    text[got] = '\0';
    const char* end = std::strrchr(text, ')');
    // ") S PPID"
    if (end == nullptr || end[1] == '\0' || end[2] == '\0' || end[3] != ' ') return 0;
    pid_t parent = 0;
    for (const char* c = end + 4; *c >= '0' && *c <= '9'; ++c) parent = parent * 10 + (*c - '0');
    return parent;
}

// Kills every child of this process, as /proc lists them now; whether there was one.
bool killChildren() noexcept {
    const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return false;
    const pid_t self = ::getpid();
    bool found = false;
    alignas(8) char buffer[8192];
    for (;;) {
        const long got = ::syscall(SYS_getdents64, proc, buffer, sizeof buffer);
        if (got <= 0) break;
        for (long at = 0; at < got;) {
            struct Entry {
                std::uint64_t inode;
                std::int64_t offset;
                unsigned short length;
                unsigned char type;
                char name[1];
            };
            const auto* entry = reinterpret_cast<const Entry*>(buffer + at);
            at += entry->length;
            if (entry->name[0] < '1' || entry->name[0] > '9') continue;
            if (parentOf(entry->name) != self) continue;
            pid_t pid = 0;
            for (const char* c = entry->name; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
            (void)::kill(pid, SIGKILL);
            found = true;
        }
    }
    ::close(proc);
    return found;
}

// The copy that holds the question: zsh's parent, and the parent every process the .zshenv
// starts falls to once its own parent ends (a subreaper), in its own session or not. Once the
// asker closes the control pipe (or ends), it kills zsh and everything under it, and ends
// once none is left. Only system calls: the copy was made from a process with threads.
[[noreturn]] void holdQuestion(const Prepared& prepared, int control, int answer) noexcept {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ::sigemptyset(&standard.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) (void)::sigaction(signal, &standard, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Out of the application's process group: a key that interrupts it is no end of this.
    (void)::setpgid(0, 0);
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) ::_exit(71);
    // Nothing of the application's stays open here: above 4 only what is copied there.
    const int controlCopy = ::fcntl(control, F_DUPFD, kAnswerChannel + 2);
    const int answerCopy = ::fcntl(answer, F_DUPFD, kAnswerChannel + 2);
    const int null = ::open("/dev/null", O_RDWR);
    if (controlCopy < 0 || answerCopy < 0 || null < 0) ::_exit(71);
    for (const int standardFd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) (void)::dup2(null, standardFd);
    if (::dup2(controlCopy, kAnswerChannel) < 0 || ::dup2(answerCopy, kAnswerChannel + 1) < 0) ::_exit(71);
    ::close_range(kAnswerChannel + 2, ~0U, 0);
    if (::chdir("/") != 0) ::_exit(71);

    const pid_t zsh = ::fork();
    if (zsh == 0) {
        // A session of its own, whose controlling terminal is the pseudo-terminal, as a
        // terminal starts its shell.
        if (::setsid() < 0) ::_exit(126);
        const int terminal = ::open(prepared.terminal.c_str(), O_RDWR);
        if (terminal < 0 || ::ioctl(terminal, TIOCSCTTY, 0) != 0) ::_exit(126);
        for (const int standardFd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) (void)::dup2(terminal, standardFd);
        if (::dup2(kAnswerChannel + 1, kAnswerChannel) < 0) ::_exit(126);
        ::close_range(kAnswerChannel + 1, ~0U, 0);
        ::execve(prepared.zsh.c_str(), prepared.argv.data(), prepared.envp.data());
        ::_exit(127);
    }
    ::close(kAnswerChannel + 1);
    if (zsh > 0) {
        char byte = 0;
        while (::read(kAnswerChannel, &byte, 1) < 0 && errno == EINTR) {
        }
        (void)::kill(-zsh, SIGKILL);
    }
    // Each child killed leaves its own children to this one: round after round until none
    // is left (one held in a share that stopped answering ends when the share lets it).
    for (;;) {
        (void)killChildren();
        int status = 0;
        while (::waitpid(-1, &status, WNOHANG) > 0) {
        }
        if (::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD) ::_exit(0);
        const timespec pause{0, 20'000'000};
        (void)::nanosleep(&pause, nullptr);
    }
}

}  // namespace

// Asks, and waits up to the bound.
std::optional<std::string> askZsh(const ZshStartupProbe& probe, const std::string& home,
                                  const std::vector<std::string>& given) {
    if (stopped(probe.stop) || probe.zsh.empty() || ::access(probe.zsh.c_str(), X_OK) != 0) return std::nullopt;
    UniqueFd terminal(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!terminal.valid() || ::grantpt(terminal.get()) != 0 || ::unlockpt(terminal.get()) != 0) return std::nullopt;
    Prepared prepared;
    std::array<char, 128> name{};
    if (::ptsname_r(terminal.get(), name.data(), name.size()) != 0) return std::nullopt;
    prepared.terminal = name.data();
    // Held open here until the question ends: the terminal's own end never reads as hung up
    // before zsh has opened it, nor while the question lasts.
    const UniqueFd held(::open(prepared.terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!held.valid()) return std::nullopt;
    // As a terminal's window first is.
    const winsize size{24, 80, 0, 0};
    (void)::ioctl(terminal.get(), TIOCSWINSZ, &size);
    prepared.zsh = probe.zsh;
    prepared.arguments = {probe.zsh, "-o", "norcs", "-i", "-c", std::string(kProgram)};
    prepared.environment = given;
    for (std::string& argument : prepared.arguments) prepared.argv.push_back(argument.data());
    prepared.argv.push_back(nullptr);
    for (std::string& entry : prepared.environment) prepared.envp.push_back(entry.data());
    prepared.envp.push_back(nullptr);

    std::array<int, 2> answerEnds{-1, -1};
    std::array<int, 2> controlEnds{-1, -1};
    if (::pipe2(answerEnds.data(), O_CLOEXEC) != 0) return std::nullopt;
    UniqueFd ours(answerEnds[0]);
    UniqueFd theirs(answerEnds[1]);
    if (::pipe2(controlEnds.data(), O_CLOEXEC) != 0) return std::nullopt;
    UniqueFd controlRead(controlEnds[0]);
    UniqueFd control(controlEnds[1]);

    const pid_t holder = ::fork();
    if (holder < 0) return std::nullopt;
    if (holder == 0) holdQuestion(prepared, controlRead.get(), theirs.get());
    theirs.reset();
    controlRead.reset();
    // Kept whatever happens below: it ends once the control pipe closes.
    struct Reaped {
        pid_t pid;
        ~Reaped() {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == 0) StuckWorkers::keep(pid, {});
        }
    } reaped{holder};

    std::string answer;
    bool ended = false;
    bool terminalOpen = true;
    const auto deadline = std::chrono::steady_clock::now() + probe.bound;
    while (!ended && answer.size() <= kAnswerCap) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        std::array<pollfd, 3> wanted{
            {{ours.get(), POLLIN, 0}, {terminalOpen ? terminal.get() : -1, POLLIN, 0}, {probe.stop, POLLIN, 0}}};
        const int ready = ::poll(wanted.data(), wanted.size(), static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || (wanted[2].revents & POLLIN) != 0) break;
        std::array<char, 4096> buffer{};
        // What the .zshenv writes to its terminal is read and dropped, so that it never waits on
        // a full one; once nothing holds the terminal's other end, it says so each time.
        if ((wanted[1].revents & POLLIN) != 0) {
            terminalOpen = ::read(terminal.get(), buffer.data(), buffer.size()) > 0 || errno == EINTR || errno == EAGAIN;
        } else if ((wanted[1].revents & (POLLHUP | POLLERR)) != 0) {
            terminalOpen = false;
        }
        if ((wanted[0].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t got = ::read(ours.get(), buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        answer.append(buffer.data(), static_cast<std::size_t>(got));
        ended = answer.find('\0') != std::string::npos;
    }
    // zsh, and whatever it started, end with the question.
    control.reset();
    if (!ended) return std::nullopt;
    answer.resize(answer.find('\0'));
    if (answer.empty()) return home;
    const std::string folder = answer.starts_with('/') ? answer : home + "/" + answer;
    std::string standardized = InstallationFiles::standardizedPath(folder);
    if (standardized.empty()) return std::nullopt;
    return standardized;
}

namespace {

// The latest answer to each question, by what it was asked of: zsh, its bound and the
// environment it was given. Only an ask that does not wait is given one.
std::mutex latestMutex;
std::map<std::string, std::optional<std::string>>& latest() {
    static std::map<std::string, std::optional<std::string>> answers;
    return answers;
}

}  // namespace

ZshStartupAnswer zshStartupAnswer(const ZshStartupProbe& probe, const std::string& asked,
                                  const std::optional<std::string>& zdotdir,
                                  const std::optional<std::string>& xdgConfigHome) {
    const std::string standardizedHome = InstallationFiles::standardizedPath(asked);
    const std::string& home = standardizedHome.empty() ? asked : standardizedHome;
    const std::vector<std::string> given = probeEnvironment(home, zdotdir, xdgConfigHome);
    std::string key = probe.zsh + '\0' + home + '\0' + std::to_string(probe.bound.count());
    for (const std::string& entry : given) key += '\0' + entry;
    if (!probe.wait) {
        const std::lock_guard lock(latestMutex);
        const auto found = latest().find(key);
        if (found == latest().end()) return {};
        return {true, found->second};
    }
    std::optional<std::string> folder;
    try {
        folder = askZsh(probe, home, given);
    } catch (...) {
    }
    // Ended by its owner: no answer, and none to keep.
    if (stopped(probe.stop)) return {true, std::nullopt};
    const std::lock_guard lock(latestMutex);
    latest()[key] = folder;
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
    if (!answer.folder) return std::nullopt;
    return zshrcIn(*answer.folder);
}

void askZshStartupFolders(const std::string& home, const ZshStartupProbe& probe) {
    ZshStartupProbe asking = probe;
    asking.wait = true;
    const std::optional<std::string> xdg = shellsXdgConfigHome();
    const std::optional<std::string> folder = zshStartupFolder(asking, home, std::nullopt, xdg);
    if (const std::optional<std::string> again = execZdotdir(home, folder)) {
        (void)zshStartupFolder(asking, home, *again, xdg);
    }
}

std::optional<std::string> execZdotdir(const std::string& home, const std::optional<std::string>& terminalsFolder) {
    const std::string standardizedHome = InstallationFiles::standardizedPath(home);
    if (terminalsFolder && *terminalsFolder != standardizedHome) return terminalsFolder;
    if (const char* zdotdir = std::getenv("ZDOTDIR"); zdotdir != nullptr && *zdotdir != '\0') {
        const std::string own =
            InstallationFiles::standardizedPath(folderOf(HushwardenPaths::Layout(home).zshrcPath(zdotdir)));
        if (!own.empty() && own != standardizedHome) return own;
    }
    return std::nullopt;
}

std::string personsZshrc(const std::string& home, const ZshStartupProbe& probe) {
    if (const char* zdotdir = std::getenv("ZDOTDIR"); zdotdir != nullptr && *zdotdir != '\0') {
        return HushwardenPaths::Layout(home).zshrcPath(zdotdir);
    }
    const std::optional<std::string> xdg = shellsXdgConfigHome();
    if (const std::optional<std::string> folder = zshStartupFolder(probe, home, std::nullopt, xdg)) {
        return zshrcIn(*folder);
    }
    return zshrcByText(home, xdg);
}

std::string zshrcByText(const std::string& home, const std::optional<std::string>& xdg) {
    if (const std::optional<std::string> text = ZshStartupFile::readEnvironmentText(home + "/.zshenv")) {
        for (const ZdotdirAssignment& assignment : zdotdirAssignments(*text, home, xdg)) {
            if (assignment.folder) return *assignment.folder + "/.zshrc";
        }
    }
    return home + "/.zshrc";
}

}  // namespace hushwarden::installer
