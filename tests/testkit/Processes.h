#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <exception>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/UniqueFd.h"

namespace hushwarden::testing {

// Both ends of a close-on-exec pipe, each owned: a failing assertion cannot leak them.
struct Pipe {
    UniqueFd read;
    UniqueFd write;
};
// Throws std::runtime_error when the system has no descriptors left.
Pipe makePipe();

// One byte over a pipe end; false on end of file or error.
bool sendByte(const UniqueFd& fd, char byte) noexcept;
std::optional<char> receiveByte(const UniqueFd& fd) noexcept;
// All of text, or false; and everything until end of file (what was read before an error).
bool writeAll(const UniqueFd& fd, std::string_view text) noexcept;
std::string readAll(const UniqueFd& fd);

// The signals a test ends a child with (Ctrl-C's SIGINT, SIGQUIT, SIGTERM, SIGHUP) back to
// their defaults and unblocked in this process, and so in any program it then runs. A test
// run started with `&` from a script inherits SIGINT and SIGQUIT ignored, and nohup SIGHUP:
// a child left so would outlive the very signal its test sends. Only between fork and exec,
// or in a child's own body: async-signal-safe.
void takeDefaultEndingSignals() noexcept;

// A forked child process, killed (SIGKILL) and reaped when the object ends unless the test
// waited for it: a failing assertion in the parent leaves no process behind. It starts with
// the ending signals at their defaults (takeDefaultEndingSignals), whatever the test run
// inherited.
class ForkedChild {
public:
    // Runs body() in a new process and exits with the int it returns; an exception leaves
    // with 125. The child must own nothing the parent closes: close those ends in body.
    template <class Body>
    static ForkedChild start(Body&& body) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            takeDefaultEndingSignals();
            int status = 125;
            try {
                status = std::forward<Body>(body)();
            } catch (...) {
            }
            ::_exit(status);
        }
        return ForkedChild(pid);
    }

    ForkedChild(ForkedChild&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    ForkedChild& operator=(ForkedChild&&) = delete;
    ForkedChild(const ForkedChild&) = delete;
    ~ForkedChild() { kill(); }

    [[nodiscard]] bool started() const noexcept { return pid_ > 0; }
    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    // Waits for the end: the exit status, or nothing when a signal ended it.
    std::optional<int> wait() noexcept;
    // Whether it ends within `limit`, told by its pidfd; it is not reaped here, so wait()
    // still reads how it ended.
    [[nodiscard]] bool endsWithin(std::chrono::milliseconds limit) const noexcept;
    // Ends it now (SIGKILL) and reaps it; nothing when it had already been reaped.
    void kill() noexcept;

private:
    explicit ForkedChild(pid_t pid) noexcept : pid_(pid) {}
    pid_t pid_;
};

// Another process holding flock(operation) on the file at path, as a second instance in
// the middle of a change. holding() tells whether it got the lock (it never waits for
// one); the lock is let go when release() is called or the object ends.
class LockHolder {
public:
    [[nodiscard]] bool holding() const noexcept { return holding_; }
    // Lets the lock go and waits until the child has gone, so the lock is free on return.
    // True when the child ended cleanly (exit status 0) on this call.
    bool release() noexcept;
    ~LockHolder() { (void)release(); }
    LockHolder(LockHolder&&) noexcept = default;

private:
    friend LockHolder holdLockInChild(const std::string& path, int operation);
    LockHolder(ForkedChild child, UniqueFd releaseWrite, bool holding) noexcept
        : child_(std::move(child)), release_(std::move(releaseWrite)), holding_(holding) {}
    ForkedChild child_;
    UniqueFd release_;
    bool holding_;
};

// operation: LOCK_EX or LOCK_SH (LOCK_NB is added). The file must exist.
LockHolder holdLockInChild(const std::string& path, int operation);

// From now on every call of the system call `number` in this process fails with `error`
// without running, as a kernel or file system that refuses the call answers it (flock
// with ENOLCK, say). A seccomp filter, which nothing undoes: only for a ForkedChild's
// body. False when the kernel does not allow the filter.
bool failSystemCall(long number, int error) noexcept;

// Leaves this process no process of its account's to start, as when the account has used up
// its share: RLIMIT_NPROC at 0, so that fork, posix_spawn and a new thread all fail with
// EAGAIN. The kernel holds neither root nor a holder of CAP_SYS_RESOURCE to that limit, so a
// process of root's first becomes the unprivileged account nobody (its groups, group and user,
// with every capability gone), for good: what it reaches must be open to every account. A fork
// that must fail proves the limit bites. Only for a ForkedChild's body. False, with `whyNot`,
// where it cannot be made to bite here.
bool leaveNoProcessToTheAccount(std::string& whyNot);

// The variables in the output of `env -0` (NAME=value entries ended by NUL), for tests
// that look at what a program started from a shell receives.
std::map<std::string, std::string> environmentOf(std::string_view envOutput);

// What a shell command line prints on its standard output (empty when it cannot run).
std::string commandOutput(const std::string& command);

// Looks at check() every few milliseconds until it holds (true) or the limit is up (false,
// after a last look). For what another process brings about without telling: the name and
// program /proc shows for a process that was sent on with a byte before its exec, say. Keep
// what check() saw in a variable of the test and judge that, so a failure shows the last look.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Reads what a child prints on output, appending to seen, until expected appears (true)
// or the time is up or the output ends (false).
bool waitForOutput(const UniqueFd& output, std::string& seen, std::string_view expected,
                   std::chrono::milliseconds timeout);

// Waits until path exists (created or renamed into its folder, which must exist), woken
// by the kernel's notice of the change rather than by polling; false when the time is up.
bool waitForPath(const std::string& path, std::chrono::milliseconds timeout);

// The bytes a sender puts on the wire, caught on a socket pair.
std::string wireBytes(const std::function<void(const UniqueFd&)>& send);

// Sends the bytes one at a time, `pause` apart, until all went or the peer takes no more;
// how many went. A slow peer, as a server's request deadline must see it: the pauses are
// real time on purpose.
std::size_t trickle(const UniqueFd& socket, const std::string& bytes, std::chrono::milliseconds pause);

// How many temporaries of atomic writes (SafeFiles) lie anywhere below root.
std::size_t temporariesUnder(const std::string& root);

// Kills writer, which loops over writes below folder: every other round as soon as one of
// its temporaries shows (inside a write, between creating the temporary and renaming it),
// the others after a real pause spread over several operations, wherever that falls (the
// point is a kill at no chosen step).
void killDuringAWrite(ForkedChild& writer, const std::string& folder, int round);

// When `pid` started: clock ticks since boot, the 22nd field of /proc/PID/stat (what
// StuckWorkers::adopt is given); 0 when it cannot be read.
std::uint64_t processStartTicks(pid_t pid);

// A process of this account's that waits until the test ends it, as a folder worker stuck in
// a share that stopped answering does.
inline ForkedChild stuckStandIn() {
    return ForkedChild::start([] {
        for (;;) ::pause();
        return 0;
    });
}

}  // namespace hushwarden::testing
