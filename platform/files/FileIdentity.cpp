/*
 * Takes a snapshot of a file's status and compares two snapshots at three levels, each built on
 * the one before: same inode, unmodified but for the change time, and unmodified. Snapshots made
 * here carry no digest, so they compare by status alone until a caller sets one.
 */
#include "platform/files/FileIdentity.h"

#include "platform/base/SecretMemory.h"

namespace hushwarden {

FileIdentity FileIdentity::of(const struct stat& status) noexcept {
    FileIdentity f;
    f.device = status.st_dev;
    f.inode = status.st_ino;
    f.mode = status.st_mode;
    f.owner = status.st_uid;
    f.linkCount = status.st_nlink;
    f.size = status.st_size;
    f.modifiedSeconds = status.st_mtim.tv_sec;
    f.modifiedNanoseconds = status.st_mtim.tv_nsec;
    f.changedSeconds = status.st_ctim.tv_sec;
    f.changedNanoseconds = status.st_ctim.tv_nsec;
    return f;
}

std::optional<FileIdentity> FileIdentity::ofDescriptor(const UniqueFd& fd) noexcept {
    struct stat status {};
    if (!fd.valid() || ::fstat(fd.get(), &status) != 0) return std::nullopt;
    return of(status);
}

bool FileIdentity::sameInode(const FileIdentity& other) const noexcept {
    // Inode numbers are unique only within one device, so both must match.
    return device == other.device && inode == other.inode;
}

bool FileIdentity::unmodifiedExceptChangeTime(const FileIdentity& other) const noexcept {
    const bool status = sameInode(other) && mode == other.mode && owner == other.owner &&
                        linkCount == other.linkCount && size == other.size &&
                        modifiedSeconds == other.modifiedSeconds && modifiedNanoseconds == other.modifiedNanoseconds;
    if (!status || contentDigest.has_value() != other.contentDigest.has_value()) return false;
    // Both sides have a digest here or neither has, so reading the other's is valid; with neither,
    // the status decides.
    return !contentDigest ||
           equalInConstantTime(contentDigest->data(), other.contentDigest->data(), contentDigest->size());
}

bool FileIdentity::unmodified(const FileIdentity& other) const noexcept {
    // Setting the modification time back after a rewrite still moves the change time, so only this
    // comparison notices it.
    return unmodifiedExceptChangeTime(other) && changedSeconds == other.changedSeconds &&
           changedNanoseconds == other.changedNanoseconds;
}

}  // namespace hushwarden
