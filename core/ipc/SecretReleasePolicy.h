#pragma once

#include <set>
#include <string>

#include "core/ipc/AgentProtocol.h"
#include "core/model/VariableRecords.h"

namespace hushwarden {

// Whether one stored variable belongs in the answer to a shell's request. The secret
// store applies it to every record of its verified state when it prepares a release,
// and again to the state it loads after the prompt.
class SecretReleasePolicy final {
public:
    SecretReleasePolicy() = delete;

    // In order, the first failing rule gives false: the variable is active; its name
    // passes the full name rule (reserved zsh names and our own prefixes are never
    // released, even when a selector file names them); a global variable only while the
    // shell starts; a folder-limited one only when the selector names it and one of its
    // folders is the shell's current folder, in either phase. Folders are the same when
    // device and inode are equal and the paths are canonically equivalent Unicode
    // (ScopedDirectory's equality): a folder made again at the same path, or the same
    // inode reached by another path, is not.
    [[nodiscard]] static bool shouldRelease(const SecretMetadata& variable, ShellReleasePhase phase,
                                            const std::set<std::string, std::less<>>& selectedNames,
                                            const ScopedDirectory& currentDirectory);
};

}  // namespace hushwarden
