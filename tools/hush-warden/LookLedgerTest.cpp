// The ledger of the tool's looks into folders, in a temporary runtime folder. Its lines name
// real processes of this account's (stand-ins that wait until the test ends them, as workers
// stuck in a share do).
#include "tools/hush-warden/LookLedger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/LockFile.h"
#include "platform/process/StuckWorkers.h"
#include "tests/testkit/CountedAllocations.h"
#include "tests/testkit/Processes.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using namespace std::chrono_literals;

// The workers the ledger names, in order, each as often as it is named.
std::vector<pid_t> notedWorkers(const std::string& ledger) {
    std::vector<pid_t> pids;
    for (const LookLedger::Line& line : LookLedger::parse(testing::readFile(ledger))) pids.push_back(line.worker);
    std::sort(pids.begin(), pids.end());
    return pids;
}

// Runs beginning looks at once, each with a worker of its own into a folder of its own (as
// many as StuckWorkers allows in one share): every look is noted, whichever run wrote the
// ledger last, as each decides and notes under the ledger's lock.
TEST(LookLedger, RunsBeginningAtOnceNoteEveryLook) {
    const testing::TempDirectory directory;
    const std::string runtime = directory / "run";
    testing::makeDirectory(runtime);
    constexpr int runs = static_cast<int>(StuckWorkers::limit);
    std::vector<testing::ForkedChild> workers;
    for (int i = 0; i < runs; ++i) {
        workers.push_back(testing::stuckStandIn());
        ASSERT_TRUE(workers.back().started());
    }
    // All runs wait at the gate and go together once it closes; each stays until the test ends
    // it, as a run whose look is under way does.
    testing::Pipe gate = testing::makePipe();
    testing::Pipe done = testing::makePipe();
    std::vector<testing::ForkedChild> looking;
    for (int i = 0; i < runs; ++i) {
        const pid_t worker = workers[static_cast<std::size_t>(i)].pid();
        looking.push_back(testing::ForkedChild::start([&gate, &done, &runtime, worker, i] {
            gate.write.reset();
            done.read.reset();
            std::optional<UniqueFd> folder = LookLedger::folder(runtime, "", "");
            if (!folder) return 2;
            // Patience for many runs on a busy machine: this judges what is noted, not how fast.
            LookLedger ledger(std::move(*folder), std::chrono::minutes(2));
            (void)testing::receiveByte(gate.read);
            const auto turn = ledger.begin("/share/" + std::to_string(i), true, std::chrono::steady_clock::now() + 2min,
                                           -1, [worker] { return std::optional<pid_t>(worker); });
            if (turn != SharedLooks::Turn::go || !testing::sendByte(done.write, 'n')) return 3;
            for (;;) ::pause();
        }));
        ASSERT_TRUE(looking.back().started());
    }
    done.write.reset();
    gate.write.reset();
    std::string noted;
    ASSERT_TRUE(testing::waitForOutput(done.read, noted, std::string(runs, 'n'), 120s)) << noted;
    std::vector<pid_t> expected;
    for (const testing::ForkedChild& worker : workers) expected.push_back(worker.pid());
    std::sort(expected.begin(), expected.end());
    const std::string file = runtime + "/hushwarden/" + LookLedger::fileName;
    EXPECT_EQ(notedWorkers(file), expected);
    EXPECT_EQ(testing::modeOf(file), 0600U);
}

// Runs beginning looks into one folder at once, each with a worker of its own whose start
// takes a while: one goes, and the others find its look under way and wait for it (here to
// their deadlines, as it never ends), since each decides and notes its worker under one hold
// of the lock. A lock let go while the worker starts would let a second run decide before the
// first was noted, and send a second worker into the folder.
TEST(LookLedger, RunsLookingIntoOneFolderAtOnceSendOneWorker) {
    const testing::TempDirectory directory;
    const std::string runtime = directory / "run";
    testing::makeDirectory(runtime);
    constexpr int runs = 4;
    std::vector<testing::ForkedChild> workers;
    for (int i = 0; i < runs; ++i) {
        workers.push_back(testing::stuckStandIn());
        ASSERT_TRUE(workers.back().started());
    }
    testing::Pipe gate = testing::makePipe();
    testing::Pipe turns = testing::makePipe();
    std::vector<testing::ForkedChild> looking;
    for (int i = 0; i < runs; ++i) {
        const pid_t worker = workers[static_cast<std::size_t>(i)].pid();
        looking.push_back(testing::ForkedChild::start([&gate, &turns, &runtime, worker] {
            gate.write.reset();
            turns.read.reset();
            std::optional<UniqueFd> folder = LookLedger::folder(runtime, "", "");
            if (!folder) return 2;
            LookLedger ledger(std::move(*folder), std::chrono::minutes(2));
            (void)testing::receiveByte(gate.read);
            const auto turn = ledger.begin("/share/one", true, std::chrono::steady_clock::now() + 5s, -1, [worker] {
                // A start on a busy machine: long enough for every other run to decide meanwhile.
                std::this_thread::sleep_for(200ms);
                return std::optional<pid_t>(worker);
            });
            if (!testing::sendByte(turns.write, turn == SharedLooks::Turn::go ? 'g' : 'w')) return 3;
            // Until the test ends it, as a run whose look is under way.
            for (;;) ::pause();
        }));
        ASSERT_TRUE(looking.back().started());
    }
    turns.write.reset();
    gate.write.reset();
    std::string said;
    // Each run's turn, one byte each, as they come: the waiting ones' at their deadlines.
    const auto limit = std::chrono::steady_clock::now() + 120s;
    while (said.size() < static_cast<std::size_t>(runs) && std::chrono::steady_clock::now() < limit) {
        (void)testing::waitForOutput(turns.read, said, "\n", 100ms);
    }
    ASSERT_EQ(said.size(), static_cast<std::size_t>(runs)) << said;
    EXPECT_EQ(std::count(said.begin(), said.end(), 'g'), 1) << said;
    EXPECT_EQ(notedWorkers(runtime + "/hushwarden/" + LookLedger::fileName).size(), 1U);
}

