#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ipc/SelectorFile.h"
#include "core/model/VariableRecords.h"
#include "platform/base/FixedMessageError.h"
#include "platform/files/FileIdentity.h"
#include "platform/files/ProjectFolder.h"

namespace hushwarden {

// The editor's error. Its sentences are for logs; each caller shows its own text per case.
class WardenSelectorEditorError final : public FixedMessageError {
public:
    enum class Code {
        unsafeDirectory,
        unsafeDirectoryPermissions,
        unsafeSelector,
        unsafeSelectorPermissions,
        unsupportedSelectorMetadata,
        changed,
        capacityExceeded,
        cleanupFailed,
    };

    explicit WardenSelectorEditorError(Code code);
    [[nodiscard]] Code code() const noexcept { return code_; }

private:
    Code code_;
};

const char* sentence(WardenSelectorEditorError::Code code) noexcept;

// Creates a project folder's ".env.warden" or appends names to it; never removes or
// reorders a name. Two phases: proposal() looks and binds the names to the file as seen;
// apply() writes only while the folder and the file are still exactly that, through a
// fresh temporary in the same folder and one atomic rename (exclusive when creating, an
// exchange when updating), and verifies the result before it deletes the replaced file.
// Other processes of the user may change the folder at any moment; nothing is locked,
// everything is compared. Files are read through SelectorFile, so the editor accepts
// exactly what the shell helper does, and adds one rule of its own: a file it would
// replace must carry nothing the replacement would lose (file flags, extended attributes).
class WardenSelectorEditor {
public:
    using EditorError = WardenSelectorEditorError;

    enum class ProposedAction { create, update };

    struct ExpectedSnapshot {
        std::vector<unsigned char> data;
        FileIdentity identity;  // with the SHA-256 of data
        std::uint16_t permissions = 0;
        friend bool operator==(const ExpectedSnapshot&, const ExpectedSnapshot&) = default;
    };

    struct Proposal {
        ScopedDirectory directory;
        std::vector<std::string> variableNames;  // not listed when proposed, caller's order
        ProposedAction action = ProposedAction::create;
        std::optional<ExpectedSnapshot> expected;  // present exactly for an update
    };

    static constexpr std::size_t maximumNames = SelectorFile::maximumNames;
    static constexpr std::size_t maximumBytes = SelectorFile::maximumSize;

    // Every change goes through operations; the application keeps the system's.
    WardenSelectorEditor() : operations_(&ProjectFolderOperations::system()) {}
    explicit WardenSelectorEditor(ProjectFolderOperations& operations) : operations_(&operations) {}

    // What would change, or nothing when every name is listed already. Writes nothing.
    // Throws EditorError.
    [[nodiscard]] static std::optional<Proposal> proposal(const ScopedDirectory& directory,
                                                          const std::vector<std::string>& names);

    // create or update when written, nothing when the file already lists every name.
    // Throws EditorError.
    std::optional<ProposedAction> apply(const Proposal& proposal) const;

private:
    ProjectFolderOperations* operations_;
};

}  // namespace hushwarden
