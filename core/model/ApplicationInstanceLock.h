#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

    // The processes that hold the lock in `directoryPath` now, as the kernel's list of locks
    // names them (the pid that took it, as this process's namespace numbers it): a look that
    // neither takes the lock nor makes a file, so a copy starting at that moment is not kept
    // from it. Any program able to open the file can hold it, so a holder is not yet a copy of
    // the application. Empty when the file is not there or cannot be read.
    [[nodiscard]] static std::vector<int> holders(const std::string& directoryPath) noexcept;

private:
    std::string directoryPath_;
    std::optional<FileLock> lock_;
};

}  // namespace hushwarden

template <>
struct std::hash<hushwarden::ApplicationInstanceLockError> {
    std::size_t operator()(const hushwarden::ApplicationInstanceLockError& e) const noexcept {
        return std::hash<int>{}(static_cast<int>(e.code()));
    }
};