// A ledger that cannot be read whole (grown past its cap, by whatever wrote it), or one another
// run rewrote without this run's line while its look was under way: the run's own worker,
// left stuck, is noted all the same, beside the lines that could be read, and the file is
// rewritten from them. Before, a ledger past the cap read as empty, and was emptied at the
// run's next write, its own stuck worker forgotten.
TEST(LookLedger, ARunsOwnStuckWorkerIsNotedInALedgerThatCouldNotBeReadWhole) {
    testing::ForkedChild kept = testing::stuckStandIn();
    ASSERT_TRUE(kept.started());
    // Noted by a run that has ended, first in the file.
    const std::string keptLine = std::to_string(kept.pid()) + " " +
                                 std::to_string(testing::processStartTicks(kept.pid())) + " 0 0 0 /share/kept\n";
    // Lines of workers long gone, past the cap; the last cut off in the middle.
    std::string overgrown = keptLine;
    while (overgrown.size() <= 70U * 1024U) overgrown += "1 1 0 0 0 /share/gone\n";
    overgrown += "1 1 0";
    struct Case {
        const char* label;
        // The ledger before the run's look, and as another run leaves it meanwhile (when not empty).
        std::string before;
        std::string meanwhile;
        std::vector<pid_t> othersNoted;
    };
    const Case cases[] = {
        {"grown past its cap", overgrown, "", {kept.pid()}},
        {"rewritten without its line", keptLine, overgrown.substr(0, 10), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const testing::TempDirectory directory;
        const std::string runtime = directory / "run";
        testing::makeDirectory(runtime);
        testing::makeDirectory(runtime + "/hushwarden", 0700);
        const std::string file = runtime + "/hushwarden/" + LookLedger::fileName;
        testing::writeFile(file, c.before, 0600);
        testing::ForkedChild own = testing::stuckStandIn();
        ASSERT_TRUE(own.started());
        std::optional<UniqueFd> folder = LookLedger::folder(runtime, "", "");
        ASSERT_TRUE(folder);
        LookLedger ledger(std::move(*folder), 30s);
        ASSERT_EQ(ledger.begin("/share/own", true, std::chrono::steady_clock::now() + 30s, -1,
                               [&] { return std::optional<pid_t>(own.pid()); }),
                  SharedLooks::Turn::go);
        if (!c.meanwhile.empty()) testing::writeFile(file, c.meanwhile, 0600);
        ledger.leftStuck();
        std::vector<pid_t> expected = c.othersNoted;
        expected.push_back(own.pid());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(notedWorkers(file), expected);
        EXPECT_LT(testing::readFile(file).size(), 4096U) << "not rewritten";
        // The next run finds it stuck there, and sends none.
        std::optional<UniqueFd> again = LookLedger::folder(runtime, "", "");
        ASSERT_TRUE(again);
        LookLedger next(std::move(*again), 30s);
        EXPECT_EQ(next.begin("/share/own", true, std::chrono::steady_clock::now() + 30s, -1,
                             [] { return std::optional<pid_t>(); }),
                  SharedLooks::Turn::stuck);
    }
}

// The bytes this process has read so far, as the kernel counts them (every read and pread).
std::uint64_t bytesReadSoFar() {
    const std::string io = testing::readFile("/proc/self/io");
    const std::size_t at = io.find("rchar: ");
    return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

// A ledger of hundreds of MiB (a file grown by whatever wrote it, here a sparse one) is read
// no further than its cap and never held whole: a look reads and holds a few KiB of it, keeps
// the lines within the cap, and cuts the file back to the lines it writes. The bytes read are
// the kernel's count for this process, the bytes held those taken through operator new.
TEST(LookLedger, AHugeLedgerIsNeitherReadWholeNorHeld) {
    testing::ForkedChild kept = testing::stuckStandIn();
    testing::ForkedChild own = testing::stuckStandIn();
    ASSERT_TRUE(kept.started() && own.started());
    const testing::TempDirectory directory;
    const std::string runtime = directory / "run";
    testing::makeDirectory(runtime);
    testing::makeDirectory(runtime + "/hushwarden", 0700);
    const std::string file = runtime + "/hushwarden/" + LookLedger::fileName;
    testing::writeFile(file, std::to_string(kept.pid()) + " " + std::to_string(testing::processStartTicks(kept.pid())) +
                                 " 0 0 0 /share/kept\n", 0600);
    constexpr off_t huge = off_t{300} * 1024 * 1024;
    ASSERT_EQ(::truncate(file.c_str(), huge), 0);
    std::optional<UniqueFd> folder = LookLedger::folder(runtime, "", "");
    ASSERT_TRUE(folder);
    LookLedger ledger(std::move(*folder), 30s, MountTable::parse(""));

    const std::uint64_t readBefore = bytesReadSoFar();
    const testing::AllocationWindow held;
    ASSERT_EQ(ledger.begin("/share/own", true, std::chrono::steady_clock::now() + 30s, -1,
                           [&] { return std::optional<pid_t>(own.pid()); }),
              SharedLooks::Turn::go);
    ledger.leftStuck();
    const std::uint64_t read = bytesReadSoFar() - readBefore;
    const std::size_t peak = held.peakAboveStart();

    EXPECT_LT(read, 1024U * 1024U) << "read of a ledger of " << huge << " bytes";
    EXPECT_LT(peak, 1024U * 1024U) << "held of a ledger of " << huge << " bytes";
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_LT(after.st_size, 4096) << "not cut back";
    std::vector<pid_t> both{kept.pid(), own.pid()};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(notedWorkers(file), both);
}

// While another run holds the ledger's lock (one stopped in a debugger, say), a look goes
// ahead unnoted at the bound rather than wait: the ledger stays as it was. Once the lock is
// let go the next look is noted beside the line already there, and struck off once answered.
TEST(LookLedger, ALookGoesAheadUnnotedRatherThanWaitForAHeldLock) {
    const testing::TempDirectory directory;
    const std::string runtime = directory / "run";
    testing::makeDirectory(runtime);
    const std::string file = runtime + "/hushwarden/" + LookLedger::fileName;
    std::optional<UniqueFd> folder = LookLedger::folder(runtime, "", "");
    ASSERT_TRUE(folder);
    testing::ForkedChild first = testing::stuckStandIn();
    testing::ForkedChild second = testing::stuckStandIn();
    ASSERT_TRUE(first.started() && second.started());
    // Noted by a run that has ended: stuck.
    testing::writeFile(file, std::to_string(first.pid()) + " " + std::to_string(testing::processStartTicks(first.pid())) +
                                 " 0 0 0 /share/first\n", 0600);
    const std::string before = testing::readFile(file);
    std::optional<FileLock> held = LockFile::tryExclusiveAt(*folder, LookLedger::fileName);
    LookLedger ledger(std::move(*folder), 50ms);
    const auto secondWorker = [&] { return std::optional<pid_t>(second.pid()); };
    ASSERT_TRUE(held);
    EXPECT_EQ(ledger.begin("/share/second", true, std::chrono::steady_clock::now() + 30s, -1, secondWorker),
              SharedLooks::Turn::go);
    ledger.answered();
    EXPECT_EQ(testing::readFile(file), before);
    held.reset();
    EXPECT_EQ(ledger.begin("/share/second", true, std::chrono::steady_clock::now() + 30s, -1, secondWorker),
              SharedLooks::Turn::go);
    std::vector<pid_t> both{first.pid(), second.pid()};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(notedWorkers(file), both);
    ledger.answered();
    // Rewritten in place, shorter: nothing of the struck-off line is left behind it.
    EXPECT_EQ(testing::readFile(file), before);
    // The first is stuck there: a look into its folder is not begun, under any spelling.
    EXPECT_EQ(ledger.begin("/share//first/", true, std::chrono::steady_clock::now() + 30s, -1, secondWorker),
              SharedLooks::Turn::stuck);
    EXPECT_EQ(notedWorkers(file), std::vector<pid_t>{first.pid()});
}

// The ledger lives in the first private folder of the account's: the session's runtime
// folder, the account's own (/run/user/<euid>) when it is private to it, then ~/.cache (made
// when missing). A folder that is another account's, or open to others, is passed over; none
// of them sound: no ledger.
TEST(LookLedger, LivesInTheFirstPrivateFolderOfTheAccounts) {
    const testing::TempDirectory directory;
    const std::string runtime = directory / "runtime";
    const std::string account = directory / "account";
    const std::string open = directory / "open";
    const std::string home = directory / "home";
    testing::makeDirectory(runtime);
    testing::makeDirectory(account);
    testing::makeDirectory(open, 0755);
    testing::makeDirectory(home, 0755);
    // The home through a link (/home -> usr/home); a home whose ~/.cache is a link of the
    // account's to a private folder of its own; one whose ~/.cache leads to a folder every
    // account writes in.
    const std::string linkedHome = directory / "linked-home";
    ASSERT_EQ(::symlink("home", linkedHome.c_str()), 0);
    const std::string keptCache = directory / "disk/cache";
    testing::makeDirectory(directory / "disk", 0755);
    testing::makeDirectory(keptCache, 0700);
    const std::string cacheLinked = directory / "cache-linked";
    testing::makeDirectory(cacheLinked, 0755);
    ASSERT_EQ(::symlink("../disk/./cache", (cacheLinked + "/.cache").c_str()), 0);
    const std::string cacheOpen = directory / "cache-open";
    testing::makeDirectory(cacheOpen, 0755);
    testing::makeDirectory(directory / "everyones", 01777);
    ASSERT_EQ(::symlink((directory / "everyones").c_str(), (cacheOpen + "/.cache").c_str()), 0);
    struct Case {
        const char* what;
        std::string runtime;
        std::string account;
        std::string home;
        std::string expected;  // the folder holding "hushwarden"; empty: none
    };
    const std::vector<Case> cases{
        {"the session's", runtime, account, home, runtime},
        {"no session's", "", account, home, account},
        {"a session's that is not there", directory / "gone", account, home, account},
        {"an account's open to others", "", open, home, home + "/.cache"},
        {"no runtime folder", "", directory / "gone", home, home + "/.cache"},
        {"a relative one", "run", "", home, home + "/.cache"},
        {"nothing", "", "", "", ""},
        {"a home through a link", "", "", linkedHome, home + "/.cache"},
        {"a ~/.cache linked to the account's own", "", "", cacheLinked, keptCache},
        {"a ~/.cache linked to a folder everyone writes in", "", "", cacheOpen, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<UniqueFd> found = LookLedger::folder(c.runtime, c.account, c.home);
        ASSERT_EQ(found.has_value(), !c.expected.empty());
        if (!found) continue;
        struct stat made {};
        struct stat expected {};
        ASSERT_EQ(::fstat(found->get(), &made), 0);
        ASSERT_EQ(::stat((c.expected + "/hushwarden").c_str(), &expected), 0);
        EXPECT_EQ(made.st_ino, expected.st_ino);
        EXPECT_EQ(made.st_mode & 07777, 0700U);
    }
    EXPECT_EQ(testing::modeOf(home + "/.cache"), 0700U);

    // A ~/.cache that leads to another account's folder, or through a link another account
    // put there: no ledger.
    if (::geteuid() == 0) {
        const std::string theirs = directory / "theirs";
        testing::makeDirectory(theirs, 0700);
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        const std::string toTheirs = directory / "to-theirs";
        testing::makeDirectory(toTheirs, 0755);
        ASSERT_EQ(::symlink(theirs.c_str(), (toTheirs + "/.cache").c_str()), 0);
        const std::string byThem = directory / "by-them";
        testing::makeDirectory(byThem, 01777);
        ASSERT_EQ(::symlink(keptCache.c_str(), (byThem + "/.cache").c_str()), 0);
        ASSERT_EQ(::lchown((byThem + "/.cache").c_str(), 65534, 65534), 0);
        for (const std::string& refused : {toTheirs, byThem}) {
            SCOPED_TRACE(refused);
            EXPECT_FALSE(LookLedger::folder("", "", refused).has_value());
        }
    }

    // Another account's folder (su keeps the session's): passed over for the next.
    if (::geteuid() == 0) {
        const std::string others = directory / "others";
        testing::makeDirectory(others);
        ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
        const std::optional<UniqueFd> found = LookLedger::folder(others, account, home);
        ASSERT_TRUE(found);
        struct stat made {};
        struct stat expected {};
        ASSERT_EQ(::fstat(found->get(), &made), 0);
        ASSERT_EQ(::stat((account + "/hushwarden").c_str(), &expected), 0);
        EXPECT_EQ(made.st_ino, expected.st_ino);
    }
}

}  // namespace
}  // namespace hushwarden
