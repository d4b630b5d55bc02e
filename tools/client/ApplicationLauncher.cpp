/*
 * Starts the application in one of two ways, the second being tried when the first returns false.
 * activateOverBus runs a D-Bus client in a child process; startExecutableDetached reads the user's
 * service file, checks the executable it names and runs it from the open descriptor through two
 * forks. Both ways pass through prepareChild, which resets what the fork inherited, and
 * reapWithin, which bounds the parent's wait. launchApplication swallows every outcome, so its
 * caller learns the result only by connecting.
 */
#include "tools/client/ApplicationLauncher.h"

#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/base/SystemCalls.h"
#include "platform/desktop/DesktopKeyFile.h"
#include "platform/files/SafeFiles.h"

extern char** environ;

namespace hushwarden {

namespace {

constexpr std::string_view kServiceFolder = ".local/share/dbus-1/services";
constexpr std::string_view kServiceFileSuffix = ".service";
constexpr std::size_t kServiceFileCap = 16 * 1024;
// Stands in for the caller's PATH in both ways of starting, so the caller's search folders do not
// reach the child.
constexpr const char* kFixedPath = "PATH=/usr/local/bin:/usr/bin:/bin";

// In the child between fork and exec: only async-signal-safe calls. Puts every signal
// back to its default, clears the mask, leaves the caller's folder and descriptors.
void prepareChild() noexcept {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal) {
        // The system does not allow the disposition of these two to be changed.
        if (signal == SIGKILL || signal == SIGSTOP) continue;
        // The result is ignored because the C library refuses the few real-time signals it keeps
        // for itself.
        sigaction(signal, &defaults, nullptr);
    }
    // A failing step ends the child with 127, which the waiting parent reads as not started.
    if (::chdir("/") != 0) _exit(127);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) _exit(127);
    for (int stream = 0; stream <= 2; ++stream) {
        if (::dup2(null, stream) < 0) _exit(127);
    }
}

void closeFrom(int first) noexcept {
    // The range runs to the highest possible descriptor. Where the kernel refuses the call, the
    // loop closes the numbers up to 1023 one by one.
    if (::syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, 0U) != 0) {
        for (int fd = first; fd < 1024; ++fd) ::close(fd);
    }
}

// The result points into texts, which must outlive it and stay unchanged until exec. Two texts
// give three pointers, the last being the null that exec needs as an end mark.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (std::string& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

// Waits for a child up to limit, then kills it; reaps it either way.
void reapWithin(pid_t child, std::chrono::milliseconds limit, int* status) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const pid_t done = ::waitpid(child, status, WNOHANG);
        // An error such as having no such child also ends the wait; status then keeps the -1 the
        // callers put there, which they take as failure.
        if (done == child || (done < 0 && errno != EINTR)) return;
        if (std::chrono::steady_clock::now() >= deadline) break;
        // Polls every 5 ms, so the default limit of 2,000 ms allows roughly 400 looks.
        const timespec pause{0, 5'000'000};
        ::nanosleep(&pause, nullptr);
    }
    ::kill(child, SIGKILL);
    // After SIGKILL a blocking wait is short, and it keeps the child from staying behind as a
    // zombie. The -1 then replaces the real status, so a child that finishes right at the deadline
    // still counts as failed.
    while (::waitpid(child, status, 0) < 0 && errno == EINTR) {
    }
    *status = -1;
}

// Looks up the account of the real user id: 0 selects the login name, another number the shell. An
// entry that is missing or does not fit the buffer gives nothing.
std::optional<std::string> accountField(int which) {
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16 * 1024);
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::nullopt;
    }
    const char* value = which == 0 ? entry.pw_name : entry.pw_shell;
    if (value == nullptr || *value == '\0') return std::nullopt;
    // The fields point into buffer, so the value is copied before buffer goes away.
    return std::string(value);
}

}  // namespace

SystemApplicationLauncher::SystemApplicationLauncher(HushwardenPaths::Layout layout, SignedApplicationCheck check)
    : SystemApplicationLauncher(std::move(layout), std::move(check), Options{}) {}

SystemApplicationLauncher::SystemApplicationLauncher(HushwardenPaths::Layout layout, SignedApplicationCheck check,
                                                     Options options)
    : layout_(std::move(layout)), check_(std::move(check)), options_(std::move(options)) {}

