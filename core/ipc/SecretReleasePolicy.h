#pragma once

#include <cstddef>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/ipc/AgentProtocol.h"
#include "core/ipc/SelectorFile.h"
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

    // Of the names the selector gives that no variable is released under here, those whose
    // active variable was chosen for a folder the shell's folder only seems to be: another
    // folder stands at its path (made again, or moved there), or this folder stands at
    // another path (moved, or reached through a link). By name, each once, with the path it
    // was chosen at and which of the two it is. What a shell there is told, never what is
    // released: a value goes only where shouldRelease says.
    struct FolderMismatch {
        std::string name;
        std::string chosenPath;
        bool samePath = true;
        friend bool operator==(const FolderMismatch&, const FolderMismatch&) = default;
    };
    [[nodiscard]] static std::vector<FolderMismatch> chosenForAnotherFolder(
        std::span<const SecretMetadata> variables, ShellReleasePhase phase,
        const std::set<std::string, std::less<>>& selectedNames, const ScopedDirectory& currentDirectory);

    // A request names the variables of one selector file, so at most as many.
    static constexpr std::size_t maximumSelectedNames = SelectorFile::maximumNames;
    // The names a shell's request may carry: at most maximumSelectedNames, each of the name
    // syntax, none twice. Only the syntax: a reserved name passes here and simply selects
    // nothing, since shouldRelease never releases a variable of such a name. The server
    // judges a request by it after its other checks (the application ready, the caller's
    // user, the helper's signature, the protocol, the gate, the approved terminal and the
    // shell's ancestry) and before it reads a value, and the store again before it selects.
    [[nodiscard]] static bool isWellFormedSelection(std::span<const std::string> selectedNames);
};

}  // namespace hushwarden
