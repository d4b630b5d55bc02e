// The running-copy scan on real processes: a live copy counts, one that has ended (a
// zombie not yet reaped) does not, a watched copy that is exiting still counts as itself,
// and an unwatched one that is quitting is waited for, so a waiting copy never gives up as
// unsafe at the moment another copy quits.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "app/shell/RunningCopies.h"
#include "core/authorization/LinuxProcessInspector.h"
#include "tests/testkit/Processes.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

constexpr const char* copyName = "hw-copy-probe";

// A copy of the probe name in a child process. It says when it runs under that name, and
// how it ends is up to `body`, run after that.
template <class Body>
testing::ForkedChild startCopy(testing::Pipe& ready, Body&& body) {
    auto copy = testing::ForkedChild::start([&] {
        ::prctl(PR_SET_NAME, copyName, 0, 0, 0);
        ready.read.reset();
        const char byte = 'r';
        if (::write(ready.write.get(), &byte, 1) != 1) return 1;
        ready.write.reset();
        return body();
    });
    ready.write.reset();
    char byte = 0;
    EXPECT_EQ(::read(ready.read.get(), &byte, 1), 1) << "the copy did not start";
    return copy;
}

// Waits, on its pidfd, until the process has ended (all of its threads).
bool waitForEnd(const UniqueFd& pidfd) {
    pollfd ended{pidfd.get(), POLLIN, 0};
    return ::poll(&ended, 1, 5'000) == 1;
}

UniqueFd pidfdOf(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

// A copy that exits in two steps: its main thread ends when `exit` is closed, its last
// thread (in the application, the one holding the instance lock) when `quit` is.
testing::ForkedChild startExitingCopy(testing::Pipe& ready, testing::Pipe& exit, testing::Pipe& quit) {
    auto copy = startCopy(ready, [&] {
        exit.write.reset();
        quit.write.reset();
        std::thread([fd = quit.read.get()] {
            char byte = 0;
            (void)!::read(fd, &byte, 1);  // until the parent closes its end
            ::_exit(0);
        }).detach();
        char byte = 0;
        (void)!::read(exit.read.get(), &byte, 1);
        ::syscall(SYS_exit, 0);  // the main thread alone
        return 1;
    });
    exit.read.reset();
    quit.read.reset();
    return copy;
}

// Whether the copy's main thread has ended, so its executable can no longer be read. That
// end sends this process no event: /proc is looked at until then.
bool mainThreadEnded(pid_t pid) {
    for (int look = 0; LinuxProcessInspector().instanceIdentity(pid) && look < 500; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return LinuxProcessInspector().instanceIdentity(pid) == std::nullopt;
}

TEST(RunningCopiesTest, CountsALiveCopyAndLeavesOutOneThatHasExited) {
    auto ready = testing::makePipe();
    auto quit = testing::makePipe();
    auto copy = startCopy(ready, [&] {
        quit.write.reset();
        char byte = 0;
        (void)!::read(quit.read.get(), &byte, 1);  // until the parent closes its end
        return 0;
    });
    quit.read.reset();
    const auto others = RunningCopies::others(copyName);
    ASSERT_EQ(others.size(), 1u);
    ASSERT_TRUE(others[0].has_value());
    EXPECT_EQ(others[0], LinuxProcessInspector().instanceIdentity(copy.pid()));
    EXPECT_FALSE(RunningCopies::hasEnded(copy.pid()));
    // This test process started first, so a copy started after it leaves it to proceed.
    EXPECT_EQ(ApplicationInstanceSelectionPolicy::preflight(LinuxProcessInspector().instanceIdentity(::getpid()), others),
              ApplicationRunningCopyPreflight::proceed);

    // The copy quits; until it is reaped it is a zombie whose executable cannot be read.
    const UniqueFd pidfd = pidfdOf(copy.pid());
    quit.write.reset();
    ASSERT_TRUE(waitForEnd(pidfd));
    EXPECT_TRUE(RunningCopies::hasEnded(copy.pid()));
    EXPECT_EQ(LinuxProcessInspector().instanceIdentity(copy.pid()), std::nullopt);
    EXPECT_TRUE(RunningCopies::others(copyName).empty());
    EXPECT_EQ(copy.wait(), std::optional<int>(0));
    EXPECT_TRUE(RunningCopies::others(copyName).empty());
}

// A copy that is exiting: its main thread has ended, another thread (holding, in the
// application, the instance lock) has not. Its executable can no longer be read and its
// pidfd has not ended. Unwatched it cannot be vouched for; watched, it is the copy that
// was watched, until it has ended.
TEST(RunningCopiesTest, AWatchedCopyStaysItselfWhileItExits) {
    auto ready = testing::makePipe();
    auto exit = testing::makePipe();
    auto quit = testing::makePipe();
    auto copy = startExitingCopy(ready, exit, quit);
    const UniqueFd pidfd = pidfdOf(copy.pid());
    const auto running = LinuxProcessInspector().instanceIdentity(copy.pid());
    const auto watched = RunningCopies::watch(copyName);
    exit.write.reset();
    ASSERT_TRUE(mainThreadEnded(copy.pid()));
    ASSERT_FALSE(RunningCopies::hasEnded(copy.pid()));

    const auto self = LinuxProcessInspector().instanceIdentity(::getpid());
    const auto unwatched = RunningCopies::others(copyName, {}, std::chrono::milliseconds(50));
    ASSERT_EQ(unwatched.size(), 1u);
    EXPECT_EQ(unwatched[0], std::nullopt);
    EXPECT_EQ(ApplicationInstanceSelectionPolicy::preflight(self, unwatched), ApplicationRunningCopyPreflight::unsafeState);

    // Watched before the copy began to exit; a watch made now finds nothing to hold.
    ASSERT_EQ(watched.size(), 1u);
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(watched[0].identity, *running);
    EXPECT_TRUE(RunningCopies::watch(copyName).empty());
    const auto seen = RunningCopies::others(copyName, watched);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], running);

    // Once it has ended it is left out, watched or not.
    quit.write.reset();
    ASSERT_TRUE(waitForEnd(pidfd));
    EXPECT_TRUE(RunningCopies::others(copyName, watched).empty());
    EXPECT_EQ(copy.wait(), std::optional<int>(0));
}

// A copy nobody watched (one started after this one) that is quitting: while its last
// thread finishes it cannot be read, and a moment later it is gone. Looked at with time to
// end, it is left out instead of turning a waiting copy's retry into an unsafe state.
TEST(RunningCopiesTest, AnUnwatchedCopyThatIsQuittingIsLeftOutOnceItEnds) {
    auto ready = testing::makePipe();
    auto exit = testing::makePipe();
    auto quit = testing::makePipe();
    auto copy = startExitingCopy(ready, exit, quit);
    exit.write.reset();
    ASSERT_TRUE(mainThreadEnded(copy.pid()));
    const auto self = LinuxProcessInspector().instanceIdentity(::getpid());

    // Without time to end it is a copy that cannot be vouched for.
    const auto atOnce = RunningCopies::others(copyName, {}, std::chrono::milliseconds(0));
    ASSERT_EQ(atOnce.size(), 1u);
    EXPECT_EQ(atOnce[0], std::nullopt);

    // Its last thread ends while the look waits for it.
    std::thread ender([&quit] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        quit.write.reset();
    });
    const auto withGrace = RunningCopies::others(copyName);
    ender.join();
    EXPECT_TRUE(withGrace.empty());
    EXPECT_EQ(ApplicationInstanceSelectionPolicy::preflight(self, withGrace), ApplicationRunningCopyPreflight::proceed);
    EXPECT_EQ(copy.wait(), std::optional<int>(0));
}

