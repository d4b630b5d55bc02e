/*
 * Exercises FolderEntryWatch against the real kernel on temporary folders. The main test builds
 * the same tree anew for each case, arms the watch, makes one change and asks takeEvents whether
 * the reader would be woken. The tree has to be complete before arm runs, since whatever is made
 * afterwards counts as a change. Two smaller tests cover a watch cut short by its limit, and input
 * that leaves nothing to watch.
 */
#include "platform/files/FolderEntryWatch.h"

#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using testing::TempDirectory;

// O_CREAT is left out on purpose of the case: a missing file fails the assertion instead of being
// created, so the only change is a write to an entry that already exists.
void append(const std::string& path, const std::string& text) {
    const UniqueFd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(file.valid()) << path;
    ASSERT_EQ(::write(file.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// The kernel queues an event before the call that caused it returns, so each change is
// judged as soon as it is made: the entry's changes and the folders' comings and goings wake
// the reader, what else happens around them does not.
TEST(FolderEntryWatch, WakesForTheEntryAndTheFoldersOnly) {
    // `change` runs once on a fresh tree, after the watch is armed; `concerns` is what the first
    // takeEvents must then answer. An ASSERT that fails inside a change leaves only that lambda,
    // so the checks after it still run.
    struct Case {
        const char* what;
        std::function<void(const TempDirectory&)> change;
        bool concerns;
    };
    // The changes capture this lambda by reference, so it has to outlive the table of cases.
    const auto path = [](const TempDirectory& home, const char* relative) { return home / relative; };
    const Case cases[] = {
        {"entry created", [&](auto& h) { testing::writeFile(path(h, "bare/.env.warden"), "A\n"); }, true},
        {"entry appended to", [&](auto& h) { append(path(h, "project/.env.warden"), "B\n"); }, true},
        {"entry replaced by a rename",
         [&](auto& h) {
             // The new text is written under another name and moved over the entry. Under its own
             // name the entry is never written or closed, so a watch for writes alone would sleep
             // through this.
             testing::writeFile(path(h, "project/.env.warden.new"), "B\n");
             ASSERT_EQ(::rename(path(h, "project/.env.warden.new").c_str(), path(h, "project/.env.warden").c_str()), 0);
         },
         true},
        {"entry removed", [&](auto& h) { ASSERT_EQ(::unlink(path(h, "project/.env.warden").c_str()), 0); }, true},
        {"entry opened to others", [&](auto& h) { ASSERT_EQ(::chmod(path(h, "project/.env.warden").c_str(), 0666), 0); },
         true},
        {"entry only read", [&](auto& h) { (void)testing::readFile(path(h, "project/.env.warden")); }, false},
        {"another file written", [&](auto& h) { testing::writeFile(path(h, "project/notes.txt"), "x"); }, false},
        {"another file removed", [&](auto& h) { ASSERT_EQ(::unlink(path(h, "project/README").c_str()), 0); }, false},
        {"the entry of a subfolder", [&](auto& h) { testing::writeFile(path(h, "project/sub/.env.warden"), "A\n"); },
         false},
        {"the folder renamed away",
         [&](auto& h) { ASSERT_EQ(::rename(path(h, "project").c_str(), path(h, "moved").c_str()), 0); }, true},
        {"the folder removed",
         [&](auto& h) {
             // rmdir takes only an empty folder, so the file goes first. Removing a file that is
             // not the entry concerns nobody, as the README case shows; the wake has to come from
             // the folder's own removal.
             ASSERT_EQ(::unlink(path(h, "bare/notes").c_str()), 0);
             ASSERT_EQ(::rmdir(path(h, "bare").c_str()), 0);
         },
         true},
        {"a missing folder's parent made", [&](auto& h) { testing::makeDirectory(path(h, "later")); }, true},
        {"a missing folder made", [&](auto& h) { testing::makeDirectory(path(h, "soon/deep")); }, true},
        {"a folder beside a missing one", [&](auto& h) { testing::makeDirectory(path(h, "soon/other")); }, false},
        // `mv ~/work ~/work.old` while ~/work/app is shown: the folder itself hears nothing.
        {"an ancestor renamed away",
         [&](auto& h) { ASSERT_EQ(::rename(path(h, "work").c_str(), path(h, "work.old").c_str()), 0); }, true},
        {"a link in the path swapped for another",
         [&](auto& h) {
             // symlink fails on a name that exists, so the old link goes first. Both targets hold
             // an `app`, so linked/app leads to a folder before and after, only to a different
             // one.
             ASSERT_EQ(::unlink(path(h, "linked").c_str()), 0);
             ASSERT_EQ(::symlink(path(h, "work").c_str(), path(h, "linked").c_str()), 0);
         },
         true},
        {"a file beside an ancestor", [&](auto& h) { testing::writeFile(path(h, "work/notes.txt"), "x"); }, false},
        {"a file beside a link in the path", [&](auto& h) { testing::writeFile(path(h, "notes.txt"), "x"); }, false},
    };
    // Each case has its own tree and its own watch, so nothing queued by one can wake the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDirectory home;
        testing::makeDirectory(home / "project");
        testing::makeDirectory(home / "project/sub");
        testing::writeFile(home / "project/.env.warden", "A\n");
        testing::writeFile(home / "project/README", "x");
        testing::makeDirectory(home / "bare");
        testing::writeFile(home / "bare/notes", "x");
        // `soon` exists without `deep`, so the watch waits in it for that one name, and
        // `soon/other` stays silent. `later` is missing too, so the wait is one level higher:
        // making `later` wakes although later/deep is still not there.
        testing::makeDirectory(home / "soon");
        for (const char* folder : {"work", "work/app", "real", "real/app"}) testing::makeDirectory(home / folder);
        ASSERT_EQ(::symlink((home / "real").c_str(), (home / "linked").c_str()), 0);
        // "bare/" is given with a slash at its end; the cases that create an entry there and
        // remove the folder must wake all the same.
        FolderEntryWatch watch =
            FolderEntryWatch::arm({home / "project", home / "bare/", home / "later/deep", home / "soon/deep",
                                   home / "work/app", home / "linked/app"},
                                  ".env.warden");
        ASSERT_TRUE(watch.descriptor().valid());
        // Two of the six folders are missing here: waiting for a folder through its ancestor
        // counts as following it.
        EXPECT_TRUE(watch.followsAll());
        // Events left from building the tree or from arming would make the next answer true
        // whatever the change did.
        EXPECT_FALSE(watch.takeEvents()) << "woken before anything changed";
        c.change(home);
        EXPECT_EQ(watch.takeEvents(), c.concerns);
        // One change may queue several events, as unlink followed by symlink does; a single call
        // has to take them all.
        EXPECT_FALSE(watch.takeEvents()) << "the events were not all taken";
    }
}

// Where the kernel adds no more watches, the watch says so, and what it holds still wakes.
TEST(FolderEntryWatch, SaysWhenTheKernelsLimitLeftAFolderUnwatched) {
    TempDirectory home;
    testing::makeDirectory(home / "first");
    testing::makeDirectory(home / "second");
    const std::vector<std::string> folders{home / "first", home / "second"};
    // Without a limit the same folders are followed in full, so the false answer below comes from
    // the limit alone.
    EXPECT_TRUE(FolderEntryWatch::arm(folders, ".env.warden").followsAll());
    // One watch does not reach for two folders and those above them. The write below wakes the
    // reader only if that watch went to the first folder itself, not to an ancestor.
    FolderEntryWatch watch = FolderEntryWatch::arm(folders, ".env.warden", 1);
    ASSERT_TRUE(watch.descriptor().valid());
    EXPECT_FALSE(watch.followsAll());
    testing::writeFile(home / "first/.env.warden", "A\n");
    EXPECT_TRUE(watch.takeEvents());
}

// Each line spoils one thing: no folder at all, an entry name with a slash, a path that is not
// absolute. An invalid descriptor tells the caller there is nothing to wait on.
TEST(FolderEntryWatch, WatchesNothingWithoutAFolderOrASingleName) {
    TempDirectory home;
    EXPECT_FALSE(FolderEntryWatch::arm({}, ".env.warden").descriptor().valid());
    EXPECT_FALSE(FolderEntryWatch::arm({home.path()}, "sub/.env.warden").descriptor().valid());
    EXPECT_FALSE(FolderEntryWatch::arm({"relative/folder"}, ".env.warden").descriptor().valid());
}

}  // namespace
}  // namespace hushwarden
