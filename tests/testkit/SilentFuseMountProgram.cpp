// A silent FUSE mount (SilentFuseMount) for tests that run programs from a script: mounted at
// PATH, a folder, or with --file a file, until SIGTERM, SIGINT or SIGHUP, which abort the
// connection (every caller waiting in it fails at once) and detach the mount.
//
//   hw_silent_fuse_mount [--file] PATH
//
// Says "mounted" once the mount is there, and "read N" each time the server has read one
// more request, whose caller now waits for good. Exits 77, saying why, where this system
// lets it mount no FUSE file system.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <string>
#include <thread>

#include "tests/testkit/SilentFuseMount.h"

int main(int argc, char** argv) {
    using hushwarden::testing::SilentFuseMount;
    const bool file = argc == 3 && std::strcmp(argv[1], "--file") == 0;
    if (argc != 2 && !file) {
        std::fprintf(stderr, "usage: %s [--file] PATH\n", argv[0]);
        return 2;
    }
    // Before the server's thread, so that only sigwait below takes them.
    sigset_t ends;
    sigemptyset(&ends);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ends, signal);
    if (::pthread_sigmask(SIG_BLOCK, &ends, nullptr) != 0) return 1;

    std::string whyNot;
    std::unique_ptr<SilentFuseMount> mount =
        SilentFuseMount::mount(argv[argc - 1], whyNot, file ? SilentFuseMount::Root::file : SilentFuseMount::Root::folder);
    if (!mount) {
        std::printf("%s\n", whyNot.c_str());
        return 77;
    }
    std::printf("mounted\n");
    std::fflush(stdout);

    std::atomic<bool> stop{false};
    std::thread counter([&] {
        for (int count = 1; !stop;) {
            if (!mount->waitForRequests(count, std::chrono::milliseconds(100))) continue;
            std::printf("read %d\n", count++);
            std::fflush(stdout);
        }
    });
    int signal = 0;
    while (::sigwait(&ends, &signal) != 0) {
    }
    stop = true;
    counter.join();
    mount.reset();
    return 0;
}
