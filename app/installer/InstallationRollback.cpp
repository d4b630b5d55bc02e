/*
 * Takes back the file changes and folders of an installation that did not complete. rollBack
 * compares the file on disk with the fingerprint in the journal and then takes one of three ways:
 * an append is cut off in place, a created file is removed, and a replaced one is swapped for its
 * earlier content. A file that fails the comparison ends the work with rollbackFailed, while a
 * failed system call during the preparation of a replacement is reported as itself.
 * removeCreatedFolders can only succeed once the files inside are gone, so the files have to be
 * rolled back first.
 */
#include "app/installer/InstallationRollback.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/installer/ShellIntegrationError.h"
#include "core/model/Uuid.h"
#include "platform/base/SystemCalls.h"

namespace hushwarden::installer {

namespace {

using Code = ShellIntegrationError::Code;
using RenameMode = ProjectFolderOperations::RenameMode;

[[noreturn]] void rollbackFailed() { throw ShellIntegrationError(Code::rollbackFailed); }

}  // namespace

void InstallationRollback::rollBack(const FileMutation& mutation) const {
    const OwnedDirectoryHandle& folder = *mutation.directory;
    const std::optional<FileSnapshot> found =
        InstallationFiles::snapshotFile(folder, mutation.name, mutation.path, mutation.maximumBytes);
    // Not exactly what we installed (edited, replaced, gone): not ours to undo.
    if (!found || !(found->fingerprint == mutation.installed)) rollbackFailed();
    // The append has its own checks because the snapshot above was read without a lock;
    // rollBackAppend reads the file again once it holds one.
    if (mutation.kind == FileMutation::Kind::appended) {
        rollBackAppend(mutation);
        return;
    }
    // No previous snapshot means nothing stood at this name before, so undoing the change is
    // removing the file.
    if (!mutation.previous) {
        AtomicFileCommitter(files_, {}, operations_)
            .removeInstalledFileIfUnchanged(mutation.path, folder, mutation.name, mutation.installed,
                                            mutation.maximumBytes);
    } else {
        restorePreviousFile(*mutation.previous, mutation.path, folder, mutation.installed, mutation.maximumBytes);
    }
    // Both ways above change the folder's entries, which syncing a file does not cover.
    folder.synchronize();
}

void InstallationRollback::rollBackAppend(const FileMutation& mutation) const {
    const OwnedDirectoryHandle& folder = *mutation.directory;
    // Opened for reading as well, since the content is read before and after the cut. O_NOFOLLOW
    // makes the open fail if a symbolic link now stands at the name.
    const UniqueFd fd(::openat(folder.descriptor().get(), mutation.name.c_str(),
                               O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) rollbackFailed();
    // Not waiting: an editor that holds the file is editing it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) rollbackFailed();
    // Read through the locked descriptor, so the bytes checked and the bytes cut belong to the
    // same file even if the name is given to another one meanwhile.
    const FileSnapshot now = InstallationFiles::snapshotOpenFile(fd, mutation.path);
    if (!(now.fingerprint == mutation.installed) ||
        static_cast<std::uint64_t>(now.status.st_size) < mutation.appendedBytes) {
        rollbackFailed();
    }
    if (!mutation.previous) {
        AtomicFileCommitter(files_, {}, operations_)
            .removeInstalledFileIfUnchanged(mutation.path, folder, mutation.name, mutation.installed,
                                            mutation.maximumBytes);
        return;
    }
    // The earlier size is the cut point: a file of 300 bytes that grew to 400 goes back to 300.
    // Only the nine permission bits are restored.
    const struct stat& old = mutation.previous->status;
    if (::ftruncate(fd.get(), old.st_size) != 0 || ::fchmod(fd.get(), old.st_mode & 0777) != 0) rollbackFailed();
    // Read before the times are set back: a read after it could move the access time.
    if (InstallationFiles::snapshotOpenFile(fd, mutation.path).data != mutation.previous->data) rollbackFailed();
    // Access time first, then modification time, as futimens expects. The sync comes last so that
    // it covers length, mode and times together.
    const struct timespec times[2] = {old.st_atim, old.st_mtim};
    if (::futimens(fd.get(), times) != 0 || ::fsync(fd.get()) != 0) rollbackFailed();
}

void InstallationRollback::restorePreviousFile(const FileSnapshot& previous, const std::string& path,
                                               const OwnedDirectoryHandle& folder, const FileIdentity& installed,
                                               std::size_t maximumBytes) const {
    // "/home/u/.zshrc" gives ".zshrc"; a path without a slash is taken whole, as npos + 1 is 0.
    // The temporary lies in the same folder, because a rename cannot cross file systems.
    const std::string name = path.substr(path.rfind('/') + 1);
    const std::string temporary = "." + name + "." + Uuid::random().uuidString() + ".rollback";
    const mode_t permissions = previous.status.st_mode & 0777;
    {
        const UniqueFd file = operations_.createFile(folder.folder(), temporary, permissions);
        if (!file.valid()) throwErrno("openat");
        try {
            // Set again after creation, since the umask can clear bits of the mode a file is
            // created with.
            if (!operations_.setPermissions(file, permissions)) throw ShellIntegrationError(Code::unsafeFile, path);
            if (!operations_.write(file, previous.data)) throwErrno("write");
            // With its own times: zsh takes the compiled plugin only while it is at least as
            // new as the plugin, and the two come back one after the other.
            const struct timespec times[2] = {previous.status.st_atim, previous.status.st_mtim};
            // Must follow the write, which would move the modification time again.
            if (::futimens(file.get(), times) != 0) throwErrno("futimens");
            // Synced before the swap, so the name does not come to stand for content that a crash
            // could still lose.
            if (!operations_.syncFile(file)) throwErrno("fsync");
        } catch (...) {
            (void)operations_.remove(folder.folder(), temporary);
            // Nothing has been renamed yet, so removing the temporary leaves the destination as it
            // was.
            throw;
        }
    }
    // An exchange and not a plain replace: what stood at the name survives under the temporary's
    // name and can still be examined and put back.
    if (!operations_.rename(folder.folder(), temporary, name, RenameMode::exchange)) {
        (void)operations_.remove(folder.folder(), temporary);
        rollbackFailed();
    }
    // The temporary's name now holds what stood at the destination.
    const std::optional<FileSnapshot> swappedOut =
        InstallationFiles::snapshotFile(folder, temporary, path, maximumBytes);
    if (swappedOut && FileFingerprintPolicy::sameIdentityAndContent(swappedOut->fingerprint, installed)) {
        // The installed file came out, so it can go. The name is then read once more to confirm
        // that the earlier bytes and mode are really there.
        if (!operations_.remove(folder.folder(), temporary)) rollbackFailed();
        const std::optional<FileSnapshot> restored = InstallationFiles::snapshotFile(folder, name, path, maximumBytes);
        if (!restored || !FileFingerprintPolicy::holdsContent(*restored, previous.data, permissions)) rollbackFailed();
        return;
    }
    // Someone else's file stood there: it goes back, our copy goes away.
    if (operations_.rename(folder.folder(), temporary, name, RenameMode::exchange)) {
        (void)operations_.remove(folder.folder(), temporary);
    }
    // Also reached when the swap back fails. The temporary's name then still holds the other file,
    // which is why it is not removed in that case.
    rollbackFailed();
}

void InstallationRollback::removeCreatedFolders(const std::vector<DirectoryCreation>& created) const {
    // Newest first, because a folder made inside another was made after it and the outer one
    // cannot go while the inner one exists.
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
        // Examined without following links, so a link now standing at the path is not taken for
        // the folder. rmdir itself refuses a folder that is not empty. The first mismatch stops
        // the loop and leaves the older folders in place.
        const std::optional<struct stat> status = InstallationFiles::lstatIfPresent(it->path);
        if (!status || !S_ISDIR(status->st_mode) || static_cast<std::uint64_t>(status->st_dev) != it->device ||
            static_cast<std::uint64_t>(status->st_ino) != it->inode || ::rmdir(it->path.c_str()) != 0) {
            rollbackFailed();
        }
    }
}

}  // namespace hushwarden::installer
