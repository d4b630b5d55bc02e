#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/base/FixedMessageError.h"
#include "platform/base/UniqueFd.h"
#include "platform/files/FileIdentity.h"

namespace hushwarden {

// The error of ProjectFolder. Its sentences are for logs; each caller maps the cases to
// its own.
class ProjectFolderError final : public FixedMessageError {
public:
    enum class Code {
        unsafe,             // missing, a link, not a folder, another owner, device or inode, or an ACL
        unsafePermissions,  // writable by group or others, or the owner may not read, write and search it
        changed,            // the path no longer leads to the folder held open, or it lost its safety since
    };

    explicit ProjectFolderError(Code code);
    [[nodiscard]] Code code() const noexcept { return code_; }

private:
    Code code_;
};

const char* sentence(ProjectFolderError::Code code) noexcept;

// A folder the user owns and works in (a project), held open as itself. Unlike the
// system's own folders it need not be private: others may read and search it. Nobody
// else may write it, since whoever can rename entries in it can swap a file between our
// check and our use. Other processes of the user may change it at any moment, so every
// file is opened relative to the descriptor, never through a link, and every later step
// compares identities instead of trusting the path again.
//
// The one rule, for opening and for every revalidation: a folder (never a link to one)
// owned by the real user id, with the device and inode recorded when the user chose it,
// no group or other write bit, owner read, write and search bits all set, and no ACL.
// Read is required because the importer lists the folder; the editor, which does not,
// shares the rule rather than keeping a looser one of its own.
class ProjectFolder final {
public:
    // Opens canonicalPath (the last component is not followed) and judges it, then
    // revalidates once. Throws ProjectFolderError: unsafe or unsafePermissions from the
    // judgement, changed or unsafePermissions from the revalidation.
    [[nodiscard]] static ProjectFolder open(std::string_view canonicalPath, std::uint64_t device,
                                            std::uint64_t inode);

    // The path still leads to this same folder and the folder still passes the rule.
    // Throws ProjectFolderError: changed, or unsafePermissions.
    void revalidate() const;

    [[nodiscard]] const UniqueFd& descriptor() const noexcept { return descriptor_; }
    // The folder as it was when opened.
    [[nodiscard]] const FileIdentity& identity() const noexcept { return identity_; }

    // One file of a folder opened read-only: relative to the folder's descriptor, one name
    // (SafeFiles::validName), never through a link (O_NOFOLLOW), and neither stalling on a
    // FIFO nor taking over a terminal (O_NONBLOCK, O_NOCTTY). Nothing is judged. Invalid on
    // failure with errno set: ENOENT when no entry has that name, EINVAL for a bad name.
    // Static so a folder that is not judged as a project (the shell's current folder) is
    // read the same way.
    [[nodiscard]] static UniqueFd openFileAt(const UniqueFd& folder, std::string_view name) noexcept;
    // The entry itself, a link not followed; nothing when the lookup fails (errno set).
    [[nodiscard]] static std::optional<FileIdentity> entryAt(const UniqueFd& folder, std::string_view name) noexcept;

    [[nodiscard]] UniqueFd openFile(std::string_view name) const noexcept { return openFileAt(descriptor_, name); }
    [[nodiscard]] std::optional<FileIdentity> entry(std::string_view name) const noexcept {
        return entryAt(descriptor_, name);
    }

private:
    ProjectFolder(std::string path, UniqueFd descriptor, const FileIdentity& identity)
        : path_(std::move(path)), descriptor_(std::move(descriptor)), identity_(identity) {}

    std::string path_;
    UniqueFd descriptor_;
    FileIdentity identity_;
};

// Every change the application makes inside a project folder, behind one seam: the
// selector editor and the dotenv importer take it by reference, the system's by default,
// and tests pass ScriptedFolderOperations, which fails a chosen call or changes the folder
// around it. Reads are not part of it: a test changes what they see by changing the folder.
//
// Each call answers as the system call it wraps, with false or an invalid descriptor and
// errno set; none throws.
class ProjectFolderOperations {
public:
    enum class RenameMode {
        noReplace,  // fails with EEXIST when the target name is taken
        exchange,   // swaps the two entries atomically; both must exist
    };

    virtual ~ProjectFolderOperations() = default;

    // The real operations, stateless and shared.
    [[nodiscard]] static ProjectFolderOperations& system() noexcept;

    // A new file under name, O_RDWR|O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC with mode (before
    // the umask).
    [[nodiscard]] virtual UniqueFd createFile(const ProjectFolder& folder, std::string_view name, mode_t mode) = 0;
    [[nodiscard]] virtual bool setPermissions(const UniqueFd& file, mode_t mode) = 0;
    // Every byte, a write interrupted by a signal repeated.
    [[nodiscard]] virtual bool write(const UniqueFd& file, std::span<const unsigned char> bytes) = 0;
    [[nodiscard]] virtual bool syncFile(const UniqueFd& file) = 0;
    // renameat2 within the folder.
    [[nodiscard]] virtual bool rename(const ProjectFolder& folder, std::string_view from, std::string_view to,
                                      RenameMode mode) = 0;
    // unlinkat with flags 0: a file or link, never a folder.
    [[nodiscard]] virtual bool remove(const ProjectFolder& folder, std::string_view name) = 0;
    [[nodiscard]] virtual bool syncFolder(const ProjectFolder& folder) = 0;

protected:
    ProjectFolderOperations() = default;
    ProjectFolderOperations(const ProjectFolderOperations&) = default;
    ProjectFolderOperations& operator=(const ProjectFolderOperations&) = default;
};

}  // namespace hushwarden
