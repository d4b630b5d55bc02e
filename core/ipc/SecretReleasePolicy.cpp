#include "core/ipc/SecretReleasePolicy.h"

#include <algorithm>

#include "core/model/EnvironmentVariableName.h"

namespace hushwarden {

bool SecretReleasePolicy::shouldRelease(const SecretMetadata& variable, ShellReleasePhase phase,
                                        const std::set<std::string, std::less<>>& selectedNames,
                                        const ScopedDirectory& currentDirectory) {
    if (!variable.isActive) return false;
    if (!EnvironmentVariableName::isValid(variable.name)) return false;
    if (variable.accessPolicy.isGlobal()) return phase == ShellReleasePhase::startup;
    if (!selectedNames.contains(variable.name)) return false;
    // A folder recreated at the same path is a new inode: its old grant does not carry over.
    const auto& folders = variable.accessPolicy.directories();
    return std::any_of(folders.begin(), folders.end(), [&](const ScopedDirectory& folder) {
        return folder.deviceID == currentDirectory.deviceID && folder.inode == currentDirectory.inode &&
               folder == currentDirectory;
    });
}

}  // namespace hushwarden
