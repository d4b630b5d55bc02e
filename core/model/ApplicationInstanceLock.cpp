#include "core/model/ApplicationInstanceLock.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>

#include "platform/files/FileDescriptorSecurityPolicy.h"
#include "core/model/HushwardenPaths.h"
#include "platform/files/SafeFiles.h"
#include "platform/process/ProcFileLocks.h"
#include "platform/process/ProcessEntry.h"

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

namespace {

// An exclusive flock on this very file: the only lock that keeps a copy from starting.
bool locksFile(const FileLockEntry& lock, const LockedFileIdentity& file) noexcept {
    // The list names the superblock's device, which the mount shows and stat may not:
    // stat's stands in only when the mount's could not be read.
    return lock.kind == "FLOCK" && lock.exclusive && !lock.waiting && lock.inode == file.inode &&
           lock.device == file.mountDevice.value_or(file.statDevice);
}

// The process as a holder, when one of its descriptors carries the lock on the file: its
// name and start read before its descriptors and its start read again after them, so that
// the answer is one process's. A process that cannot be read (it ended, or is another
// user's) is no holder we can name.
std::optional<ApplicationInstanceLockHolder> holderAt(const ProcFileLocks& proc, std::int32_t pid,
                                                      const LockedFileIdentity& file) noexcept {
    try {
        const std::optional<ProcessEntry> process = proc.process(pid);
        if (!process) return std::nullopt;
        const std::optional<ProcStatFields> stat = process->readStat();
        if (!stat) return std::nullopt;
        const std::vector<FileLockEntry> locks = ProcFileLocks::descriptorLocks(*process);
        const bool holds = std::any_of(locks.begin(), locks.end(), [&](const FileLockEntry& lock) { return locksFile(lock, file); });
        if (!holds || !process->isStill(*stat)) return std::nullopt;
        return ApplicationInstanceLockHolder{.pid = pid, .name = stat->name, .startTimeTicks = stat->startTimeTicks};
    } catch (...) {
        return std::nullopt;
    }
}

// Whether someone holds an exclusive lock on the file, asked of the kernel through our own
// descriptor. The list of locks names files by superblock device and inode only, and the
// subvolumes of one btrfs file system share the device while each numbers its inodes from
// the start: a lock on another subvolume's file reads there like a lock on ours. A shared
// lock is refused while an exclusive one is held; when it is granted the file was free,
// and it is let go at once. A copy of Hushwarden starting in that instant is refused the
// lock and finds it free at its next try.
bool exclusivelyLockedElsewhere(const UniqueFd& file) noexcept {
    if (::flock(file.get(), LOCK_SH | LOCK_NB) == 0) {
        (void)::flock(file.get(), LOCK_UN);
        return false;
    }
    // Only a lock held elsewhere refuses; anything else the kernel answers cannot gainsay its list.
    return true;
}

}  // namespace

bool ApplicationInstanceLockHolders::copyAmongHolders(std::string_view programName) const noexcept {
    return std::any_of(processes.begin(), processes.end(),
                       [&](const ApplicationInstanceLockHolder& holder) { return holder.name == programName; });
}

std::optional<std::int64_t> ApplicationInstanceLock::lockLineHolder(std::string_view line,
                                                                    const LockedFileIdentity& file) noexcept {
    const std::optional<FileLockEntry> lock = parseFileLockLine(line);
    if (!lock || !locksFile(*lock, file)) return std::nullopt;
    return lock->pid;
}

