#include "platform/process/StuckWorkers.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/ProcessEntry.h"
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

}  // namespace
}  // namespace hushwarden
