#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <sys/types.h>

#include "app/installer/InstallationFiles.h"
#include "platform/files/FileIdentity.h"
#include "platform/files/ProjectFolder.h"

namespace hushwarden::installer {

// The named points of an installation at which the optional hook is called. Tests use it
// to change the home between two steps, as another process could; a hook that throws
// aborts the change at that point. The application sets none.
struct InstallStep {
    enum class Kind {
        afterStaging,
        beforeArtifactCommit,
        beforeAtomicCommit,
        afterArtifactCommit,
        afterZshrcWrite,
        afterZshrcAppend,
        afterManifestCommit,
    };
    Kind kind;
    std::string role;  // "shell-helper", "command", "zsh-plugin", "zsh-plugin-compiled", "zsh-completion" or
                       // "manifest"; may be empty
    friend bool operator==(const InstallStep&, const InstallStep&) = default;
};
using InstallHook = std::function<void(const InstallStep&)>;

// One change an installation made, kept so that it can be undone.
struct FileMutation {
    enum class Kind { replaced, appended };
    std::string path;
    std::shared_ptr<OwnedDirectoryHandle> directory;
    std::string name;
    std::optional<FileSnapshot> previous;  // absent: the change created the file
    FileIdentity installed;                // the file right after the change
    Kind kind = Kind::replaced;
    std::uint64_t appendedBytes = 0;       // for appended
    std::size_t maximumBytes = 0;          // cap for reading the file again
};

// The final rename was refused (an immutable file, a file mounted over the name, a folder
// that takes no renames): nothing at the destination changed, and the temporary is gone.
class RenameRefused final : public std::system_error {
public:
    explicit RenameRefused(int error) : std::system_error(error, std::generic_category(), "renameat2") {}
};

// The folder took no new file (read-only, immutable): nothing at the destination changed.
class NewFileRefused final : public std::system_error {
public:
    explicit NewFileRefused(int error) : std::system_error(error, std::generic_category(), "openat") {}
};

// Puts new bytes at one destination so that the destination holds, at every moment, either
// the whole previous file or the whole new one: a synced temporary in the same folder is
// moved over it by one rename, exclusive when there was no file, an atomic exchange when
// there was. The destination must still be exactly the planned file just before the
// rename; after it the result is read back, and a failed step undoes the rename.
class AtomicFileCommitter {
public:
    explicit AtomicFileCommitter(const InstallationFiles& files, InstallHook hook = {},
                                 ProjectFolderOperations& operations = ProjectFolderOperations::system())
        : files_(files), hook_(std::move(hook)), operations_(operations) {}

    // destinationPath lies in folder; its last component is the file's name. previous is
    // the destination's snapshot taken while planning (absent: no file was there).
    // Nothing when the destination already holds exactly these bytes and permissions.
    [[nodiscard]] std::optional<FileMutation> commitFile(std::span<const unsigned char> bytes,
                                                         const std::string& destinationPath,
                                                         const std::shared_ptr<OwnedDirectoryHandle>& folder,
                                                         std::string_view role, mode_t permissions,
                                                         const std::optional<FileSnapshot>& previous,
                                                         std::size_t maximumBytes);

    // Removes the file at name only if it is still the file with the expected fingerprint
    // (identity and content): it is first moved aside by an exclusive rename, judged
    // there, then unlinked, so a file another process puts at name meanwhile is never the
    // one removed. Anything that cannot be completed or verified is rollbackFailed.
    void removeInstalledFileIfUnchanged(const std::string& displayPath, const OwnedDirectoryHandle& folder,
                                        std::string_view name, const std::optional<FileIdentity>& expected,
                                        std::size_t maximumBytes);

private:
    const InstallationFiles& files_;
    InstallHook hook_;
    ProjectFolderOperations& operations_;
};

}  // namespace hushwarden::installer
