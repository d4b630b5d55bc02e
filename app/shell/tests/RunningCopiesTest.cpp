// The running-copy scan on real processes: a live copy counts, one that has ended (a
// zombie not yet reaped) does not, nor does one whose main thread has ended while another
// of its threads stays, so a waiting copy never gives up as unsafe at the moment another
// copy quits, nor a new start while a thread of a copy that quit is held in a mount.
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

// A copy that is exiting: its main thread has ended, another thread has not (the kernel
// keeps one waiting in a mount that stopped answering). Its executable can no longer be
// read and its pidfd has not ended, yet it runs the application no more: watched or not, it
// is left out at once, so a copy starting meanwhile goes on to ask the lock.
TEST(RunningCopiesTest, ACopyWhoseMainThreadHasEndedIsLeftOut) {
    auto ready = testing::makePipe();
    auto exit = testing::makePipe();
    auto quit = testing::makePipe();
    auto copy = startExitingCopy(ready, exit, quit);
    const UniqueFd pidfd = pidfdOf(copy.pid());
    const auto watched = RunningCopies::watch(copyName);
    ASSERT_EQ(watched.size(), 1u);
    exit.write.reset();
    ASSERT_TRUE(mainThreadEnded(copy.pid()));
    ASSERT_FALSE(RunningCopies::hasEnded(copy.pid()));

    const auto self = LinuxProcessInspector().instanceIdentity(::getpid());
    const auto unwatched = RunningCopies::others(copyName, {}, std::chrono::milliseconds(0));
    EXPECT_TRUE(unwatched.empty()) << "counted as a copy that cannot be read";
    EXPECT_EQ(ApplicationInstanceSelectionPolicy::preflight(self, unwatched), ApplicationRunningCopyPreflight::proceed);
    EXPECT_TRUE(RunningCopies::others(copyName, watched, std::chrono::milliseconds(0)).empty())
        << "a watched copy was still waited for";
    EXPECT_TRUE(RunningCopies::watch(copyName).empty());

    quit.write.reset();
    ASSERT_TRUE(waitForEnd(pidfd));
    EXPECT_EQ(copy.wait(), std::optional<int>(0));
}

// A copy found running is this program started again only while it runs this very program
// file: a fork of this process is, another program under the copies' name is not (nor is a set
// of copies with one such among them), and no copy at all is not.
TEST(RunningCopiesTest, TellsACopyOfThisProgramFromAnotherProgram) {
    EXPECT_FALSE(RunningCopies::runThisProgram({}));
    auto ready = testing::makePipe();
    auto quit = testing::makePipe();
    auto same = startCopy(ready, [&] {
        quit.write.reset();
        char byte = 0;
        (void)!::read(quit.read.get(), &byte, 1);  // until the parent closes its end
        return 0;
    });
    quit.read.reset();
    const auto alone = RunningCopies::watch(copyName);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_TRUE(RunningCopies::runThisProgram(alone));

    // sleep, run through a link of the copies' name, which the kernel gives the process.
    testing::TempDirectory temp;
    const std::string link = temp / copyName;
    ASSERT_EQ(::symlink("/usr/bin/sleep", link.c_str()), 0);
    auto other = testing::ForkedChild::start([&] {
        ::execl(link.c_str(), copyName, "600", static_cast<char*>(nullptr));
        return 127;
    });
    std::vector<RunningCopies::Watched> both;
    ASSERT_TRUE(testing::eventually([&] {
        both = RunningCopies::watch(copyName);
        return both.size() == 2;
    })) << "the other program did not run under the copies' name";
    EXPECT_FALSE(RunningCopies::runThisProgram(both));
    quit.write.reset();
    EXPECT_EQ(same.wait(), std::optional<int>(0));
    const auto otherAlone = RunningCopies::watch(copyName);
    ASSERT_EQ(otherAlone.size(), 1u);
    EXPECT_EQ(otherAlone[0].identity.pid, other.pid());
    EXPECT_FALSE(RunningCopies::runThisProgram(otherAlone));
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
