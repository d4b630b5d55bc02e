#include "platform/files/FileDescriptorSecurityPolicy.h"

#include <acl/libacl.h>
#include <sys/stat.h>

namespace hushwarden {

namespace {

constexpr mode_t kGroupAndOtherBits = S_IRWXG | S_IRWXO;

bool statOf(int fd, struct stat& st) noexcept { return fd >= 0 && ::fstat(fd, &st) == 0; }

}  // namespace

bool FileDescriptorSecurityPolicy::isPrivateDirectory(int fd, uid_t ownerID) noexcept {
    struct stat st {};
    if (!statOf(fd, st)) return false;
    if (!S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != ownerID) return false;
    if ((st.st_mode & kGroupAndOtherBits) != 0) return false;
    return hasNoExtendedACL(fd);
}

bool FileDescriptorSecurityPolicy::isPrivateRegularFile(int fd, uid_t ownerID) noexcept {
    struct stat st {};
    if (!statOf(fd, st)) return false;
    if (!S_ISREG(st.st_mode)) return false;
    if (st.st_uid != ownerID) return false;
    if (st.st_nlink != 1) return false;
    if ((st.st_mode & kGroupAndOtherBits) != 0) return false;
    return hasNoExtendedACL(fd);
}

bool FileDescriptorSecurityPolicy::hasNoExtendedACL(int fd) noexcept {
    if (fd < 0) return false;
    // 0: nothing beyond the mode bits; 1: an access or default ACL; -1: could not tell,
    // which must not pass for "none".
    return ::acl_extended_fd(fd) == 0;
}

bool FileDescriptorSecurityPolicy::hasOnlyDenyACLEntries(int fd) noexcept {
    // See the header: on Linux an extended ACL always grants something.
    return hasNoExtendedACL(fd);
}

bool FileDescriptorSecurityPolicy::isTrustedAncestorDirectory(int fd, uid_t ownerID) noexcept {
    struct stat st {};
    if (!statOf(fd, st)) return false;
    if (!S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != 0 && st.st_uid != ownerID) return false;
    const bool writableByOthers = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return !writableByOthers || (st.st_mode & S_ISVTX) != 0;
}

}  // namespace hushwarden
