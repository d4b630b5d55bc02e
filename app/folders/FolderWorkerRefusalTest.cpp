// A look into a folder whose worker cannot start or breaks is refused with its cause, and is
// never done in the asker's own process instead: the folder asked about is in a share that
// stopped answering (a silent FUSE mount), where a thread of the asker's that looked would
// wait for good. The mount is let go from outside the asking thread after a while, so a
// failed check fails instead of hanging.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "app/folders/DotEnvImportError.h"
#include "app/folders/DotEnvImporter.h"
#include "app/folders/FolderCheckWork.h"
#include "app/folders/ImportFolderWork.h"
#include "core/ipc/FolderWorker.h"
#include "platform/process/MountTable.h"
#include "platform/process/StuckWorkers.h"
#include "platform/process/WorkerProcess.h"
#include "tests/testkit/Processes.h"
#include "tests/testkit/StuckStandIns.h"
#include "tests/testkit/SilentFuseMount.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using namespace std::chrono_literals;
using Code = DotEnvImportError::Code;

std::string nameOf(FolderWorkerClient::Outcome outcome) {
    switch (outcome) {
    case FolderWorkerClient::Outcome::answered: return "answered";
    case FolderWorkerClient::Outcome::notAnswering: return "notAnswering";
    case FolderWorkerClient::Outcome::notStarted: return "notStarted";
    case FolderWorkerClient::Outcome::broken: return "broken";
    case FolderWorkerClient::Outcome::tooManyStuck: return "tooManyStuck";
    }
    return "?";
}

std::string nameOf(FolderCheckWork::Resolution::Outcome outcome) {
    switch (outcome) {
    case FolderCheckWork::Resolution::Outcome::resolved: return "resolved";
    case FolderCheckWork::Resolution::Outcome::failed: return "failed";
    case FolderCheckWork::Resolution::Outcome::notAnswering: return "notAnswering";
    case FolderCheckWork::Resolution::Outcome::lookNotStarted: return "lookNotStarted";
    case FolderCheckWork::Resolution::Outcome::lookBroken: return "lookBroken";
    case FolderCheckWork::Resolution::Outcome::tooManyLooksWaiting: return "tooManyLooksWaiting";
    }
    return "?";
}

// The folder check's refusal as the picker shows it, or what else came of it.
std::string checked(const std::string& folder, const Cancellation& cancel) {
    try {
        FolderCheckWork::checkImportFolder(folder, &cancel);
        return "taken";
    } catch (const DotEnvImportError& refusal) {
        return refusal.what();
    } catch (const std::exception& other) {
        return std::string("not a refusal of the importer's: ") + other.what();
    }
}

// The workers stuck in `folder` (by its key), or anywhere below it with `below`.
std::size_t stuckIn(const std::string& folder, bool below = false) {
    const std::vector<StuckWorkers::Stuck> stuck = StuckWorkers::stuck();
    return static_cast<std::size_t>(std::count_if(stuck.begin(), stuck.end(), [&](const StuckWorkers::Stuck& one) {
        return one.folder == folder || (below && one.folder.starts_with(folder + "/"));
    }));
}