const std::vector<std::string_view>& SystemApplicationLauncher::allowedEnvironmentNames() {
    // HOME, USER, LOGNAME, SHELL and PATH are left out on purpose: scrubbedEnvironment adds its
    // own values, and listing them here would produce duplicates.
    static const std::vector<std::string_view> names{
        "DISPLAY",         "WAYLAND_DISPLAY",      "XAUTHORITY",          "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE",
        "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP", "DBUS_SESSION_BUS_ADDRESS", "LANG", "LANGUAGE",
        "LC_ALL",          "LC_CTYPE",             "LC_MESSAGES",         "TZ"};
    return names;
}

std::vector<std::string> SystemApplicationLauncher::scrubbedEnvironment(const char* const* environment,
                                                                        std::string_view home) {
    std::vector<std::string> out;
    for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        // An entry without an equals sign or longer than 4096 bytes is dropped, even under an
        // allowed name. For "LANG=C.UTF-8" the sign is at 4, so the name compared is "LANG" and
        // the whole entry is copied.
        if (equals == std::string_view::npos || text.size() > 4096) continue;
        const std::string_view name = text.substr(0, equals);
        for (const std::string_view allowed : allowedEnvironmentNames()) {
            if (name == allowed) {
                out.emplace_back(text);
                break;
            }
        }
    }
    out.emplace_back("HOME=" + std::string(home));
    // Without an account name both entries are left out rather than set empty.
    if (const std::optional<std::string> user = accountField(0)) {
        out.push_back("USER=" + *user);
        out.push_back("LOGNAME=" + *user);
    }
    if (const std::optional<std::string> shell = accountField(1)) out.push_back("SHELL=" + *shell);
    out.emplace_back(kFixedPath);
    return out;
}

std::optional<std::string> SystemApplicationLauncher::executableOfServiceFile(std::string_view text) {
    // Read by the bus's own rules, so the program named is the one the bus would start.
    const std::optional<DesktopKeyFile> file = DesktopKeyFile::parse(text);
    if (!file) return std::nullopt;
    const std::optional<std::vector<std::string>> arguments =
        file->exec(DesktopKeyFile::dbusServiceGroup, DesktopKeyFile::ExecRules::dbusService);
    // A bare name such as "Hushwarden" is refused, since no PATH search is made for it.
    if (!arguments || arguments->front().empty() || arguments->front().front() != '/') return std::nullopt;
    return arguments->front();
}

std::string SystemApplicationLauncher::serviceFilePath(const HushwardenPaths::Layout& layout) {
    // A home of /home/me gives /home/me/.local/share/dbus-1/services/com.hushwarden.app.service.
    return layout.home() + "/" + std::string(kServiceFolder) + "/" +
           std::string(HushwardenApplicationIdentity::bundleIdentifier) + std::string(kServiceFileSuffix);
}

void SystemApplicationLauncher::launchApplication() noexcept {
    try {
        // A request that fails or outlasts its limit also returns false, so the detached start
        // follows then too, not just when there is no bus.
        if (activateOverBus()) return;
        (void)startExecutableDetached();
    } catch (...) {
        // Starting is a courtesy: the caller's attempts decide.
    }
}

