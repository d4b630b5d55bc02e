/*
 * Helpers for tests that need real processes, pipes and limits. Parent and child keep in step
 * through pipes: one byte reports a state, and closing an end is itself a signal, so which process
 * holds which end decides whether a wait ever finishes. Waits with a time limit work from a fixed
 * steady-clock deadline, so interruptions do not stretch them. Two helpers change the calling
 * process for good and belong in a child made for the purpose.
 */
#include "tests/testkit/Processes.h"

#include "platform/files/SafeFiles.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <thread>
#include <stdexcept>

namespace hushwarden::testing {

// Both ends close on exec, so a program started later cannot hold the pipe open; a plain fork
// still copies them, and the child must close what it does not use.
Pipe makePipe() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    return Pipe{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

bool sendByte(const UniqueFd& fd, char byte) noexcept {
    for (;;) {
        const ssize_t n = ::write(fd.get(), &byte, 1);
        if (n == 1) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

// No value means end of file or an error, so a peer that died without writing is told apart from
// one that answered.
std::optional<char> receiveByte(const UniqueFd& fd) noexcept {
    for (;;) {
        char byte = 0;
        const ssize_t n = ::read(fd.get(), &byte, 1);
        if (n == 1) return byte;
        if (n < 0 && errno == EINTR) continue;
        return std::nullopt;
    }
}

// One write may take only part of the text, so the part taken is dropped and the rest tried again.
bool writeAll(const UniqueFd& fd, std::string_view text) noexcept {
    while (!text.empty()) {
        const ssize_t n = ::write(fd.get(), text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Returns at end of file, which comes only once every copy of the write end is closed, the
// caller's own included. A read error also ends it, with the text so far.
std::string readAll(const UniqueFd& fd) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return text;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

// Ignored signals and the blocked mask pass through fork and exec, so both are undone for these
// four.
void takeDefaultEndingSignals() noexcept {
    sigset_t ending;
    ::sigemptyset(&ending);
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    ::sigemptyset(&byDefault.sa_mask);
    for (const int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP}) {
        ::sigaddset(&ending, signal);
        (void)::sigaction(signal, &byDefault, nullptr);
    }
    (void)::pthread_sigmask(SIG_UNBLOCK, &ending, nullptr);
}

bool ForkedChild::endsWithin(std::chrono::milliseconds limit) const noexcept {
    // A pidfd turns readable when the process ends, without reaping it, so wait() can still
    // collect the exit status afterwards.
    const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (!pidfd.valid()) return false;
    pollfd entry{.fd = pidfd.get(), .events = POLLIN, .revents = 0};
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready > 0) return true;
        if (ready < 0 && errno != EINTR) return false;
    }
}

std::optional<int> ForkedChild::wait() noexcept {
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(pid_, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    // Forgotten once waited for: the kernel may give the number to another process, which a later
    // kill() would otherwise hit. A second wait() returns nothing, as does a child ended by a
    // signal.
    pid_ = -1;
    if (reaped < 0 || !WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

void ForkedChild::kill() noexcept {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    (void)wait();
}

// The child tries the lock, reports y or n, then keeps the descriptor open until the release pipe
// reaches its end.
LockHolder holdLockInChild(const std::string& path, int operation) {
    Pipe ready = makePipe();
    Pipe release = makePipe();
    ForkedChild child = ForkedChild::start([&] {
        // Only the parent may keep the release pipe's write end, or closing it would
        // never end the wait below.
        release.write.reset();
        ready.read.reset();
        // Opened in the child because flock belongs to the open file description: one inherited
        // from the parent would share its lock instead of competing with it. LOCK_NB turns a lock
        // already taken into an n rather than a wait.
        const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY));
        const bool locked = fd.valid() && ::flock(fd.get(), operation | LOCK_NB) == 0;
        (void)sendByte(ready.write, locked ? 'y' : 'n');
        (void)receiveByte(release.read);
        return 0;
    });
    // With the parent's copy closed, a child that dies before answering gives end of file here
    // instead of an endless wait.
    ready.write.reset();
    release.read.reset();
    const bool holding = child.started() && receiveByte(ready.read) == 'y';
    return LockHolder(std::move(child), std::move(release.write), holding);
}

bool leaveNoProcessToTheAccount(std::string& whyNot) {
    const auto failed = [&whyNot](const std::string& step) {
        whyNot = step + ": " + std::strerror(errno);
        return false;
    };
    // Root is not held to RLIMIT_NPROC, so it must be given up first.
    if (::geteuid() == 0 || ::getuid() == 0) {
        uid_t user = 65534;
        gid_t group = 65534;
        if (const passwd* nobody = ::getpwnam("nobody")) {
            user = nobody->pw_uid;
            group = nobody->pw_gid;
        }
        if (user == 0) {
            whyNot = "the account nobody is root here";
            return false;
        }
        // Groups go first and the user last, since after setuid the process no longer has the
        // right to change its groups.
        if (::setgroups(0, nullptr) != 0) return failed("root's groups cannot be let go");
        if (::setgid(group) != 0) return failed("the group nobody cannot be taken");
        if (::setuid(user) != 0) return failed("the account nobody cannot be taken");
    }
    const rlimit none{.rlim_cur = 0, .rlim_max = 0};
    // The hard limit is 0 too, so an unprivileged process cannot raise it again.
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) return failed("RLIMIT_NPROC cannot be set");
    // A real fork proves the limit works: only EAGAIN counts as success, and a child that does
    // start exits at once and is reaped.
    const pid_t probe = ::fork();
    if (probe == 0) ::_exit(0);
    if (probe > 0) {
        (void)::waitpid(probe, nullptr, 0);
        whyNot = "the kernel holds this account to no RLIMIT_NPROC (a capability kept, CAP_SYS_RESOURCE?)";
        return false;
    }
    if (errno != EAGAIN) return failed("a fork failed for another reason than the process limit");
    return true;
}

// Installs a filter that makes one system call fail with the given errno and lets the others
// through. It cannot be removed and is inherited by children. In the program, a jump of 3 from the
// architecture check and a jump of 1 from the number check both land on the final allow.
bool failSystemCall(long number, int error) noexcept {
#if defined(__x86_64__)
    constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t nativeArchitecture = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    // Calls of another architecture's numbering (the 32-bit entry points) pass untouched:
    // their numbers mean other calls.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nativeArchitecture, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
    // The kernel takes a filter from an unprivileged process only after no_new_privs is set, so
    // the order matters.
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) == 0;
}

bool LockHolder::release() noexcept {
    // Closing the last write end wakes the child, which then exits with 0 and drops the lock as
    // its descriptor closes.
    release_.reset();
    return child_.wait() == 0;
}

std::string commandOutput(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
        ::pclose(pipe);
    }
    return output;
}

// Entries end in a zero byte, so values may contain newlines. Only the first equals sign splits:
// A=b=c gives A the value b=c. A repeated name keeps its last value.
std::map<std::string, std::string> environmentOf(std::string_view envOutput) {
    std::map<std::string, std::string> variables;
    std::size_t start = 0;
    while (start < envOutput.size()) {
        const std::size_t end = envOutput.find('\0', start);
        const std::string_view entry = envOutput.substr(start, end - start);
        start = end == std::string_view::npos ? envOutput.size() : end + 1;
        const std::size_t equals = entry.find('=');
        if (equals != std::string_view::npos) {
            variables[std::string(entry.substr(0, equals))] = std::string(entry.substr(equals + 1));
        }
    }
    return variables;
}

bool waitForOutput(const UniqueFd& output, std::string& seen, std::string_view expected,
                   std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The whole of seen is searched each time, so text split across two reads is found, and text
    // left from an earlier call counts at once.
    while (seen.find(expected) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd readable{output.get(), POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[512];
        const ssize_t count = ::read(output.get(), buffer, sizeof buffer);
        if (count <= 0) return false;
        seen.append(buffer, static_cast<std::size_t>(count));
    }
    return true;
}

bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (check()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last check after the deadline catches a change during the final sleep, and means a limit
    // of 0 still checks once.
    return check();
}

std::string wireBytes(const std::function<void(const UniqueFd&)>& send) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return {};
    UniqueFd writer(ends[0]);
    const UniqueFd reader(ends[1]);
    // Nothing reads until send returns, so what it writes must fit in the socket's buffer. Closing
    // the writer then gives readAll its end.
    send(writer);
    writer.reset();
    return readAll(reader);
}

bool waitForPath(const std::string& path, std::chrono::milliseconds timeout) {
    const std::size_t slash = path.rfind('/');
    // The folder is watched because the path itself may not exist yet: a gives ., /a gives /, and
    // /tmp/a gives /tmp.
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!watch.valid() || ::inotify_add_watch(watch.get(), folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Checked after the watch is in place, so a file made in between is not missed.
    while (::access(path.c_str(), F_OK) != 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd ready{watch.get(), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(left.count())) > 0) {
            char events[4096];
            // Drains the non-blocking queue, or the next poll would return at once for old events,
            // including those of other files.
            while (::read(watch.get(), events, sizeof events) > 0) {
            }
        }
    }
    return true;
}

std::size_t trickle(const UniqueFd& socket, const std::string& bytes, std::chrono::milliseconds pause) {
    std::size_t sent = 0;
    for (; sent < bytes.size(); ++sent) {
        // MSG_NOSIGNAL makes a closed peer an error instead of a SIGPIPE, so the caller gets the
        // count sent so far.
        if (::send(socket.get(), bytes.data() + sent, 1, MSG_NOSIGNAL) != 1) break;
        std::this_thread::sleep_for(pause);
    }
    return sent;
}

std::size_t temporariesUnder(const std::string& root) {
    namespace fs = std::filesystem;
    std::size_t count = 0;
    if (!fs::exists(root)) return 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (SafeFiles::isTemporaryName(entry.path().filename().string())) ++count;
    }
    return count;
}

// Even rounds spin without sleeping until a temporary file shows, to strike while one exists, for
// at most two seconds. Odd rounds strike after 20 to 179 ms: round 1 waits 57, round 3 waits 131,
// round 5 waits 45.
void killDuringAWrite(ForkedChild& writer, const std::string& folder, int round) {
    if (round % 2 == 0) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (temporariesUnder(folder) == 0 && std::chrono::steady_clock::now() < giveUp) {
        }
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + (round * 37) % 160));
    }
    writer.kill();
}

// Returns field 22 of the stat line, or 0 when it cannot be read. Together with the pid it tells a
// process from a later one given the same number.
std::uint64_t processStartTicks(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const UniqueFd stat(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!stat.valid()) return 0;
    const std::string text = readAll(stat);
    // After the last ')': the name may hold spaces and parentheses of its own.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    // Skips the parenthesis and the space after it, to the start of field 3; 19 steps then reach
    // field 22.
    std::size_t at = close + 2;
    // Fields 3 to 21 before it, each ended by a space.
    for (int field = 3; field < 22; ++field) {
        at = text.find(' ', at);
        if (at == std::string::npos) return 0;
        ++at;
    }
    return std::strtoull(text.c_str() + at, nullptr, 10);
}

}  // namespace hushwarden::testing
