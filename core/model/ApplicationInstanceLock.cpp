#include "core/model/ApplicationInstanceLock.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/sysmacros.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>

#include "platform/files/FileDescriptorSecurityPolicy.h"
#include "core/model/HushwardenPaths.h"
#include "platform/files/SafeFiles.h"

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

}  // namespace

ApplicationInstanceLock::ApplicationInstanceLock(std::string directoryPath) : directoryPath_(std::move(directoryPath)) {}

ApplicationInstanceLock::~ApplicationInstanceLock() = default;

std::string_view ApplicationInstanceLock::lockFileName() noexcept { return HushwardenPaths::instanceLockFileName; }

void ApplicationInstanceLock::acquire() {
    if (lock_) return;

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

    // Two copies starting together may both miss the file: exactly one creates it and the
    // other opens what the winner made. A second link, a link elsewhere, a shared file or
    // a name that moved before we locked would let another party hold or delete our lock.
    // Exactly 0600 keeps the file what we made it; it is judged before the lock is tried,
    // so a file of another mode is unsafe even while another copy holds it.
    std::variant<FileLock, LockFile::Refusal> attempt = LockFile::Refusal::lockFailed;
    try {
        attempt = LockFile::attemptExclusiveAt(folder, lockFileName(), 0600);
    } catch (const SafeFilesError&) {
        throwUnsafe();
    }
    if (const auto* refusal = std::get_if<LockFile::Refusal>(&attempt)) {
        if (*refusal == LockFile::Refusal::held) {
            throw ApplicationInstanceLockError(ApplicationInstanceLockError::Code::alreadyRunning);
        }
        // flock failing for any other reason says nothing about another copy.
        throwUnsafe();
    }
    FileLock& lock = std::get<FileLock>(attempt);

    // The folder must still be one nobody else can write: otherwise the lock is let go
    // again at once.
    if (!FileDescriptorSecurityPolicy::isPrivateDirectory(folder.get(), owner)) throwUnsafe();

    lock_ = std::move(lock);
}

std::vector<int> ApplicationInstanceLock::holders(const std::string& directoryPath) noexcept {
    std::vector<int> found;
    try {
        const UniqueFd folder(::open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder.valid()) return found;
        const std::string name(lockFileName());
        const UniqueFd file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        struct stat status {};
        if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return found;
        // Each held lock is a line such as "1: FLOCK  ADVISORY  WRITE 4242 fe:00:10953891 0 EOF",
        // the file named by its device and inode; a waiter's line has "->" after the number.
        char fileId[64] = {};
        std::snprintf(fileId, sizeof fileId, "%02x:%02x:%llu", ::major(status.st_dev), ::minor(status.st_dev),
                      static_cast<unsigned long long>(status.st_ino));
        std::ifstream locks("/proc/locks");
        std::string line;
        while (std::getline(locks, line)) {
            std::istringstream words(line);
            std::string number;
            std::string kind;
            std::string advisory;
            std::string access;
            std::string pid;
            std::string id;
            if (!(words >> number >> kind >> advisory >> access >> pid >> id)) continue;
            if (kind != "FLOCK" || access != "WRITE" || id != fileId) continue;
            // A holder outside this namespace shows as 0 or not at all: nothing to look at.
            char* end = nullptr;
            const long holder = std::strtol(pid.c_str(), &end, 10);
            if (end != pid.c_str() && *end == '\0' && holder > 0 && holder <= INT_MAX) {
                found.push_back(static_cast<int>(holder));
            }
        }
        return found;
    } catch (...) {
        return {};
    }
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
