#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/authorization/ApprovedTerminalSettings.h"
#include "core/model/HushwardenPaths.h"
#include "platform/base/UniqueFd.h"
#include "platform/files/LockFile.h"
#include "platform/keychain/ItemStore.h"

namespace hushwarden {

// Keeps the approved terminals in one item of the item store as canonical JSON, checked
// completely on every read, changed under a cross-process lock and read back after every
// write. It caches nothing: every operation judges the item afresh, so a change made by
// another process, or behind our back, is seen by the next operation.
//
// Errors: ProtectedSettingsError, HushwardenError::protectedStoreBusy (the lock is held
// elsewhere; never waited for) and HushwardenError::keychain (an item store status).
class ProtectedSettingsStore final {
public:
    static constexpr std::string_view itemService = "com.hushwarden.Hushwarden.settings";
    // The account keeps the name of the first stored form, so every form sits in one item.
    static constexpr std::string_view itemAccount = "approved-terminal-bundle-identifiers";
    static constexpr std::string_view itemLabel = "Hushwarden approved terminals";

    // supportRoot is the open support-root folder, judged by whoever opened it; the lock
    // lives in its per-application folder, which is created (0700) when missing.
    ProtectedSettingsStore(ItemStore& items, UniqueFd supportRoot);

    // Creates the item when missing, replaces an older form (no approval carries over:
    // every terminal starts disabled) or refreshes the current snapshot.
    ApprovedTerminalSettingsSnapshot initializeApprovedTerminals(const std::vector<ApprovedTerminal>& discovered);
    // The current snapshot; never writes. A missing item or an older form is
    // migrationRequired.
    [[nodiscard]] ApprovedTerminalSettingsSnapshot loadApprovedTerminalSnapshot();
    // Writes only when the records change; then the revision grows by one.
    ApprovedTerminalSettingsSnapshot applyApprovedTerminalMutation(const ApprovedTerminalSettingsMutation& mutation);
    ApprovedTerminalSettingsSnapshot refreshApprovedTerminals(const std::vector<ApprovedTerminal>& discovered);

    // The exact stored bytes of a snapshot: compact, keys sorted, "/" unescaped.
    // integrityFailure past maximumEncodedBytes.
    [[nodiscard]] static std::string canonicalEncoding(const ApprovedTerminalSettingsSnapshot& snapshot);

private:
    struct Stored;

    // Holds the exclusive lock; unlocks explicitly before closing, so a descriptor
    // shared with a forked child cannot keep the lock alive.
    using SettingsLock = FileLock;

    [[nodiscard]] SettingsLock acquireSettingsLock() const;
    [[nodiscard]] std::optional<std::string> readSettingsItem();
    [[nodiscard]] Stored loadStoredSettings();
    void writeSnapshot(const ApprovedTerminalSettingsSnapshot& snapshot, bool replacingExisting);
    ApprovedTerminalSettingsSnapshot applyLocked(const ApprovedTerminalSettingsMutation& mutation);

    ItemStore& items_;
    UniqueFd supportRoot_;
    // The current snapshot last judged and the exact bytes it was judged from: the same
    // bytes are judged the same way again, so every release need not parse them anew.
    struct Remembered {
        std::string bytes;
        ApprovedTerminalSettingsSnapshot snapshot;
    };
    std::mutex rememberedMutex_;
    std::optional<Remembered> remembered_;
};

}  // namespace hushwarden
