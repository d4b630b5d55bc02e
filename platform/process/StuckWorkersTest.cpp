#include "platform/process/StuckWorkers.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/ProcessEntry.h"
#include "platform/process/WorkerProcess.h"
#include "tests/testkit/Processes.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using namespace std::chrono_literals;

// Every spelling a person may type or a picker may hand over of one folder is one key, worked
// out from the text alone: none of these folders exists, as none need for a share that no
// longer answers.
TEST(StuckWorkers, EverySpellingOfAFolderIsOneKey) {
    struct Case {
        const char* spelled;
        const char* home;
        const char* key;
    };
    const Case cases[] = {
        {"/home/u/x", "/home/u", "/home/u/x"},
        {"~/x", "/home/u", "/home/u/x"},
        {"~/x", "/home/u/", "/home/u/x"},
        {"/home/u/x/", "/home/u", "/home/u/x"},
        {"/home/u//x", "/home/u", "/home/u/x"},
        {"/home/u/./x", "/home/u", "/home/u/x"},
        {"/home/u/y/../x", "/home/u", "/home/u/x"},
        {"~//y/./..//x/.///", "/home/u", "/home/u/x"},
        {"//home/u/x", "", "/home/u/x"},
        {"/../../home/u/x", "", "/home/u/x"},
        {"/home/u/x/..", "", "/home/u"},
        {"~", "/home/u", "/home/u"},
        {"~/", "/home/u", "/home/u"},
        {"~/x", "/", "/x"},
        {"/", "", "/"},
        {"//.//", "", "/"},
        {"/..", "", "/"},
        // Names that only look like steps, and homes that are not this one's.
        {"/home/u/x..", "", "/home/u/x.."},
        {"/home/u/.x", "", "/home/u/.x"},
        {"/home/u/...", "", "/home/u/..."},
        {"/home/u/~/x", "/home/u", "/home/u/~/x"},
        {"~root/x", "/home/u", "~root/x"},
        {"~/x", "", "~/x"},
        // A relative spelling keeps the steps it climbs.
        {"x/./y/", "", "x/y"},
        {"x/../../y", "", "../y"},
        {"x/..", "", "."},
        {"", "/home/u", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StuckWorkers::folderKey(c.spelled, c.home), c.key) << "\"" << c.spelled << "\" home " << c.home;
    }
}