TEST(FolderWorkerRefusal, AWorkerThatCannotStartOrBreaksRefusesTheLookWithItsCauseAndNeverLooksHere) {
    struct Case {
        const char* what;
        std::string program;
        const char* mode;  // HUSHWARDEN_TEST_WORKER_MODE
        Code plan;         // the plan's refusal
        Code check;        // the folder check's
    };
    const Case cases[] = {
        {"ends at once", HUSHWARDEN_TEST_FOLDER_WORKER, "end", Code::folderLookBroken, Code::folderLookBroken},
        {"sends what is not a frame", HUSHWARDEN_TEST_FOLDER_WORKER, "garbage", Code::folderLookBroken,
         Code::folderLookBroken},
        {"answers what is not a plan", HUSHWARDEN_TEST_FOLDER_WORKER, "notAPlan", Code::planUnreadable,
         Code::folderLookBroken},
        {"cannot start", "/nonexistent/hush-warden-folder-worker", "", Code::folderLookNotStarted,
         Code::folderLookNotStarted},
    };
    testing::TempDirectory home;
    testing::makeDirectory(home / "share");
    std::string whyNot;
    std::unique_ptr<testing::SilentFuseMount> mount = testing::SilentFuseMount::mount(home / "share", whyNot);
    if (!mount) GTEST_SKIP() << "no FUSE mount can be made here: " << whyNot;
    testing::MountWatchdog watchdog(mount, std::chrono::seconds(60));
    const std::string folder = home / "share/project";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FolderWorkers::setProgram(c.program);
        ASSERT_EQ(::setenv("HUSHWARDEN_TEST_WORKER_MODE", c.mode, 1), 0);
        WorkerProcess::passOnToWorkers({"HUSHWARDEN_TEST_WORKER_MODE"});
        const Cancellation cancel;
        const ImportFolderWork::PlanAnswer plan = ImportFolderWork::plan(folder, home.path(), &cancel);
        EXPECT_FALSE(plan.plan.has_value());
        EXPECT_EQ(plan.failure, DotEnvImportError(c.plan).what());
        EXPECT_EQ(checked(folder, cancel), DotEnvImportError(c.check).what());
    }
    ::unsetenv("HUSHWARDEN_TEST_WORKER_MODE");
    FolderWorkers::setProgram({});
    EXPECT_FALSE(watchdog.stop()) << "a look waited in the share in this process";
    if (mount) {
        EXPECT_FALSE(mount->waitForRequests(1, std::chrono::milliseconds(0))) << "this process looked";
    }
}

// Looks side by side (the page's lanes) into folders of shares that stopped answering leave
// no more workers stuck than StuckWorkers keeps, however many lanes go there at once: the
// first `limit` are said not to answer and the rest are refused, whether the folders share
// one mount or each has its own. Before, every lane started a worker before any was known
// stuck, and a dead share took one a lane (the page's eight).
TEST(FolderWorkerRefusal, LooksSideBySideIntoSilentSharesLeaveNoMoreStuckThanTheLimit) {
    struct Case {
        const char* what;
        std::size_t shares;
        std::size_t foldersEach;
    };
    const Case cases[] = {{"six folders of one share", 1, 6}, {"a folder on each of six shares", 6, 1}};
    FolderWorkers::setProgram(HUSHWARDEN_TEST_FOLDER_WORKER);
    ::unsetenv("HUSHWARDEN_TEST_WORKER_MODE");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(testing::eventually([] { return StuckWorkers::stuck().empty(); }, 60s)) << "workers still stuck";
        testing::TempDirectory home;
        std::vector<std::unique_ptr<testing::SilentFuseMount>> mounts;
        std::vector<std::unique_ptr<testing::MountWatchdog>> watchdogs;
        std::vector<std::string> folders;
        std::vector<std::vector<unsigned char>> requests;
        for (std::size_t share = 0; share < c.shares; ++share) {
            const std::string at = home / ("share" + std::to_string(share));
            testing::makeDirectory(at);
            std::string whyNot;
            mounts.push_back(testing::SilentFuseMount::mount(at, whyNot));
            if (!mounts.back()) GTEST_SKIP() << "no FUSE mount can be made here: " << whyNot;
            watchdogs.push_back(std::make_unique<testing::MountWatchdog>(mounts.back(), 120s));
            for (std::size_t folder = 0; folder < c.foldersEach; ++folder) {
                folders.push_back(at + "/project" + std::to_string(folder));
                requests.push_back(FolderCheckWork::importFolderCheckRequest(folders.back()));
            }
        }
        std::size_t silent = 0;
        std::size_t refused = 0;
        for (const FolderWorkerClient::Answer& answer :
             FolderWorkers::askEach(requests, folders, FolderWorkers::answerBound, FolderWorkers::sideBySide)) {
            if (answer.outcome == FolderWorkerClient::Outcome::notAnswering) ++silent;
            if (answer.outcome == FolderWorkerClient::Outcome::tooManyStuck) ++refused;
        }
        std::map<std::uint64_t, std::size_t> byShare;
        for (const StuckWorkers::Stuck& one : StuckWorkers::stuck()) ++byShare[one.mount];
        EXPECT_LE(byShare.size(), StuckWorkers::limit) << "shares with stuck workers";
        for (const auto& [mount, count] : byShare) EXPECT_LE(count, StuckWorkers::limit) << "stuck in one share";
        EXPECT_EQ(silent, StuckWorkers::limit);
        EXPECT_EQ(refused, folders.size() - StuckWorkers::limit);
        for (auto& watchdog : watchdogs) EXPECT_FALSE(watchdog->stop()) << "a look waited in the share here";
        watchdogs.clear();
        mounts.clear();
    }
    FolderWorkers::setProgram({});
}

