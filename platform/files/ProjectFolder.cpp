/*
 * Opens a folder by path, checks that it is the expected one, and keeps its descriptor and
 * identity so that later work goes through the descriptor instead of the path. ProjectFolder::open
 * ends with revalidate, which callers can repeat to learn whether the path still leads to the same
 * folder. These checks throw ProjectFolderError, while the helpers for single names return an
 * empty or false result and leave the cause in errno. The system operations are separate steps,
 * and their order is left to the caller.
 */
#include "platform/files/ProjectFolder.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files/FileDescriptorSecurityPolicy.h"
#include "platform/files/SafeFiles.h"

namespace hushwarden {

ProjectFolderError::ProjectFolderError(Code code) : FixedMessageError(sentence(code)), code_(code) {}

const char* sentence(ProjectFolderError::Code code) noexcept {
    using Code = ProjectFolderError::Code;
    switch (code) {
    case Code::unsafe:
        return "The project folder is missing, linked, replaced, owned by another user or has access controls.";
    case Code::unsafePermissions:
        return "The project folder is writable by another account, or not readable, writable and searchable by its "
               "owner.";
    case Code::changed:
        return "The project folder changed while it was in use.";
    }
    // Reached only by a value outside the enumerators; with no default label, a compiler can warn
    // when a new code lacks its sentence.
    return "Unexpected error.";
}

namespace {

using Code = ProjectFolderError::Code;
[[noreturn]] void refuse(Code code) { throw ProjectFolderError(code); }

UniqueFd openFolderPath(const std::string& path) {
    // O_NOFOLLOW covers only the last name in the path. A link further up is followed, and the
    // callers' inode comparison tells whether it led to another folder.
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
}

bool isOwnedFolder(const struct stat& status) noexcept {
    return S_ISDIR(status.st_mode) && status.st_uid == ::getuid();
}

bool hasSafePermissions(const struct stat& status) noexcept {
    // 0755 passes, since others may read and search; 0775 fails on the group's write bit, and 0500
    // because the owner cannot write.
    return (status.st_mode & (S_IWGRP | S_IWOTH)) == 0 && (status.st_mode & S_IRWXU) == S_IRWXU;
}

// One name as a C string without allocating, so the *at helpers can stay noexcept.
class NameBuffer {
public:
    // The copy relies on validName refusing anything longer than NAME_MAX, which leaves the last
    // byte of text_ for the terminator.
    explicit NameBuffer(std::string_view name) noexcept : valid_(SafeFiles::validName(name)) {
        if (!valid_) return;
        std::memcpy(text_, name.data(), name.size());
        text_[name.size()] = '\0';
    }
    [[nodiscard]] bool valid() const noexcept { return valid_; }
    [[nodiscard]] const char* c_str() const noexcept { return text_; }

private:
    bool valid_;
    char text_[NAME_MAX + 1] = {};
};

}  // namespace

ProjectFolder ProjectFolder::open(std::string_view canonicalPath, std::uint64_t device, std::uint64_t inode) {
    // c_str() would end at an embedded NUL: "/a", NUL, "b" would open "/a" while path_ kept the
    // longer string.
    if (canonicalPath.find('\0') != std::string_view::npos) refuse(Code::unsafe);
    std::string path(canonicalPath);
    UniqueFd descriptor = openFolderPath(path);
    if (!descriptor.valid()) refuse(Code::unsafe);
    struct stat status {};
    FileIdentity expected;
    expected.device = device;
    expected.inode = inode;
    if (::fstat(descriptor.get(), &status) != 0 || !isOwnedFolder(status) ||
        !FileIdentity::of(status).sameInode(expected)) {
        refuse(Code::unsafe);
    }
    // Judged after identity and owner, so the permissions message is given only for the folder
    // that was asked for.
    if (!hasSafePermissions(status)) refuse(Code::unsafePermissions);
    if (!FileDescriptorSecurityPolicy::hasNoExtendedAcl(descriptor.get())) refuse(Code::unsafe);
    ProjectFolder folder(std::move(path), std::move(descriptor), FileIdentity::of(status));
    // The checks above judged the descriptor; this one shows that the path still leads to it.
    folder.revalidate();
    return folder;
}

void ProjectFolder::revalidate() const {
    // The held descriptor would follow the old folder through a rename, so only a fresh open shows
    // what the path names now.
    const UniqueFd again = openFolderPath(path_);
    struct stat now {};
    if (!again.valid() || ::fstat(again.get(), &now) != 0 || !FileIdentity::of(now).sameInode(identity_) ||
        !isOwnedFolder(now)) {
        refuse(Code::changed);
    }
    if (!hasSafePermissions(now)) refuse(Code::unsafePermissions);
    // An access list found here counts as a change, because open refuses a folder that already has
    // one.
    if (!FileDescriptorSecurityPolicy::hasNoExtendedAcl(again.get())) refuse(Code::changed);
}

UniqueFd ProjectFolder::openFileAt(const UniqueFd& folder, std::string_view name) noexcept {
    const NameBuffer file(name);
    if (!file.valid()) {
        errno = EINVAL;
        return UniqueFd();
    }
    // O_NONBLOCK keeps a FIFO under this name from blocking the open. The file's type and owner
    // are not judged here, so that is left to the caller.
    return UniqueFd(::openat(folder.get(), file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
}

std::optional<FileIdentity> ProjectFolder::entryAt(const UniqueFd& folder, std::string_view name) noexcept {
    const NameBuffer entry(name);
    if (!entry.valid()) {
        errno = EINVAL;
        return std::nullopt;
    }
    struct stat status {};
    // A link is described itself, not its target. A missing entry and a failed call both give
    // nothing; errno tells them apart.
    if (::fstatat(folder.get(), entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return FileIdentity::of(status);
}

namespace {

class SystemFolderOperations final : public ProjectFolderOperations {
public:
    UniqueFd createFile(const ProjectFolder& folder, std::string_view name, mode_t mode) override {
        const NameBuffer file(name);
        if (!file.valid()) {
            errno = EINVAL;
            return UniqueFd();
        }
        // O_EXCL fails on a name already there, a link included, so no existing file is opened.
        // The umask can take bits from mode; setPermissions sets them exactly.
        return UniqueFd(::openat(folder.descriptor().get(), file.c_str(),
                                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    }

    bool setPermissions(const UniqueFd& file, mode_t mode) override { return ::fchmod(file.get(), mode) == 0; }

    bool write(const UniqueFd& file, std::span<const unsigned char> bytes) override {
        std::size_t done = 0;
        // A write may take only part: if 4 of 10 bytes go out, the next call starts at offset 4
        // with 6 left. After a failure, the bytes already written stay in the file.
        while (done < bytes.size()) {
            const ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) {
                // A return of zero sets no errno, so one is supplied, and stopping here avoids an
                // endless loop.
                errno = EIO;
                return false;
            }
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    bool syncFile(const UniqueFd& file) override { return ::fsync(file.get()) == 0; }

    bool rename(const ProjectFolder& folder, std::string_view from, std::string_view to, RenameMode mode) override {
        const NameBuffer source(from);
        const NameBuffer target(to);
        if (!source.valid() || !target.valid()) {
            errno = EINVAL;
            return false;
        }
        const int fd = folder.descriptor().get();
        // Neither flag overwrites a target: exchange swaps two existing entries in one step, and
        // the other fails with EEXIST when the target is there.
        const unsigned flags = mode == RenameMode::exchange ? RENAME_EXCHANGE : RENAME_NOREPLACE;
        return ::renameat2(fd, source.c_str(), fd, target.c_str(), flags) == 0;
    }

    bool remove(const ProjectFolder& folder, std::string_view name) override {
        const NameBuffer entry(name);
        if (!entry.valid()) {
            errno = EINVAL;
            return false;
        }
        return ::unlinkat(folder.descriptor().get(), entry.c_str(), 0) == 0;
    }

    // Syncing a file does not make its name durable; creations, renames and removals need this
    // sync of the folder to survive a crash.
    bool syncFolder(const ProjectFolder& folder) override { return ::fsync(folder.descriptor().get()) == 0; }
};

}  // namespace

ProjectFolderOperations& ProjectFolderOperations::system() noexcept {
    static SystemFolderOperations operations;
    return operations;
}

}  // namespace hushwarden