// With the watch in its own thread (the application's), a worker left behind is reaped the
// moment it ends, with no look or count after it to reap it on the way: a share that answers
// again late leaves no zombie behind while nothing else asks. Its state is read from /proc
// alone, which reaps nothing.
TEST(StuckWorkers, TheWatchReapsAWorkerTheMomentItEndsWithNothingElseAsked) {
    StuckWorkers::watchInBackground();
    int release[2];
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    const pid_t worker = ::fork();
    ASSERT_GE(worker, 0);
    if (worker == 0) {
        // Waits as in a share that does not answer, until the test lets it end.
        testing::takeDefaultEndingSignals();
        ::close(release[1]);
        char byte = 0;
        while (::read(release[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(release[0]);
    StuckWorkers::keep(worker, "/nonexistent-share/answers-late");
    const std::string stat = "/proc/" + std::to_string(worker) + "/stat";
    ASSERT_EQ(::access(stat.c_str(), F_OK), 0);
    ::close(release[1]);
    // A zombie keeps its /proc entry (state Z) until its parent reaps it.
    EXPECT_TRUE(testing::eventually([&] { return ::access(stat.c_str(), F_OK) != 0; }))
        << "the worker that ended is still a zombie: " << testing::readFile(stat);
}

// A look under way, a worker stuck and one adopted from an earlier run each hold their folder
// under every spelling of it: another look there by any spelling is turned away at once (its
// own bound up), and a look into another folder is not.
TEST(StuckWorkers, ALookHoldsItsFolderUnderEverySpelling) {
    const std::string folder = "/nonexistent-share/project";
    const std::vector<std::string> spellings{folder, folder + "/", "/nonexistent-share//project",
                                             "/nonexistent-share/./project/", "/nonexistent-share/other/../project",
                                             "//nonexistent-share/project/."};
    const auto turnedAway = [](const std::string& spelled) {
        const StuckWorkers::Look look(spelled, std::chrono::steady_clock::now());
        return look.admission() == StuckWorkers::Look::Admission::stuck;
    };
    // `stuck`: by a worker left there, which stuckIn tells too.
    const auto heldUnderEverySpelling = [&](bool stuck) {
        for (const std::string& spelled : spellings) {
            EXPECT_TRUE(turnedAway(spelled)) << spelled;
            EXPECT_EQ(StuckWorkers::stuckIn(spelled), stuck) << spelled;
        }
        EXPECT_FALSE(turnedAway("/nonexistent-share/project2"));
        EXPECT_FALSE(turnedAway("/nonexistent-share"));
    };
    for (const std::string& held : spellings) {
        SCOPED_TRACE("a look into " + held);
        const StuckWorkers::Look look(held, std::chrono::steady_clock::now() + 30s);
        ASSERT_EQ(look.admission(), StuckWorkers::Look::Admission::taken);
        heldUnderEverySpelling(false);
    }
    EXPECT_FALSE(turnedAway(folder)) << "a look that ended still holds its folder";

    {
        SCOPED_TRACE("a worker stuck in /nonexistent-share/other/../project/");
        // Reaped by StuckWorkers once killed, as a worker of this process's is.
        const pid_t worker = ::fork();
        ASSERT_GE(worker, 0);
        if (worker == 0) {
            testing::takeDefaultEndingSignals();
            for (;;) ::pause();
        }
        StuckWorkers::keep(worker, "/nonexistent-share/other/../project/");
        heldUnderEverySpelling(true);
        ::kill(worker, SIGKILL);
        EXPECT_TRUE(testing::eventually([&] { return !StuckWorkers::stuckIn(folder); }));
    }
    {
        SCOPED_TRACE("a worker of an earlier run adopted in //nonexistent-share/./project");
        testing::ForkedChild earlier = testing::ForkedChild::start([] {
            for (;;) ::pause();
            return 0;
        });
        ASSERT_TRUE(earlier.started());
        const std::optional<ProcessEntry> entry = ProcessEntry::open(earlier.pid());
        ASSERT_TRUE(entry.has_value());
        const std::optional<ProcStatFields> stat = entry->readStat();
        ASSERT_TRUE(stat.has_value());
        StuckWorkers::adopt(earlier.pid(), stat->startTimeTicks, "//nonexistent-share/./project");
        ASSERT_TRUE(StuckWorkers::stuckIn(folder)) << "not adopted";
        heldUnderEverySpelling(true);
        earlier.kill();
        EXPECT_TRUE(testing::eventually([&] { return !StuckWorkers::stuckIn(folder); }));
    }
    EXPECT_FALSE(turnedAway(folder));
}

// A worker of an earlier run is adopted only while its pid names that very process of this
// account's: a pid now taken by another process (its start differs) or naming a process of
// another account says nothing of a look, and must not hold a folder "not responding" until
// that process ends. The stand-ins wait until the test ends them.
TEST(StuckWorkers, AdoptsOnlyTheSameProcessOfThisAccount) {
    testing::ForkedChild ours = testing::stuckStandIn();
    ASSERT_TRUE(ours.started());
    const std::uint64_t start = testing::processStartTicks(ours.pid());
    ASSERT_NE(start, 0U);
    StuckWorkers::adopt(ours.pid(), start + 1, "/nonexistent-share/reused");
    EXPECT_FALSE(StuckWorkers::stuckIn("/nonexistent-share/reused")) << "a pid taken by another process was adopted";

    // Another account's: a child that became nobody where the test runs as root, else init.
    std::optional<testing::ForkedChild> others;
    pid_t another = 1;
    if (::geteuid() == 0) {
        others.emplace(testing::ForkedChild::start([] {
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 1;
            for (;;) ::pause();
            return 0;
        }));
        ASSERT_TRUE(others->started());
        another = others->pid();
        ASSERT_TRUE(testing::eventually([&] {
            const std::optional<ProcessEntry> entry = ProcessEntry::open(another);
            return entry && entry->readEffectiveUserId() == std::optional<std::uint32_t>(65534);
        })) << "the child did not become nobody";
    } else {
        const std::optional<ProcessEntry> init = ProcessEntry::open(1);
        if (!init || init->readEffectiveUserId() == std::optional<std::uint32_t>(::geteuid())) {
            GTEST_SKIP() << "no process of another account's to name here";
        }
    }
    StuckWorkers::adopt(another, testing::processStartTicks(another), "/nonexistent-share/another-account");
    EXPECT_FALSE(StuckWorkers::stuckIn("/nonexistent-share/another-account"))
        << "a process of another account's was adopted";

    // The same process, named rightly, is adopted.
    StuckWorkers::adopt(ours.pid(), start, "/nonexistent-share/reused");
    EXPECT_TRUE(StuckWorkers::stuckIn("/nonexistent-share/reused"));
    ours.kill();
    EXPECT_TRUE(testing::eventually([] { return !StuckWorkers::stuckIn("/nonexistent-share/reused"); }));
}

// Stuck workers count by the mount that holds their folders: at most `limit` in one share and
// `limit` shares, so that a dead share with many folders chosen in it refuses a new worker for
// its own folders only. A worker whose mount is not known counts as a share of its own.
TEST(StuckWorkers, TheLimitCountsWorkersInAShareAndShares) {
    const auto in = [](std::vector<std::uint64_t> mounts) {
        std::vector<StuckWorkers::Stuck> stuck;
        for (std::size_t i = 0; i < mounts.size(); ++i) {
            stuck.push_back({static_cast<pid_t>(100 + i), 1, "/f" + std::to_string(i), mounts[i]});
        }
        return stuck;
    };
    struct Case {
        const char* what;
        std::vector<std::uint64_t> stuck;
        std::uint64_t asked;
        bool full;
    };
    const Case cases[] = {
        {"none stuck", {}, 7, false},
        {"four in one share: its fifth folder", {7, 7, 7, 7}, 7, true},
        {"four in one share: a folder elsewhere", {7, 7, 7, 7}, 8, false},
        {"three in one share", {7, 7, 7}, 7, false},
        {"four shares: a folder on a fifth", {1, 2, 3, 4}, 8, true},
        {"four shares: a folder on one of them", {1, 2, 3, 4}, 2, false},
        {"three shares: a folder on a fourth", {1, 2, 3}, 8, false},
        {"unknown mounts are shares each", {0, 0, 0, 0}, 8, true},
        {"a folder whose mount is not known, four shares", {1, 2, 3, 4}, 0, true},
        {"a folder whose mount is not known, one share", {1, 1, 1, 1}, 0, false},
    };
    for (const Case& c : cases) EXPECT_EQ(StuckWorkers::fullFor(c.asked, in(c.stuck)), c.full) << c.what;
}

// A worker ready at once that then says nothing is given up at its request's own deadline: a
// start that took no time adds none to it (a flat start allowance would make every look into a
// share that stopped answering last two seconds longer, fifteen in a sanitized build).
TEST(WorkerProcess, AWorkerReadyAtOnceIsGivenUpAtItsRequestsDeadline) {
    const testing::TempDirectory directory;
    const std::string program = directory / "worker";
    std::ofstream(program) << "#!/bin/sh\nprintf '\\0\\0\\0\\0' >&3\nexec /bin/sleep 600\n";
    ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
    std::unique_ptr<WorkerProcess> worker = WorkerProcess::start(program, "folder-worker");
    ASSERT_NE(worker, nullptr);
    const std::array<unsigned char, 1> request{1};
    SecretBytes answer;
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(worker->exchange(request, answer, asked + 500ms), WorkerProcess::Outcome::silent);
    // A shell is ready within a small part of the allowance, also on a busy machine: half of
    // it is room enough.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms + WorkerProcess::startAllowance / 2);
}

// A new worker's start moves its first request's deadline on only by what it took beyond a
// quick start, and never by more than the allowance: a folder that does not answer is named
// within the bound of the request when the worker was ready in time.
TEST(WorkerProcess, OnlyASlowStartMovesTheDeadlineOn) {
    using std::chrono::milliseconds;
    const std::pair<milliseconds, milliseconds> cases[] = {
        {0ms, 0ms},
        {30ms, 0ms},
        {WorkerProcess::quickStart, 0ms},
        {WorkerProcess::quickStart + 1ms, 1ms},
        {WorkerProcess::quickStart + 2000ms, 2000ms},
        {WorkerProcess::quickStart + WorkerProcess::startAllowance + 5000ms, WorkerProcess::startAllowance},
    };
    for (const auto& [took, given] : cases) {
        EXPECT_EQ(WorkerProcess::allowanceFor(took), given) << took.count() << " ms";
    }
}

}  // namespace
}  // namespace hushwarden
