// The ledger of the tool's looks into folders, in a temporary runtime folder. Its lines name
// real processes of this account's (stand-ins that wait until the test ends them, as workers
// stuck in a share do).
#include "tools/hush-warden/LookLedger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/files/LockFile.h"
#include "platform/process/StuckWorkers.h"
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
