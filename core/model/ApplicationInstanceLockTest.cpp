#include "core/model/ApplicationInstanceLock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/sysmacros.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <memory>
#include <optional>
#include <functional>
#include <string>
#include <thread>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/process/ProcessEntry.h"
#include "tests/testkit/Attacks.h"
#include "tests/testkit/Processes.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using testing::TempDirectory;
using Attempt = ApplicationInstanceLockAttempt;
using Preflight = ApplicationRunningCopyPreflight;

constexpr const char* kLockName = ".application-instance.lock";

// ---- running-copy choice ----

ProcessInstanceIdentity id(std::int32_t pid, std::uint64_t seconds, std::uint64_t micros) { return {pid, seconds, micros}; }

struct PreflightCase {
    const char* label;
    std::optional<ProcessInstanceIdentity> current;
    std::vector<std::optional<ProcessInstanceIdentity>> others;
    Preflight expected;
};

class RunningCopyChoice : public ::testing::TestWithParam<PreflightCase> {};

TEST_P(RunningCopyChoice, DecidesByStartTimeThenPid) {
    EXPECT_EQ(ApplicationInstanceSelectionPolicy::preflight(GetParam().current, GetParam().others), GetParam().expected);
}

const ProcessInstanceIdentity kSelf = id(500, 1000, 500);

