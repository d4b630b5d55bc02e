#pragma once

// The computer a store test runs on: a temporary home, an item store that can crash, a
// device-key backend, a scripted owner and a clock the test moves.

#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/activity/testing/AuditStoreTestSupport.h"
#include "core/activity/testing/AuditTestSupport.h"
#include "core/activity/SecureAuditLogStore.h"
#include "core/model/HushwardenPaths.h"
#include "platform/auth/ScriptedDeviceOwnerAuthenticator.h"
#include "platform/base/UniqueFd.h"
#include "platform/devicekeys/FakeDeviceKeyBackend.h"
#include "platform/files/SafeFiles.h"
#include "platform/keychain/InMemoryItemStore.h"
#include "platform/session/FakeSessionLockState.h"
#include "tests/testkit/TempHome.h"

namespace hushwarden::audit_test {

inline constexpr double kDay = 86400000.0;  // milliseconds
inline constexpr double kTestEpoch = 1700000000000.0;

class AuditLogWorld {
public:
    // The support root exists (the single-instance lock makes it at start) and is opened
    // once, as the application opens it; the application folder and the log folder are
    // the store's to create.
    AuditLogWorld() : supportFolder(home.openSupportRoot()) {}

    // Another descriptor of the support root, for one store or one file set.
    [[nodiscard]] UniqueFd support() const { return UniqueFd(::fcntl(supportFolder.get(), F_DUPFD_CLOEXEC, 0)); }

    [[nodiscard]] std::unique_ptr<SecureAuditLogStore> open(AuditLogCapacity capacity = {}) {
        return std::make_unique<SecureAuditLogStore>(items, deviceKeys, authenticator, support(),
                                                     [this] { return at(nowMs); },
                                                     SecureAuditLogStore::Options{capacity, fileChanges});
    }

    [[nodiscard]] std::string slotPath(AuditLogSlot slot) const {
        return layout.auditLogPath() + (slot == AuditLogSlot::a ? "" : ".b");
    }
    [[nodiscard]] StoredLog stored() { return readStoredLog(memory, deviceKeys); }
    [[nodiscard]] AuditAnchorContent head() { return stored().head; }

    // Unlocks with a scripted success; the entries oldest first.
    std::vector<AuditEvent> history(SecureAuditLogStore& store) {
        authenticator.willSucceed();
        AuditUnlockResult result = store.unlock("view the activity history", Uuid::random());
        std::reverse(result.events.begin(), result.events.end());
        return result.events;
    }

    testing::TempHome home;
    HushwardenPaths::Layout layout{home.path()};
    testing::InMemoryItemStore memory;
    CrashPoint crash;
    CrashingItemStore items{memory, crash};
    testing::FakeSessionLockState lockState{false};
    testing::FakeDeviceKeyBackend deviceKeys{lockState};
    testing::ScriptedDeviceOwnerAuthenticator authenticator;
    double nowMs = kTestEpoch;
    // Runs after the crash point let a slot-file change through.
    std::function<void(AuditFileChange)> onFileChange;
    // Runs when the crash point stops the process at a slot-file change, before the
    // change (a torn append writes part of a frame here).
    std::function<void(AuditFileChange)> onCrash;

private:
    // Every slot-file change passes the crash point first, like an item store write.
    class CrashingFileChanges final : public AuditFileChangeGate {
    public:
        explicit CrashingFileChanges(AuditLogWorld& world) : world_(world) {}
        void beforeChange(AuditFileChange change) override {
            try {
                world_.crash.beforeWrite();
            } catch (const SimulatedCrash&) {
                if (world_.onCrash) world_.onCrash(change);
                throw;
            }
            if (world_.onFileChange) world_.onFileChange(change);
        }

    private:
        AuditLogWorld& world_;
    };

    UniqueFd supportFolder;
    CrashingFileChanges fileChanges{*this};
};

inline std::vector<AuditEventKind> kindsOf(const std::vector<AuditEvent>& events) {
    std::vector<AuditEventKind> kinds;
    for (const AuditEvent& e : events) kinds.push_back(e.kind());
    return kinds;
}

inline std::vector<std::string> recordedNames(const AuditEvent& event) {
    if (!event.detail() || !event.detail()->variableGroup()) return {};
    return event.detail()->variableGroup()->names();
}

}  // namespace hushwarden::audit_test