// Links in a folder of the home's into a share that stopped answering count against that
// share, not the home's file system: once as many looks through them are stuck as one share
// keeps, the next look into the share through a link is refused, and a healthy folder beside
// the links is still looked at and answers. Every way a link may lead there: its whole path,
// a relative one, a link to a link to the share's root, one whose ".." steps lead there.
// Before, each look through a link counted against the home's file system, whose healthy
// folders were then refused at once.
TEST(FolderWorkerRefusal, LinksIntoASilentShareCountAgainstTheShareAndAFolderBesideThemAnswers) {
    ASSERT_TRUE(testing::eventually([] { return StuckWorkers::stuck().empty(); }, 60s)) << "workers still stuck";
    testing::TempDirectory home;
    testing::makeDirectory(home / "share");
    std::string whyNot;
    std::unique_ptr<testing::SilentFuseMount> mount = testing::SilentFuseMount::mount(home / "share", whyNot);
    if (!mount) GTEST_SKIP() << "no FUSE mount can be made here: " << whyNot;
    testing::MountWatchdog watchdog(mount, 120s);
    const std::uint64_t share = MountTable::read().deviceOf(home / "share");
    ASSERT_NE(share, MountTable::read().deviceOf(home.path()));
    testing::makeDirectory(home / "links");
    testing::makeDirectory(home / "links/healthy");
    const std::pair<const char*, std::string> links[] = {
        {"links/absolute", home / "share/project0"}, {"links/relative", "../share/project1"},
        {"links/root", home / "share"},              {"links/chain", "root"},
        {"links/dots", "healthy/../../share/project3"}, {"links/another", home / "share/project4"},
    };
    for (const auto& [at, target] : links) ASSERT_EQ(::symlink(target.c_str(), (home / at).c_str()), 0) << at;
    FolderWorkers::setProgram(HUSHWARDEN_TEST_FOLDER_WORKER);
    ::unsetenv("HUSHWARDEN_TEST_WORKER_MODE");
    std::vector<std::string> folders;
    std::vector<std::vector<unsigned char>> requests;
    for (const char* typed : {"~/links/absolute", "~/links/relative", "~/links/chain/project2", "~/links/dots",
                              "~/links/another"}) {
        folders.push_back(StuckWorkers::folderKey(typed, home.path()));
        requests.push_back(FolderCheckWork::resolveRequest(typed, home.path()));
    }
    std::map<std::string, std::size_t> outcomes;
    for (const FolderWorkerClient::Answer& answer :
         FolderWorkers::askEach(requests, folders, FolderWorkers::answerBound, FolderWorkers::sideBySide)) {
        ++outcomes[nameOf(answer.outcome)];
    }
    EXPECT_EQ(outcomes, (std::map<std::string, std::size_t>{{"notAnswering", StuckWorkers::limit},
                                                            {"tooManyStuck", folders.size() - StuckWorkers::limit}}));
    for (const StuckWorkers::Stuck& one : StuckWorkers::stuck()) EXPECT_EQ(one.mount, share) << one.folder;
    EXPECT_EQ(nameOf(FolderCheckWork::resolve("~/links/healthy", home.path(), FolderWorkers::answerBound).outcome),
              "resolved");
    FolderWorkers::setProgram({});
    EXPECT_FALSE(watchdog.stop()) << "a look waited in the share in this process";
}