INSTANTIATE_TEST_SUITE_P(
    Table, RunningCopyChoice,
    ::testing::Values(
        PreflightCase{"Alone", kSelf, {}, Preflight::proceed},
        PreflightCase{"OnlyLaterCopies", kSelf, {id(9, 1001, 0), id(10, 1000, 501), id(501, 1000, 500)}, Preflight::proceed},
        PreflightCase{"EarlierSecondDespiteMoreMicroseconds", kSelf, {id(900, 999, 999'999)}, Preflight::earlierCopy},
        PreflightCase{"SameSecondFewerMicroseconds", kSelf, {id(900, 1000, 499)}, Preflight::earlierCopy},
        PreflightCase{"SameInstantSmallerPid", kSelf, {id(499, 1000, 500)}, Preflight::earlierCopy},
        PreflightCase{"EarlierCopyAfterLaterOnes", kSelf, {id(9, 2000, 0), id(900, 10, 0)}, Preflight::earlierCopy},
        PreflightCase{"SecondsComparedUnsigned", id(5, 1, 0), {id(900, UINT64_MAX, 0)}, Preflight::proceed},
        PreflightCase{"CurrentUnreadable", std::nullopt, {}, Preflight::unsafeState},
        // An unreadable copy might be the earliest: it outranks a readable earlier one.
        PreflightCase{"OtherUnreadableAfterEarlierCopy", kSelf, {id(900, 1, 0), std::nullopt}, Preflight::unsafeState},
        PreflightCase{"OtherUnreadableAmongLater", kSelf, {std::nullopt, id(900, 2000, 0)}, Preflight::unsafeState}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

// ---- the lock ----

// A forked process that tries the lock, reports its attempt and keeps whatever it got
// until it is killed. With a start gate, it waits until the gate's write end is closed,
// so several holders race for real.
class LockHolder {
public:
    explicit LockHolder(const std::string& directory, testing::Pipe* gate = nullptr)
        : LockHolder(directory, gate, testing::makePipe()) {}
    ~LockHolder() { stop(); }

    // Killed, not asked to exit: a crashed copy must not block the next start either.
    void stop() {
        child_.kill();
        report_.reset();
    }
    [[nodiscard]] int pid() const noexcept { return child_.pid(); }
    [[nodiscard]] Attempt attempt() {
        if (!attempt_) {
            const std::optional<char> outcome = testing::receiveByte(report_);
            EXPECT_TRUE(outcome.has_value());
            attempt_ = static_cast<Attempt>(outcome.value_or(-1));
        }
        return *attempt_;
    }

private:
    LockHolder(const std::string& directory, testing::Pipe* gate, testing::Pipe report)
        : child_(testing::ForkedChild::start([&] {
              report.read.reset();
              if (gate != nullptr) {
                  gate->write.reset();
                  while (testing::receiveByte(gate->read)) {
                  }
              }
              ApplicationInstanceLock lock(directory);
              (void)testing::sendByte(report.write, static_cast<char>(lock.tryAcquire()));
              for (;;) ::pause();
              return 0;
          })),
          report_(std::move(report.read)) {
        if (!child_.started()) std::abort();
    }

    testing::ForkedChild child_;
    UniqueFd report_;
    std::optional<Attempt> attempt_;
};

struct stat statOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

TEST(ApplicationInstanceLock, CreatesAPrivateLockAndHoldsItForItsLifetime) {
    TempDirectory temp;
    const std::string folder = temp / "Hushwarden";
    EXPECT_EQ(ApplicationInstanceLock::lockFileName(), kLockName);
    {
        const mode_t old = ::umask(0);
        ApplicationInstanceLock lock(folder);
        EXPECT_EQ(lock.descriptor(), -1) << "the constructor touches nothing";
        ASSERT_EQ(lock.tryAcquire(), Attempt::acquired);
        ::umask(old);
        EXPECT_EQ(statOf(folder).st_mode & 07777, 0700u);
        EXPECT_EQ(statOf(folder + "/" + kLockName).st_mode & 07777, 0600u);

        const int held = lock.descriptor();
        ASSERT_GE(held, 0);
        // Even with the file gone, a second acquire reopens nothing: it already holds.
        ASSERT_EQ(::unlink((folder + "/" + kLockName).c_str()), 0);
        lock.acquire();
        EXPECT_EQ(lock.descriptor(), held);
    }
    // Released when the object ended; the next start takes it again.
    ApplicationInstanceLock next(folder);
    EXPECT_EQ(next.tryAcquire(), Attempt::acquired);
}

TEST(ApplicationInstanceLock, AnotherProcessHoldingItMeansAlreadyRunning) {
    TempDirectory temp;
    const std::string folder = temp / "Hushwarden";
    LockHolder holder(folder);
    ASSERT_EQ(holder.attempt(), Attempt::acquired);

    ApplicationInstanceLock lock(folder);
    EXPECT_EQ(lock.tryAcquire(), Attempt::alreadyRunning);
    EXPECT_EQ(lock.descriptor(), -1);
    try {
        lock.acquire();
        FAIL() << "acquired a lock another process holds";
    } catch (const ApplicationInstanceLockError& e) {
        EXPECT_EQ(e, ApplicationInstanceLockError(ApplicationInstanceLockError::Code::alreadyRunning));
    }

    // When the holder exits (or crashes) the kernel drops its lock; the same object retries.
    holder.stop();
    EXPECT_EQ(lock.tryAcquire(), Attempt::acquired);
}

std::vector<int> holderPids(const std::string& folder) {
    std::vector<int> pids;
    for (const ApplicationInstanceLockHolder& holder : ApplicationInstanceLock::holders(folder).processes) {
        pids.push_back(holder.pid);
    }
    return pids;
}

// Who holds the lock is read from the kernel's list of locks, without taking the lock: a
// look while it is held, after it was let go, and where there never was a lock file.
TEST(ApplicationInstanceLock, ItsHolderIsSeenWithoutTakingItsLock) {
    TempDirectory temp;
    const std::string folder = temp / "Hushwarden";
    EXPECT_FALSE(ApplicationInstanceLock::holders(folder).held) << "no folder";
    {
        LockHolder holder(folder);
        ASSERT_EQ(holder.attempt(), Attempt::acquired);
        EXPECT_TRUE(ApplicationInstanceLock::holders(folder).held);
        EXPECT_THAT(holderPids(folder), ::testing::ElementsAre(holder.pid()));
        // The look took nothing: the holder still holds, and no one else gets it.
        ApplicationInstanceLock other(folder);
        EXPECT_EQ(other.tryAcquire(), Attempt::alreadyRunning);
        holder.stop();
    }
    EXPECT_FALSE(ApplicationInstanceLock::holders(folder).held) << "let go";
    ApplicationInstanceLock next(folder);
    EXPECT_EQ(next.tryAcquire(), Attempt::acquired);
}

// A line of the kernel's list of locks, read alone. The list names a file by its
// superblock's device, which is the mount's: on btrfs stat gives a subvolume's device of its
// own (seen: 00:29 from stat, 00:28 in the list), and only the mount's finds the holder.
TEST(ApplicationInstanceLock, ReadsALockLineByTheMountsDeviceAndTheInode) {
    const LockedFileIdentity subvolume{
        .statDevice = ::makedev(0, 0x29), .mountDevice = ::makedev(0, 0x28), .inode = 10953891};
    const LockedFileIdentity mountUnread{.statDevice = ::makedev(0, 0x29), .mountDevice = std::nullopt, .inode = 10953891};
    const LockedFileIdentity disk{.statDevice = ::makedev(0xfe, 0), .mountDevice = ::makedev(0xfe, 0), .inode = 77};
    struct Case {
        const char* label;
        const LockedFileIdentity* file;
        const char* line;
        std::optional<std::int64_t> holder;
    };
    const Case cases[] = {
        {"the superblock's device, not stat's", &subvolume, "1: FLOCK  ADVISORY  WRITE 4242 00:28:10953891 0 EOF", 4242},
        {"as a descriptor's fdinfo gives it", &subvolume, "\t1: FLOCK  ADVISORY  WRITE 4242 00:28:10953891 0 EOF", 4242},
        {"stat's device names another file system", &subvolume, "1: FLOCK  ADVISORY  WRITE 4242 00:29:10953891 0 EOF",
         std::nullopt},
        {"stat's device when the mount's is unknown", &mountUnread, "1: FLOCK  ADVISORY  WRITE 4242 00:29:10953891 0 EOF",
         4242},
        {"a major number in hexadecimal", &disk, "3: FLOCK  ADVISORY  WRITE 17 fe:00:77 0 EOF", 17},
        {"a taker in another pid namespace", &subvolume, "1: FLOCK  ADVISORY  WRITE 0 00:28:10953891 0 EOF", 0},
        {"another inode", &subvolume, "1: FLOCK  ADVISORY  WRITE 4242 00:28:10953892 0 EOF", std::nullopt},
        {"a waiter", &subvolume, "1: -> FLOCK  ADVISORY  WRITE 4243 00:28:10953891 0 EOF", std::nullopt},
        {"a shared lock", &subvolume, "1: FLOCK  ADVISORY  READ 4242 00:28:10953891 0 EOF", std::nullopt},
        {"a record lock", &subvolume, "1: POSIX  ADVISORY  WRITE 4242 00:28:10953891 0 EOF", std::nullopt},
        {"cut short", &subvolume, "1: FLOCK  ADVISORY  WRITE 4242 00:28", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ApplicationInstanceLock::lockLineHolder(c.line, *c.file), c.holder) << c.label;
    }
}

// Processes in a group of their own, all killed when the test ends, so that what a program
// forked goes too. The first of them reports on `ready` once it holds what it should.
//
// The end waits for every process of the group, not for the first alone: a child keeps the
// lock until it has run its own exit, which on a busy machine comes a while after its
// parent's, and the next look would find the lock still held. While the group lives this
// process takes in what its processes leave behind when they end (a child subreaper), so
// that it can reap them all and know when the last has gone.
class ProcessGroup {
public:
    template <class Body>
    explicit ProcessGroup(Body body) : ready_(testing::makePipe()) {
        (void)::prctl(PR_GET_CHILD_SUBREAPER, &wasSubreaper_);
        (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
        child_ = ::fork();
        if (child_ == 0) {
            ::setpgid(0, 0);
            ready_.read.reset();
            ::_exit(body(ready_.write));
        }
        ::setpgid(child_, child_);
        ready_.write.reset();
    }
    ~ProcessGroup() {
        // Sent again at each look, to whatever the group still holds: the look at once, and a
        // process forked as the first signal came goes too. A zombie still counts until it is
        // reaped, and every one of them is this process's to reap by then.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (child_ > 0 && ::kill(-child_, SIGKILL) == 0) {
            while (::waitpid(-child_, nullptr, WNOHANG) > 0) {
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "the processes of group " << child_ << " did not all end";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        (void)::prctl(PR_SET_CHILD_SUBREAPER, wasSubreaper_);
    }
    [[nodiscard]] pid_t pid() const noexcept { return child_; }
    [[nodiscard]] bool ready() { return testing::receiveByte(ready_.read).has_value(); }

private:
    testing::Pipe ready_;
    pid_t child_ = -1;
    int wasSubreaper_ = 0;
};

// A program run with its standard output on the ready pipe: it writes one byte once it holds.
int runWithOutput(const UniqueFd& ready, std::vector<std::string> argv) {
    ::dup2(ready.get(), STDOUT_FILENO);
    std::vector<char*> pointers;
    for (std::string& word : argv) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    ::execv(pointers[0], pointers.data());
    return 127;
}

bool listNames(pid_t pid, const struct stat& file) {
    std::ifstream locks("/proc/locks");
    std::string line;
    const std::string taker = " " + std::to_string(pid) + " ";
    const std::string inode = ":" + std::to_string(file.st_ino) + " ";
    while (std::getline(locks, line)) {
        if (line.find(taker) != std::string::npos && line.find(inode) != std::string::npos) return true;
    }
    return false;
}

// A holder is a process one of whose descriptors carries the lock on this very file. The
// kernel's list names the process that took it, which need not be the one that holds it
// now: the taker may have ended, or let go of its descriptor and lived on under its pid,
// while a process it forked keeps the lock.
TEST(ApplicationInstanceLock, HoldersAreTheProcessesThatKeepTheLockNotOnlyThoseThatTookIt) {
    TempDirectory temp;
    const std::string folder = temp / "Hushwarden";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string file = folder + "/" + kLockName;
    ASSERT_TRUE(UniqueFd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)).valid());
    const struct stat lockFile = statOf(file);
    auto names = [&] {
        std::vector<std::pair<int, std::string>> out;
        for (const auto& holder : ApplicationInstanceLock::holders(folder).processes) out.emplace_back(holder.pid, holder.name);
        return out;
    };
    using Named = std::vector<std::pair<int, std::string>>;

    {
        SCOPED_TRACE("another program: flock(1) with a command, which it waits for, its descriptor closed for the command");
        ProcessGroup flock([&](const UniqueFd& ready) {
            return runWithOutput(ready, {"/usr/bin/flock", "-o", "-x", "-n", file, "/bin/sh", "-c", "printf x; exec sleep 600"});
        });
        ASSERT_TRUE(flock.ready());
        EXPECT_EQ(names(), (Named{{flock.pid(), "flock"}}));
    }
    // The byte comes from sh before its exec: the holder is sleep only once the exec is done,
    // at once or, in the second script, a second later, while sh and the sleep it forked hold
    // the lock meanwhile.
    for (const char* script : {"exec 9>>\"$0\"; /usr/bin/flock -x -n 9 || exit 1; printf x; exec sleep 600",
                               "exec 9>>\"$0\"; /usr/bin/flock -x -n 9 || exit 1; printf x; /usr/bin/sleep 1; exec sleep 600"}) {
        SCOPED_TRACE(std::string("a script's flock, which ended once it took the lock for the shell: ") + script);
        ProcessGroup shell([&](const UniqueFd& ready) { return runWithOutput(ready, {"/bin/sh", "-c", script, file}); });
        ASSERT_TRUE(shell.ready());
        EXPECT_TRUE(ApplicationInstanceLock::holders(folder).held);
        const Named sleeping{{shell.pid(), "sleep"}};
        Named seen;
        (void)testing::eventually([&] { return (seen = names()) == sleeping; });
        EXPECT_EQ(seen, sleeping);
    }
    {
        SCOPED_TRACE("a taker that let go of its descriptor and lives on, its child keeping the lock");
        ProcessGroup taker([&](const UniqueFd& ready) {
            UniqueFd locked(::open(file.c_str(), O_RDWR | O_CLOEXEC));
            if (!locked.valid() || ::flock(locked.get(), LOCK_EX | LOCK_NB) != 0) return 1;
            const pid_t keeper = ::fork();
            if (keeper == 0) {
                for (;;) ::pause();
            }
            if (keeper < 0) return 1;
            locked.reset();
            (void)testing::sendByte(ready, 'x');
            for (;;) ::pause();
        });
        ASSERT_TRUE(taker.ready());
        ASSERT_TRUE(listNames(taker.pid(), lockFile)) << "the list names the taker";
        const std::vector<int> holders = holderPids(folder);
        ASSERT_EQ(holders.size(), 1u);
        EXPECT_NE(holders[0], taker.pid());
        const std::optional<ProcessEntry> keeper = ProcessEntry::open(holders[0]);
        ASSERT_TRUE(keeper.has_value());
        EXPECT_EQ(keeper->readStat().value_or(ProcStatFields{}).parentPid, taker.pid()) << "the taker's child";
    }
    // The keeper ended with its group, which waited for every process of it: nothing holds.
    EXPECT_FALSE(ApplicationInstanceLock::holders(folder).held);
}

// Every process that shares the locked descriptor holds the lock, named or not in the list:
// flock(1) and the command it runs, or the children of a script whose flock has ended.
TEST(ApplicationInstanceLock, NamesEveryProcessThatSharesTheLockedDescriptor) {
    TempDirectory temp;
    const std::string folder = temp / "Hushwarden";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string file = folder + "/" + kLockName;
    ASSERT_TRUE(UniqueFd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)).valid());
    struct Case {
        const char* label;
        std::vector<std::string> argv;
        std::vector<std::string> names;  // sorted
        bool leaderHolds;                // the first process of the group is among the holders
    };
    const std::vector<Case> cases{
        {"flock FILE sleep: flock and its child", {"/usr/bin/flock", "-x", "-n", file, "/usr/bin/sleep", "600"},
         {"flock", "sleep"}, true},
        {"flock closing its descriptor for the command", {"/usr/bin/flock", "-o", "-x", "-n", file, "/usr/bin/sleep", "600"},
         {"flock"}, true},
        {"a script's two children, its flock ended and the shell gone",
         {"/bin/sh", "-c", "exec 9>>\"$0\"; /usr/bin/flock -x -n 9 || exit 1; /usr/bin/sleep 600 & exec /usr/bin/sleep 601",
          file},
         {"sleep", "sleep"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ProcessGroup group([&](const UniqueFd&) {
            std::vector<std::string> argv = c.argv;
            std::vector<char*> pointers;
            for (std::string& word : argv) pointers.push_back(word.data());
            pointers.push_back(nullptr);
            ::execv(pointers[0], pointers.data());
            return 127;
        });
        // Until the look shows what the programs settle into: each starts under the name of
        // whoever forked it.
        std::vector<ApplicationInstanceLockHolder> seen;
        auto names = [&] {
            std::vector<std::string> out;
            for (const auto& holder : seen) out.push_back(holder.name);
            std::sort(out.begin(), out.end());
            return out;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        do {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            seen = ApplicationInstanceLock::holders(folder).processes;
        } while (names() != c.names && std::chrono::steady_clock::now() < deadline);
        EXPECT_EQ(names(), c.names);
        std::vector<int> pids;
        for (const auto& holder : seen) {
            pids.push_back(holder.pid);
            // Every holder is of the group: the leader or a process it started.
            const std::optional<ProcessEntry> process = ProcessEntry::open(holder.pid);
            ASSERT_TRUE(process.has_value());
            const std::optional<ProcStatFields> stat = process->readStat();
            ASSERT_TRUE(stat.has_value());
            EXPECT_TRUE(holder.pid == group.pid() || stat->parentPid == group.pid()) << holder.pid;
        }
        EXPECT_EQ(std::find(pids.begin(), pids.end(), group.pid()) != pids.end(), c.leaderHolds);
    }
}

// The look over a tree laid out like /proc, whose descriptor links lead somewhere else than
// their fdinfo says: a FIFO no one writes to, which would hang whoever opens it. A holder is
// found by its fdinfo alone. The list of locks names files by superblock device and inode
// only, which the file of another btrfs subvolume may share: a lock that the kernel does not
// hold on our own file is no lock, whoever the list or the fdinfo name; and a list that cannot
// be read is no answer, where the file itself answers.
TEST(ApplicationInstanceLock, HoldersAreReadFromFdinfoAloneAndConfirmedOnTheFileItself) {
    struct Case {
        const char* label;
        bool holderInTree;  // the tree has this process, its descriptor's fdinfo showing the lock
        bool fileLocked;    // the file itself is locked when the look runs
        bool held;
        bool named;
        bool listReadable = true;  // the tree has the kernel's list of locks
    };
    const Case cases[] = {
        {"a holder whose descriptor link leads elsewhere", true, true, true, true},
        {"only the list names it, and the file is locked", false, true, true, false},
        {"only the list names it, and the file is free", false, false, false, false},
        {"a process holds another file with the same device and inode", true, false, false, false},
        {"no list to read (hidepid), a holder in the tree", true, true, true, true, false},
        {"no list to read, and the file is free", false, false, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDirectory temp;
        const std::string folder = temp / "Hushwarden";
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        const std::string file = folder + "/" + kLockName;
        UniqueFd locked(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(locked.valid());
        ASSERT_EQ(::flock(locked.get(), LOCK_EX | LOCK_NB), 0);

        const std::string proc = temp / "proc";
        const std::string self = proc + "/" + std::to_string(::getpid());
        std::string link;
        testing::makeDirectory(proc);
        if (c.listReadable) testing::writeFile(proc + "/locks", testing::readFile("/proc/locks"));
        if (c.holderInTree) {
            testing::makeDirectory(self);
            testing::makeDirectory(self + "/fd");
            testing::makeDirectory(self + "/fdinfo");
            testing::writeFile(self + "/stat", testing::readFile("/proc/self/stat"));
            const std::string descriptor = std::to_string(locked.get());
            testing::writeFile(self + "/fdinfo/" + descriptor, testing::readFile("/proc/self/fdinfo/" + descriptor));
            const std::string fifo = temp / "nobody-writes";
            ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
            link = self + "/fd/" + descriptor;
            ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
            // Whoever follows the link (a stat, an open, a readlink) gives it a new access
            // time, which the mount's relatime gives it while it is no later than the change
            // time: one in the past shows any look through it, whatever came of the look.
            const struct timespec past[2] = {{.tv_sec = 946684800, .tv_nsec = 0}, {.tv_sec = 946684800, .tv_nsec = 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), past, AT_SYMLINK_NOFOLLOW), 0);
        }
        if (!c.fileLocked) locked.reset();

        const ApplicationInstanceLockHolders found = ApplicationInstanceLock::holders(folder, proc);
        EXPECT_EQ(found.held, c.held);
        std::vector<int> pids;
        for (const auto& holder : found.processes) pids.push_back(holder.pid);
        EXPECT_EQ(pids, c.named ? std::vector<int>{::getpid()} : std::vector<int>{});
        if (!link.empty()) {
            struct stat after {};
            ASSERT_EQ(::lstat(link.c_str(), &after), 0);
            EXPECT_EQ(after.st_atim.tv_sec, 946684800) << "the look went through the process's descriptor link";
        }
    }
}

// A copy of ours whose main thread has ended while another of its threads lives on (one that
// waits in a share that stopped answering, after a crash of the rest): the process keeps its
// descriptors, the lock among them, though its own folder in /proc lists none. It is named as
// the holder, from its threads' folders, and not called a program this account cannot see.
TEST(ApplicationInstanceLock, NamesAHolderWhoseMainThreadHasEnded) {
    TempDirectory temp;
    const std::string folder = temp / "Hushwarden";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string file = folder + "/" + kLockName;
    ASSERT_TRUE(UniqueFd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)).valid());
    const testing::Pipe ready = testing::makePipe();
    testing::ForkedChild holder = testing::ForkedChild::start([&]() -> int {
        const int locked = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
        if (locked < 0 || ::flock(locked, LOCK_EX | LOCK_NB) != 0) return 1;
        std::thread([] {
            for (;;) ::pause();
        }).detach();
        (void)testing::sendByte(ready.write, 'x');
        // The main thread alone ends, as the kernel ends it (pthread_exit's unwinding would
        // not get past the child's frame).
        ::syscall(SYS_exit, 0);
        return 1;
    });
    ASSERT_EQ(testing::receiveByte(ready.read), std::optional<char>('x'));
    // Its main thread is gone once its own folder lists no descriptor.
    ASSERT_TRUE(testing::eventually([&] {
        std::error_code error;
        return std::filesystem::is_empty("/proc/" + std::to_string(holder.pid()) + "/fdinfo", error) || error;
    }));

    const ApplicationInstanceLockHolders found = ApplicationInstanceLock::holders(folder);
    EXPECT_TRUE(found.held);
    std::vector<int> pids;
    for (const auto& process : found.processes) pids.push_back(process.pid);
    EXPECT_EQ(pids, std::vector<int>{holder.pid()});
}

// A copy waiting for the lock names its holders at each retry. The whole look is made again
// only when its answer may have changed: here a holder ends, then the lock is let go.
TEST(ApplicationInstanceLock, TheWaitingLookIsMadeAgainOnlyWhenItsAnswerMayHaveChanged) {
    TempDirectory temp;
    const std::string folder = temp / "Hushwarden";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const std::string file = folder + "/" + kLockName;
    ASSERT_TRUE(UniqueFd(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)).valid());
    testing::Pipe child = testing::makePipe();
    // The taker, and a child that shares its descriptor and tells its pid.
    ProcessGroup taker([&](const UniqueFd& ready) {
        child.read.reset();
        UniqueFd locked(::open(file.c_str(), O_RDWR | O_CLOEXEC));
        if (!locked.valid() || ::flock(locked.get(), LOCK_EX | LOCK_NB) != 0) return 1;
        const pid_t sharer = ::fork();
        if (sharer == 0) {
            for (;;) ::pause();
        }
        const std::int32_t pid = sharer;
        if (sharer < 0 || ::write(child.write.get(), &pid, sizeof pid) != sizeof pid) return 1;
        (void)testing::sendByte(ready, 'x');
        for (;;) ::pause();
    });
    child.write.reset();
    ASSERT_TRUE(taker.ready());
    std::int32_t sharer = 0;
    ASSERT_EQ(::read(child.read.get(), &sharer, sizeof sharer), static_cast<ssize_t>(sizeof sharer));
    auto pids = [](const ApplicationInstanceLockHolders& holders) {
        std::vector<int> out;
        for (const auto& holder : holders.processes) out.push_back(holder.pid);
        std::sort(out.begin(), out.end());
        return out;
    };

    {
        SCOPED_TRACE("each look whole, its refresh due at once");
        ApplicationInstanceLockHolderWatch watch(folder, std::chrono::seconds(0));
        EXPECT_EQ(pids(watch.look()), (std::vector<int>{std::min(taker.pid(), sharer), std::max(taker.pid(), sharer)}));
        (void)watch.look();
        EXPECT_EQ(watch.wholeLooks(), 2u);
    }
    ApplicationInstanceLockHolderWatch watch(folder, std::chrono::hours(1));
    const std::vector<int> both{std::min(taker.pid(), sharer), std::max(taker.pid(), sharer)};
    EXPECT_EQ(pids(watch.look()), both);
    for (int again = 0; again < 3; ++again) EXPECT_EQ(pids(watch.look()), both);
    EXPECT_EQ(watch.wholeLooks(), 1u) << "nothing changed";

    // Killed, the sharer stays a zombie of the taker, which never reaps it: it holds nothing.
    ASSERT_EQ(::kill(sharer, SIGKILL), 0);
    std::vector<int> seen;
    (void)testing::eventually([&] { return (seen = pids(watch.look())) == std::vector<int>{taker.pid()}; });
    EXPECT_EQ(seen, std::vector<int>{taker.pid()});
    EXPECT_EQ(watch.wholeLooks(), 2u);
    EXPECT_TRUE(watch.look().held);
    EXPECT_EQ(watch.wholeLooks(), 2u);

    ::kill(taker.pid(), SIGKILL);
    (void)testing::eventually([&] { return !watch.look().held; });
    EXPECT_FALSE(watch.look().held);
    EXPECT_TRUE(watch.look().processes.empty());
}

TEST(ApplicationInstanceLock, ExactlyOneOfManyRacingStartsWins) {
    for (int round = 0; round < 5; ++round) {
        TempDirectory temp;  // every round races on creating the folder and the file
        testing::Pipe gate = testing::makePipe();
        std::vector<std::unique_ptr<LockHolder>> holders;
        for (int i = 0; i < 6; ++i) {
            holders.push_back(std::make_unique<LockHolder>(temp / "Hushwarden", &gate));
        }
        gate.write.reset();  // opens the gate for all at once
        gate.read.reset();
        int acquired = 0;
        for (const auto& holder : holders) {
            EXPECT_NE(holder->attempt(), Attempt::unsafeState);
            acquired += holder->attempt() == Attempt::acquired ? 1 : 0;
        }
        EXPECT_EQ(acquired, 1);
    }
}

struct UnsafeCase {
    const char* label;
    std::function<void(const std::string& folder, const std::string& temp)> plant;
};

class UnsafeLock : public ::testing::TestWithParam<UnsafeCase> {};

TEST_P(UnsafeLock, RefusesWithoutRepairing) {
    TempDirectory temp;
    const std::string folder = temp / "Hushwarden";
    testing::makeDirectory(folder, 0700);
    GetParam().plant(folder, temp.path());
    const auto before = statOf(folder);

    ApplicationInstanceLock lock(folder);
    EXPECT_EQ(lock.tryAcquire(), Attempt::unsafeState);
    EXPECT_EQ(lock.descriptor(), -1);
    EXPECT_EQ(statOf(folder).st_mode, before.st_mode) << "nothing is repaired";
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, UnsafeLock,
    ::testing::Values(
        UnsafeCase{"LockFileIsSymlink",
                   [](auto& folder, auto& temp) {
                       testing::writeFile(temp + "/target", "", 0600);
                       ASSERT_EQ(::symlink((temp + "/target").c_str(), (folder + "/" + kLockName).c_str()), 0);
                   }},
        UnsafeCase{"LockFileReadableByOthers",
                   [](auto& folder, auto&) { testing::writeFile(folder + "/" + kLockName, "", 0644); }},
        UnsafeCase{"LockFileOwnerReadOnly",
                   [](auto& folder, auto&) { testing::writeFile(folder + "/" + kLockName, "", 0400); }},
        UnsafeCase{"LockFileHasSecondLink",
                   [](auto& folder, auto& temp) {
                       testing::writeFile(folder + "/" + kLockName, "", 0600);
                       ASSERT_EQ(::link((folder + "/" + kLockName).c_str(), (temp + "/second").c_str()), 0);
                   }},
        UnsafeCase{"LockFileIsFolder", [](auto& folder, auto&) { testing::makeDirectory(folder + "/" + kLockName); }},
        UnsafeCase{"LockFileOtherOwner",
                   [](auto& folder, auto&) {
                       testing::writeFile(folder + "/" + kLockName, "", 0600);
                       ASSERT_EQ(::chown((folder + "/" + kLockName).c_str(), 65534, 65534), 0);
                   }},
        UnsafeCase{"FolderOpenToOthers", [](auto& folder, auto&) { ASSERT_EQ(::chmod(folder.c_str(), 0755), 0); }},
        UnsafeCase{"FolderWithAcl",
                   [](auto& folder, auto&) { testing::plantAcl(folder, "u:65534:rwx,m::---"); }},
        UnsafeCase{"FolderIsSymlink",
                   [](auto& folder, auto& temp) {
                       ASSERT_EQ(::rmdir(folder.c_str()), 0);
                       testing::makeDirectory(temp + "/real", 0700);
                       ASSERT_EQ(::symlink((temp + "/real").c_str(), folder.c_str()), 0);
                   }}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

// A lock file another copy holds is judged before its lock is tried: only the file this
// system makes (0600) means another copy runs; any other mode is unsafe whoever holds it.
// flock failing for another reason than a holder is unsafe too: it tells of no copy.
struct HeldCase {
    const char* label;
    mode_t mode;
    bool heldByAnotherCopy;
    int flockError;  // 0: flock runs
    Attempt expected;
};

class HeldLock : public ::testing::TestWithParam<HeldCase> {};

TEST_P(HeldLock, IsJudgedBeforeItsHolder) {
    const HeldCase& row = GetParam();
    TempDirectory temp;
    const std::string folder = temp / "Hushwarden";
    testing::makeDirectory(folder, 0700);
    testing::writeFile(folder + "/" + kLockName, "", row.mode);
    std::optional<testing::LockHolder> otherCopy;
    if (row.heldByAnotherCopy) {
        otherCopy.emplace(testing::holdLockInChild(folder + "/" + kLockName, LOCK_EX));
        ASSERT_TRUE(otherCopy->holding());
    }
    // In a child of its own: a refused flock cannot be given back to this process.
    testing::ForkedChild start = testing::ForkedChild::start([&] {
        if (row.flockError != 0 && !testing::failSystemCall(SYS_flock, row.flockError)) return 100;
        ApplicationInstanceLock lock(folder);
        const Attempt attempt = lock.tryAcquire();
        return lock.descriptor() == -1 || attempt == Attempt::acquired ? static_cast<int>(attempt) : 101;
    });
    EXPECT_EQ(start.wait(), static_cast<int>(row.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeldLock,
    ::testing::Values(HeldCase{"Free", 0600, false, 0, Attempt::acquired},
                      HeldCase{"HeldAt0600", 0600, true, 0, Attempt::alreadyRunning},
                      HeldCase{"HeldAt0700", 0700, true, 0, Attempt::unsafeState},
                      HeldCase{"HeldAt0640", 0640, true, 0, Attempt::unsafeState},
                      HeldCase{"HeldWithSetUserId", 04600, true, 0, Attempt::unsafeState},
                      HeldCase{"HeldWithStickyBit", 01600, true, 0, Attempt::unsafeState},
                      HeldCase{"FreeAt0700", 0700, false, 0, Attempt::unsafeState},
                      HeldCase{"NoLockRecordsLeft", 0600, false, ENOLCK, Attempt::unsafeState},
                      HeldCase{"FlockInterrupted", 0600, false, EINTR, Attempt::unsafeState}),
    [](const auto& row) { return std::string(row.param.label); });

TEST(ApplicationInstanceLock, RelativeOrEmptyFolderIsRefusedWithoutTouchingDisk) {
    TempDirectory temp;
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(temp.path().c_str()), 0);
    for (const char* path : {"relative-lock", "", "./relative-lock"}) {
        ApplicationInstanceLock lock(path);
        EXPECT_EQ(lock.tryAcquire(), Attempt::unsafeState) << path;
    }
    ApplicationInstanceLock withNul(std::string("/tmp\0/x", 7));
    EXPECT_EQ(withNul.tryAcquire(), Attempt::unsafeState);
    EXPECT_NE(::access("relative-lock", F_OK), 0);
    ASSERT_EQ(::chdir(cwd), 0);
}

TEST(ApplicationInstanceLock, MissingParentIsUnsafeRatherThanCreated) {
    TempDirectory temp;
    ApplicationInstanceLock lock(temp / "missing/Hushwarden");
    EXPECT_EQ(lock.tryAcquire(), Attempt::unsafeState);
    EXPECT_NE(::access((temp / "missing").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace hushwarden
