// The page follows the .env.warden of the folders it shows while it is shown: real folders in
// a temporary home, the real reading and the kernel's own notices, no fake in between.
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <filesystem>
#include <functional>
#include <memory>

#include <QCoreApplication>
#include <QEvent>
#include <QScopeGuard>
#include <QTimer>
#include <QTest>
#include <gmock/gmock.h>

#include "app/variables/WardenTabPresenter.h"
#include "app/variables/testing/VariablesTestSupport.h"
#include "app/work/WorkerPool.h"
#include "core/ipc/FolderWorker.h"
#include "platform/process/StuckWorkers.h"
#include "platform/process/WorkerProcess.h"
#include "tests/testkit/Processes.h"
#include "tests/testkit/StuckStandIns.h"
#include "tests/testkit/SilentFuseMount.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using testing::TempDirectory;
using variablestest::FakeVariablesPageModel;
using variablestest::folders;
using variablestest::record;

// Long enough for a loaded machine; each wait ends as soon as the page shows what it waits for.
bool waitUntil(const std::function<bool()>& condition) { return QTest::qWaitFor(condition, 20000); }

ScopedDirectory folderAt(const std::string& path) { return ScopedDirectory::resolvingUserPath(path, "/"); }

void append(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

void renamed(const std::string& from, const std::string& to) {
    ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
}

// The kernel's watches this process holds open.
int inotifyDescriptors() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error).string() == "anon_inode:inotify") ++count;
    }
    return count;
}

// The kernel's watches this process holds, over all its inotify descriptors.
std::size_t kernelWatchesHeld() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error).string() != "anon_inode:inotify") continue;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        for (std::string line; std::getline(info, line);) {
            if (line.starts_with("inotify wd:")) ++count;
        }
    }
    return count;
}

// Writes `text` to a file of /proc between fork and exec: no allocation.
bool writeProcFile(const char* path, const char* text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const auto length = static_cast<ssize_t>(std::char_traits<char>::length(text));
    const bool written = ::write(fd, text, static_cast<std::size_t>(length)) == length;
    ::close(fd);
    return written;
}

// Every time the main thread was woken for a timer or a descriptor, wherever it went.
class WakeCounter final : public QObject {
public:
    WakeCounter() { QCoreApplication::instance()->installEventFilter(this); }
    ~WakeCounter() override { QCoreApplication::instance()->removeEventFilter(this); }
    int take() { return std::exchange(wakes_, 0); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Timer || event->type() == QEvent::SockAct) ++wakes_;
        return QObject::eventFilter(watched, event);
    }

private:
    int wakes_ = 0;
};

// API_TOKEN chosen in ~/work/project (its .env.warden listing it when `listed`) and FIRST_READ
// in ~/bare, which has no .env.warden, on a page shown once `before` has changed the home. A
// case judges its change once the first reading has ended (FIRST_READ marked), so not the
// first reading.
struct ShownProject {
    TempDirectory home;
    FakeVariablesPageModel model;
    std::unique_ptr<WardenTabPresenter> page;

    ShownProject(bool listed, const std::function<void(const TempDirectory&)>& before) {
        testing::makeDirectory(home / "work");
        testing::makeDirectory(home / "work/project");
        if (listed) testing::writeFile(home / "work/project/.env.warden", "API_TOKEN\n");
        testing::makeDirectory(home / "bare");
        model.secretsValue = {record("API_TOKEN", 1, folders({folderAt(home / "work/project")})),
                              record("FIRST_READ", 2, folders({folderAt(home / "bare")}))};
        before(home);
        page = std::make_unique<WardenTabPresenter>(model, nullptr);
        page->startFollowingSelectorFiles();
    }
    ~ShownProject() { page->stopFollowingSelectorFiles(); }
    ShownProject(const ShownProject&) = delete;
    ShownProject& operator=(const ShownProject&) = delete;

    [[nodiscard]] bool firstReadingEnded() {
        return waitUntil([&] { return page->releaseState(model.secretsValue[1]) == ReleaseState::notListed; });
    }
    [[nodiscard]] ReleaseState status() const { return page->releaseState(model.secretsValue[0]); }
};

