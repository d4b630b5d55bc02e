/*
 * Checks the lock parser on fixed strings, then the reader against the live /proc, then the search
 * for descendants on a folder tree built for the purpose. The live test takes a real flock and
 * looks for it by device and inode, so it needs a Linux system whose /proc shows the process its
 * own locks. The built tree is passed as the root in place of /proc, which lets one set of
 * expected pids cover both ways of finding descendants.
 */
#include "platform/process/ProcFileLocks.h"

#include <algorithm>
#include <fcntl.h>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

TEST(ProcFileLocks, ReadsALockLine) {
    struct Case {
        const char* label;
        const char* line;
        std::optional<FileLockEntry> entry;
    };
    // Device numbers are hexadecimal and the inode is decimal: "103:02:5" gives major 0x103 (259),
    // minor 2 and inode 5. The cut-short line still has enough words to pass the count checks; it
    // is rejected because splitting "00:28" at its last colon leaves "00", which has no colon to
    // part major from minor.
    const Case cases[] = {
        {"an exclusive flock", "1: FLOCK  ADVISORY  WRITE 4242 fe:00:10953891 0 EOF",
         FileLockEntry{"FLOCK", false, true, 4242, ::makedev(0xfe, 0), 10953891}},
        {"as a descriptor's fdinfo gives it", "\t1: FLOCK  ADVISORY  WRITE 4242 00:28:77 0 EOF",
         FileLockEntry{"FLOCK", false, true, 4242, ::makedev(0, 0x28), 77}},
        {"a waiter", "2: -> FLOCK  ADVISORY  WRITE 4243 00:28:77 0 EOF",
         FileLockEntry{"FLOCK", true, true, 4243, ::makedev(0, 0x28), 77}},
        {"a shared record lock", "3: POSIX  ADVISORY  READ 17 103:02:5 0 EOF",
         FileLockEntry{"POSIX", false, false, 17, ::makedev(0x103, 2), 5}},
        {"an open file description's lock, which names no process", "4: OFDLCK ADVISORY  WRITE -1 00:28:77 0 EOF",
         FileLockEntry{"OFDLCK", false, true, -1, ::makedev(0, 0x28), 77}},
        {"cut short", "1: FLOCK  ADVISORY  WRITE 4242 00:28", std::nullopt},
        {"no device", "1: FLOCK  ADVISORY  WRITE 4242 77 0 EOF", std::nullopt},
        {"another line of an fdinfo", "pos:\t0", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::optional<FileLockEntry> entry = parseFileLockLine(c.line);
        // Has to be an ASSERT: past it, c.entry is dereferenced on the strength of entry alone
        // being set.
        ASSERT_EQ(entry.has_value(), c.entry.has_value());
        if (!entry) continue;
        EXPECT_EQ(entry->kind, c.entry->kind);
        EXPECT_EQ(entry->waiting, c.entry->waiting);
        EXPECT_EQ(entry->exclusive, c.entry->exclusive);
        EXPECT_EQ(entry->pid, c.entry->pid);
        EXPECT_EQ(entry->device, c.entry->device);
        EXPECT_EQ(entry->inode, c.entry->inode);
    }
}

// A lock this process takes shows in the kernel's list and on its own descriptor's fdinfo,
// by the device that our look at the descriptor's mount gives and by the inode.
TEST(ProcFileLocks, FindsOurOwnLockInTheListAndOnTheDescriptor) {
    testing::TempDirectory temp;
    const std::string path = temp / "locked";
    const UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(file.valid());
    // LOCK_NB makes a lock held elsewhere fail the test at once instead of blocking it.
    ASSERT_EQ(::flock(file.get(), LOCK_EX | LOCK_NB), 0);
    struct stat status {};
    ASSERT_EQ(::fstat(file.get(), &status), 0);
    const std::optional<dev_t> device = lockListDeviceOf(file);
    ASSERT_TRUE(device.has_value());
    // Takes the inode from fstat but not the device, since st_dev can differ from the device that
    // the lock list prints. The pid is left to the check of the list.
    auto ours = [&](const FileLockEntry& lock) {
        return lock.kind == "FLOCK" && lock.exclusive && lock.device == *device && lock.inode == status.st_ino;
    };

    const ProcFileLocks proc;
    // A list that cannot be read becomes an empty one, so the expectation below fails instead of
    // the test throwing.
    const std::vector<FileLockEntry> list = proc.lockList().value_or(std::vector<FileLockEntry>{});
    EXPECT_TRUE(std::any_of(list.begin(), list.end(), [&](const FileLockEntry& lock) {
        return ours(lock) && lock.pid == ::getpid();
    }));
    const std::optional<ProcessEntry> self = proc.process(::getpid());
    ASSERT_TRUE(self.has_value());
    const std::vector<FileLockEntry> carried = ProcFileLocks::descriptorLocks(*self);
    // Exactly one, because a single descriptor refers to the locked open file; a duplicate of it
    // would show the same lock again.
    EXPECT_EQ(std::count_if(carried.begin(), carried.end(), ours), 1);
    const std::vector<std::int32_t> pids = proc.processIds();
    EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());

    // Unlocks with the descriptor still open, so the second look shows the lock line gone from an
    // fdinfo that is still there.
    ASSERT_EQ(::flock(file.get(), LOCK_UN), 0);
    const std::vector<FileLockEntry> after = ProcFileLocks::descriptorLocks(*self);
    EXPECT_EQ(std::count_if(after.begin(), after.end(), ours), 0);
}