bool SystemApplicationLauncher::activateOverBus() {
    const char* const* environment = options_.environment != nullptr ? options_.environment : environ;
    std::vector<std::string> childEnvironment;
    bool haveBus = false;
    std::string runtimeFolder;
    for (const char* const* entry = environment; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        // The prefix is 25 characters long and the one below 16, so a variable with an empty value
        // counts as not set.
        if (text.starts_with("DBUS_SESSION_BUS_ADDRESS=") && text.size() > 25) {
            childEnvironment.emplace_back(text);
            haveBus = true;
        } else if (text.starts_with("XDG_RUNTIME_DIR=") && text.size() > 16) {
            childEnvironment.emplace_back(text);
            runtimeFolder = std::string(text.substr(16));
        }
    }
    // libdbus falls back to the runtime folder's bus socket when no address is given.
    struct stat busSocket {};
    // Without an address, a socket must exist at the fallback place, such as /run/user/1000/bus;
    // otherwise no process is forked for a request that could not be delivered.
    if (!haveBus && (runtimeFolder.empty() || ::stat((runtimeFolder + "/bus").c_str(), &busSocket) != 0 ||
                     !S_ISSOCK(busSocket.st_mode))) {
        return false;
    }
    childEnvironment.emplace_back(kFixedPath);

    // Without --print-reply, dbus-send does not wait for an answer: its success means the request
    // went out, not that the application runs.
    std::vector<std::string> arguments{options_.dbusSendPath,
                                       "--session",
                                       "--type=method_call",
                                       "--dest=org.freedesktop.DBus",
                                       "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus.StartServiceByName",
                                       "string:" + std::string(HushwardenApplicationIdentity::bundleIdentifier),
                                       "uint32:0"};
    // Built before the fork, because a child of a process with threads must not allocate: another
    // thread may have held the allocator's lock.
    std::vector<char*> argv = pointers(arguments);
    std::vector<char*> envp = pointers(childEnvironment);
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        prepareChild();
        // Comes after prepareChild so that the spare /dev/null descriptor it opened is closed as
        // well.
        closeFrom(3);
        ::execve(argv[0], argv.data(), envp.data());
        // Reached when execve fails. _exit skips the exit handlers and buffered output copied from
        // the parent.
        _exit(127);
    }
    int status = -1;
    reapWithin(child, options_.activationLimit, &status);
    // The -1 of a failed or killed wait is sorted out before the macros decode it. An exit with
    // 127 arrives as 127 * 256 = 32512 and gives false.
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool SystemApplicationLauncher::startExecutableDetached() {
    std::optional<std::string> program;
    try {
        const UniqueFd folder = SafeFiles::openAbsoluteDirectory(layout_.home() + "/" + std::string(kServiceFolder));
        const std::string name =
            std::string(HushwardenApplicationIdentity::bundleIdentifier) + std::string(kServiceFileSuffix);
        // The file may be readable by all, as service files are; it must be the user's
        // own and writable by nobody else. What it names is verified before it runs.
        const UniqueFd file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        // The checks look at the opened descriptor, so they concern the very file read below. Mode
        // 0644 passes; 0664 fails on its group write bit. O_NONBLOCK in the open keeps a FIFO of
        // that name from blocking before S_ISREG can refuse it.
        struct stat status {};
        if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
            status.st_uid != ::getuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            return false;
        }
        const std::string text = readAtMost(file, kServiceFileCap);
        // A longer file is refused whole instead of being parsed cut off.
        if (text.size() > kServiceFileCap) return false;
        program = executableOfServiceFile(text);
    } catch (const std::exception&) {
        return false;
    }
    if (!program) return false;
    // The very file checked is the file run: execveat on the descriptor, never the name.
    UniqueFd executable(::open(program->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    // A caller without standard streams would have it land on 0 to 2, which the child
    // points at /dev/null before it runs the program.
    if (executable.valid() && executable.get() <= 2) executable.reset(::fcntl(executable.get(), F_DUPFD_CLOEXEC, 3));
    // A failed open or duplication leaves the descriptor invalid and stops here, before the check
    // is asked.
    if (!executable.valid() || !check_.isSignedApplication(executable)) return false;

    const char* const* environment = options_.environment != nullptr ? options_.environment : environ;
    std::vector<std::string> childEnvironment = scrubbedEnvironment(environment, layout_.home());
    // The first text is merely the name the program sees as its own; the descriptor decides what
    // runs.
    std::vector<std::string> arguments{"Hushwarden", "--background"};
    std::vector<char*> argv = pointers(arguments);
    std::vector<char*> envp = pointers(childEnvironment);
    const int executableFd = executable.get();

    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        // The intermediate process: a new session, then the grandchild, which init (or
        // the nearest subreaper) adopts once this one ends.
        prepareChild();
        // A freshly forked child leads no process group, which setsid requires. The grandchild
        // then belongs to the new session without leading it, so opening a terminal does not make
        // that its controlling one.
        if (::setsid() < 0) _exit(127);
        const pid_t grandchild = ::fork();
        if (grandchild < 0) _exit(127);
        // Ending at once lets the parent's wait finish without waiting for the application itself.
        if (grandchild > 0) _exit(0);
        // The descriptor must stay open until execveat and close with it. With number 7, the calls
        // below close 3 to 6 and everything from 8 up; with 3, the first range is 3 to 2, which
        // the kernel rejects, and there is nothing to close.
        if (::fcntl(executableFd, F_SETFD, FD_CLOEXEC) != 0) _exit(127);
        ::syscall(SYS_close_range, 3U, static_cast<unsigned>(executableFd) - 1U, 0U);
        ::syscall(SYS_close_range, static_cast<unsigned>(executableFd) + 1U, ~0U, 0U);
        ::syscall(SYS_execveat, executableFd, "", argv.data(), envp.data(), AT_EMPTY_PATH);
        _exit(127);
    }
    int status = -1;
    reapWithin(child, options_.activationLimit, &status);
    // True means that the grandchild was forked; a failure in it afterwards, including a failed
    // execveat, is not seen here.
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace hushwarden
