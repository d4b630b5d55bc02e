#pragma once

// Test-only helpers that make the kernel reuse a pid on purpose, so that pid-reuse
// defences are tested against a real second process rather than a simulated one.

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <linux/sched.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>

namespace hushwarden::testing {

// Asks the kernel to hand out `pid` to the next process created in this pid namespace
// (it must be free by then). Needs CAP_SYS_ADMIN or CAP_CHECKPOINT_RESTORE; false
// without them.
inline bool prepareNextPid(pid_t pid) {
    const int fd = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const std::string text = std::to_string(pid - 1);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// Starts "/usr/bin/sleep 60" as exactly `pid`, which must be free: through clone3 with
// set_tid, or else through ns_last_pid. Returns -1 where this system does not let us
// choose pids; the caller then skips its test.
inline pid_t spawnSleeperWithPid(pid_t pid) {
    auto becomeSleeper = [] {
        ::execl("/usr/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    };
    pid_t wanted = pid;
    clone_args args{};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<std::uint64_t>(&wanted);
    args.set_tid_size = 1;
    const long cloned = ::syscall(SYS_clone3, &args, sizeof args);
    if (cloned == 0) becomeSleeper();
    if (cloned > 0) return static_cast<pid_t>(cloned);
    if (!prepareNextPid(pid)) return -1;
    const pid_t child = ::fork();
    if (child == 0) becomeSleeper();
    if (child != pid) {
        if (child > 0) ::kill(child, SIGKILL);
        return -1;
    }
    return child;
}

}  // namespace hushwarden::testing