// A tree laid out like /proc: 10 forked 11, which forked 12, and its second thread 15 forked
// 16; 13 forked 14. The descendants of 10 are found the same whether the kernel lists each
// thread's children or only each process's parent is known.
TEST(ProcFileLocks, FindsTheDescendantsOfAProcess) {
    struct Case {
        const char* label;
        bool childrenLists;
    };
    for (const Case& c : {Case{"the kernel's children lists", true}, Case{"the parents in stat", false}}) {
        SCOPED_TRACE(c.label);
        // A new folder for each round keeps the first round's children files from steering the
        // second one away from stat.
        testing::TempDirectory temp;
        const std::string proc = temp / "proc";
        testing::makeDirectory(proc);
        struct Process {
            int pid, parent, thread;
        };
        // A thread equal to the pid means the process has only its main thread; 10 alone gets a
        // second one, 15.
        for (const Process p : {Process{10, 1, 15}, Process{11, 10, 11}, Process{12, 11, 12}, Process{13, 1, 13},
                                Process{14, 13, 14}, Process{16, 10, 16}}) {
            const std::string at = proc + "/" + std::to_string(p.pid);
            testing::makeDirectory(at);
            std::string stat = std::to_string(p.pid) + " (p" + std::to_string(p.pid) + ") S " + std::to_string(p.parent);
            // Pid, name, state and parent are fields 1 to 4; 48 zeros fill the line up to field
            // 52.
            for (int field = 5; field <= 52; ++field) stat += " 0";
            testing::writeFile(at + "/stat", stat + "\n");
            testing::makeDirectory(at + "/task");
            testing::makeDirectory(at + "/task/" + std::to_string(p.pid));
            if (p.thread != p.pid) testing::makeDirectory(at + "/task/" + std::to_string(p.thread));
        }
        // Whether 10/task/10/children can be read decides which way descendants(10) goes. Pid 16
        // is listed only under thread 15, so reading just the main thread's list would miss it.
        if (c.childrenLists) {
            testing::writeFile(proc + "/10/task/10/children", "11 ");
            testing::writeFile(proc + "/10/task/15/children", "16 ");
            testing::writeFile(proc + "/16/task/16/children", "");
            testing::writeFile(proc + "/11/task/11/children", "12 ");
            testing::writeFile(proc + "/12/task/12/children", "");
            testing::writeFile(proc + "/13/task/13/children", "14 ");
        }
        // Sorted because the order depends on the way taken: the stat walk takes the last pid
        // found first, giving 11, 16, 12.
        std::vector<std::int32_t> found = ProcFileLocks(proc).descendants(10);
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, (std::vector<std::int32_t>{11, 12, 16}));
        EXPECT_TRUE(ProcFileLocks(proc).descendants(12).empty());
    }
}

}  // namespace
}  // namespace hushwarden