// Workers kept from earlier answers are sent into a share no more than new ones are: eight
// folders answered side by side leave eight workers kept for the next reading, and eight
// folders of a share that stopped answering then leave no more than the limit stuck there,
// the rest refused, and no worker started. The kept workers are started together, each held
// at its start until all eight are there, for folders on two file systems (the home's and
// /proc's), as a look under way counts against its own like a stuck one. Before, a kept
// worker was sent whatever the count, and the share held all eight.
TEST(FolderWorkerRefusal, KeptWorkersAreSentIntoASilentShareNoMoreThanTheLimit) {
    ASSERT_TRUE(testing::eventually([] { return StuckWorkers::stuck().empty(); }, 60s)) << "workers still stuck";
    testing::TempDirectory home;
    testing::makeDirectory(home / "share");
    std::string whyNot;
    std::unique_ptr<testing::SilentFuseMount> mount = testing::SilentFuseMount::mount(home / "share", whyNot);
    if (!mount) GTEST_SKIP() << "no FUSE mount can be made here: " << whyNot;
    testing::MountWatchdog watchdog(mount, 120s);
    const std::string gate = home / "gate";
    testing::makeDirectory(gate);
    struct Restore {
        ~Restore() {
            ::unsetenv("HUSHWARDEN_TEST_WORKER_MODE");
            ::unsetenv("HUSHWARDEN_TEST_WORKER_GATE");
            FolderWorkers::setProgram({});
        }
    } restore;
    ASSERT_EQ(::setenv("HUSHWARDEN_TEST_WORKER_MODE", "gate", 1), 0);
    ASSERT_EQ(::setenv("HUSHWARDEN_TEST_WORKER_GATE", gate.c_str(), 1), 0);
    WorkerProcess::passOnToWorkers({"HUSHWARDEN_TEST_WORKER_MODE", "HUSHWARDEN_TEST_WORKER_GATE"});
    FolderWorkers::setProgram(HUSHWARDEN_TEST_FOLDER_WORKER);
    std::vector<std::string> healthy{"/proc/self", "/proc/sys", "/proc/1", "/proc/self/fd"};
    for (std::size_t i = healthy.size(); i < FolderWorkers::sideBySide; ++i) {
        healthy.push_back(home / ("healthy" + std::to_string(i)));
        testing::makeDirectory(healthy.back());
    }
    std::vector<std::future<FolderWorkerClient::Outcome>> answered;
    for (const std::string& folder : healthy) {
        answered.push_back(std::async(std::launch::async, [folder] {
            return FolderWorkers::ask(FolderCheckWork::resolveRequest(folder, {}), folder,
                                      std::chrono::steady_clock::now() + 120s)
                .outcome;
        }));
    }
    const bool allStarted =
        testing::eventually([&] { return testing::entriesOf(gate).size() == healthy.size(); }, 90s);
    testing::writeFile(gate + "/open", "");
    ASSERT_TRUE(allStarted) << "workers started: " << testing::entriesOf(gate).size();
    for (auto& one : answered) ASSERT_EQ(nameOf(one.get()), "answered");

    std::vector<std::string> folders;
    std::vector<std::vector<unsigned char>> requests;
    for (std::size_t i = 0; i < FolderWorkers::sideBySide; ++i) {
        folders.push_back(home / ("share/project" + std::to_string(i)));
        requests.push_back(FolderCheckWork::importFolderCheckRequest(folders.back()));
    }
    std::map<std::string, std::size_t> outcomes;
    for (const FolderWorkerClient::Answer& answer :
         FolderWorkers::askEach(requests, folders, FolderWorkers::answerBound, FolderWorkers::sideBySide)) {
        ++outcomes[nameOf(answer.outcome)];
    }
    EXPECT_EQ(outcomes, (std::map<std::string, std::size_t>{{"notAnswering", StuckWorkers::limit},
                                                            {"tooManyStuck", folders.size() - StuckWorkers::limit}}));
    EXPECT_EQ(StuckWorkers::stuck().size(), StuckWorkers::limit);
    EXPECT_EQ(testing::entriesOf(gate).size(), healthy.size() + 1) << "a worker was started, not kept";
    EXPECT_FALSE(watchdog.stop()) << "a look waited in the share in this process";
}

