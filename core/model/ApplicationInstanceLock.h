#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/HushwardenPaths.h"
#include "platform/base/FixedMessageError.h"
#include "platform/base/UniqueFd.h"
#include "platform/files/LockFile.h"
#include "platform/process/ProcessInstanceIdentity.h"

namespace hushwarden {

// What start-up may do after looking at the other running copies of the application.
enum class ApplicationRunningCopyPreflight { proceed, earlierCopy, unsafeState };

// Decides between running copies by start time, so two copies started together agree on
// which of them goes on without talking to each other.
class ApplicationInstanceSelectionPolicy final {
public:
    ApplicationInstanceSelectionPolicy() = delete;

    // unsafeState when this copy's identity or any other's could not be read (a copy we
    // cannot place might be the earlier one); earlierCopy at the first other copy that
    // started earlier (smaller seconds, then microseconds, then pid); else proceed.
    [[nodiscard]] static ApplicationRunningCopyPreflight preflight(
        const std::optional<ProcessInstanceIdentity>& current,
        const std::vector<std::optional<ProcessInstanceIdentity>>& others) noexcept;
};

class ApplicationInstanceLockError final : public FixedMessageError {
public:
    enum class Code {
        alreadyRunning,  // another process holds the lock
        unsafeState,     // the lock cannot be taken safely
    };
    explicit ApplicationInstanceLockError(Code code);
    [[nodiscard]] Code code() const noexcept { return code_; }
    friend bool operator==(const ApplicationInstanceLockError& a, const ApplicationInstanceLockError& b) noexcept {
        return a.code_ == b.code_;
    }

private:
    Code code_;
};

const char* sentence(ApplicationInstanceLockError::Code code) noexcept;

enum class ApplicationInstanceLockAttempt { acquired, alreadyRunning, unsafeState };

// A process found holding the single-instance lock.
struct ApplicationInstanceLockHolder {
    std::int32_t pid = 0;
    std::string name;  // its comm, as ps shows it
    // With the pid, the incarnation: whoever looks at the pid later must find this start
    // time there, or the pid has passed to another process meanwhile.
    std::uint64_t startTimeTicks = 0;
    friend bool operator==(const ApplicationInstanceLockHolder&, const ApplicationInstanceLockHolder&) = default;
};

struct ApplicationInstanceLockHolders {
    // Someone else holds an exclusive lock on the file: the kernel refused a shared one on
    // it, after its list named the lock or could not be read. The list alone is not enough,
    // since it names files by device and inode only, which another btrfs subvolume's file
    // can share.
    bool held = false;
    // The processes seen holding it. Empty while it is held when /proc shows this user no
    // holder (another user's process, another pid namespace).
    std::vector<ApplicationInstanceLockHolder> processes;

    // Whether a copy of the application is among the holders: a process that runs under the
    // application's program name, a development build as much as the signed one. Any other
    // holder is a program that keeps every copy from starting.
    [[nodiscard]] bool copyAmongHolders(
        std::string_view programName = HushwardenApplicationIdentity::programName) const noexcept;
};

// A file as the kernel's list of locks names it: by the device of its file system's
// superblock and its inode. stat's device is not always that one (a btrfs subvolume stats
// as a device of its own), so the device of the mount it was opened on is the one compared;
// stat's stands in only when the mount's could not be read.
struct LockedFileIdentity {
    dev_t statDevice = 0;
    std::optional<dev_t> mountDevice;
    ino_t inode = 0;
};

// The single-instance lock: an exclusive, non-blocking flock on a private file in the
// user's support folder, held as long as this object lives. Only the copy holding it may
// open protected storage or serve the local sockets. The kernel drops the lock when the
// process ends, so a crashed copy never blocks the next start. The lock file is only
// locked, never read or written, and is left in place on release.
class ApplicationInstanceLock final {
public:
    // Stores the folder; touches nothing on disk.
    explicit ApplicationInstanceLock(std::string directoryPath);
    ApplicationInstanceLock(const ApplicationInstanceLock&) = delete;
    ApplicationInstanceLock& operator=(const ApplicationInstanceLock&) = delete;
    ~ApplicationInstanceLock();

    // ".application-instance.lock", the last component of HushwardenPaths::instanceLockPath.
    [[nodiscard]] static std::string_view lockFileName() noexcept;

