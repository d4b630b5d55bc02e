/*
 * Decides which stored variables a shell's request gets, and finds selected ones whose chosen
 * folder only resembles the shell's. The class keeps no state: both answers come from the
 * variables, phase, names and folder passed in. The mismatch search ends by putting its finds to
 * the release rule again, so a name that is released is not also reported. The selection check
 * looks at names alone.
 */
#include "core/ipc/SecretReleasePolicy.h"

#include <algorithm>
#include <string_view>

#include "core/ipc/ChosenFolders.h"
#include "core/model/EnvironmentVariableName.h"

namespace hushwarden {

bool SecretReleasePolicy::shouldRelease(const SecretMetadata& variable, ShellReleasePhase phase,
                                        const std::set<std::string, std::less<>>& selectedNames,
                                        const ScopedDirectory& currentDirectory) {
    if (!variable.isActive) return false;
    if (!EnvironmentVariableName::isValid(variable.name)) return false;
    // Settled by the phase alone: a selector that lists a global variable does not bring it in
    // after startup.
    if (variable.accessPolicy.isGlobal()) return phase == ShellReleasePhase::startup;
    if (!selectedNames.contains(variable.name)) return false;
    // The exact folder: not its parent, not a child. ScopedDirectory's equality compares
    // device and inode as well as the path, so a folder recreated at the same path is a
    // new inode and its old grant does not carry over.
    const auto& folders = variable.accessPolicy.directories();
    return std::find(folders.begin(), folders.end(), currentDirectory) != folders.end();
}

std::vector<SecretReleasePolicy::FolderMismatch> SecretReleasePolicy::chosenForAnotherFolder(
    std::span<const SecretMetadata> variables, ShellReleasePhase phase,
    const std::set<std::string, std::less<>>& selectedNames, const ScopedDirectory& currentDirectory) {
    std::vector<FolderMismatch> found;
    for (const SecretMetadata& variable : variables) {
        // Global variables have no folder to mismatch.
        if (!variable.isActive || variable.accessPolicy.isGlobal() || !selectedNames.contains(variable.name)) continue;
        if (!EnvironmentVariableName::isValid(variable.name)) continue;
        for (const ScopedDirectory& folder : variable.accessPolicy.directories()) {
            const ChosenFolders::Likeness likeness = ChosenFolders::likeness(folder, currentDirectory);
            if (likeness == ChosenFolders::Likeness::replaced || likeness == ChosenFolders::Likeness::moved) {
                found.push_back({variable.name, folder.canonicalPath, likeness == ChosenFolders::Likeness::replaced});
                // The first near match in the variable's folder order supplies the reported path;
                // without the break one variable could add several entries.
                break;
            }
        }
    }
    // A name released here under another of its variables is no mismatch.
    std::erase_if(found, [&](const FolderMismatch& mismatch) {
        return std::any_of(variables.begin(), variables.end(), [&](const SecretMetadata& variable) {
            return variable.name == mismatch.name && shouldRelease(variable, phase, selectedNames, currentDirectory);
        });
    });
    // std::unique drops only neighbouring repeats, so equal names must be sorted together first.
    std::sort(found.begin(), found.end(),
              [](const FolderMismatch& a, const FolderMismatch& b) { return a.name < b.name; });
    found.erase(std::unique(found.begin(), found.end(),
                            [](const FolderMismatch& a, const FolderMismatch& b) { return a.name == b.name; }),
                found.end());
    return found;
}

bool SecretReleasePolicy::isWellFormedSelection(std::span<const std::string> selectedNames) {
    if (selectedNames.size() > maximumSelectedNames) return false;
    std::set<std::string_view> seen;
    for (const std::string& name : selectedNames) {
        // The set holds views into selectedNames, which outlives it; insert gives false in second
        // for a name already seen.
        if (!EnvironmentVariableName::matchesSyntax(name) || !seen.insert(name).second) return false;
    }
    return true;
}

}  // namespace hushwarden
