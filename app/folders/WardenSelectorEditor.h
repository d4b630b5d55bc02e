#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/folders/SelectorFolder.h"
#include "core/model/VariableRecords.h"

namespace hushwarden {

// Creates a project folder's ".env.warden" or appends names to it; never removes or
// reorders a name. Two phases: proposal() looks and binds the names to the file as seen;
// apply() writes only while the folder and the file are still exactly that, through a
// fresh temporary in the same folder and one atomic rename (exclusive when creating, an
// exchange when updating), and verifies the result before it deletes the replaced file.
// Other processes of the user may change the folder at any moment; nothing is locked,
// everything is compared.
class WardenSelectorEditor {
public:
    using EditorError = WardenSelectorEditorError;

    enum class OperationStep {
        beforeAtomicCommit,
        afterFinalCheckBeforeAtomicCommit,
        afterAtomicCommit,
        afterDirectorySync,
        afterInstalledReadback,
        beforeCleanup,
        afterCleanupUnlink,
    };

    enum class ProposedAction { create, update };

    struct ExpectedSnapshot {
        std::vector<unsigned char> data;
        selectorfolder::FileFingerprint fingerprint;
        std::uint16_t permissions = 0;
        friend bool operator==(const ExpectedSnapshot&, const ExpectedSnapshot&) = default;
    };

    struct Proposal {
        ScopedDirectory directory;
        std::vector<std::string> variableNames;  // not listed when proposed, caller's order
        ProposedAction action = ProposedAction::create;
        std::optional<ExpectedSnapshot> expected;  // present exactly for an update
    };

    static constexpr std::size_t maximumNames = 256;
    static constexpr std::size_t maximumBytes = 65536;

    // Called at each named point of apply(); an exception it throws aborts there. Unset in
    // the application; tests use it to change the folder at the worst moment.
    std::function<void(OperationStep)> operationHook;

    // What would change, or nothing when every name is listed already. Writes nothing.
    // Throws EditorError.
    [[nodiscard]] static std::optional<Proposal> proposal(const ScopedDirectory& directory,
                                                          const std::vector<std::string>& names);

    // create or update when written, nothing when the file already lists every name.
    // Throws EditorError, or the hook's own error before the commit.
    std::optional<ProposedAction> apply(const Proposal& proposal) const;

private:
    void step(OperationStep s) const {
        if (operationHook) operationHook(s);
    }
};

}  // namespace hushwarden