// Edited by hand in a terminal or an editor while the page is shown, a folder's .env.warden
// moves the row's Status without the page being left and shown again. A second variable whose
// folder has no .env.warden is marked once the first reading has ended: only then is the file
// changed, so each case judges the change and not the first reading. Both ways the page
// watches: in this process, and with its watches added by folder workers.
TEST(SelectorFollowing, TheRowsStatusFollowsTheFileWhileThePageIsShown) {
    struct Case {
        const char* what;
        std::function<void(const TempDirectory&)> before;
        std::function<void(const TempDirectory&)> change;
        ReleaseState was;
        ReleaseState becomes;
    };
    const std::string file = "work/project/.env.warden";
    const Case cases[] = {
        {"created", [](auto&) {}, [&](auto& home) { testing::writeFile(home / file, "API_TOKEN\n"); },
         ReleaseState::notListed, ReleaseState::active},
        {"appended to", [&](auto& home) { testing::writeFile(home / file, "OTHER\n"); },
         [&](auto& home) { append(home / file, "API_TOKEN\n"); }, ReleaseState::notListed, ReleaseState::active},
        {"deleted", [&](auto& home) { testing::writeFile(home / file, "API_TOKEN\n"); },
         [&](auto& home) { ASSERT_EQ(::unlink((home / file).c_str()), 0); }, ReleaseState::active,
         ReleaseState::notListed},
        {"replaced by an editor's rename", [&](auto& home) { testing::writeFile(home / file, "OTHER\n"); },
         [&](auto& home) {
             testing::writeFile(home / "work/project/.env.warden.swp", "OTHER\nAPI_TOKEN\n");
             renamed(home / "work/project/.env.warden.swp", home / file);
         },
         ReleaseState::notListed, ReleaseState::active},
        {"opened to other users", [&](auto& home) { testing::writeFile(home / file, "API_TOKEN\n"); },
         [&](auto& home) { ASSERT_EQ(::chmod((home / file).c_str(), 0666), 0); }, ReleaseState::active,
         ReleaseState::notListed},
        // Away, the folder is not where the variable names it: gone, until it comes back.
        {"its folder's parent moved back to its path",
         [&](auto& home) {
             testing::writeFile(home / file, "OTHER\n");
             renamed(home / "work", home / "work.away");
         },
         [](auto& home) { renamed(home / "work.away", home / "work"); }, ReleaseState::folderGone,
         ReleaseState::notListed},
    };
    const auto unset = qScopeGuard([] { FolderWorkers::setProgram({}); });
    for (const bool byWorkers : {false, true}) {
        FolderWorkers::setProgram(byWorkers ? HUSHWARDEN_TEST_FOLDER_WORKER : "");
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (byWorkers ? ", by workers" : ", in this process"));
            ShownProject shown(false, c.before);
            ASSERT_TRUE(shown.firstReadingEnded());
            EXPECT_EQ(shown.status(), c.was);
            // Followed by the kernel's watches in this process's hands, not by a slow clock.
            EXPECT_GT(kernelWatchesHeld(), 0U);
            c.change(shown.home);
            EXPECT_TRUE(waitUntil([&] { return shown.status() == c.becomes; }))
                << "the Status stayed " << releaseStateText(shown.status());
        }
    }
}

// A folder a variable was chosen for, listing it, that is made again at its path (a repository
// cloned anew), moved away, or reached through a link: the Status says which while the page is
// shown, though the new folder's .env.warden lists the name. Each is the page's own reading of
// real folders, woken by the kernel; an ancestor's change included, which the folder itself
// never hears of.
TEST(SelectorFollowing, TheRowsStatusSaysWhenTheFolderAtItsPathIsNotTheOneChosen) {
    struct Case {
        const char* what;
        std::function<void(const TempDirectory&)> before;
        std::function<void(const TempDirectory&)> change;
        ReleaseState was;
        ReleaseState becomes;
        // What the details then say, where it matters: a shell there is told the same.
        std::function<std::string(const TempDirectory&)> says = {};
    };
    const auto listing = [](const std::string& folder) {
        testing::makeDirectory(folder);
        testing::writeFile(folder + "/.env.warden", "API_TOKEN\n");
    };
    const Case cases[] = {
        // `rm -rf ~/work/project; git clone ... ~/work/project`. Made beside it first, so that
        // the file system cannot give the new folder the old one's number.
        {"made again at its path", [](auto&) {},
         [&](auto& home) {
             listing(home / "work/project.new");
             ASSERT_TRUE(std::filesystem::remove_all(home / "work/project") > 0);
             renamed(home / "work/project.new", home / "work/project");
         },
         ReleaseState::active, ReleaseState::folderReplaced},
        {"moved away", [](auto&) {}, [](auto& home) { renamed(home / "work/project", home / "work/project.old"); },
         ReleaseState::active, ReleaseState::folderGone},
        // `mv ~/work ~/work.old` while ~/work/project is shown.
        {"its parent renamed", [](auto&) {}, [](auto& home) { renamed(home / "work", home / "work.old"); },
         ReleaseState::active, ReleaseState::folderGone},
        // The path leads to the chosen folder, but a shell there stands in ~/work.old/project:
        // the folder chosen, at another path, as the shell is told ("It was chosen for this
        // folder when it was at ..."), not another folder.
        {"its parent swapped for a link to it", [](auto&) {},
         [](auto& home) {
             renamed(home / "work", home / "work.old");
             ASSERT_EQ(::symlink((home / "work.old").c_str(), (home / "work").c_str()), 0);
         },
         ReleaseState::active, ReleaseState::folderMoved,
         [](const TempDirectory& home) {
             return "API_TOKEN was chosen for the folder now at " + (home / "work.old/project") + " when it was at " +
                    (home / "work/project") + ", so no shell receives it.";
         }},
        {"swapped for a link to itself moved away", [](auto&) {},
         [](auto& home) {
             renamed(home / "work/project", home / "work/project.real");
             ASSERT_EQ(::symlink((home / "work/project.real").c_str(), (home / "work/project").c_str()), 0);
         },
         ReleaseState::active, ReleaseState::folderMoved},
        {"moved back", [](auto& home) { renamed(home / "work/project", home / "work/project.old"); },
         [](auto& home) { renamed(home / "work/project.old", home / "work/project"); }, ReleaseState::folderGone,
         ReleaseState::active},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ShownProject shown(true, c.before);
        ASSERT_TRUE(shown.firstReadingEnded());
        EXPECT_EQ(shown.status(), c.was) << releaseStateText(shown.status());
        c.change(shown.home);
        EXPECT_TRUE(waitUntil([&] { return shown.status() == c.becomes; }))
            << "the Status stayed " << releaseStateText(shown.status());
        if (c.says) {
            EXPECT_THAT(shown.page->folderAwayTexts(shown.model.secretsValue[0]),
                        ::testing::ElementsAre(::testing::StartsWith(c.says(shown.home))));
        }
    }
}

