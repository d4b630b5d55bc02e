#include "platform/process/MountTable.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testkit/SilentFuseMount.h"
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

// An overlay reads its names from its layers, so it is local only when each layer lies on a
// local mount, as its options name them: lower layers parted by colons (two before data-only
// ones), the upper one, escapes of the table's and of the mounter's own, links on a layer's
// way followed, an overlay over an overlay judged by the lower one. A layer that cannot be
// placed (relative, none named, one that seems to lie in the overlay itself, as a container's
// root whose layers this process cannot see) counts as a share.
TEST(MountTable, AnOverlayIsLocalOnlyWhenEachOfItsLayersIs) {
    const testing::TempDirectory home;
    testing::makeDirectory(home / "links");
    ASSERT_EQ(::symlink("/layers/share/lower", (home / "links/to-share").c_str()), 0);
    const std::string table = "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                              "22 21 0:40 / /layers/share rw - nfs4 host:/x rw\n"
                              "23 21 0:41 / /layers/my\\040share rw - fuse.sshfs ana@host: rw\n"
                              "24 21 0:42 / /layers/disk rw - tmpfs tmpfs rw\n";
    struct Case {
        const char* label;
        std::string options;
        bool local;
    };
    const Case cases[] = {
        {"layers on disks", "rw,lowerdir=/layers/disk/a:/layers/b,upperdir=/layers/disk/u,workdir=/layers/disk/w", true},
        {"a lower layer on a share", "ro,lowerdir=/layers/disk/a:/layers/share/b", false},
        {"the upper layer on a share", "rw,lowerdir=/layers/disk/a,upperdir=/layers/share/u,workdir=/layers/share/w",
         false},
        {"a data-only layer on a share", "ro,lowerdir=/layers/disk/a::/layers/share/data", false},
        {"a lower layer added alone", "ro,lowerdir+=/layers/disk/a,datadir+=/layers/share/data", false},
        // The mounter's "\:" keeps a colon in one folder's name: "/layers/a:/layers/share" is on the disk.
        {"a colon in a name", "ro,lowerdir=/layers/a\\134:/layers/share", true},
        {"a space in a name", "ro,lowerdir=/layers/my\\040share/a", false},
        {"a link to a share", "ro,lowerdir=" + (home / "links/to-share"), false},
        {"a relative layer", "ro,lowerdir=lower:/layers/disk", false},
        {"no layer named", "rw,xino=off", false},
        {"a layer in itself", "ro,lowerdir=/layers/over/lower", false},
    };
    for (const Case& c : cases) {
        const MountTable parsed =
            MountTable::parse(table + "25 21 0:50 / /layers/over rw - overlay overlay " + c.options + "\n");
        ASSERT_EQ(parsed.mounts().size(), 5U) << c.label;
        EXPECT_EQ(parsed.mounts().back().local, c.local) << c.label;
    }
    // Over an overlay, as the lower one is.
    for (const bool lowerLocal : {true, false}) {
        const std::string lower = lowerLocal ? "/layers/disk/a" : "/layers/share/a";
        const MountTable parsed = MountTable::parse(
            table + "25 21 0:50 / /layers/over rw - overlay overlay ro,lowerdir=" + lower + "\n" +
            "26 21 0:51 / /layers/top rw - overlay overlay ro,lowerdir=/layers/over/x:/layers/disk/y\n");
        ASSERT_EQ(parsed.mounts().size(), 6U);
        EXPECT_EQ(parsed.mounts().back().local, lowerLocal);
    }
}

// A real overlay whose lower layer is a FUSE file system that stopped answering once the
// overlay was set up over it, as an overlay root over a share that went away: a folder
// reached through the overlay is on the overlay, found from the kernel's table alone; a look
// into it would wait in the share for good (the watchdog lets it go).
TEST(MountTable, TheWalkAsksNothingOfAnOverlayOverAShareThatStoppedAnswering) {
    const testing::TempDirectory home;
    for (const char* folder : {"share", "upper", "work", "over"}) testing::makeDirectory(home / folder);
    std::string whyNot;
    std::unique_ptr<testing::SilentFuseMount> share =
        testing::SilentFuseMount::mount(home / "share", whyNot, testing::SilentFuseMount::Root::folder,
                                        testing::SilentFuseMount::Reach::mounter,
                                        testing::SilentFuseMount::Silence::whenTold);
    if (!share) GTEST_SKIP() << whyNot;
    const std::string options =
        "lowerdir=" + (home / "share") + ",upperdir=" + (home / "upper") + ",workdir=" + (home / "work");
    if (::mount("overlay", (home / "over").c_str(), "overlay", 0, options.c_str()) != 0) {
        GTEST_SKIP() << "this system lets the test mount no overlay: " << std::strerror(errno);
    }
    const struct Unmount {
        std::string at;
        ~Unmount() { (void)::umount2(at.c_str(), MNT_DETACH); }
    } unmount{home / "over"};
    struct stat over {};
    ASSERT_EQ(::stat((home / "over").c_str(), &over), 0);
    share->fallSilent();

    testing::MountWatchdog watchdog(share, std::chrono::seconds(30));
    const MountTable table = MountTable::read();
    const std::uint64_t reached = table.deviceReached(home / "over/project/deeper");
    EXPECT_FALSE(watchdog.stop()) << "the walk waited in the share";
    EXPECT_EQ(reached, static_cast<std::uint64_t>(over.st_dev));
    const auto overlay = std::find_if(table.mounts().begin(), table.mounts().end(),
                                      [&](const MountTable::Mount& mount) { return mount.point == home / "over"; });
    ASSERT_NE(overlay, table.mounts().end());
    EXPECT_FALSE(overlay->local);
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