TEST(RunningCopiesTest, ThisProcessAloneProceeds) {
    EXPECT_EQ(RunningCopies::preflight("hw-no-such-copy"), ApplicationRunningCopyPreflight::proceed);
    EXPECT_TRUE(RunningCopies::watch("hw-no-such-copy").empty());
}

// A held lock while no copy was found: a copy holding it (one that started with this one) is
// waited for as a copy; a program that is not Hushwarden (here a real flock(1)) is named.
TEST(RunningCopiesTest, TellsAProgramHoldingTheLockFromACopy) {
    testing::TempDirectory temp;
    const std::string folder = temp / "Hushwarden";
    EXPECT_EQ(RunningCopies::lockHeldByOtherProgram(folder, copyName), std::nullopt) << "no lock file";
    {
        testing::Pipe ready = testing::makePipe();
        testing::Pipe held = testing::makePipe();
        auto copy = startCopy(ready, [&] {
            held.read.reset();
            ApplicationInstanceLock lock(folder);
            if (lock.tryAcquire() != ApplicationInstanceLockAttempt::acquired) return 1;
            (void)testing::sendByte(held.write, 'h');
            for (;;) ::pause();
        });
        held.write.reset();
        ASSERT_TRUE(testing::receiveByte(held.read).has_value()) << "the copy did not take the lock";
        EXPECT_EQ(RunningCopies::lockHeldByOtherProgram(folder, copyName), std::nullopt) << "a copy holds it";
    }
    EXPECT_EQ(RunningCopies::lockHeldByOtherProgram(folder, copyName), std::nullopt) << "free";

    const std::string lockFile = folder + "/" + std::string(ApplicationInstanceLock::lockFileName());
    // The byte comes from sh before its exec: the holder is sleep only once the exec is done,
    // at once or, in the second command, a second later, while sh and the sleep it forked
    // hold the lock meanwhile. Asked through a waiting copy's watch as well as by itself.
    for (const char* command : {"printf x; exec sleep 600", "printf x; /usr/bin/sleep 1; exec sleep 600"}) {
        for (const bool watched : {false, true}) {
            SCOPED_TRACE(std::string(command) + (watched ? ", through a watch" : ""));
            testing::Pipe ready = testing::makePipe();
            testing::ForkedChild flock = testing::ForkedChild::start([&] {
                ready.read.reset();
                ::dup2(ready.write.get(), STDOUT_FILENO);
                ::execl("/usr/bin/flock", "flock", "-x", "-n", "-F", lockFile.c_str(), "/bin/sh", "-c", command,
                        static_cast<char*>(nullptr));
                return 127;
            });
            ready.write.reset();
            char byte = 0;
            ASSERT_EQ(::read(ready.read.get(), &byte, 1), 1) << "flock did not take the lock";
            ApplicationInstanceLockHolderWatch watch(folder);
            std::optional<std::vector<ApplicationInstanceLockHolder>> holders;
            (void)testing::eventually([&] {
                holders = watched ? RunningCopies::lockHeldByOtherProgram(watch, copyName)
                                  : RunningCopies::lockHeldByOtherProgram(folder, copyName);
                return holders && holders->size() == 1 && holders->front().name == "sleep";
            });
            ASSERT_TRUE(holders.has_value());
            ASSERT_EQ(holders->size(), 1u);
            EXPECT_EQ(holders->front().pid, flock.pid());
            EXPECT_EQ(holders->front().name, "sleep");
        }
    }
}

}  // namespace
}  // namespace hushwarden
