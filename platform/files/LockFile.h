#pragma once

#include <optional>
#include <string_view>
#include <sys/types.h>
#include <variant>

#include "platform/base/UniqueFd.h"

namespace hushwarden {

// An exclusive advisory lock on a lock file, held for the life of this object: its
// destructor unlocks and closes, so every exit, a thrown one included, lets go.
class FileLock {
public:
    FileLock(FileLock&&) noexcept = default;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // The locked file, for callers that check again later that its name still leads to it.
    [[nodiscard]] const UniqueFd& descriptor() const noexcept { return fd_; }

private:
    friend class LockFile;
    explicit FileLock(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
    void release() noexcept;

    UniqueFd fd_;
};

// The one way the system opens a lock file (the single-instance lock, the store and
// settings locks, the activity log's writer locks).
class LockFile final {
public:
    LockFile() = delete;

    // Why an attempt took no lock: another open file holds it, or flock itself failed
    // (the kernel has no lock records left, the file system takes no locks). Either way
    // the file was judged sound; only the lock was not had.
    enum class Refusal { held, lockFailed };

    // Opens name below dir, creating it owner-only when missing, and takes the lock
    // without waiting, so a contender fails at once instead of queueing behind an open
    // prompt. Two processes creating the file together agree on one inode (O_EXCL, then
    // open what the winner made). The descriptor must be a private regular file with one
    // link (a file someone else can open or reach by a second name is a lock someone else
    // can hold or swap), of exactly exactMode when one is given, all judged before the
    // lock is tried: a file of the wrong kind is refused as such even while another
    // process holds it. After locking, name must still lead to it: a file renamed away or
    // replaced between our open and our lock would leave us holding a lock nobody else
    // looks at.
    // Throws SafeFilesError: invalidName, unsafeObject (a link, the wrong type, owner,
    // mode or links, or a name that moved), ioFailure (an open or create failed).
    [[nodiscard]] static std::variant<FileLock, Refusal> attemptExclusiveAt(
        const UniqueFd& dir, std::string_view name, std::optional<mode_t> exactMode = std::nullopt);
    // attemptExclusiveAt for holders to whom both refusals mean the same: nothing when
    // the lock was not had.
    [[nodiscard]] static std::optional<FileLock> tryExclusiveAt(const UniqueFd& dir, std::string_view name);

    // True while name below dir still leads to the locked file and that file is still
    // private: for holders that keep a lock across a long operation.
    [[nodiscard]] static bool stillNamed(const UniqueFd& dir, std::string_view name, const FileLock& lock) noexcept;
};

}  // namespace hushwarden
