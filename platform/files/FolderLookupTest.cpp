#include "platform/files/FolderLookup.h"

#include <cerrno>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using testing::TempDirectory;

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
    EXPECT_FALSE(FolderLookup::openSameFolder(home / "other", device, inode).valid());
    EXPECT_EQ(errno, ESTALE);
    ASSERT_EQ(::rename((home / "project").c_str(), (home / "moved").c_str()), 0);
    ASSERT_EQ(::rename((home / "other").c_str(), (home / "project").c_str()), 0);
    EXPECT_FALSE(FolderLookup::openSameFolder(home / "project", device, inode).valid());
    // Never through a link at its end, nor from a relative text.
    EXPECT_FALSE(FolderLookup::openFolder(home / "link").valid());
    EXPECT_FALSE(FolderLookup::openFolder("moved").valid());
    EXPECT_TRUE(FolderLookup::openSameFolder(home / "moved", device, inode).valid());
}

}  // namespace
}  // namespace hushwarden
