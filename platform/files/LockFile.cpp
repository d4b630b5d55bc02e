/*
 * Takes, holds and rechecks flock locks on files named below an open directory. attemptExclusiveAt
 * opens or creates the file, judges it, locks it and only then compares the name with the locked
 * inode; tryExclusiveAt turns both of its refusals into nothing. Judgement and lock use one
 * descriptor, which moves into the FileLock, so the file judged is the file held. Nothing here
 * unlinks a lock file, so later holders meet on the same inode.
 */
#include "platform/files/LockFile.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/FileDescriptorSecurityPolicy.h"
#include "platform/files/FileIdentity.h"
#include "platform/files/SafeFiles.h"

namespace hushwarden {

namespace {

using Code = SafeFilesError::Code;

// O_NONBLOCK and O_NOCTTY: a FIFO or terminal planted under the name must neither block
// the open nor become our controlling terminal before the judgement refuses it.
constexpr int kLockFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

UniqueFd openOrCreate(const UniqueFd& dir, const std::string& name) {
    UniqueFd lock(::openat(dir.get(), name.c_str(), kLockFlags));
    if (lock.valid()) return lock;
    if (errno == ELOOP) throw SafeFilesError(Code::unsafeObject, errno);
    if (errno != ENOENT) throw SafeFilesError(Code::ioFailure, errno);

    // O_EXCL lets one creator win, and only that one sets the mode; a file already there keeps its
    // own mode for the caller to judge.
    lock.reset(::openat(dir.get(), name.c_str(), kLockFlags | O_CREAT | O_EXCL, 0600));
    if (lock.valid()) {
        // The umask may have taken bits away from 0600; the owner must keep read and write.
        if (::fchmod(lock.get(), 0600) != 0) throw SafeFilesError(Code::ioFailure, errno);
        // The new name must survive a crash, or a restarted process would lock a file
        // that a later one no longer finds.
        if (::fsync(dir.get()) != 0) throw SafeFilesError(Code::ioFailure, errno);
        return lock;
    }
    // EEXIST means another process created the name after the first open, so its file is opened
    // instead. If that is gone again too, the attempt ends as ioFailure rather than looping.
    if (errno != EEXIST) throw SafeFilesError(errno == ELOOP ? Code::unsafeObject : Code::ioFailure, errno);
    lock.reset(::openat(dir.get(), name.c_str(), kLockFlags));
    if (!lock.valid()) throw SafeFilesError(errno == ELOOP ? Code::unsafeObject : Code::ioFailure, errno);
    return lock;
}

bool namedBy(const UniqueFd& dir, const std::string& name, const UniqueFd& lock) noexcept {
    struct stat named {};
    if (::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) return false;
    const std::optional<FileIdentity> locked = FileIdentity::ofDescriptor(lock);
    return locked && locked->sameInode(FileIdentity::of(named));
}

}  // namespace

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    // Without this test, a self-move would release the very lock it should keep.
    if (this != &other) {
        release();
        fd_ = std::move(other.fd_);
    }
    return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::release() noexcept {
    // The lock belongs to the open file description, so closing alone would leave it held while a
    // forked child still has a copy; LOCK_UN ends it for every copy.
    if (fd_.valid()) (void)::flock(fd_.get(), LOCK_UN);
    fd_.reset();
}

std::variant<FileLock, LockFile::Refusal> LockFile::attemptExclusiveAt(const UniqueFd& dir, std::string_view name,
                                                                      std::optional<mode_t> exactMode) {
    if (!SafeFiles::validName(name)) throw SafeFilesError(Code::invalidName);
    const std::string entry(name);
    UniqueFd lock = openOrCreate(dir, entry);
    if (!FileDescriptorSecurityPolicy::isPrivateRegularFile(lock.get(), FileDescriptorSecurityPolicy::processUser())) {
        throw SafeFilesError(Code::unsafeObject);
    }
    if (exactMode) {
        struct stat st {};
        if (::fstat(lock.get(), &st) != 0) throw SafeFilesError(Code::ioFailure, errno);
        // The mask takes in the setuid, setgid and sticky bits, so 04600 does not pass for 0600.
        if ((st.st_mode & 07777) != *exactMode) throw SafeFilesError(Code::unsafeObject);
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return errno == EWOULDBLOCK ? Refusal::held : Refusal::lockFailed;
    // Owned before the name check, so that a throw there unlocks through the destructor.
    FileLock held(std::move(lock));
    if (!namedBy(dir, entry, held.descriptor())) throw SafeFilesError(Code::unsafeObject);
    return held;
}

std::optional<FileLock> LockFile::tryExclusiveAt(const UniqueFd& dir, std::string_view name) {
    auto attempt = attemptExclusiveAt(dir, name);
    if (auto* lock = std::get_if<FileLock>(&attempt)) return std::move(*lock);
    return std::nullopt;
}

bool LockFile::stillNamed(const UniqueFd& dir, std::string_view name, const FileLock& lock) noexcept {
    if (!SafeFiles::validName(name)) return false;
    const int fd = lock.descriptor().get();
    // Judged anew because flock stops neither a chmod nor a second link while the lock is held.
    if (!FileDescriptorSecurityPolicy::isPrivateRegularFile(fd, FileDescriptorSecurityPolicy::processUser())) return false;
    return namedBy(dir, std::string(name), lock.descriptor());
}

}  // namespace hushwarden
