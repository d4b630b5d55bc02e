#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/process/ProcessEntry.h"

namespace hushwarden {

// One lock as the kernel lists it in /proc/locks, or in a "lock:" line of a descriptor's
// fdinfo: "1: FLOCK  ADVISORY  WRITE 4242 fe:00:10953891 0 EOF".
struct FileLockEntry {
    std::string kind;        // FLOCK, POSIX, OFDLCK, LEASE, ...
    bool waiting = false;    // "->" after the number: a process blocked on the lock, holding nothing
    bool exclusive = false;  // WRITE rather than READ
    std::int64_t pid = 0;    // the process that took it; 0 (or -1) when it is not in our pid namespace
    dev_t device = 0;        // the device of the file's superblock
    std::uint64_t inode = 0;
};

// One line of the list, or what follows "lock:" in an fdinfo. Nothing for a line that is
// not a lock.
[[nodiscard]] std::optional<FileLockEntry> parseFileLockLine(std::string_view line) noexcept;

// The device that the kernel's list of locks names the file of one of our own descriptors
// by: the device of its mount's superblock, read from our fdinfo's mount id and our
// mountinfo. stat may give another (a btrfs subvolume stats as a device of its own).
// Nothing when either cannot be read.
[[nodiscard]] std::optional<dev_t> lockListDeviceOf(const UniqueFd& file) noexcept;

// The file locks of /proc, or of a folder laid out like it. What it reads names files only
// by device and inode: nothing is ever opened or looked at through another process's
// descriptors (its /proc/PID/fd links), since a file on a mount that stops answering (a
// FUSE or NFS server gone) would hang whoever stats it.
class ProcFileLocks final {
public:
    // An unreadable root reads as empty.
    explicit ProcFileLocks(const std::string& root = "/proc");

    // The kernel's list of locks; nothing when it cannot be read (a /proc mounted with
    // hidepid, a pid namespace without it), which is not the same as a list of none.
    [[nodiscard]] std::optional<std::vector<FileLockEntry>> lockList() const noexcept;
    // The pids of the processes under the root, in its order.
    [[nodiscard]] std::vector<std::int32_t> processIds() const;
    [[nodiscard]] std::optional<ProcessEntry> process(std::int32_t pid) const noexcept;
    // The processes descended from `pid`, children before their own children: from the
    // kernel's lists of each thread's children where it keeps them, else from the parent
    // that every process's stat names. None once `pid` has ended.
    [[nodiscard]] std::vector<std::int32_t> descendants(std::int32_t pid) const;
    // The locks that the process's descriptors carry, as their fdinfo shows them. A process
    // that ended or that we may not look into carries none.
    [[nodiscard]] static std::vector<FileLockEntry> descriptorLocks(const ProcessEntry& process);

private:
    UniqueFd root_;
};

}  // namespace hushwarden
