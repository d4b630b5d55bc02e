/*
 * Checks FolderLookup in three steps: on path texts alone, on links made in a temporary folder,
 * and on folders opened by device and inode. The first needs no files. The second makes every link
 * before it asks about any, because some lead through others. The third depends on its order,
 * since it renames the folders it compares halfway through.
 */
#include "platform/files/FolderLookup.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using testing::TempDirectory;

// Near misses stand beside the real names: "/dev/fdisk" and "/dev/stdinx" begin like listed ones,
// and "/home/u/proc" has the name in the wrong place.
TEST(FolderLookup, NamesOnlyWhatEachProcessSeesOfItself) {
    struct Case {
        const char* path;
        bool own;
    };
    const Case cases[] = {
        {"/proc", true},          {"/proc/self/cwd", true},   {"/proc/1/root", true},  {"/dev/fd", true},
        {"/dev/fd/3", true},      {"/dev/stdin", true},       {"/dev/stderr", true},   {"/processes", false},
        {"/dev/fdisk", false},    {"/home/u/proc", false},    {"/srv/dev/fd", false},  {"/dev", false},
        {"/", false},             {"/dev/stdinx", false},
    };
    for (const Case& c : cases) EXPECT_EQ(FolderLookup::namesProcessOwnView(c.path), c.own) << c.path;
}

// Links a person may make in a project, each followed as the kernel would: into /proc or
// /dev/fd at any step, and from there even back out to a real folder, is each process's own.
TEST(FolderLookup, FollowsEveryLinkOnTheWayIntoWhatEachProcessSeesOfItself) {
    TempDirectory home;
    testing::makeDirectory(home / "project");
    testing::makeDirectory(home / "project/sub");
    // Held open for the whole test, so that the link to /dev/fd with its number leads to a real
    // folder, as the kernel would follow it.
    const UniqueFd held(::open((home / "project").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    // "root" comes back out of /proc to the real project folder, yet counts because it passed
    // through. "relative" climbs ten levels; surplus ".." stay at the root, so it reaches /proc
    // from a home at most ten deep. "chain" names "cwd", which is looked up beside it.
    const struct {
        const char* name;
        std::string target;
    } links[] = {
        {"cwd", "/proc/self/cwd"},
        {"root", "/proc/self/root" + (home / "project")},
        {"fd", "/dev/fd/" + std::to_string(held.get())},
        {"stdin", "/dev/stdin"},
        {"dev", "/dev"},
        {"chain", "cwd"},
        {"relative", "../../../../../../../../../../proc/self/cwd"},
        {"plain", home / "project"},
        {"plain-relative", "project/sub"},
        {"dangling", home / "missing"},
        {"loop", "loop"},
    };
    for (const auto& link : links) ASSERT_EQ(::symlink(link.target.c_str(), (home / link.name).c_str()), 0) << link.name;
    // Three links in a row: project/chained leads to chain, chain to cwd, cwd into /proc. "cwd"
    // has to be looked up in home, where chain stands, not in project, where the walk began.
    ASSERT_EQ(::symlink((home / "chain").c_str(), (home / "project/chained").c_str()), 0);

    // "dev" by itself stops at /dev, which is not in the list, while "dev/fd" becomes /dev/fd and
    // is. "loop" is false because the walk gives up after its limit of links, "dangling" because
    // its target is missing.
    const struct {
        std::string path;
        bool own;
    } cases[] = {
        {home / "cwd", true},
        {home / "cwd/sub", true},
        {home / "root", true},
        {home / "root/sub", true},
        {home / "fd", true},
        {home / "stdin", true},
        {home / "dev/fd", true},
        {home / "chain", true},
        {home / "project/chained", true},
        {home / "relative", true},
        // A link that stays out of them, and what leads nowhere, are someone else's to judge.
        {home / "dev", false},
        {home / "plain", false},
        {home / "plain/sub", false},
        {home / "plain-relative", false},
        {home / "project", false},
        {home / "dangling", false},
        {home / "loop", false},
        {home / "missing/sub", false},
    };
    for (const auto& c : cases) EXPECT_EQ(FolderLookup::leadsIntoProcessOwnView(c.path), c.own) << c.path;
}

// A folder keeps its device and inode when it is renamed, so the numbers taken at the start follow
// it to "moved", while its old path comes to hold another folder.
TEST(FolderLookup, OpensTheSameFolderOnlyUnderItsPath) {
    TempDirectory home;
    testing::makeDirectory(home / "project");
    testing::makeDirectory(home / "other");
    ASSERT_EQ(::symlink((home / "project").c_str(), (home / "link").c_str()), 0);
    struct stat project {};
    ASSERT_EQ(::stat((home / "project").c_str(), &project), 0);
    const auto device = static_cast<std::uint64_t>(project.st_dev);
    const auto inode = static_cast<std::uint64_t>(project.st_ino);

    const UniqueFd same = FolderLookup::openSameFolder(home / "project", device, inode);
    ASSERT_TRUE(same.valid());
    struct stat opened {};
    ASSERT_EQ(::fstat(same.get(), &opened), 0);
    EXPECT_EQ(opened.st_ino, project.st_ino);

    // Another folder where the first one was: the one found elsewhere is gone from here.
    errno = 0;
    // errno was cleared just before, so ESTALE can only come from this call: a folder did open,
    // but not the one asked for.
    EXPECT_FALSE(FolderLookup::openSameFolder(home / "other", device, inode).valid());
    EXPECT_EQ(errno, ESTALE);
    // The project moves away first. The other way round, rename would replace it, being empty, and
    // the folder with the remembered numbers would be gone.
    ASSERT_EQ(::rename((home / "project").c_str(), (home / "moved").c_str()), 0);
    ASSERT_EQ(::rename((home / "other").c_str(), (home / "project").c_str()), 0);
    EXPECT_FALSE(FolderLookup::openSameFolder(home / "project", device, inode).valid());
    // Never through a link at its end, nor from a relative text.
    EXPECT_FALSE(FolderLookup::openFolder(home / "link").valid());
    // Refused for its text before anything is opened, so the working folder of the test does not
    // matter.
    EXPECT_FALSE(FolderLookup::openFolder("moved").valid());
    EXPECT_TRUE(FolderLookup::openSameFolder(home / "moved", device, inode).valid());
}

}  // namespace
}  // namespace hushwarden