// A worker kept from an earlier answer is refused where a new one would be, whoever keeps
// it: the application's workers, or one asker's own (the tool's, with no ledger of looks).
// With as many shares holding stuck workers as are kept (stand-ins), a folder elsewhere is
// refused at once although a worker that answered there a moment ago waits idle; once they
// end, it is looked into again.
TEST(FolderWorkerRefusal, AKeptWorkerIsRefusedWhereANewOneWouldBe) {
    testing::TempDirectory home;
    testing::makeDirectory(home / "project");
    const std::string folder = home / "project";
    const std::vector<unsigned char> request = FolderCheckWork::resolveRequest(folder, {});
    FolderWorkerClient own(HUSHWARDEN_TEST_FOLDER_WORKER);
    struct Case {
        const char* what;
        std::function<FolderWorkerClient::Outcome()> ask;
    };
    const Case cases[] = {
        {"the application's",
         [&] {
             return FolderWorkers::ask(request, folder, std::chrono::steady_clock::now() + FolderWorkers::answerBound)
                 .outcome;
         }},
        {"one asker's own",
         [&] { return own.ask(request, folder, std::chrono::steady_clock::now() + FolderWorkers::answerBound).outcome; }},
    };
    ::unsetenv("HUSHWARDEN_TEST_WORKER_MODE");
    FolderWorkers::setProgram(HUSHWARDEN_TEST_FOLDER_WORKER);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(testing::eventually([] { return StuckWorkers::stuck().empty(); }, 60s)) << "workers still stuck";
        ASSERT_EQ(nameOf(c.ask()), "answered");
        std::vector<testing::ForkedChild> stuck = testing::adoptStuckStandIns(StuckWorkers::limit);
        ASSERT_EQ(stuck.size(), StuckWorkers::limit);
        EXPECT_EQ(nameOf(c.ask()), "tooManyStuck");
        stuck.clear();
        ASSERT_TRUE(testing::eventually([] { return !StuckWorkers::full(); })) << "the stand-ins did not end";
        EXPECT_EQ(nameOf(c.ask()), "answered");
    }
    FolderWorkers::setProgram({});
}

// A worker that never says it is ready (its start hangs) holds a look no longer than the
// look's bound with the start allowance, both counted from the request: the look is said not
// to answer while the worker still waits, as a look whose worker waits in a share is. The
// worker waits for the asker's end of its channel, so a look that waited for its first word
// would wait for good; the test's limit leaves a machine three times slower room over the
// bound, and then cancels the look so that a failure does not hang.
TEST(FolderWorkerRefusal, AWorkerThatNeverSaysItIsReadyHoldsTheLookNoLongerThanItsBound) {
    testing::TempDirectory home;
    testing::makeDirectory(home / "project");
    const std::string folder = home / "project";
    FolderWorkers::setProgram(HUSHWARDEN_TEST_FOLDER_WORKER);
    ASSERT_EQ(::setenv("HUSHWARDEN_TEST_WORKER_MODE", "neverReady", 1), 0);
    WorkerProcess::passOnToWorkers({"HUSHWARDEN_TEST_WORKER_MODE"});
    Cancellation cancel;
    const unsigned char request[] = {0};
    std::future<FolderWorkerClient::Outcome> asked = std::async(std::launch::async, [&] {
        return FolderWorkers::ask(request, folder, std::chrono::steady_clock::now() + 3s, &cancel).outcome;
    });
    const bool ended = asked.wait_for(3s + WorkerProcess::startAllowance + 30s) == std::future_status::ready;
    if (!ended) cancel.cancel();
    EXPECT_TRUE(ended) << "the look waited for the worker's first word beyond its bound";
    EXPECT_EQ(nameOf(asked.get()), "notAnswering");
    ::unsetenv("HUSHWARDEN_TEST_WORKER_MODE");
    FolderWorkers::setProgram({});
}

