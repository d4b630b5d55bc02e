/*
 * Opens a project folder as one particular inode and reads files in it as snapshots that can be
 * compared later. DirectoryHandle::open checks the folder against the recorded device and inode
 * and holds its descriptor; readSnapshot by name works relative to that descriptor, and passes the
 * opened file to the other overload for the checks and the read. Checks are made on open
 * descriptors, and paths or names are looked up again afterwards, so a swap in between is noticed.
 * Each refusal is thrown as a WardenSelectorEditorError with the code for its cause.
 */
#include "app/folders/SelectorFolder.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "app/folders/FolderFileChecks.h"
#include "core/ipc/WardenMarkerFile.h"
#include "platform/files/FileDescriptorSecurityPolicy.h"
#include "core/model/HushwardenError.h"
#include "platform/crypto/Sha256.h"

namespace hushwarden {

WardenSelectorEditorError::WardenSelectorEditorError(Code code) : FixedMessageError(sentence(code)), code_(code) {}

const char* sentence(WardenSelectorEditorError::Code code) noexcept {
    using Code = WardenSelectorEditorError::Code;
    switch (code) {
    case Code::unsafeDirectory:
        return "The folder is missing, linked, replaced or owned by another user.";
    case Code::unsafeDirectoryPermissions:
        return "The folder is writable by another account, or not writable by its owner.";
    case Code::unsafeSelector:
        return "The .env.warden file is linked, oversized, has access controls or is not a valid selector.";
    case Code::unsafeSelectorPermissions:
        return "The .env.warden file is writable by another account.";
    case Code::unsupportedSelectorMetadata:
        return "The .env.warden file carries file flags or extended attributes that are not supported.";
    case Code::changed:
        return "The folder or its .env.warden file changed. Review the folder again.";
    case Code::capacityExceeded:
        return "The .env.warden file cannot hold more names.";
    case Code::cleanupFailed:
        return "The .env.warden file was changed, but the change could not be verified or finished.";
    }
    return "Unexpected error.";
}

namespace selectorfolder {

namespace {

using Code = WardenSelectorEditorError::Code;
[[noreturn]] void refuse(Code code) { throw WardenSelectorEditorError(code); }

// O_NOFOLLOW fails the open when the last part of the path is a symbolic link, and O_DIRECTORY
// when it is not a directory; callers see either as an invalid descriptor.
UniqueFd openFolderPath(const std::string& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
}

// Mode 0755 passes; 0775 fails for the group's write bit, 0555 for the owner's missing write bit,
// and 0644 for the missing search bit, without which no entry could be reached.
bool hasUnsafeFolderPermissions(const struct stat& status) noexcept {
    // The owner's read bit is not required: the editor never lists the folder.
    return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (status.st_mode & S_IWUSR) == 0 ||
           (status.st_mode & S_IXUSR) == 0;
}

}  // namespace

// The access time is left out because reading the file may change it, and the comparison in
// readSnapshot would then fail by itself. The change time is kept since a program that sets the
// modification time back still moves it.
FileFingerprint FileFingerprint::of(const struct stat& status, const std::array<unsigned char, 32>& digest) {
    FileFingerprint f;
    f.device = static_cast<std::uint64_t>(status.st_dev);
    f.inode = static_cast<std::uint64_t>(status.st_ino);
    f.mode = static_cast<std::uint32_t>(status.st_mode);
    f.linkCount = static_cast<std::uint64_t>(status.st_nlink);
    f.size = static_cast<std::int64_t>(status.st_size);
    f.modificationSeconds = static_cast<std::int64_t>(status.st_mtim.tv_sec);
    f.modificationNanoseconds = static_cast<std::int64_t>(status.st_mtim.tv_nsec);
    f.changeSeconds = static_cast<std::int64_t>(status.st_ctim.tv_sec);
    f.changeNanoseconds = static_cast<std::int64_t>(status.st_ctim.tv_nsec);
    f.digest = digest;
    return f;
}

DirectoryHandle DirectoryHandle::open(const ScopedDirectory& directory) {
    UniqueFd descriptor = openFolderPath(directory.canonicalPath);
    if (!descriptor.valid()) refuse(Code::unsafeDirectory);
    struct stat status {};
    if (::fstat(descriptor.get(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::getuid() ||
        static_cast<std::uint64_t>(status.st_dev) != directory.deviceID ||
        static_cast<std::uint64_t>(status.st_ino) != directory.inode) {
        refuse(Code::unsafeDirectory);
    }
    if (hasUnsafeFolderPermissions(status)) refuse(Code::unsafeDirectoryPermissions);
    if (!FileDescriptorSecurityPolicy::hasNoExtendedACL(descriptor.get())) refuse(Code::unsafeDirectory);
    DirectoryHandle handle(directory, std::move(descriptor), status);
    // Looks the path up a second time before the handle is given out, so a folder moved away while
    // it was being checked is refused here.
    handle.revalidate();
    return handle;
}

void DirectoryHandle::revalidate() const {
    // The path is opened afresh because the held descriptor goes on referring to the original
    // folder even after that folder is renamed or another takes its place.
    const UniqueFd again = openFolderPath(directory_.canonicalPath);
    if (!again.valid()) refuse(Code::changed);
    struct stat now {};
    if (::fstat(again.get(), &now) != 0 || now.st_dev != status_.st_dev || now.st_ino != status_.st_ino ||
        !S_ISDIR(now.st_mode) || now.st_uid != ::getuid() ||
        static_cast<std::uint64_t>(now.st_dev) != directory_.deviceID ||
        static_cast<std::uint64_t>(now.st_ino) != directory_.inode) {
        refuse(Code::changed);
    }
    if (hasUnsafeFolderPermissions(now)) refuse(Code::unsafeDirectoryPermissions);
    if (!FileDescriptorSecurityPolicy::hasNoExtendedACL(again.get())) refuse(Code::changed);
}

FileSnapshot readSnapshot(const UniqueFd& file) {
    FileSnapshot snapshot;
    if (::fstat(file.get(), &snapshot.status) != 0) refuse(Code::unsafeSelector);
    const struct stat& before = snapshot.status;
    // A link count other than 1 means the same inode has another name, or none any more. The size
    // is limited here, before it is used to allocate the buffer.
    if (!S_ISREG(before.st_mode) || before.st_uid != ::getuid() || before.st_nlink != 1 || before.st_size < 0 ||
        static_cast<std::size_t>(before.st_size) > WardenMarkerFile::maximumSize) {
        refuse(Code::unsafeSelector);
    }
    if ((before.st_mode & (S_IWGRP | S_IWOTH)) != 0) refuse(Code::unsafeSelectorPermissions);
    if (!FileDescriptorSecurityPolicy::hasNoExtendedACL(file.get())) refuse(Code::unsafeSelector);
    if (!folderfiles::hasNoProtectingFileFlags(file.get())) refuse(Code::unsupportedSelectorMetadata);
    if (!folderfiles::hasOnlySystemLabelAttribute(file.get())) refuse(Code::unsupportedSelectorMetadata);

    snapshot.data.resize(static_cast<std::size_t>(before.st_size));
    if (!folderfiles::readExactly(file.get(), snapshot.data)) refuse(Code::changed);
    struct stat after {};
    if (::fstat(file.get(), &after) != 0) refuse(Code::unsafeSelector);
    const auto digest = Sha256::hash(snapshot.data);
    snapshot.fingerprint = FileFingerprint::of(after, digest);
    // Both fingerprints carry the same digest, so this compares metadata alone: a file of 40 bytes
    // that grows to 52 during the read differs in size, and a rewrite of equal length is left to
    // the times.
    if (FileFingerprint::of(before, digest) != snapshot.fingerprint) refuse(Code::changed);
    try {
        snapshot.names = WardenMarkerFile::parse(snapshot.data);
    } catch (const HushwardenError&) {
        // A parse failure is reported under the editor's own error type, so callers need not know
        // the marker file's.
        refuse(Code::unsafeSelector);
    }
    return snapshot;
}

std::optional<FileSnapshot> readSnapshot(std::string_view name, const DirectoryHandle& folder) {
    if (!folderfiles::isSingleName(name)) refuse(Code::unsafeSelector);
    const std::string fileName(name);
    struct stat entry {};
    if (::fstatat(folder.descriptor().get(), fileName.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        // Only a missing entry counts as no file. The look does not follow links, so a symbolic
        // link with no target is still an entry, and the open below refuses it.
        if (errno == ENOENT) return std::nullopt;
        refuse(Code::unsafeSelector);
    }
    // O_NONBLOCK keeps the open from waiting for a writer if the entry is a FIFO; the regular-file
    // check on the descriptor then refuses it.
    const UniqueFd file(::openat(folder.descriptor().get(), fileName.c_str(),
                                 O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) refuse(Code::unsafeSelector);
    FileSnapshot snapshot = readSnapshot(file);
    struct stat again {};
    // The descriptor would still read the old file after another was renamed over its name, so the
    // name must lead to the inode that was read.
    if (::fstatat(folder.descriptor().get(), fileName.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(again.st_mode) || again.st_dev != snapshot.status.st_dev || again.st_ino != snapshot.status.st_ino) {
        refuse(Code::changed);
    }
    return snapshot;
}

}  // namespace selectorfolder
}  // namespace hushwarden