namespace {

// The lock file as the look finds it, opened without taking anything from it.
struct OpenedLockFile {
    UniqueFd descriptor;
    LockedFileIdentity identity;
};

std::optional<OpenedLockFile> openLockFile(const std::string& directoryPath) {
    const UniqueFd folder(::open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) return std::nullopt;
    const std::string name(ApplicationInstanceLock::lockFileName());
    UniqueFd lockFile(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat status {};
    if (!lockFile.valid() || ::fstat(lockFile.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    const LockedFileIdentity identity{
        .statDevice = status.st_dev, .mountDevice = lockListDeviceOf(lockFile), .inode = status.st_ino};
    return OpenedLockFile{std::move(lockFile), identity};
}

// The pids the list names as taking the exclusive lock on the file (0 for a taker outside
// this pid namespace), in its order; nothing when the list cannot be read.
std::optional<std::vector<std::int64_t>> listedTakers(const ProcFileLocks& proc, const LockedFileIdentity& file) {
    const std::optional<std::vector<FileLockEntry>> list = proc.lockList();
    if (!list) return std::nullopt;
    std::vector<std::int64_t> takers;
    for (const FileLockEntry& lock : *list) {
        if (locksFile(lock, file)) takers.push_back(lock.pid);
    }
    return takers;
}

void addHolder(std::vector<ApplicationInstanceLockHolder>& into, std::optional<ApplicationInstanceLockHolder> holder) {
    if (!holder) return;
    const bool known = std::any_of(into.begin(), into.end(), [&](const auto& each) { return each.pid == holder->pid; });
    if (!known) into.push_back(std::move(*holder));
}

}  // namespace

ApplicationInstanceLockHolders ApplicationInstanceLock::holders(const std::string& directoryPath,
                                                                const std::string& procRoot) noexcept {
    try {
        const std::optional<OpenedLockFile> lockFile = openLockFile(directoryPath);
        if (!lockFile) return {};
        const LockedFileIdentity& file = lockFile->identity;
        const ProcFileLocks proc(procRoot);
        const std::optional<std::vector<std::int64_t>> takers = listedTakers(proc, file);
        // A list that names no lock on the file is taken at its word; one that cannot be
        // read says nothing, and the file itself answers below.
        if (takers && takers->empty()) return {};

        // The list names only the process that took the lock, and every process that shares
        // its descriptor holds it as much. While the taker still holds it, the others are
        // those it handed the descriptor to by forking: the command flock(1) runs, a child.
        // Once it let go or ended (a script's `exec 9>file; flock 9` leaves the lock with
        // the shell, and the taker's pid may name another program by now), any process may
        // be the one left holding: only then are the descriptors of every process read.
        ApplicationInstanceLockHolders found;
        bool takerHolds = false;
        for (const std::int64_t taker : takers.value_or(std::vector<std::int64_t>{})) {
            if (taker <= 0 || taker > INT32_MAX) continue;
            const auto pid = static_cast<std::int32_t>(taker);
            std::optional<ApplicationInstanceLockHolder> holder = holderAt(proc, pid, file);
            if (!holder) continue;
            takerHolds = true;
            addHolder(found.processes, std::move(holder));
            for (const std::int32_t child : proc.descendants(pid)) addHolder(found.processes, holderAt(proc, child, file));
        }
        if (!takerHolds) {
            for (const std::int32_t pid : proc.processIds()) addHolder(found.processes, holderAt(proc, pid, file));
        }
        if (!exclusivelyLockedElsewhere(lockFile->descriptor)) return {};
        found.held = true;
        return found;
    } catch (...) {
        return {};
    }
}

ApplicationInstanceLockHolderWatch::ApplicationInstanceLockHolderWatch(std::string directoryPath,
                                                                       std::chrono::steady_clock::duration refresh,
                                                                       std::string procRoot)
    : directoryPath_(std::move(directoryPath)), procRoot_(std::move(procRoot)), refresh_(refresh) {}

const ApplicationInstanceLockHolders& ApplicationInstanceLockHolderWatch::look() {
    const auto now = std::chrono::steady_clock::now();
    if (!last_ || now - lastWholeLook_ >= refresh_ || changed()) {
        last_ = ApplicationInstanceLock::holders(directoryPath_, procRoot_);
        lastWholeLook_ = now;
        ++wholeLooks_;
        // What the look went by, read after it: a change in between shows at the next look.
        const std::optional<OpenedLockFile> lockFile = openLockFile(directoryPath_);
        file_ = lockFile ? std::optional(lockFile->identity) : std::nullopt;
        takers_ = lockFile ? listedTakers(ProcFileLocks(procRoot_), lockFile->identity) : std::nullopt;
    }
    return *last_;
}

bool ApplicationInstanceLockHolderWatch::changed() const noexcept {
    try {
        const std::optional<OpenedLockFile> lockFile = openLockFile(directoryPath_);
        if (lockFile.has_value() != file_.has_value()) return true;
        if (!lockFile) return false;
        const LockedFileIdentity& file = lockFile->identity;
        if (file.inode != file_->inode || file.statDevice != file_->statDevice || file.mountDevice != file_->mountDevice) {
            return true;
        }
        const ProcFileLocks proc(procRoot_);
        if (listedTakers(proc, file) != takers_) return true;
        // Each holder named is still there, under its name, with the lock: a holder that ended
        // or let go may have left it to a process not yet named, or to nobody.
        for (const ApplicationInstanceLockHolder& holder : last_->processes) {
            if (holderAt(proc, holder.pid, file) != holder) return true;
        }
        // Where the list cannot be read, the file is all there is to ask.
        return !takers_ && exclusivelyLockedElsewhere(lockFile->descriptor) != last_->held;
    } catch (...) {
        return true;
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