// With no process left to the account (its RLIMIT_NPROC used up) no worker starts, and every
// look is refused with that cause at once, none done in the asker's process instead: the
// folder is in a silent share the asker can reach, where a look of its own would wait for
// good. The asker is a child held to the limit (as nobody where the test runs as root, whom
// the limit does not bind), which sets the worker program first, as the application does at
// its start, long before the account runs out. It is forked before the share is mounted, so
// that it holds no copy of the mount's connection, and it sends back what each look said.
TEST(FolderWorkerRefusal, NoProcessLeftToTheAccountRefusesEveryLookAndNoneIsDoneInTheAsker) {
    testing::TempDirectory home(testing::TempDirectory::Reach::everyAccount);
    testing::makeDirectory(home / "share");
    const std::string folder = home / "share/project";
    testing::Pipe go = testing::makePipe();
    testing::Pipe said = testing::makePipe();
    testing::ForkedChild asker = testing::ForkedChild::start([&] {
        go.write.reset();
        said.read.reset();
        if (!testing::receiveByte(go.read)) return 1;
        FolderWorkers::setProgram(HUSHWARDEN_TEST_FOLDER_WORKER);
        ::unsetenv("HUSHWARDEN_TEST_WORKER_MODE");
        std::string whyNot;
        if (!testing::leaveNoProcessToTheAccount(whyNot)) {
            return testing::writeAll(said.write, "skipped: " + whyNot + "\x1e") ? 0 : 1;
        }
        const Cancellation cancel;
        std::string text = "plan: " + ImportFolderWork::plan(folder, home.path(), &cancel).failure + "\n";
        text += "check: " + checked(folder, cancel) + "\n";
        text += "resolve: " + nameOf(FolderCheckWork::resolve("~/share/project", home.path(), 3s).outcome) + "\n";
        // Side by side, as the page reads its folders: no lane's thread starts either.
        const std::vector<std::string> folders{folder, home / "share/other", home / "share/third"};
        std::vector<std::vector<unsigned char>> requests;
        for (const std::string& each : folders) requests.push_back(FolderCheckWork::importFolderCheckRequest(each));
        for (const FolderWorkerClient::Answer& answer :
             FolderWorkers::askEach(requests, folders, 3s, FolderWorkers::sideBySide)) {
            text += "side by side: " + nameOf(answer.outcome) + "\n";
        }
        return testing::writeAll(said.write, text + "\x1e") ? 0 : 1;
    });
    ASSERT_TRUE(asker.started());
    go.read.reset();
    said.write.reset();
    std::string whyNot;
    std::unique_ptr<testing::SilentFuseMount> mount = testing::SilentFuseMount::mount(
        home / "share", whyNot, testing::SilentFuseMount::Root::folder, testing::SilentFuseMount::Reach::everyAccount);
    if (!mount) GTEST_SKIP() << "no FUSE mount can be made here: " << whyNot;
    testing::MountWatchdog watchdog(mount, 60s);
    ASSERT_TRUE(testing::sendByte(go.write, 'g'));
    std::string seen;
    // Beyond the watchdog's limit: a look that waited in the share ends once it cuts.
    const bool ended = testing::waitForOutput(said.read, seen, "\x1e", 180s);
    const bool cut = watchdog.stop();
    if (seen.starts_with("skipped: ")) GTEST_SKIP() << seen;
    ASSERT_TRUE(ended) << "the asker said nothing: " << seen;
    const std::string notStarted = DotEnvImportError(Code::folderLookNotStarted).what();
    EXPECT_EQ(seen, "plan: " + notStarted + "\ncheck: " + notStarted +
                        "\nresolve: lookNotStarted\n"
                        "side by side: notStarted\nside by side: notStarted\nside by side: notStarted\n\x1e");
    EXPECT_FALSE(cut) << "a look waited in the share in the asker's process";
    if (mount) {
        EXPECT_FALSE(mount->waitForRequests(1, 0ms)) << "the asker looked into the share";
    }
    EXPECT_EQ(asker.wait(), 0);
}

