#include "platform/files/FileDescriptorSecurityPolicy.h"

#include <cerrno>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace hushwarden {

namespace {

constexpr mode_t kGroupAndOtherBits = S_IRWXG | S_IRWXO;

bool statOf(int fd, struct stat& st) noexcept { return fd >= 0 && ::fstat(fd, &st) == 0; }

// Whether the POSIX ACL attribute is there at all. Linux drops the access attribute when
// an ACL says no more than the mode bits, and a default ACL of any kind changes what new
// entries get, so presence alone means extra entries. Every answer but "no such
// attribute" counts as present: a list we cannot read (no ACL support, an I/O error) is
// not a list we know to be empty. Read with fgetxattr rather than libacl so that the
// shell helper, which judges files on every change of folder, stays free of that library.
bool hasACLAttribute(int fd, const char* attribute) noexcept {
    errno = 0;
    const ssize_t size = ::fgetxattr(fd, attribute, nullptr, 0);
    return size >= 0 || errno != ENODATA;
}

}  // namespace

uid_t FileDescriptorSecurityPolicy::processUser() noexcept {
    static const uid_t user = ::getuid();
    return user;
}

bool FileDescriptorSecurityPolicy::isPrivateDirectory(int fd, uid_t ownerId) noexcept {
    struct stat st {};
    return isPrivateDirectory(fd, ownerId, st);
}

bool FileDescriptorSecurityPolicy::isPrivateDirectory(int fd, uid_t ownerId, struct stat& judged) noexcept {
    struct stat st {};
    if (!statOf(fd, st)) return false;
    if (!S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != ownerId) return false;
    if ((st.st_mode & kGroupAndOtherBits) != 0) return false;
    if (!hasNoExtendedAcl(fd)) return false;
    judged = st;
    return true;
}

bool FileDescriptorSecurityPolicy::isPrivateRegularFile(int fd, uid_t ownerId) noexcept {
    struct stat st {};
    return isPrivateRegularFile(fd, ownerId, st);
}

bool FileDescriptorSecurityPolicy::isPrivateRegularFile(int fd, uid_t ownerId, struct stat& judged) noexcept {
    struct stat st {};
    if (!statOf(fd, st)) return false;
    if (!S_ISREG(st.st_mode)) return false;
    if (st.st_uid != ownerId) return false;
    if (st.st_nlink != 1) return false;
    if ((st.st_mode & kGroupAndOtherBits) != 0) return false;
    // Only a folder can carry a default ACL (Linux refuses to set one on anything else),
    // so a regular file needs just the access attribute looked at.
    if (hasACLAttribute(fd, "system.posix_acl_access")) return false;
    judged = st;
    return true;
}

bool FileDescriptorSecurityPolicy::hasNoExtendedAcl(int fd) noexcept {
    if (fd < 0) return false;
    return !hasACLAttribute(fd, "system.posix_acl_access") && !hasACLAttribute(fd, "system.posix_acl_default");
}

bool FileDescriptorSecurityPolicy::hasOnlyDenyAclEntries(int fd) noexcept {
    // See the header: on Linux an extended ACL always grants something.
    return hasNoExtendedAcl(fd);
}

bool FileDescriptorSecurityPolicy::isTrustedAncestorDirectory(int fd, uid_t ownerId) noexcept {
    struct stat st {};
    if (!statOf(fd, st)) return false;
    if (!S_ISDIR(st.st_mode)) return false;
    if (st.st_uid != 0 && st.st_uid != ownerId) return false;
    const bool writableByOthers = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    return !writableByOthers || (st.st_mode & S_ISVTX) != 0;
}

}  // namespace hushwarden
