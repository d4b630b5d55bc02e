#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/files/FileIdentity.h"
#include "platform/files/ProjectFolder.h"

namespace hushwarden::installer {

// One whole read of a file that was proven stable while it was read. The bytes are the
// installer's own programs, plugin, receipt or the user's zsh startup file: no secrets.
struct FileSnapshot {
    std::vector<unsigned char> data;
    struct stat status {};    // taken on the descriptor before the read
    FileIdentity fingerprint;  // taken after the read, contentDigest always set
};

// The three ways the installer compares what it recorded with what it finds.
class FileFingerprintPolicy final {
public:
    FileFingerprintPolicy() = delete;

    // Everything equal, times and digest included: the destination is still exactly the
    // file that was planned. Absent equals absent only.
    [[nodiscard]] static bool same(const std::optional<FileSnapshot>& a, const std::optional<FileSnapshot>& b) noexcept;
    // Device, inode, mode, link count, size and digest, not the times: right after a
    // rename moved a file (which touches its change time) it is still the expected one.
    [[nodiscard]] static bool sameIdentityAndContent(const FileIdentity& a, const FileIdentity& b) noexcept;
    // The snapshot already holds exactly these bytes with exactly these permission bits.
    [[nodiscard]] static bool holdsContent(const FileSnapshot& snapshot, std::span<const unsigned char> bytes,
                                           mode_t permissions) noexcept;
};

// A folder that was created by an installation, recorded right after mkdir so that a
// rollback removes only that same folder.
struct DirectoryCreation {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// An open folder of the home, reached from the home folder one component at a time
// without following links. Every later operation in it is relative to its descriptor.
// Shared: several journal entries may refer to one folder.
class OwnedDirectoryHandle {
public:
    OwnedDirectoryHandle(std::string path, ProjectFolder folder) : path_(std::move(path)), folder_(std::move(folder)) {}

    [[nodiscard]] const std::string& path() const noexcept { return path_; }
    [[nodiscard]] const ProjectFolder& folder() const noexcept { return folder_; }
    [[nodiscard]] const UniqueFd& descriptor() const noexcept { return folder_.descriptor(); }
    [[nodiscard]] const FileIdentity& identity() const noexcept { return folder_.identity(); }
    // fsync of the folder, so that a rename in it survives a power loss.
    void synchronize() const;

private:
    std::string path_;
    ProjectFolder folder_;
};

// The installer's only ways of looking at and touching paths of the user's home, where
// other processes of the user and files prepared earlier can put links, foreign or
// group-writable objects in the way. Every target must lie inside the home folder; no
// link is followed; only objects of the current user that nobody else may write are
// accepted; files are read whole, up to a cap, and only while they stay unchanged.
//
// Failures are ShellIntegrationError, or std::system_error for a failed call that is
// passed on.
class InstallationFiles {
public:
    // homeDirectory: an absolute path; it is standardized (".", ".." and repeated "/").
    explicit InstallationFiles(std::string_view homeDirectory);

    [[nodiscard]] const std::string& homeDirectory() const noexcept { return home_; }

    // Lexical standardization of an absolute path: repeated "/", "." and ".." resolved
    // without looking at the disk. Empty for a relative path or one holding a NUL.
    [[nodiscard]] static std::string standardizedPath(std::string_view path);
    // The path is the home folder or lies below it (after standardization).
    [[nodiscard]] bool contains(std::string_view path) const;

    // Every existing folder from the home folder down to target is trusted (owner-only
    // writable), the last one private when asked; a missing folder ends the walk. Creates
    // nothing.
    void checkDirectoryChain(std::string_view target, bool finalPrivate) const;
    // The same walk, creating every missing folder with 0700 and appending each creation
    // to journal as it happens, so a later failure still leaves them for the rollback.
    void createDirectoryChain(std::string_view target, bool finalPrivate, std::vector<DirectoryCreation>& journal) const;
    // Opens target and every folder above it up to the home folder with O_NOFOLLOW, each
    // judged on its descriptor.
    [[nodiscard]] std::shared_ptr<OwnedDirectoryHandle> openOwnedDirectory(std::string_view target,
                                                                          bool finalPrivate) const;
    // The handle's path, walked again from the home folder, still leads to its folder;
    // else fileChanged.
    void revalidateDirectory(const OwnedDirectoryHandle& handle) const;

    // A snapshot of the file at path (the last component not followed), or nothing when no
    // entry has that name. The file must be trusted: regular, ours, one link, no group or
    // other write bit, no ACL, at most maximumBytes.
    [[nodiscard]] static std::optional<FileSnapshot> readSnapshot(const std::string& path, std::size_t maximumBytes);
    // The same for one name in an opened folder; errors report displayPath.
    [[nodiscard]] static std::optional<FileSnapshot> snapshotFile(const OwnedDirectoryHandle& folder,
                                                                  std::string_view name,
                                                                  const std::string& displayPath,
                                                                  std::size_t maximumBytes);
    // A descriptor the caller opened and keeps, up to the startup file's cap; its offset
    // is left where it was.
    [[nodiscard]] static FileSnapshot snapshotOpenFile(const UniqueFd& file, const std::string& displayPath);
    // The same, for a file that must have exactly this many links: 0 once its name was
    // replaced while it stayed open.
    [[nodiscard]] static FileSnapshot snapshotOpenFile(const UniqueFd& file, const std::string& displayPath,
                                                       std::uint64_t linkCount);

    // A source file of the application bundle, which may belong to another user (the
    // administrator who installed it): only a regular file within the cap, read stably.
    // A source that cannot be opened without following a link is invalidBundledResource.
    [[nodiscard]] static std::vector<unsigned char> readBundledFile(const std::string& path,
                                                                    std::size_t maximumBytes);
    // A new file (never an existing one, never through a link) with exactly these bytes and
    // permission bits, synced. On failure the partial file is removed and the system error
    // (or unsafeFile for the permission bits) is raised.
    static void writeNewFile(std::span<const unsigned char> bytes, const std::string& path, mode_t permissions);

    // lstat of path or fstatat(AT_SYMLINK_NOFOLLOW) of name; nothing on ENOENT, any other
    // failure is the system error.
    [[nodiscard]] static std::optional<struct stat> lstatIfPresent(const std::string& path);
    [[nodiscard]] static std::optional<struct stat> statEntry(const OwnedDirectoryHandle& folder, std::string_view name);

    static constexpr std::size_t kStartupFileCap = 4'194'304;

private:
    [[nodiscard]] std::string containedTarget(std::string_view target) const;
    [[nodiscard]] std::vector<std::string> chainOf(const std::string& target) const;
    void requireTrustedHome() const;

    std::string home_;
};

}  // namespace hushwarden::installer
