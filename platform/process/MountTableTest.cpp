#include "platform/process/MountTable.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/testkit/Processes.h"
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

// A link reader that answers as the links `links` names are, and counts each path asked.
struct CountedLinks {
    std::vector<std::pair<std::string, std::string>> links;
    std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
    [[nodiscard]] MountTable::LinkReader reader() const {
        return [links = links, asked = asked](const char* path, char* buffer, std::size_t size) -> ssize_t {
            asked->emplace_back(path);
            for (const auto& [at, target] : links) {
                if (at != path) continue;
                const std::size_t length = std::min(size, target.size());
                std::memcpy(buffer, target.data(), length);
                return static_cast<ssize_t>(length);
            }
            errno = EINVAL;
            return -1;
        };
    }
};

// Whether `folder` is `point` or below it.
bool within(const std::string& point, const std::string& folder) {
    return folder == point || folder.starts_with(point + "/");
}

// An overlay counts as a share whatever its layers: the table keeps them as the paths its
// mounter wrote, which name a local folder again once a share beneath was unmounted lazily,
// so nothing in it is read and a folder reached through it is on the overlay. Layers on
// disks, on a share, escaped, added one by one, none: alike. Nothing is asked of a layer
// either, at the table's reading or at a look.
TEST(MountTable, AnOverlayIsAShareWhateverItsLayers) {
    const std::string table = "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                              "22 21 0:40 / /layers/share rw - nfs4 host:/x rw\n"
                              "24 21 0:42 / /layers/disk rw - tmpfs tmpfs rw\n";
    const char* const options[] = {
        "rw,lowerdir=/layers/disk/a:/layers/b,upperdir=/layers/disk/u,workdir=/layers/disk/w",
        "ro,lowerdir=/layers/disk/a:/layers/share/b",
        "ro,lowerdir=/layers/disk/a::/layers/disk/data",
        "ro,lowerdir+=/layers/disk/a,datadir+=/layers/disk/data",
        "ro,lowerdir=/layers/a\\134:/layers/disk",
        "rw,xino=off",
    };
    for (const char* option : options) {
        const CountedLinks counted{.links = {{"/layers/over/link", "/layers/disk"}}};
        const MountTable parsed = MountTable::parse(
            table + "25 21 0:50 / /layers/over rw - overlay overlay " + option + "\n", counted.reader());
        ASSERT_EQ(parsed.mounts().size(), 4U) << option;
        EXPECT_FALSE(parsed.mounts().back().local) << option;
        EXPECT_TRUE(counted.asked->empty()) << option << ": read at the table's reading";
        EXPECT_EQ(parsed.deviceReached("/layers/over/link/x"), ::makedev(0, 50)) << option;
        EXPECT_EQ(*counted.asked, (std::vector<std::string>{"/layers"})) << option;
    }
}

// A look on a table of many overlays (as a host of containers holds, each of many layers) asks
// the links on its own path and nothing else: none at the table's reading, none of an overlay
// or its layers it does not reach, and in an overlay it reaches none at or below its point.
// The links on its way are still followed (here one from the home to a disk of its own).
// Before, the table's reading read each step of each overlay's every layer.
TEST(MountTable, ALookAsksOnlyTheLinksOnItsOwnPath) {
    std::string text = "21 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                       "22 21 8:2 / /srv/data rw - ext4 /dev/sda2 rw\n"
                       "23 21 0:40 / /home/ana/share rw - fuse.sshfs ana@host: rw\n";
    constexpr int overlays = 200;
    constexpr int layers = 20;
    const std::string store = "/var/lib/containers/storage/overlay/";
    for (int i = 0; i < overlays; ++i) {
        std::string lower;
        for (int layer = 0; layer < layers; ++layer) {
            lower += (layer > 0 ? ":" : "") + store + "l" + std::to_string(i) + "-" + std::to_string(layer) + "/diff";
        }
        const std::string at = store + "c" + std::to_string(i);
        text += std::to_string(100 + i) + " 21 0:" + std::to_string(100 + i) + " / " + at +
                "/merged rw - overlay overlay rw,lowerdir=" + lower + ",upperdir=" + at + "/diff,workdir=" + at +
                "/work\n";
    }
    const CountedLinks counted{.links = {{"/home/ana/link", "/srv/data"}}};
    const MountTable table = MountTable::parse(text, counted.reader());
    ASSERT_EQ(table.mounts().size(), 3U + overlays);
    EXPECT_EQ(counted.asked->size(), 0U) << "asked at the table's reading";

    EXPECT_EQ(table.deviceReached("/home/ana/link/project"), ::makedev(8, 2));
    EXPECT_EQ(*counted.asked, (std::vector<std::string>{"/home", "/home/ana", "/home/ana/link", "/srv", "/srv/data",
                                                        "/srv/data/project"}));
    counted.asked->clear();
    const std::string inOne = store + "c7/merged/home/ana/project";
    EXPECT_EQ(table.deviceReached(inOne), ::makedev(0, 107));
    EXPECT_EQ(*counted.asked, (std::vector<std::string>{"/var", "/var/lib", "/var/lib/containers",
                                                        "/var/lib/containers/storage", "/var/lib/containers/storage/overlay",
                                                        store + "c7"}));
    for (const std::string& asked : *counted.asked) {
        EXPECT_FALSE(within(store + "c7/merged", asked)) << asked;
        EXPECT_EQ(asked.find("/diff"), std::string::npos) << asked;
    }
}