// A folder where a worker is stuck is one folder however it is spelled: a look by another
// spelling (a / more or at the end, a "." or a ".." step, the home as ~) is answered at once
// that the folder does not answer, and starts no worker. Before, each spelling started one
// more worker that stayed in the share, up to the limit of stuck workers, beyond which every
// other folder's look was refused too. The first look's worker is left in the silent share
// once its bound is up; the plan and the check wait without a bound of their own, so one
// that started a worker would wait there until the watchdog lets the mount go.
TEST(FolderWorkerRefusal, AnotherSpellingOfAFolderWhereAWorkerIsStuckStartsNoOtherWorker) {
    testing::TempDirectory home;
    testing::makeDirectory(home / "share");
    std::string whyNot;
    std::unique_ptr<testing::SilentFuseMount> mount = testing::SilentFuseMount::mount(home / "share", whyNot);
    if (!mount) GTEST_SKIP() << "no FUSE mount can be made here: " << whyNot;
    testing::MountWatchdog watchdog(mount, 60s);
    FolderWorkers::setProgram(HUSHWARDEN_TEST_FOLDER_WORKER);
    ::unsetenv("HUSHWARDEN_TEST_WORKER_MODE");
    const std::string folder = home / "share/project";
    // The bound every look has: a new worker reaches the share well within it, even slowed.
    EXPECT_EQ(nameOf(FolderCheckWork::resolve("~/share/project", home.path(), FolderWorkers::answerBound).outcome),
              "notAnswering");
    ASSERT_EQ(stuckIn(folder), 1U) << "the first look left no worker stuck in the folder";
    const std::string notResponding = DotEnvImportError(Code::folderNotResponding).what();
    const Cancellation cancel;
    for (const std::string& spelled : {folder + "/", home / "share//project", home / "share/./project/",
                                       home / "share/other/../project", home.path() + "//share/project//"}) {
        SCOPED_TRACE(spelled);
        EXPECT_EQ(ImportFolderWork::plan(spelled, home.path(), &cancel).failure, notResponding);
        EXPECT_EQ(checked(spelled, cancel), notResponding);
        EXPECT_EQ(nameOf(FolderCheckWork::resolve(spelled, home.path(), 1s).outcome), "notAnswering");
    }
    EXPECT_EQ(nameOf(FolderCheckWork::resolve("~//share/project/.", home.path(), 1s).outcome), "notAnswering");
    EXPECT_EQ(stuckIn(home.path(), true), 1U) << "another spelling left a worker of its own in the share";
    FolderWorkers::setProgram({});
    EXPECT_FALSE(watchdog.stop()) << "a look waited in the share until the mount was let go";
    // The share's end lets the stuck worker end, and the folder is free again.
    mount.reset();
    EXPECT_TRUE(testing::eventually([&] { return !StuckWorkers::stuckIn(folder); }));
}

// The clean-up after the values are stored, whose look into the folder is refused before it
// is made or breaks: said in the clean-up's words with its cause (the values are stored, the
// plaintext is still there), never as a .env.warden that could not be written safely, and
// nothing of the folder changes.
TEST(FolderWorkerRefusal, ACleanUpWhoseLookIsRefusedSaysWhyInItsOwnWords) {
    struct Case {
        const char* what;
        std::string program;
        const char* mode;  // HUSHWARDEN_TEST_WORKER_MODE
        bool stuckFull;    // as many workers stuck elsewhere as StuckWorkers keeps
        Code code;
    };
    const Case cases[] = {
        {"cannot start", "/nonexistent/hush-warden-folder-worker", "", false, Code::cleanUpLookNotStarted},
        {"ends at once", HUSHWARDEN_TEST_FOLDER_WORKER, "end", false, Code::cleanUpLookBroken},
        {"sends what is not a frame", HUSHWARDEN_TEST_FOLDER_WORKER, "garbage", false, Code::cleanUpLookBroken},
        {"too many stuck", HUSHWARDEN_TEST_FOLDER_WORKER, "", true, Code::tooManyCleanUpLooksWaiting},
    };
    testing::TempDirectory home;
    testing::makeDirectory(home / "project");
    testing::writeFile(home / "project/.env", "API_KEY=never-shown\n");
    const DotEnvImportPlan plan = DotEnvImporter::plan(home / "project", home.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<testing::ForkedChild> stuck =
            testing::adoptStuckStandIns(c.stuckFull ? StuckWorkers::limit : 0);
        ASSERT_EQ(stuck.size(), c.stuckFull ? StuckWorkers::limit : 0);
        ASSERT_EQ(StuckWorkers::full(), c.stuckFull);
        FolderWorkers::setProgram(c.program);
        ASSERT_EQ(::setenv("HUSHWARDEN_TEST_WORKER_MODE", c.mode, 1), 0);
        WorkerProcess::passOnToWorkers({"HUSHWARDEN_TEST_WORKER_MODE"});
        EXPECT_EQ(ImportFolderWork::cleanUp(plan, FolderWorkers::answerBound),
                  std::optional<std::string>(DotEnvImportError(c.code).what()));
        EXPECT_EQ(testing::readFile(home / "project/.env"), "API_KEY=never-shown\n");
        EXPECT_EQ(testing::entriesOf(home / "project"), std::vector<std::string>{".env"});
        stuck.clear();
        ASSERT_TRUE(testing::eventually([] { return !StuckWorkers::full(); })) << "the stand-ins did not end";
    }
    ::unsetenv("HUSHWARDEN_TEST_WORKER_MODE");
    FolderWorkers::setProgram({});
}