    // Takes the lock or throws ApplicationInstanceLockError. Returns at once when the
    // lock is already held; a failed attempt leaves it not held, and a later attempt
    // starts over.
    void acquire();
    // acquire() as a value; never throws.
    [[nodiscard]] ApplicationInstanceLockAttempt tryAcquire() noexcept;

    [[nodiscard]] const std::string& directoryPath() const noexcept { return directoryPath_; }
    // The lock file's descriptor while the lock is held, -1 otherwise.
    [[nodiscard]] int descriptor() const noexcept { return lock_ ? lock_->descriptor().get() : -1; }
    [[nodiscard]] bool isHeld() const noexcept { return lock_.has_value(); }

    // Who holds the lock in `directoryPath` now. The look makes no file and never takes the
    // exclusive lock; it takes a shared lock for an instant, which the kernel refuses while
    // the exclusive one is held and which is let go at once when granted, so a copy that
    // tries to start in that very instant is refused and finds the lock free at its next
    // try. Any program able to open the file can hold it, so a holder is not yet a copy of
    // the application.
    //
    // The kernel's list of locks names the process that took a lock, which may have ended
    // while a process it forked keeps the lock (a script's `exec 9>file; flock 9` leaves
    // it with the shell), and whose pid may since name another process altogether; and it
    // names none of the others that share the locked descriptor (`flock FILE command`
    // leaves it with both). A holder is a process whose descriptors' fdinfo shows the lock
    // on this file. The taker is looked at first and, while it holds the lock, its
    // descendants; only once it no longer holds it are all the processes /proc shows this
    // user looked at. Nothing is read through another process's descriptors. Not held when
    // the file is not there or cannot be read, or when the list names no lock on it; where
    // the list cannot be read at all (/proc mounted with hidepid, a pid namespace of our
    // own) the file itself answers. `procRoot` is /proc, or a folder laid out like it.
    [[nodiscard]] static ApplicationInstanceLockHolders holders(const std::string& directoryPath,
                                                                const std::string& procRoot = "/proc") noexcept;

    // The pid that one line of the kernel's list of locks names when the line is an
    // exclusive flock held on `file` (0 for a taker outside this pid namespace); nothing for
    // any other line, a waiter's ("->") among them. Takes a line of /proc/locks or what
    // follows "lock:" in a descriptor's fdinfo.
    [[nodiscard]] static std::optional<std::int64_t> lockLineHolder(std::string_view line,
                                                                   const LockedFileIdentity& file) noexcept;

private:
    std::string directoryPath_;
    std::optional<FileLock> lock_;
};

// The holders of the lock in one folder, for a copy that waits while another program holds
// it and names that program again at each retry. A whole look costs a read of every process
// where the program that took the lock let go of it, so it is made again only when its answer
// may have changed: the list names other takers, a holder named ended, let go or runs another
// program now, the file was replaced; and otherwise once every `refresh`, for a process that
// came to share a holder's descriptor meanwhile.
class ApplicationInstanceLockHolderWatch final {
public:
    static constexpr std::chrono::seconds defaultRefresh{60};

    explicit ApplicationInstanceLockHolderWatch(std::string directoryPath,
                                                std::chrono::steady_clock::duration refresh = defaultRefresh,
                                                std::string procRoot = "/proc");

    // The holders now, as the last whole look found them when nothing says they changed.
    [[nodiscard]] const ApplicationInstanceLockHolders& look();
    // How many whole looks were made.
    [[nodiscard]] std::size_t wholeLooks() const noexcept { return wholeLooks_; }

private:
    [[nodiscard]] bool changed() const noexcept;

    std::string directoryPath_;
    std::string procRoot_;
    std::chrono::steady_clock::duration refresh_;
    std::optional<ApplicationInstanceLockHolders> last_;
    std::optional<LockedFileIdentity> file_;
    std::optional<std::vector<std::int64_t>> takers_;
    std::chrono::steady_clock::time_point lastWholeLook_{};
    std::size_t wholeLooks_ = 0;
};

}  // namespace hushwarden

template <>
struct std::hash<hushwarden::ApplicationInstanceLockError> {
    std::size_t operator()(const hushwarden::ApplicationInstanceLockError& e) const noexcept {
        return std::hash<int>{}(static_cast<int>(e.code()));
    }
};
