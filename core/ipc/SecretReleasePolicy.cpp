#include "core/ipc/SecretReleasePolicy.h"

#include <algorithm>
#include <string_view>

#include "core/model/EnvironmentVariableName.h"

namespace hushwarden {

bool SecretReleasePolicy::shouldRelease(const SecretMetadata& variable, ShellReleasePhase phase,
                                        const std::set<std::string, std::less<>>& selectedNames,
                                        const ScopedDirectory& currentDirectory) {
    if (!variable.isActive) return false;
    if (!EnvironmentVariableName::isValid(variable.name)) return false;
    if (variable.accessPolicy.isGlobal()) return phase == ShellReleasePhase::startup;
    if (!selectedNames.contains(variable.name)) return false;
    // The exact folder: not its parent, not a child. ScopedDirectory's equality compares
    // device and inode as well as the path, so a folder recreated at the same path is a
    // new inode and its old grant does not carry over.
    const auto& folders = variable.accessPolicy.directories();
    return std::find(folders.begin(), folders.end(), currentDirectory) != folders.end();
}

bool SecretReleasePolicy::isWellFormedSelection(std::span<const std::string> selectedNames) {
    if (selectedNames.size() > maximumSelectedNames) return false;
    std::set<std::string_view> seen;
    for (const std::string& name : selectedNames) {
        if (!EnvironmentVariableName::matchesSyntax(name) || !seen.insert(name).second) return false;
    }
    return true;
}

}  // namespace hushwarden
