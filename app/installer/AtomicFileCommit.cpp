#include "app/installer/AtomicFileCommit.h"

#include <cerrno>

#include "app/installer/ShellIntegrationError.h"
#include "core/model/Uuid.h"
#include "platform/base/SystemCalls.h"

namespace hushwarden::installer {

namespace {

using Code = ShellIntegrationError::Code;
using RenameMode = ProjectFolderOperations::RenameMode;

std::string lastComponent(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Removes the commit's temporary name when the commit ends, whatever happened, unless a
// failed exchange back left the only copy of some file under it.
class TemporaryRemoval {
public:
    TemporaryRemoval(ProjectFolderOperations& operations, const ProjectFolder& folder, std::string name)
        : operations_(operations), folder_(folder), name_(std::move(name)) {}
    TemporaryRemoval(const TemporaryRemoval&) = delete;
    TemporaryRemoval& operator=(const TemporaryRemoval&) = delete;
    ~TemporaryRemoval() {
        if (!armed_) return;
        try {
            (void)operations_.remove(folder_, name_);  // gone already (renamed or removed): nothing to do
        } catch (...) {
        }
    }
    void keep() noexcept { armed_ = false; }
    [[nodiscard]] const std::string& name() const noexcept { return name_; }

private:
    ProjectFolderOperations& operations_;
    const ProjectFolder& folder_;
    std::string name_;
    bool armed_ = true;
};

}  // namespace

std::optional<FileMutation> AtomicFileCommitter::commitFile(std::span<const unsigned char> bytes,
                                                            const std::string& destinationPath,
                                                            const std::shared_ptr<OwnedDirectoryHandle>& folder,
                                                            std::string_view role, mode_t permissions,
                                                            const std::optional<FileSnapshot>& previous,
                                                            std::size_t maximumBytes) {
    if (!folder) throw ShellIntegrationError(Code::unsafeDirectory, destinationPath);
    const std::string name = lastComponent(destinationPath);
    if (previous && FileFingerprintPolicy::holdsContent(*previous, bytes, permissions)) return std::nullopt;

    const auto requireUnchanged = [&] {
        if (!FileFingerprintPolicy::same(InstallationFiles::snapshotFile(*folder, name, destinationPath, maximumBytes),
                                         previous)) {
            throw ShellIntegrationError(Code::fileChanged, destinationPath);
        }
    };
    requireUnchanged();

    TemporaryRemoval temporary(operations_, folder->folder(), "." + name + "." + Uuid::random().uuidString() + ".new");
    {
        const UniqueFd file = operations_.createFile(folder->folder(), temporary.name(), permissions);
        if (!file.valid()) {
            if (errno == EROFS || errno == EPERM || errno == EACCES) throw NewFileRefused(errno);
            throwErrno("openat");
        }
        // Again on the descriptor: the creation mask may have taken bits away.
        if (!operations_.setPermissions(file, permissions)) {
            throw ShellIntegrationError(Code::unsafeFile, destinationPath);
        }
        if (!operations_.write(file, bytes)) throwErrno("write");
        if (!operations_.syncFile(file)) throwErrno("fsync");
    }
    const std::optional<FileSnapshot> written =
        InstallationFiles::snapshotFile(*folder, temporary.name(), destinationPath, maximumBytes);
    if (!written) throw ShellIntegrationError(Code::fileChanged, destinationPath);
    requireUnchanged();

    files_.revalidateDirectory(*folder);
    if (hook_) hook_(InstallStep{InstallStep::Kind::beforeAtomicCommit, std::string(role)});
    files_.revalidateDirectory(*folder);

    const auto confirmInstalled = [&]() -> FileSnapshot {
        if (!operations_.syncFolder(folder->folder())) throwErrno("fsync");
        std::optional<FileSnapshot> installed =
            InstallationFiles::snapshotFile(*folder, name, destinationPath, maximumBytes);
        if (!installed || !FileFingerprintPolicy::holdsContent(*installed, bytes, permissions)) {
            throw ShellIntegrationError(Code::fileChanged, destinationPath);
        }
        return std::move(*installed);
    };

    FileMutation mutation;
    if (!previous) {
        // Exclusive: a file that appeared at the name since planning is never overwritten.
        if (!operations_.rename(folder->folder(), temporary.name(), name, RenameMode::noReplace)) {
            if (errno == EEXIST) throw ShellIntegrationError(Code::fileChanged, destinationPath);
            throw RenameRefused(errno);
        }
        try {
            mutation.installed = confirmInstalled().fingerprint;
        } catch (...) {
            // Only the file we wrote is taken away; a failure of that removal replaces ours.
            removeInstalledFileIfUnchanged(destinationPath, *folder, name, written->fingerprint, maximumBytes);
            (void)operations_.syncFolder(folder->folder());
            throw;
        }
    } else {
        if (!operations_.rename(folder->folder(), temporary.name(), name, RenameMode::exchange)) {
            throw RenameRefused(errno);
        }
        try {
            // The temporary's name now holds what stood at the destination: it must be the
            // planned file, or someone replaced it after our last look and we would be
            // throwing their file away.
            const std::optional<FileSnapshot> replaced =
                InstallationFiles::snapshotFile(*folder, temporary.name(), destinationPath, maximumBytes);
            if (!replaced || !FileFingerprintPolicy::sameIdentityAndContent(replaced->fingerprint,
                                                                            previous->fingerprint)) {
                throw ShellIntegrationError(Code::fileChanged, destinationPath);
            }
            mutation.installed = confirmInstalled().fingerprint;
            if (!operations_.remove(folder->folder(), temporary.name())) throwErrno("unlinkat");
        } catch (...) {
            if (!operations_.rename(folder->folder(), temporary.name(), name, RenameMode::exchange)) {
                // Whatever stood at the destination now sits under the temporary name: keep it.
                temporary.keep();
                throw ShellIntegrationError(Code::rollbackFailed);
            }
            (void)operations_.syncFolder(folder->folder());
            throw;  // the temporary's removal deletes the new file
        }
    }
    mutation.path = destinationPath;
    mutation.directory = folder;
    mutation.name = name;
    mutation.previous = previous;
    mutation.kind = FileMutation::Kind::replaced;
    mutation.maximumBytes = maximumBytes;
    return mutation;
}

void AtomicFileCommitter::removeInstalledFileIfUnchanged(const std::string& displayPath,
                                                         const OwnedDirectoryHandle& folder, std::string_view name,
                                                         const std::optional<FileIdentity>& expected,
                                                         std::size_t maximumBytes) {
    if (!expected) throw ShellIntegrationError(Code::rollbackFailed);
    const std::string aside = "." + std::string(name) + "." + Uuid::random().uuidString() + ".rollback-remove";
    if (!operations_.rename(folder.folder(), name, aside, RenameMode::noReplace)) {
        throw ShellIntegrationError(Code::rollbackFailed);
    }
    std::optional<FileSnapshot> found;
    try {
        found = InstallationFiles::snapshotFile(folder, aside, displayPath, maximumBytes);
    } catch (...) {
        // Not judged, so not ours to delete: put it back where it was (exclusively, so a
        // file that appeared at the name meanwhile stays) before reporting.
        (void)operations_.rename(folder.folder(), aside, name, RenameMode::noReplace);
        throw;
    }
    if (!found || !FileFingerprintPolicy::sameIdentityAndContent(found->fingerprint, *expected)) {
        (void)operations_.rename(folder.folder(), aside, name, RenameMode::noReplace);
        throw ShellIntegrationError(Code::rollbackFailed);
    }
    if (!operations_.remove(folder.folder(), aside)) throw ShellIntegrationError(Code::rollbackFailed);
}

}  // namespace hushwarden::installer
