#include "core/model/ApplicationInstanceLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/FileDescriptorSecurityPolicy.h"
#include "core/model/HushwardenPaths.h"

namespace hushwarden {

ApplicationRunningCopyPreflight ApplicationInstanceSelectionPolicy::preflight(
    const std::optional<ProcessInstanceIdentity>& current,
    const std::vector<std::optional<ProcessInstanceIdentity>>& others) noexcept {
    if (!current) return ApplicationRunningCopyPreflight::unsafeState;
    // Decided before any comparison: an unreadable copy might be the earliest of all,
    // so a readable earlier copy must not hide it.
    for (const auto& other : others) {
        if (!other) return ApplicationRunningCopyPreflight::unsafeState;
    }
    for (const auto& other : others) {
        const bool earlier =
            other->startTimeSeconds != current->startTimeSeconds
                ? other->startTimeSeconds < current->startTimeSeconds
                : other->startTimeMicroseconds != current->startTimeMicroseconds
                      ? other->startTimeMicroseconds < current->startTimeMicroseconds
                      : other->pid < current->pid;
        if (earlier) return ApplicationRunningCopyPreflight::earlierCopy;
    }
    return ApplicationRunningCopyPreflight::proceed;
}

const char* sentence(ApplicationInstanceLockError::Code code) noexcept {
    using C = ApplicationInstanceLockError::Code;
    switch (code) {
    case C::alreadyRunning: return "Another copy of Hushwarden is already running.";
    case C::unsafeState:
        return "Hushwarden's single-instance lock has unsafe ownership, permissions or links, so protected storage was not opened.";
    }
    return "Unexpected error.";
}

ApplicationInstanceLockError::ApplicationInstanceLockError(Code code) : FixedMessageError(sentence(code)), code_(code) {}

namespace {

[[noreturn]] void throwUnsafe() { throw ApplicationInstanceLockError(ApplicationInstanceLockError::Code::unsafeState); }

constexpr int kLockFileFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;

// Opens the lock file below the folder, creating it when missing. Two copies starting
// together may both miss it: O_EXCL lets exactly one create it, and the other opens what
// the winner made.
UniqueFd openOrCreateLockFile(const UniqueFd& folder, const char* name) {
    UniqueFd lock(::openat(folder.get(), name, kLockFileFlags));
    if (lock.valid()) return lock;
    if (errno != ENOENT) throwUnsafe();

    lock.reset(::openat(folder.get(), name, kLockFileFlags | O_CREAT | O_EXCL, 0600));
    if (lock.valid()) {
        // The umask may have taken bits away from 0600; the owner must keep read and write.
        if (::fchmod(lock.get(), 0600) != 0) throwUnsafe();
        if (::fsync(folder.get()) != 0) throwUnsafe();
        return lock;
    }
    if (errno != EEXIST) throwUnsafe();
    lock.reset(::openat(folder.get(), name, kLockFileFlags));
    if (!lock.valid()) throwUnsafe();
    return lock;
}

// The descriptor we locked must still be the file of that name in that folder: a file
// renamed away or replaced between our open and our flock would leave us holding a lock
// nobody else will ever look at.
bool lockStillNamed(const UniqueFd& folder, const UniqueFd& lock, const char* name, uid_t owner) {
    if (!FileDescriptorSecurityPolicy::isPrivateDirectory(folder.get(), owner)) return false;
    struct stat locked {};
    struct stat named {};
    if (::fstat(lock.get(), &locked) != 0) return false;
    if (::fstatat(folder.get(), name, &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
    return S_ISREG(named.st_mode) && named.st_dev == locked.st_dev && named.st_ino == locked.st_ino;
}

}  // namespace

ApplicationInstanceLock::ApplicationInstanceLock(std::string directoryPath) : directoryPath_(std::move(directoryPath)) {}

ApplicationInstanceLock::~ApplicationInstanceLock() {
    if (descriptor_.valid()) ::flock(descriptor_.get(), LOCK_UN);
}

std::string_view ApplicationInstanceLock::lockFileName() noexcept { return HushwardenPaths::instanceLockFileName; }

void ApplicationInstanceLock::acquire() {
    if (descriptor_.valid()) return;

    // A relative path would depend on the current folder; refuse it before touching disk.
    if (!directoryPath_.starts_with('/') || directoryPath_.find('\0') != std::string::npos) throwUnsafe();

    // Only the last component is created: the support root's parents are the account's
    // own folders, not ours to make.
    if (::mkdir(directoryPath_.c_str(), 0700) != 0 && errno != EEXIST) throwUnsafe();

    UniqueFd folder(::open(directoryPath_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) throwUnsafe();
    const uid_t owner = ::getuid();
    // Anyone else able to write the folder could swap the lock file under us.
    if (!FileDescriptorSecurityPolicy::isPrivateDirectory(folder.get(), owner)) throwUnsafe();

    const std::string name(lockFileName());
    UniqueFd lock = openOrCreateLockFile(folder, name.c_str());

    // A second link, a link elsewhere or a shared file would let another party hold or
    // delete our lock; exactly 0600 keeps the file what we made it.
    struct stat st {};
    if (!FileDescriptorSecurityPolicy::isPrivateRegularFile(lock.get(), owner)) throwUnsafe();
    if (::fstat(lock.get(), &st) != 0 || (st.st_mode & 07777) != 0600) throwUnsafe();

    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            throw ApplicationInstanceLockError(ApplicationInstanceLockError::Code::alreadyRunning);
        }
        throwUnsafe();
    }

    if (!lockStillNamed(folder, lock, name.c_str(), owner)) {
        ::flock(lock.get(), LOCK_UN);
        throwUnsafe();
    }

    descriptor_ = std::move(lock);
}

ApplicationInstanceLockAttempt ApplicationInstanceLock::tryAcquire() noexcept {
    try {
        acquire();
        return ApplicationInstanceLockAttempt::acquired;
    } catch (const ApplicationInstanceLockError& e) {
        return e.code() == ApplicationInstanceLockError::Code::alreadyRunning ? ApplicationInstanceLockAttempt::alreadyRunning
                                                                              : ApplicationInstanceLockAttempt::unsafeState;
    } catch (...) {
        return ApplicationInstanceLockAttempt::unsafeState;
    }
}

}  // namespace hushwarden