// A folder made again twice at one path (`git clone` over it, twice): the variables of the two
// earlier folders keep a section each, and their titles tell them apart by when their first
// variable was added; the folder there now has the plain title.
TEST(SelectorFollowing, TwoEarlierFoldersAtOnePathHaveTitlesOfTheirOwn) {
    TempDirectory home;
    const std::string project = home / "project";
    // Each earlier folder kept aside, so that the file system cannot give a later one its number.
    int kept = 0;
    const auto remade = [&] {
        renamed(project, project + ".old" + std::to_string(++kept));
        testing::makeDirectory(project);
        return folderAt(project);
    };
    testing::makeDirectory(project);
    const ScopedDirectory first = folderAt(project);
    const ScopedDirectory second = remade();
    const ScopedDirectory now = remade();
    ASSERT_NE(first.inode, second.inode);
    FakeVariablesPageModel model;
    model.secretsValue = {record("FIRST_KEY", 1, folders({first}), true, 86'400 * 365),
                          record("SECOND_KEY", 2, folders({second}), true, 86'400 * 730),
                          record("NOW_KEY", 3, folders({now}), true, 86'400 * 800)};
    WardenTabPresenter page(model, nullptr);
    page.startFollowingSelectorFiles();
    const auto titles = [&] {
        std::vector<std::string> shown;
        for (const VariableGroup& group : page.variableGroups()) shown.push_back(group.title.value_or(""));
        return shown;
    };
    ASSERT_TRUE(waitUntil([&] { return page.releaseState(model.secretsValue[1]) == ReleaseState::folderReplaced; }));
    const std::string path = UserPathPresentation::abbreviatedPath(project, page.homeDirectory());
    EXPECT_THAT(titles(), ::testing::UnorderedElementsAre(
                              path, path + " (folder replaced) \u00B7 first added " + abbreviatedDateTime(Date(86'400 * 365)),
                              path + " (folder replaced) \u00B7 first added " + abbreviatedDateTime(Date(86'400 * 730))));
    page.stopFollowingSelectorFiles();
}

// Two variables chosen at one path: one for the folder there before it was made again, one for
// the folder made since, whose .env.warden lists both. The page reads each folder it shows by
// its path, device and inode, so each variable is judged against its own folder: the first is
// for a folder replaced, the second active.
TEST(SelectorFollowing, TwoVariablesChosenAtOnePathAreEachJudgedAgainstTheirOwnFolder) {
    TempDirectory home;
    testing::makeDirectory(home / "work");
    testing::makeDirectory(home / "work/project");
    testing::writeFile(home / "work/project/.env.warden", "OLD_TOKEN\n");
    const ScopedDirectory before = folderAt(home / "work/project");
    // Made beside it first, so that the file system cannot give the new folder the old one's number.
    testing::makeDirectory(home / "work/project.new");
    testing::writeFile(home / "work/project.new/.env.warden", "OLD_TOKEN\nNEW_TOKEN\n");
    ASSERT_TRUE(std::filesystem::remove_all(home / "work/project") > 0);
    renamed(home / "work/project.new", home / "work/project");
    const ScopedDirectory after = folderAt(home / "work/project");
    ASSERT_EQ(before.canonicalPath, after.canonicalPath);
    ASSERT_NE(before.inode, after.inode);
    for (const bool oldFirst : {true, false}) {
        SCOPED_TRACE(oldFirst ? "the old folder's variable first" : "the new folder's variable first");
        FakeVariablesPageModel model;
        const SecretMetadata old = record("OLD_TOKEN", 1, folders({before}));
        const SecretMetadata made = record("NEW_TOKEN", 2, folders({after}));
        model.secretsValue = oldFirst ? std::vector<SecretMetadata>{old, made} : std::vector<SecretMetadata>{made, old};
        WardenTabPresenter page(model, nullptr);
        page.startFollowingSelectorFiles();
        EXPECT_TRUE(waitUntil([&] {
            return page.releaseState(old) == ReleaseState::folderReplaced && page.releaseState(made) == ReleaseState::active;
        })) << releaseStateText(page.releaseState(old)) << ", " << releaseStateText(page.releaseState(made));
        page.stopFollowingSelectorFiles();
    }
}

// Where the kernel will not watch the folders (its limit on watches reached), the Status still
// follows a change, on the page's slow clock.
TEST(SelectorFollowing, WithoutKernelWatchesTheStatusStillFollows) {
    TempDirectory home;
    testing::makeDirectory(home / "project");
    FakeVariablesPageModel model;
    model.secretsValue = {record("API_TOKEN", 1, folders({folderAt(home / "project")}))};
    WardenTabPresenter page(model, nullptr);
    page.setSelectorWatchLimit(0);
    const auto status = [&] { return page.releaseState(model.secretsValue[0]); };
    page.startFollowingSelectorFiles();
    ASSERT_TRUE(waitUntil([&] { return status() == ReleaseState::notListed; }));
    testing::writeFile(home / "project/.env.warden", "API_TOKEN\n");
    EXPECT_TRUE(waitUntil([&] { return status() == ReleaseState::active; })) << "the Status stopped following";
    page.stopFollowingSelectorFiles();
}

// At the kernel's limit on watches, with room for one reading's watch alone, each reading
// still holds one: the last lets go before the next is armed. Before, every other reading held
// none (armed while the last still held them all). So does a reading still on the pool, in a
// folder that does not answer, once a later one takes its place: before, it held its watch
// until it came back, and the later one had none. The limit is the kernel's own, set in a user
// namespace of the test's own so that nothing else on the machine meets it: the test runs
// again there, in a home made here.
TEST(SelectorFollowing, AtTheKernelsLimitOnWatchesEveryReadingHoldsOne) {
    const char* const homeInside = std::getenv("HUSHWARDEN_WATCH_LIMIT_HOME");
    // Each folder watched, and each one above it but the root: one reading of "project" and
    // "away" together needs one more than "project" alone.
    const auto needed = [](const std::string& folder) {
        return static_cast<std::size_t>(std::count(folder.begin(), folder.end(), '/'));
    };
    if (homeInside == nullptr) {
        TempDirectory home;
        testing::makeDirectory(home / "project");
        testing::makeDirectory(home / "away");
        ASSERT_EQ(::mkfifo((home / "stalled").c_str(), 0600), 0);
        const std::string canonical = std::filesystem::canonical(home.path()).string();
        // Everything the child uses is made before the fork: it only writes and execs.
        const std::string uidMap = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1";
        const std::string gidMap = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1";
        const std::string limit = std::to_string(needed(canonical + "/project") + 1);
        std::vector<std::string> environment;
        for (char** at = environ; *at != nullptr; ++at) environment.emplace_back(*at);
        environment.push_back("HUSHWARDEN_WATCH_LIMIT_HOME=" + canonical);
        std::vector<char*> envp;
        for (std::string& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::string program = "/proc/self/exe";
        std::string filter = "--gtest_filter=SelectorFollowing.AtTheKernelsLimitOnWatchesEveryReadingHoldsOne";
        char* argv[] = {program.data(), filter.data(), nullptr};
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::unshare(CLONE_NEWUSER) != 0 || !writeProcFile("/proc/self/uid_map", uidMap.c_str()) ||
                !writeProcFile("/proc/self/setgroups", "deny") ||
                !writeProcFile("/proc/self/gid_map", gidMap.c_str()) ||
                !writeProcFile("/proc/sys/user/max_inotify_watches", limit.c_str())) {
                ::_exit(77);
            }
            ::execve(program.c_str(), argv, envp.data());
            ::_exit(127);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 77) {
            GTEST_SKIP() << "no user namespace of its own here, where the kernel's limit could be set";
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the run in the namespace failed: " << status;
        return;
    }
    const std::string home = homeInside;
    const std::string project = home + "/project";
    {
        SCOPED_TRACE("one reading after another");
        FakeVariablesPageModel model;
        model.secretsValue = {record("API_TOKEN", 1, folders({folderAt(project)}))};
        WardenTabPresenter page(model, nullptr);
        page.startFollowingSelectorFiles();
        ASSERT_TRUE(waitUntil([&] { return page.releaseState(model.secretsValue[0]) == ReleaseState::notListed; }));
        ASSERT_TRUE(waitUntil([&] { return kernelWatchesHeld() == needed(project); })) << kernelWatchesHeld() << " held";
        for (int reading = 1; reading <= 4; ++reading) {
            page.checkSelectorFiles();
            // The reading has come back to the page, and its watch is the page's. Judged at once:
            // the page's slow clock would read again later, and that reading would hold them.
            fileWorkPool().waitForDone();
            QCoreApplication::sendPostedEvents();
            EXPECT_EQ(kernelWatchesHeld(), needed(project)) << "reading " << reading;
        }
        page.stopFollowingSelectorFiles();
        ASSERT_EQ(kernelWatchesHeld(), 0u);
    }
    {
        SCOPED_TRACE("a reading still in a folder that does not answer while the next is armed");
        const auto stalled = std::make_shared<variablestest::StalledFolder>();
        stalled->folder = home + "/away";
        stalled->fifo = home + "/stalled";
        const variablestest::StalledFolderAnswersAtEnd release{*stalled};
        FakeVariablesPageModel model;
        model.secretsValue = {record("REMOTE_TOKEN", 1, folders({folderAt(home + "/away")})),
                              record("API_TOKEN", 2, folders({folderAt(project)}))};
        WardenTabPresenter page(model, nullptr);
        page.setSelectorReader(variablestest::readerWith(stalled));
        const auto state = [&](std::size_t i) { return page.releaseState(model.secretsValue[i]); };
        // The first reading holds the watch of both folders, all the kernel allows, and waits in
        // "away" before it reads "project".
        page.startFollowingSelectorFiles();
        ASSERT_TRUE(waitUntil([&] { return stalled->waiting == 1; }));
        ASSERT_EQ(kernelWatchesHeld(), needed(project) + 1);
        // The next passes over "away", where the first still is: it watches "project" alone.
        page.checkSelectorFiles();
        ASSERT_TRUE(waitUntil([&] { return state(1) == ReleaseState::notListed; }));
        EXPECT_EQ(kernelWatchesHeld(), needed(project)) << "the reading still waiting kept its watch";
        // Once "away" answers, the page reads it again, and that reading holds all of it.
        stalled->answer();
        ASSERT_TRUE(waitUntil([&] { return state(0) == ReleaseState::notListed; }));
        EXPECT_TRUE(waitUntil([&] { return kernelWatchesHeld() == needed(project) + 1; }))
            << kernelWatchesHeld() << " held";
        page.stopFollowingSelectorFiles();
    }
}

// The watch costs nothing while nothing changes: no timer and no descriptor wakes the program,
// one kernel watch is held however often the folders are read, none once the page is hidden,
// and a folder no longer shown wakes nothing.
TEST(SelectorFollowing, NothingWakesWhileNothingChangesAndOnlyTheFoldersShownAreWatched) {
    TempDirectory home;
    for (const char* folder : {"alpha", "beta", "gamma"}) testing::makeDirectory(home / folder);
    testing::writeFile(home / "alpha/.env.warden", "ALPHA\n");
    testing::writeFile(home / "beta/.env.warden", "OTHER\n");
    FakeVariablesPageModel model;
    model.secretsValue = {record("ALPHA", 1, folders({folderAt(home / "alpha")})),
                          record("BETA", 2, folders({folderAt(home / "beta")}))};
    WardenTabPresenter page(model, nullptr);
    const auto state = [&](std::size_t i) { return page.releaseState(model.secretsValue[i]); };
    const int before = inotifyDescriptors();
    page.startFollowingSelectorFiles();
    ASSERT_TRUE(waitUntil([&] { return state(1) == ReleaseState::notListed; }));

    WakeCounter wakes;
    QTest::qWait(1500);
    EXPECT_EQ(wakes.take(), 0) << "woken while nothing changed";
    // Readings one over the other: each arms a watch, only the last one's is kept.
    for (int i = 0; i < 5; ++i) page.checkSelectorFiles();
    fileWorkPool().waitForDone();
    EXPECT_TRUE(waitUntil([&] { return inotifyDescriptors() == before + 1; }))
        << inotifyDescriptors() - before << " watches held";

    // BETA leaves the list, GAMMA comes with a folder without the file: once GAMMA is marked,
    // the watch is the new list's.
    model.secretsValue = {model.secretsValue[0], record("GAMMA", 3, folders({folderAt(home / "gamma")}))};
    model.publishSecrets();
    ASSERT_TRUE(waitUntil([&] { return state(1) == ReleaseState::notListed; }));
    wakes.take();
    testing::writeFile(home / "beta/.env.warden", "BETA\n");
    QTest::qWait(500);
    EXPECT_EQ(wakes.take(), 0) << "a folder no longer shown woke the page";

    // A change where the page looks does wake it: the count above counts what it should.
    testing::writeFile(home / "alpha/.env.warden", "OTHER\n");
    EXPECT_TRUE(waitUntil([&] { return state(0) == ReleaseState::notListed; }));
    EXPECT_GT(wakes.take(), 0);
    QTest::qWait(1000);
    EXPECT_EQ(wakes.take(), 0) << "still woken once the change was read";

    page.stopFollowingSelectorFiles();
    EXPECT_EQ(inotifyDescriptors(), before);
    testing::writeFile(home / "alpha/.env.warden", "ALPHA\n");
    QTest::qWait(500);
    EXPECT_EQ(wakes.take(), 0) << "woken while the page was hidden";
    EXPECT_EQ(state(0), ReleaseState::notListed) << "followed the file while the page was hidden";
}

// Variables chosen in five folders of a share whose server read each request and will never
// answer, and one in a healthy folder: the page's own reading asks folder workers, so the
// healthy folder's reading shows, the first four silent folders are said not to answer and the
// fifth, for which the share has no more room, is said not looked into, and the page's thread
// answers throughout. Before, each silent folder held a thread of the file pool for good, and
// after four of them the healthy folder was never read.
TEST(SelectorFollowing, FoldersOfAShareThatStoppedAnsweringHoldUpNoHealthyFoldersReading) {
    // Read once, and shown: then each folder is watched as well, and the watch's look-ups of
    // the silent folders' paths must hold up nothing either.
    for (const bool shown : {false, true}) {
        SCOPED_TRACE(shown ? "shown" : "read");
        // The last round's stuck workers gone: they would count toward the limit.
        ASSERT_TRUE(QTest::qWaitFor([] { return StuckWorkers::stuck().empty(); }, 60000));
        TempDirectory home;
        testing::makeDirectory(home / "share");
        testing::makeDirectory(home / "work");
        testing::writeFile(home / "work/.env.warden", "OTHER\n");
        std::string whyNot;
        std::unique_ptr<testing::SilentFuseMount> mount = testing::SilentFuseMount::mount(home / "share", whyNot);
        if (!mount) GTEST_SKIP() << whyNot;
        FolderWorkers::setProgram(HUSHWARDEN_TEST_FOLDER_WORKER);
        const auto unset = qScopeGuard([] { FolderWorkers::setProgram({}); });
        // Should the reading wait in the share after all, the mount is let go after a while, so
        // that the test fails instead of hanging.
        testing::MountWatchdog watchdog(mount, std::chrono::seconds(120));
        FakeVariablesPageModel model;
        for (unsigned char i = 0; i < 5; ++i) {
            // Chosen while the share answered: no look at it now.
            ScopedDirectory silent;
            silent.canonicalPath = (home / "share") + "/" + std::string(1, static_cast<char>('a' + i));
            silent.deviceID = 1;
            silent.inode = 100U + i;
            model.secretsValue.push_back(record("SHARED_" + std::to_string(i), static_cast<unsigned char>(i + 1),
                                                folders({silent})));
        }
        model.secretsValue.push_back(record("LOCAL_TOKEN", 9, folders({folderAt(home / "work")})));
        {
            WardenTabPresenter page(model, nullptr);
            page.setHomeDirectory(home.path());
            const auto mark = [&](std::size_t i) { return page.selectorMark(model.secretsValue[i]).value_or(""); };
            // The page's thread keeps turning while the folders are read.
            int turns = 0;
            QTimer clock;
            QObject::connect(&clock, &QTimer::timeout, [&] { ++turns; });
            clock.start(50);
            if (shown) {
                page.startFollowingSelectorFiles();
            } else {
                page.checkSelectorFiles();
            }
            EXPECT_TRUE(QTest::qWaitFor([&] { return mark(5) == "Not listed in .env.warden"; }, 60000))
                << "the healthy folder was not read: the row says " << mark(5);
            for (std::size_t i = 0; i < StuckWorkers::limit; ++i) {
                EXPECT_TRUE(QTest::qWaitFor([&] { return mark(i) == "Folder not responding"; }, 60000))
                    << "row " << i << " says " << mark(i);
            }
            EXPECT_TRUE(QTest::qWaitFor([&] { return mark(4) == "Folder could not be read"; }, 60000))
                << "the fifth row says " << mark(4);
            EXPECT_THAT(page.foldersNotLookedInto(model.secretsValue[4]), ::testing::ElementsAre("~/share/e"));
            EXPECT_THAT(page.foldersNotAnswering(model.secretsValue[0]), ::testing::ElementsAre("~/share/a"));
            EXPECT_GT(turns, 0);
            if (shown) {
                // The healthy folder is followed: listed by hand, its row says so.
                append(home / "work/.env.warden", "LOCAL_TOKEN\n");
                EXPECT_TRUE(QTest::qWaitFor(
                    [&] { return page.releaseState(model.secretsValue[5]) == ReleaseState::active; }, 60000))
                    << "the row says " << mark(5);
                page.stopFollowingSelectorFiles();
                testing::writeFile(home / "work/.env.warden", "OTHER\n");
            }
            // Read again, as when the page comes into view: the same, with no thread held.
            page.checkSelectorFiles();
            EXPECT_TRUE(QTest::qWaitFor([&] { return fileWorkPool().idle(); }, 60000));
            EXPECT_EQ(mark(5), "Not listed in .env.warden");
            EXPECT_EQ(mark(3), "Folder not responding");
            // The fifth needs a new worker, refused, unless the healthy folder's worker, kept
            // once it answered, is the one asked there.
            EXPECT_THAT(mark(4), ::testing::AnyOf(::testing::Eq("Folder could not be read"),
                                                  ::testing::Eq("Folder not responding")));
        }
        EXPECT_FALSE(watchdog.stop()) << "the reading waited in the share";
        mount.reset();
        fileWorkPool().waitForDone();
    }
}

// A folder whose look was refused before anything was read there is said, on the row and in
// the details, with its own cause: no process could be started, the one started broke, or as
// many looks wait in shares that stopped answering as a process keeps. Once the cause is
// gone, the next reading reads the folder and the page says no more of it. Before, such a
// folder said nothing at all: not read, not listed, not "not responding".
TEST(SelectorFollowing, AFolderWhoseLookWasRefusedSaysWhy) {
    struct Case {
        const char* label;
        std::string program;  // the folder worker
        const char* mode;     // HUSHWARDEN_TEST_WORKER_MODE
        bool stuckFull;       // as many workers stuck elsewhere as StuckWorkers keeps
        const char* sentence;
    };
    const Case cases[] = {
        {"notStarted", "/nonexistent/hush-warden-folder-worker", "", false,
         "Hushwarden could not start a process to look into ~/work/project, so its .env.warden cannot be read. "
         "Close some programs; the page tries again."},
        {"endsAtOnce", HUSHWARDEN_TEST_BREAKING_FOLDER_WORKER, "end", false,
         "The process that looked into ~/work/project ended without a usable answer, so its .env.warden cannot be "
         "read. The page tries again."},
        {"sendsGarbage", HUSHWARDEN_TEST_BREAKING_FOLDER_WORKER, "garbage", false,
         "The process that looked into ~/work/project ended without a usable answer, so its .env.warden cannot be "
         "read. The page tries again."},
        {"tooManyStuck", HUSHWARDEN_TEST_BREAKING_FOLDER_WORKER, "", true,
         "Too many looks into folders on shares that stopped answering are still waiting, so ~/work/project was "
         "not looked into and its .env.warden cannot be read. The page tries again once they end."},
    };
    const auto unset = qScopeGuard([] {
        ::unsetenv("HUSHWARDEN_TEST_WORKER_MODE");
        FolderWorkers::setProgram({});
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        ASSERT_TRUE(QTest::qWaitFor([] { return StuckWorkers::stuck().empty(); }, 60000)) << "workers still stuck";
        TempDirectory home;
        testing::makeDirectory(home / "work");
        testing::makeDirectory(home / "work/project");
        testing::writeFile(home / "work/project/.env.warden", "OTHER\n");
        std::vector<testing::ForkedChild> stuck =
            testing::adoptStuckStandIns(c.stuckFull ? StuckWorkers::limit : 0);
        ASSERT_EQ(stuck.size(), c.stuckFull ? StuckWorkers::limit : 0);
        if (c.stuckFull) {
            ASSERT_TRUE(StuckWorkers::full());
        }
        ASSERT_EQ(::setenv("HUSHWARDEN_TEST_WORKER_MODE", c.mode, 1), 0);
        WorkerProcess::passOnToWorkers({"HUSHWARDEN_TEST_WORKER_MODE"});
        FolderWorkers::setProgram(c.program);
        FakeVariablesPageModel model;
        model.secretsValue = {record("API_TOKEN", 1, folders({folderAt(home / "work/project")}))};
        WardenTabPresenter page(model, nullptr);
        page.setHomeDirectory(home.path());
        const auto mark = [&] { return page.selectorMark(model.secretsValue[0]).value_or(""); };
        page.checkSelectorFiles();
        ASSERT_TRUE(waitUntil([&] { return mark() == "Folder could not be read"; })) << "the row says " << mark();
        EXPECT_THAT(page.unreadFolderTexts(model.secretsValue[0]), ::testing::ElementsAre(c.sentence));
        EXPECT_THAT(page.foldersNotLookedInto(model.secretsValue[0]), ::testing::ElementsAre("~/work/project"));
        EXPECT_TRUE(page.foldersNotAnswering(model.secretsValue[0]).empty()) << "said not to answer";

        // The cause gone: a worker that starts and answers.
        stuck.clear();
        ASSERT_EQ(::setenv("HUSHWARDEN_TEST_WORKER_MODE", "", 1), 0);
        FolderWorkers::setProgram(HUSHWARDEN_TEST_BREAKING_FOLDER_WORKER);
        page.checkSelectorFiles();
        EXPECT_TRUE(waitUntil([&] { return mark() == "Not listed in .env.warden"; })) << "the row says " << mark();
        EXPECT_TRUE(page.unreadFolderTexts(model.secretsValue[0]).empty());
        EXPECT_TRUE(page.foldersNotLookedInto(model.secretsValue[0]).empty());
        fileWorkPool().waitForDone();
    }
}

// This process's children still there: with `unreaped`, those that ended but were not
// reaped too. The page's tests start no process but folder workers.
std::size_t children(bool unreaped) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos || close + 4 >= text.size()) continue;
        const char state = text[close + 2];
        const long parent = std::strtol(text.c_str() + close + 4, nullptr, 10);
        if (parent == ::getpid() && (unreaped || state != 'Z')) ++count;
    }
    return count;
}

// The page shown with variables chosen in three folders of a share that stopped answering,
// read again and again: each folder keeps one stuck worker, read "not responding" at once
// while it waits, never a new one each reading. Once the share is cut off, the stuck workers
// end and are reaped at once (none left a zombie), and the next reading looks at the folders
// again. Before, each reading left a new worker in each folder, and one that ended stayed a
// zombie until the next worker started.
TEST(SelectorFollowing, SilentFoldersKeepOneStuckWorkerEachAndAreReadAgainOnceItEnds) {
    ASSERT_TRUE(QTest::qWaitFor([] { return children(true) == 0; }, 60000)) << "an earlier test's workers are left";
    TempDirectory home;
    testing::makeDirectory(home / "share");
    std::string whyNot;
    std::unique_ptr<testing::SilentFuseMount> mount = testing::SilentFuseMount::mount(home / "share", whyNot);
    if (!mount) GTEST_SKIP() << whyNot;
    FolderWorkers::setProgram(HUSHWARDEN_TEST_FOLDER_WORKER);
    const auto unset = qScopeGuard([] { FolderWorkers::setProgram({}); });
    testing::MountWatchdog watchdog(mount, std::chrono::seconds(120));
    FakeVariablesPageModel model;
    constexpr std::size_t silentFolders = 3;
    for (unsigned char i = 0; i < silentFolders; ++i) {
        ScopedDirectory silent;
        silent.canonicalPath = (home / "share") + "/" + std::string(1, static_cast<char>('a' + i));
        silent.deviceID = 1;
        silent.inode = 100U + i;
        model.secretsValue.push_back(
            record("SHARED_" + std::to_string(i), static_cast<unsigned char>(i + 1), folders({silent})));
    }
    WardenTabPresenter page(model, nullptr);
    page.setHomeDirectory(home.path());
    const auto mark = [&](std::size_t i) { return page.selectorMark(model.secretsValue[i]).value_or(""); };
    const auto allMarked = [&](bool notResponding) {
        for (std::size_t i = 0; i < silentFolders; ++i) {
            if ((mark(i) == "Folder not responding") != notResponding) return false;
        }
        return true;
    };
    page.startFollowingSelectorFiles();
    // Four readings besides the shown page's own: on each the folders were asked anew.
    for (int reading = 0; reading < 4; ++reading) {
        page.checkSelectorFiles();
        ASSERT_TRUE(QTest::qWaitFor([&] { return fileWorkPool().idle() && allMarked(true); }, 60000))
            << "reading " << reading << ": the first row says " << mark(0);
    }
    EXPECT_LE(children(false), silentFolders) << "stuck workers piled up";

    ASSERT_FALSE(watchdog.stop()) << "the reading waited in the share";
    mount.reset();
    EXPECT_TRUE(QTest::qWaitFor([] { return children(true) == 0; }, 60000))
        << children(true) << " workers ended but were not reaped, or still wait";
    page.checkSelectorFiles();
    EXPECT_TRUE(QTest::qWaitFor([&] { return fileWorkPool().idle() && allMarked(false); }, 60000))
        << "the folders were not looked at again: the first row says " << mark(0);
    page.stopFollowingSelectorFiles();
    fileWorkPool().waitForDone();
}

// The page reads its folders while one of them does not answer: it says which one, reads the
// others without waiting behind it, and starts no second wait there however often it is shown
// again, even more often than the file pool has threads. Once the folder answers, it is read
// again and the page says no more of it.
TEST(SelectorFollowing, AFolderThatDoesNotAnswerIsNamedAndWaitedOnOnce) {
    TempDirectory home;
    // "away" comes first in every reading: the others would wait behind it.
    testing::makeDirectory(home / "away");
    testing::makeDirectory(home / "work");
    testing::writeFile(home / "work/.env.warden", "OTHER\n");
    const auto stalled = std::make_shared<variablestest::StalledFolder>();
    stalled->folder = folderAt(home / "away").canonicalPath;
    stalled->fifo = home / "stalled";
    ASSERT_EQ(::mkfifo(stalled->fifo.c_str(), 0600), 0);
    const variablestest::StalledFolderAnswersAtEnd release{*stalled};
    FakeVariablesPageModel model;
    model.secretsValue = {record("REMOTE_TOKEN", 1, folders({folderAt(home / "away")})),
                          record("LOCAL_TOKEN", 2, folders({folderAt(home / "work")})),
                          record("BOTH_TOKEN", 3, folders({folderAt(home / "away"), folderAt(home / "work")}))};
    WardenTabPresenter page(model, nullptr);
    page.setHomeDirectory(home.path());
    page.setSelectorReader(variablestest::readerWith(stalled));
    const auto mark = [&](std::size_t i) { return page.selectorMark(model.secretsValue[i]).value_or(""); };

    page.startFollowingSelectorFiles();
    EXPECT_TRUE(waitUntil([&] { return mark(1) == "Not listed in .env.warden"; }))
        << "the folder that answers waited behind the one that does not";
    ASSERT_TRUE(waitUntil([&] { return mark(0) == "Folder not responding"; })) << "the row says " << mark(0);
    EXPECT_EQ(mark(2), "Folder not responding \u00B7 Not listed in .env.warden");
    EXPECT_THAT(page.foldersNotAnswering(model.secretsValue[2]), ::testing::ElementsAre("~/away"));
    EXPECT_THAT(page.unreadFolderTexts(model.secretsValue[0]),
                ::testing::ElementsAre("~/away is not responding, so its .env.warden cannot be read. A network share "
                                     "or drive there may have been disconnected."));
    EXPECT_EQ(page.releaseState(model.secretsValue[0]), ReleaseState::active);

    for (int shown = 0; shown < 6; ++shown) {
        page.stopFollowingSelectorFiles();
        const int before = stalled->otherReadings;
        page.startFollowingSelectorFiles();
        // Both variables of "work" are read again each time: the pool still has threads for it.
        ASSERT_TRUE(waitUntil([&] { return stalled->otherReadings >= before + 2; })) << "showing " << shown + 2;
    }
    EXPECT_EQ(stalled->readings, 1) << "a second wait on the folder that does not answer";
    EXPECT_EQ(mark(0), "Folder not responding");

    stalled->answer();
    EXPECT_TRUE(waitUntil([&] { return mark(0) == "Not listed in .env.warden"; })) << "the row says " << mark(0);
    EXPECT_TRUE(page.foldersNotAnswering(model.secretsValue[2]).empty());
    page.stopFollowingSelectorFiles();
}

}  // namespace
}  // namespace hushwarden