// A share whose connection was cut (its server gone, the mount still there) fails every look
// into it at once: the import's first step, which resolves the folder the person chose, names
// the cut share, never a folder that is linked, replaced or another account's, and the
// picker's check says the same; so do the later steps, which find the folder the plan holds
// on a share cut since (the check before the values are stored, and the clean-up in its own
// words), never as a folder that did not answer. Nothing waits there, so no worker is left
// stuck; should the cut not hold, the plan would wait in the silent share until the watchdog
// lets it go, and the folder would then read as an empty one.
TEST(FolderWorkerRefusal, AShareWhoseConnectionWasCutIsNamedAsSuchWhereverTheImportMeetsIt) {
    testing::TempDirectory home;
    testing::makeDirectory(home / "share");
    std::string whyNot;
    std::unique_ptr<testing::SilentFuseMount> mount = testing::SilentFuseMount::mount(home / "share", whyNot);
    if (!mount) GTEST_SKIP() << "no FUSE mount can be made here: " << whyNot;
    mount->cutConnection();
    testing::MountWatchdog watchdog(mount, 60s);
    FolderWorkers::setProgram(HUSHWARDEN_TEST_FOLDER_WORKER);
    ::unsetenv("HUSHWARDEN_TEST_WORKER_MODE");
    const std::string cut = DotEnvImportError(Code::folderShareCut).what();
    for (const std::string& folder : {home / "share", home / "share/project", home.path() + "/share/./project/"}) {
        SCOPED_TRACE(folder);
        const Cancellation cancel;
        EXPECT_EQ(ImportFolderWork::plan(folder, home.path(), &cancel).failure, cut);
        EXPECT_EQ(checked(folder, cancel), cut);
    }

    // A plan made while the share answered, its folder since cut.
    testing::makeDirectory(home / "local");
    testing::writeFile(home / "local/.env", "API_KEY=never-shown\n");
    DotEnvImportPlan plan = DotEnvImporter::plan(home / "local", home.path());
    plan.directory = ScopedDirectory(home / "share/project", plan.directory.deviceID, plan.directory.inode);
    try {
        ImportFolderWork::revalidate(plan, FolderWorkers::answerBound);
        ADD_FAILURE() << "a plan whose folder is on a cut share was taken as still the same";
    } catch (const DotEnvImportError& error) {
        EXPECT_EQ(error.code(), Code::folderShareCut) << error.what();
    }
    EXPECT_EQ(ImportFolderWork::cleanUp(plan, FolderWorkers::answerBound),
              std::optional<std::string>(DotEnvImportError(Code::selectorShareCut).what()));
    EXPECT_EQ(stuckIn(home.path(), true), 0U) << "a look waited in the cut share";
    FolderWorkers::setProgram({});
    EXPECT_FALSE(watchdog.stop()) << "a look waited in the share until the mount was let go";
}

}  // namespace
}  // namespace hushwarden
