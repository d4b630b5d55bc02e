// Stops the main thread of a running process as a debugger does, and keeps it stopped until
// the process ends: a main thread that never comes back to its event loop, whatever holds it,
// seen from outside. The process's other threads run on.
//
//   hw_shell_hold_main_thread PID
//
// Prints "held" once the thread has stopped, and ends when the process has. Exits 77 when
// this system refuses to trace the process (a Yama policy, a seccomp filter).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s PID\n", argv[0]);
        return 2;
    }
    const auto pid = static_cast<pid_t>(std::atoi(argv[1]));
    // Seizing the thread whose id is the process's attaches that thread only.
    if (::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) {
        std::perror("ptrace seize");
        return errno == EPERM ? 77 : 1;
    }
    if (::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0) {
        std::perror("ptrace interrupt");
        return 1;
    }
    int status = 0;
    bool held = false;
    for (;;) {
        const pid_t got = ::waitpid(pid, &status, __WALL);
        if (got < 0) {
            if (errno == EINTR) continue;
            std::perror("waitpid");
            return 1;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) return 0;
        // Every stop is kept: the thread is never resumed.
        if (!held) {
            held = true;
            std::printf("held\n");
            std::fflush(stdout);
        }
    }
}