// The table current() keeps is read once for many looks, and again once a mount changes it:
// a tmpfs mounted here is seen by the next look, and its unmount by the one after; also by a
// copy of the process made before the mount (fork), which looks only after this process has
// looked. The bytes read are the kernel's count for this process.
TEST(MountTable, TheKeptTableIsReadAgainOnlyOnceAMountChangesIt) {
    const auto bytesRead = [] {
        std::ifstream io("/proc/self/io");
        std::string name;
        std::uint64_t value = 0;
        while (io >> name >> value) {
            if (name == "rchar:") return value;
        }
        return std::uint64_t{0};
    };
    const testing::TempDirectory home;
    testing::makeDirectory(home / "mounted");
    const std::shared_ptr<const MountTable> first = MountTable::current();
    const std::uint64_t before = bytesRead();
    for (int look = 0; look < 100; ++look) {
        const std::shared_ptr<const MountTable> again = MountTable::current();
        EXPECT_EQ(again.get(), first.get());
    }
    // The count's own reading of /proc/self/io aside, nothing: a reading of the table would be
    // its whole text each time.
    EXPECT_LT(bytesRead() - before, 4096U);

    struct stat disk {};
    ASSERT_EQ(::stat((home / "mounted").c_str(), &disk), 0);
    EXPECT_EQ(MountTable::current()->deviceOf(home / "mounted/x"), disk.st_dev);
    // Told to look once the mount is made and this process has looked; says whether it saw it.
    testing::Pipe go = testing::makePipe();
    testing::ForkedChild copy = testing::ForkedChild::start([&] {
        go.write.reset();
        if (!testing::receiveByte(go.read)) return 2;
        struct stat now {};
        if (::stat((home / "mounted").c_str(), &now) != 0) return 3;
        return MountTable::current()->deviceOf(home / "mounted/x") == now.st_dev ? 0 : 1;
    });
    ASSERT_TRUE(copy.started());
    go.read.reset();
    if (::mount("tmpfs", (home / "mounted").c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "this system lets the test mount nothing: " << std::strerror(errno);
    }
    struct Unmount {
        std::string at;
        ~Unmount() { (void)::umount2(at.c_str(), MNT_DETACH); }
    } unmount{home / "mounted"};
    struct stat mounted {};
    ASSERT_EQ(::stat((home / "mounted").c_str(), &mounted), 0);
    ASSERT_NE(mounted.st_dev, disk.st_dev);
    EXPECT_EQ(MountTable::current()->deviceOf(home / "mounted/x"), mounted.st_dev);
    ASSERT_TRUE(testing::sendByte(go.write, 'g'));
    EXPECT_EQ(copy.wait(), std::optional<int>(0)) << "the copy looked on the table from before the mount";
    ASSERT_EQ(::umount2((home / "mounted").c_str(), MNT_DETACH), 0);
    EXPECT_EQ(MountTable::current()->deviceOf(home / "mounted/x"), disk.st_dev);
}

// A real overlay whose lower layer is a FUSE file system that stopped answering once the
// overlay was set up over it, as an overlay root over a share that went away: a folder
// reached through the overlay is on the overlay, found from the kernel's table alone; a look
// into it would wait in the share for good (the watchdog lets it go). Also once the share was
// unmounted lazily (umount -l, the usual answer to a hung server): the layer's path names a
// local folder again, while the overlay still reads from the share. Before, that overlay
// counted as local, and the walk read links below it and waited in the share.
TEST(MountTable, TheWalkAsksNothingOfAnOverlayOverAShareThatStoppedAnswering) {
    for (const bool unmountedLazily : {false, true}) {
        SCOPED_TRACE(unmountedLazily ? "the share unmounted lazily" : "the share still mounted");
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
        if (unmountedLazily) {
            ASSERT_EQ(::umount2((home / "share").c_str(), MNT_DETACH), 0) << std::strerror(errno);
            const MountTable after = MountTable::read();
            ASSERT_FALSE(std::any_of(after.mounts().begin(), after.mounts().end(),
                                     [&](const MountTable::Mount& mount) { return mount.point == home / "share"; }));
        }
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
