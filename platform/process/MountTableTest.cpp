#include "platform/process/MountTable.h"

#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

// Which mount holds a folder, from a table as the kernel writes it: the longest mount point
// that is a whole leading run of the folder's steps, the later of two at one point, points
// with a space or other escaped character in them; lines that are no mount's are passed over.
TEST(MountTable, AFolderIsOnTheMountOfItsLongestPoint) {
    const std::string text =
        "21 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "22 21 0:5 / /proc rw - proc proc rw\n"
        "23 21 0:40 / /home/ana/share rw - fuse.sshfs ana@host: rw\n"
        "24 21 0:41 / /home/ana/my\\040share rw - fuse.sshfs ana@host: rw\n"
        "25 21 0:42 / /mnt/over rw - tmpfs tmpfs rw\n"
        "26 25 0:43 / /mnt/over rw - tmpfs tmpfs rw\n"
        "27 21 259:3 / /home/ana/share/inner rw - ext4 /dev/nvme0n1p3 rw\n"
        "garbage\n"
        "28 21 x:1 / /bad rw - ext4 /dev/x rw\n"
        "29 21 0:44 / relative rw - tmpfs tmpfs rw\n"
        "30 21 0:45\n";
    const MountTable table = MountTable::parse(text);
    ASSERT_EQ(table.mounts().size(), 7U);
    std::vector<bool> local;
    for (const MountTable::Mount& mount : table.mounts()) local.push_back(mount.local);
    EXPECT_EQ(local, (std::vector<bool>{true, true, false, false, true, true, true})) << "disks and memory only";
    struct Case {
        const char* folder;
        std::uint64_t device;
    };
    const Case cases[] = {
        {"/", ::makedev(8, 1)},
        {"/home/ana/project", ::makedev(8, 1)},
        {"/home/ana/share", ::makedev(0, 40)},
        {"/home/ana/share/project", ::makedev(0, 40)},
        // A name that only begins like the point's is beside it, not in it.
        {"/home/ana/shared", ::makedev(8, 1)},
        {"/home/ana/my share/project", ::makedev(0, 41)},
        {"/home/ana/my\\040share", ::makedev(8, 1)},
        {"/mnt/over/x", ::makedev(0, 43)},
        {"/home/ana/share/inner/x", ::makedev(259, 3)},
        {"/proc/self", ::makedev(0, 5)},
        {"/bad", ::makedev(8, 1)},
        {"relative", 0},
        {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(table.deviceOf(c.folder), c.device) << c.folder;
    EXPECT_EQ(MountTable::parse("").deviceOf("/x"), 0U);
}

// A folder reached through links counts as the mount its links lead to: each link is read
// where it lies on a local mount, a relative one from its own folder, a link to a link
// followed on, ".." taken from where the links led. Nothing is read once a step lies on a
// mount that is not local: the share here is a plain folder whose link back to the disk would
// be followed if it were read. The links are real; the table names the test's folders as
// mounts of its own, on a disk of made-up devices.
TEST(MountTable, AFolderReachedThroughLinksIsOnTheMountTheyLeadTo) {
    const testing::TempDirectory home;
    const std::string text = "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                             "23 21 0:40 / " + home.path() + "/share rw - fuse.sshfs ana@host: rw\n"
                             "24 21 0:41 / " + home.path() + "/disk rw - tmpfs tmpfs rw\n";
    const MountTable table = MountTable::parse(text);
    for (const char* folder : {"share", "disk", "links", "links/healthy"}) testing::makeDirectory(home / folder);
    const std::pair<const char*, std::string> links[] = {
        {"links/absolute", home / "share/project"},
        {"links/relative", "../share/project"},
        {"links/root", home / "share"},
        {"links/chain", "root"},
        {"links/dots", "healthy/../../share/project"},
        {"links/to-disk", "../disk"},
        {"links/loop", "loop"},
        {"share/back", home / "disk"},
    };
    for (const auto& [at, target] : links) ASSERT_EQ(::symlink(target.c_str(), (home / at).c_str()), 0) << at;
    const std::uint64_t disk = ::makedev(8, 1);
    const std::uint64_t share = ::makedev(0, 40);
    const std::pair<std::string, std::uint64_t> cases[] = {
        {home / "links/absolute", share},
        {home / "links/absolute/deeper", share},
        {home / "links/relative", share},
        {home / "links/chain/project", share},
        {home / "links/dots", share},
        {home / "links/healthy", disk},
        {home / "links/healthy/../absolute", share},
        {home / "links/to-disk/x", ::makedev(0, 41)},
        {home / "share/back", share},
        {home / "links/missing/x", disk},
        {home / "links/loop/x", 0},
        {"links/absolute", 0},
    };
    for (const auto& [folder, device] : cases) EXPECT_EQ(table.deviceReached(folder), device) << folder;
}

// This process's own table names the device stat gives for a mount's files (/proc's: a
// btrfs root's files show another device than its mount line).
TEST(MountTable, ThisProcessTableAgreesWithStat) {
    const MountTable table = MountTable::read();
    ASSERT_FALSE(table.mounts().empty());
    for (const char* folder : {"/proc", "/proc/self"}) {
        struct stat status {};
        ASSERT_EQ(::stat(folder, &status), 0);
        EXPECT_EQ(table.deviceOf(folder), static_cast<std::uint64_t>(status.st_dev)) << folder;
    }
    // And through a link in a folder of the test's.
    const testing::TempDirectory home;
    ASSERT_EQ(::symlink("/proc", (home / "proc").c_str()), 0);
    struct stat proc {};
    ASSERT_EQ(::stat("/proc", &proc), 0);
    EXPECT_EQ(table.deviceReached(home / "proc/self"), static_cast<std::uint64_t>(proc.st_dev));
}

}  // namespace
}  // namespace hushwarden
