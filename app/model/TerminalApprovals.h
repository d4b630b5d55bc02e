#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>

#include "app/model/Published.h"
#include "app/model/ProtectedOperations.h"
#include "app/terminals/TerminalDiscovery.h"
#include "core/authorization/ApprovedTerminal.h"
#include "core/authorization/ApprovedTerminalSettings.h"
#include "core/authorization/CodeSignatureVerifier.h"
#include "core/authorization/LinuxProcessInspector.h"
#include "core/authorization/ProtectedSettingsStore.h"
#include "core/authorization/ShellAuthorizationPolicy.h"

namespace hushwarden {

// The approved terminals: their discovery on this system, their approval, disabling and
// removal, the signed settings they are kept in (or, in the development preview, a list in
// memory), the list the pages observe, and how a socket peer is judged against them.
// Main thread only.
class TerminalApprovals final : public QObject {
    Q_OBJECT

public:
    struct Hooks {
        // Publishes the model's error message.
        std::function<void(std::optional<std::string>)> reportError;
        // The approved terminals could not be read: the local services stop, with `status`
        // as their line.
        std::function<void(const char* status)> listUnavailable;
        // The terminals were read again: the local services may start.
        std::function<void()> listRefreshed;
    };
    // How a socket peer is judged. Empty members: the code-signature verifier and the
    // ancestry rules on /proc.
    struct PeerJudgement {
        std::function<bool(std::int32_t peerPID, std::string_view identifier)> verifyIdentity;
        std::function<ShellAuthorizationOutcome(std::int32_t peerPID, std::int32_t claimedShellPID,
                                                std::string_view expectedProgramPath,
                                                const std::set<RequirementData>& approvedRequirements)>
            authorizeShell;
    };

    // Where the approved terminals are kept.
    class Store {
    public:
        virtual ~Store() = default;
        // The first list after the start, from what discovery found.
        virtual void load(std::vector<ApprovedTerminal> discovered) = 0;
        // The list again, with what discovery finds now.
        virtual void refresh(std::vector<ApprovedTerminal> discovered) = 0;
        // `current` approved (added or enabled again); the gate is held.
        virtual void approve(GateHold gate, ApprovedTerminal current, std::function<void()> done) = 0;
        // `record` disabled or removed; the gate is held.
        virtual void change(GateHold gate, ApprovedTerminal record, AuditTerminalAction action,
                            std::function<void()> done) = 0;
    };

    TerminalApprovals(std::unique_ptr<ProtectedSettingsStore> settings, std::vector<KnownTerminal> knownTerminals,
                      ProtectedOperations& operations, Hooks hooks, PeerJudgement judgement,
                      QObject* parent = nullptr);
    ~TerminalApprovals() override;

    // ---- Published ----
    [[nodiscard]] const std::vector<ApprovedTerminal>& terminals() const noexcept { return terminals_; }
    [[nodiscard]] const std::optional<std::string>& loadError() const noexcept { return loadError_; }
    [[nodiscard]] const std::optional<ApprovedTerminalSettingsSnapshot>& snapshot() const noexcept { return snapshot_; }

    // The signed settings for a build that may use protected storage, the list in memory
    // otherwise; a model that has not started keeps them in memory.
    void useSignedSettings(bool signedSettings);

    // ---- Operations ----
    void load();
    void refresh();
    void approve(ApprovedTerminal reviewed, std::function<void()> completion);
    void disable(ApprovedTerminal terminal, std::function<void()> completion);
    void remove(ApprovedTerminal terminal, std::function<void()> completion);
    // The candidate for a program file the user chose, marked as manually added.
    // Throws TerminalDiscoveryError.
    [[nodiscard]] ApprovedTerminal candidate(std::string_view path) const;

    // ---- Peers ----
    // The signed settings as stored now. Throws when they cannot be verified.
    [[nodiscard]] ApprovedTerminalSettingsSnapshot loadSnapshot();
    // Publishes `snapshot` as the list and clears the load error.
    void apply(ApprovedTerminalSettingsSnapshot snapshot);
    [[nodiscard]] bool verifyPeer(std::int32_t pid, std::string_view identifier) const;
    // `judged`: the code identities this request already established, taken up where the
    // process and its running file are unchanged and added to; may be null.
    [[nodiscard]] ShellAuthorizationOutcome authorizeShell(std::int32_t peerPID, std::int32_t claimedShellPID,
                                                           std::string_view expectedProgramPath,
                                                           const ApprovedTerminalSettingsSnapshot& snapshot,
                                                           std::shared_ptr<JudgedRunningCode> judged = nullptr) const;
    // A release's second look, once the person approved: the settings still the admitted
    // ones (republished), the shell still authorized under the same terminal. Returns its
    // folder now; throws to end the release.
    [[nodiscard]] ScopedDirectory reauthorizeShell(const ApprovedTerminalSettingsSnapshot& admitted,
                                                   std::int32_t helperPID, std::int32_t claimedShellPID,
                                                   const AuthorizedTerminalContext& firstContext,
                                                   std::string_view expectedProgramPath,
                                                   std::shared_ptr<JudgedRunningCode> judged = nullptr);

    // ---- For the stores ----
    void setTerminals(std::vector<ApprovedTerminal> terminals);
    void setLoadError(std::optional<std::string> error);
    // After a failed read: no list and the error shown; `showUnavailable` stops the local
    // services too.
    void forget(const std::string& error);
    void showUnavailable(const std::string& error);
    [[nodiscard]] ProtectedSettingsStore& settings() noexcept { return *settings_; }
    [[nodiscard]] ProtectedOperations& operations() noexcept { return operations_; }
    [[nodiscard]] const Hooks& hooks() const noexcept { return hooks_; }

signals:
    void terminalsChanged();
    void loadErrorChanged();

private:
    template <class T>
    void publish(T& field, T value, void (TerminalApprovals::*signal)()) {
        publishValue(this, field, std::move(value), signal);
    }
    void changeKnown(const ApprovedTerminal& terminal, AuditTerminalAction action, std::function<void()> completion);

    std::unique_ptr<ProtectedSettingsStore> settings_;
    TerminalDiscovery discovery_;
    ProtectedOperations& operations_;
    Hooks hooks_;
    PeerJudgement judgement_;
    ShellAuthorizationPolicy policy_;
    CodeSignatureVerifier signatureVerifier_;

    std::vector<ApprovedTerminal> terminals_;
    std::optional<std::string> loadError_;
    std::optional<ApprovedTerminalSettingsSnapshot> snapshot_;
    std::unique_ptr<Store> store_;
};

}  // namespace hushwarden
