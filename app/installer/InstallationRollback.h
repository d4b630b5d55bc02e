#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "app/installer/AtomicFileCommit.h"
#include "app/installer/InstallationFiles.h"

namespace hushwarden::installer {

// Undoes the journaled changes of a failed installation. One rule governs it: a file is
// removed or overwritten only after it was proven to be exactly the file the installation
// wrote. A file someone changed meanwhile is left as it is, and the rollback stops with
// rollbackFailed.
class InstallationRollback {
public:
    explicit InstallationRollback(const InstallationFiles& files,
                                  ProjectFolderOperations& operations = ProjectFolderOperations::system())
        : files_(files), operations_(operations) {}

    // One change: a created file removed, a replaced one restored, an append cut off.
    void rollBack(const FileMutation& mutation) const;

    // Puts the previous file back at name: a restoration temporary with its bytes and mode
    // is swapped with the name, and what came out must be the installed file (else it is
    // swapped back and rollbackFailed).
    void restorePreviousFile(const FileSnapshot& previous, const std::string& path, const OwnedDirectoryHandle& folder,
                             const FileIdentity& installed, std::size_t maximumBytes) const;

    // The folders an installation made, newest first, each only while it is still that
    // folder (device and inode) and empty.
    void removeCreatedFolders(const std::vector<DirectoryCreation>& created) const;

private:
    void rollBackAppend(const FileMutation& mutation) const;

    const InstallationFiles& files_;
    ProjectFolderOperations& operations_;
};

}  // namespace hushwarden::installer
