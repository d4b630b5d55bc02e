/*
 * Keeps the list of terminals whose shells may be served, and judges connecting processes against
 * it. The public methods take the operations gate, settle which record is meant and hand both to
 * the store in place, which makes the change, releases the gate and then calls the completion. One
 * store changes the signed settings through ProtectedOperations, the other a list in memory.
 * Results from the signed settings come back through apply(), which sets the shown list, the
 * snapshot and the load error together. Shells are judged by the enabled records of a snapshot the
 * caller passes in, and reauthorizeShell first reads the settings again.
 */
#include "app/model/TerminalApprovals.h"

#include <unistd.h>

#include <algorithm>

#include "app/modelrules/AuditDetails.h"
#include "app/modelrules/ReadinessPolicies.h"
#include "core/authorization/LinuxProcessInspector.h"
#include "core/model/HushwardenError.h"
#include "core/model/PresentationRules.h"

namespace hushwarden {
namespace {

// Leaves out id, isEnabled and wasManuallyAdded, so a difference in those alone does not count as
// another terminal. A changed path, name or signature does.
bool sameTerminalIdentity(const ApprovedTerminal& a, const ApprovedTerminal& b) {
    return a.displayName == b.displayName && a.path == b.path && a.bundleIdentifier == b.bundleIdentifier &&
           a.teamIdentifier == b.teamIdentifier && a.signerKind == b.signerKind &&
           a.designatedRequirement == b.designatedRequirement;
}

// Goes by the designated requirement, not by id or path: a listed program found again at another
// path still counts as listed.
bool listsRequirement(const std::vector<ApprovedTerminal>& list, const ApprovedTerminal& terminal) {
    return std::any_of(list.begin(), list.end(),
                       [&](const auto& t) { return t.designatedRequirement == terminal.designatedRequirement; });
}

// A disabled record stays in the list but adds nothing here. Two enabled records with the same
// requirement give one entry, and with none enabled the set is empty.
std::set<RequirementData> enabledRequirements(const ApprovedTerminalSettingsSnapshot& snapshot) {
    std::set<RequirementData> requirements;
    for (const auto& record : snapshot.records) {
        if (record.isEnabled) requirements.insert(record.designatedRequirement);
    }
    return requirements;
}

// The approved terminals in the signed settings; every change is a protected operation.
class SignedTerminalStore final : public TerminalApprovals::Store {
public:
    explicit SignedTerminalStore(TerminalApprovals& owner) : owner_(owner) {}

    void load(std::vector<ApprovedTerminal> discovered) override {
        try {
            owner_.apply(owner_.settings().initializeApprovedTerminals(discovered));
        } catch (const std::exception& error) {
            // A failed load leaves an empty list and no snapshot, so later changes are refused
            // until a load or refresh succeeds.
            owner_.forget(error.what());
        }
    }

    void refresh(std::vector<ApprovedTerminal> discovered) override {
        try {
            auto& settings = owner_.settings();
            // The choice depends on whether a snapshot is held: after a load that failed there is
            // none to refresh from.
            switch (ApprovedTerminalRecoveryPolicy::action(owner_.snapshot().has_value())) {
            case ApprovedTerminalRecoveryAction::refresh:
                owner_.apply(settings.refreshApprovedTerminals(discovered));
                break;
            case ApprovedTerminalRecoveryAction::initialize:
                owner_.apply(settings.initializeApprovedTerminals(discovered));
                break;
            }
        } catch (const std::exception& error) {
            // Unlike a failed load, this keeps the list and snapshot already held and sets the
            // load error beside them. The return skips listRefreshed, so one refresh reports one
            // outcome.
            owner_.setLoadError(std::string(error.what()));
            return owner_.hooks().listUnavailable(AppModelTexts::approvedTerminalsUnavailable);
        }
        owner_.hooks().listRefreshed();
    }

    void approve(GateHold gate, ApprovedTerminal current, std::function<void()> done) override {
        // The action decides what the audit record says, not the change itself: mutationFor turns
        // both into the same Approve. A terminal that is listed but disabled is recorded as
        // enabled, one whose requirement is not in the list as added.
        const auto action =
            listsRequirement(owner_.terminals(), current) ? AuditTerminalAction::enabled : AuditTerminalAction::added;
        change(std::move(gate), current, action, std::move(done));
    }

    void change(GateHold gate, ApprovedTerminal record, AuditTerminalAction action,
                std::function<void()> done) override {
        const auto& snapshot = owner_.snapshot();
        // Without a snapshot there is no revision to base the change on, so it is refused before
        // anything starts.
        if (!snapshot) return refuse(sentence(ProtectedSettingsError::Code::migrationRequired), gate, done);
        std::optional<AuditTerminalDetail> detail;
        // The audit detail is built before the change is run, so a record that cannot be described
        // for the log is refused while the settings are still untouched.
        try {
            detail = auditTerminalDetail(action, record);
        } catch (...) {
            return refuse(HushwardenError(HushwardenError::Code::auditLogIntegrityFailure).what(), gate, done);
        }
        run(std::move(gate), mutationFor(record, action, snapshot->revision), std::move(*detail), std::move(done));
    }

private:
    static ApprovedTerminalSettingsMutation mutationFor(const ApprovedTerminal& record, AuditTerminalAction action,
                                                        std::uint64_t revision) {
        using Mutation = ApprovedTerminalSettingsMutation;
        // Each mutation carries the revision of the snapshot it was chosen from. Disabling and
        // removing also name the requirement beside the id, so the record is identified by both.
        switch (action) {
        case AuditTerminalAction::disabled:
            return Mutation{Mutation::SetEnabled{record.id, record.designatedRequirement, false, revision}};
        case AuditTerminalAction::removed: return Mutation{Mutation::Remove{record.id, record.designatedRequirement, revision}};
        default: return Mutation{Mutation::Approve{record, revision}};
        }
    }

    // The gate is released before done is called, so a completion that begins another operation
    // does not find this one still holding it.
    void refuse(const std::string& sentence, GateHold& gate, const std::function<void()>& done) {
        owner_.hooks().reportError(sentence);
        gate.release();
        done();
    }

    void run(GateHold gate, ApprovedTerminalSettingsMutation mutation, AuditTerminalDetail detail,
             std::function<void()> done) {
        auto* settings = &owner_.settings();
        // Shared by the two steps below: apply puts the new snapshot in, afterChange takes it out.
        // It stays empty when the mutation throws.
        auto changed = std::make_shared<std::optional<ApprovedTerminalSettingsSnapshot>>();
        // The settings are the main thread's own: the change runs there.
        auto apply = [settings, mutation = std::move(mutation), changed] {
            *changed = settings->applyApprovedTerminalMutation(mutation);
        };
        // The exception is ignored on purpose of the check below: what counts is whether a new
        // snapshot was returned, and if so the list shows it even when an error is passed in.
        auto afterChange = [this, changed](const std::exception_ptr&) {
            if (*changed) owner_.apply(**changed);
        };
        owner_.operations().run(
            std::move(gate),
            {AuditedOperationKind::terminalChange, AuditEventDetail(std::move(detail)), apply, true, afterChange},
            [this, done = std::move(done)](ProtectedOperations::Result result, GateHold held) {
                // A change that failed after it started may not match the list held here, so the
                // stored list is read again before the message is given. A result that never
                // started leaves the list alone and is not reported from here.
                if (result.started && result.failure) {
                    reloadAfterFailure();
                    owner_.hooks().reportError(ProtectedOperations::messageOf(result.failure));
                }
                held.release();
                done();
            });
    }

    // After a failed change: the stored list again, or the services stop.
    void reloadAfterFailure() {
        try {
            owner_.apply(owner_.loadSnapshot());
        } catch (const std::exception& error) {
            // A failed refresh keeps the old list, but here it is dropped: after a failed change
            // the list held may no longer be what is stored.
            owner_.showUnavailable(error.what());
        }
    }

    // The owner holds this store in store_, so the reference stays valid for the store's whole
    // life.
    TerminalApprovals& owner_;
};

// The development preview's terminals: the discovered ones in memory, changed without a
// record; nothing is saved.
class PreviewTerminalStore final : public TerminalApprovals::Store {
public:
    explicit PreviewTerminalStore(TerminalApprovals& owner) : owner_(owner) {}

    void load(std::vector<ApprovedTerminal> discovered) override { owner_.setTerminals(std::move(discovered)); }

    void refresh(std::vector<ApprovedTerminal> discovered) override {
        owner_.setTerminals(TerminalApprovalPolicy::merge(owner_.terminals(), discovered));
    }

    // The same merge as a refresh, with the one reviewed terminal enabled: it keeps the
    // listed record's id, and the list stays in the order a file manager gives names.
    void approve(GateHold gate, ApprovedTerminal current, std::function<void()> done) override {
        auto list = TerminalApprovalPolicy::merge(owner_.terminals(), {current});
        for (auto& terminal : list) {
            // Matched by requirement because the merged record keeps the listed id, which may
            // differ from the id of the record just read.
            if (terminal.designatedRequirement == current.designatedRequirement) terminal.isEnabled = true;
        }
        owner_.setTerminals(std::move(list));
        gate.release();
        done();
    }

    void change(GateHold gate, ApprovedTerminal record, AuditTerminalAction action,
                std::function<void()> done) override {
        auto list = owner_.terminals();
        // changeKnown passes only disabled or removed, so whatever is not a removal is a
        // disabling. Approvals take the method above.
        if (action == AuditTerminalAction::removed) {
            std::erase_if(list, [&](const auto& t) { return t.id == record.id; });
        } else {
            for (auto& t : list) {
                if (t.id == record.id) t.isEnabled = false;
            }
        }
        owner_.setTerminals(std::move(list));
        gate.release();
        done();
    }

private:
    TerminalApprovals& owner_;
};

}  // namespace

// Starts with the preview store, so until useSignedSettings(true) is called, approving, disabling
// and removing change the list in memory and leave settings_ alone.
TerminalApprovals::TerminalApprovals(std::unique_ptr<ProtectedSettingsStore> settings,
                                     std::vector<KnownTerminal> knownTerminals, ProtectedOperations& operations,
                                     Hooks hooks, PeerJudgement judgement, QObject* parent)
    : QObject(parent),
      settings_(std::move(settings)),
      discovery_(std::move(knownTerminals)),
      operations_(operations),
      hooks_(std::move(hooks)),
      judgement_(std::move(judgement)),
      store_(std::make_unique<PreviewTerminalStore>(*this)) {}

TerminalApprovals::~TerminalApprovals() = default;

// Swapping the store loads nothing: terminals_ and snapshot_ keep their values until load() or
// refresh() runs. The old store is destroyed here, and the callbacks of a signed change point to
// it, so call this while no change is running.
void TerminalApprovals::useSignedSettings(bool signedSettings) {
    if (signedSettings) {
        store_ = std::make_unique<SignedTerminalStore>(*this);
    } else {
        store_ = std::make_unique<PreviewTerminalStore>(*this);
    }
}

// ---- Operations ----

void TerminalApprovals::load() { store_->load(discovery_.installedTerminals()); }

void TerminalApprovals::refresh() {
    // A refresh during an operation would replace the list and snapshot that the change was based
    // on. It is dropped, not queued, and no hook is called.
    if (operations_.isBusy()) return;
    store_->refresh(discovery_.installedTerminals());
}

// Approves what is at the path now, provided it is still what the user reviewed. When the gate is
// taken, the completion is called at once and no error is reported.
void TerminalApprovals::approve(ApprovedTerminal reviewed, std::function<void()> completion) {
    auto gate = operations_.take();
    if (!gate) return completion();
    const auto refuse = [&](const std::string& sentence) {
        hooks_.reportError(sentence);
        gate->release();
        completion();
    };
    std::optional<ApprovedTerminal> current;
    try {
        // The terminal is read again from its path, since the program may have been replaced while
        // the user was looking at it. If its designated requirement differs now, for example, the
        // comparison below refuses the approval.
        current = discovery_.approvedTerminal(reviewed.path, reviewed.wasManuallyAdded);
    } catch (const std::exception& error) {
        return refuse(error.what());
    }
    if (!sameTerminalIdentity(reviewed, *current)) return refuse(AppModelTexts::terminalChangedDuringReview);
    store_->approve(std::move(*gate), std::move(*current), std::move(completion));
}

void TerminalApprovals::disable(ApprovedTerminal terminal, std::function<void()> completion) {
    changeKnown(terminal, AuditTerminalAction::disabled, std::move(completion));
}

void TerminalApprovals::remove(ApprovedTerminal terminal, std::function<void()> completion) {
    changeKnown(terminal, AuditTerminalAction::removed, std::move(completion));
}

// Disabling and removing share everything but the change itself: the gate, the record as
// the list knows it, and the store's own way of changing it.
void TerminalApprovals::changeKnown(const ApprovedTerminal& terminal, AuditTerminalAction action,
                                    std::function<void()> completion) {
    auto gate = operations_.take();
    if (!gate) return completion();
    // The caller's copy serves only for its id; the store gets the listed record, with the
    // requirement the list holds. An id no longer listed, as after a removal, ends without an
    // error.
    const auto found =
        std::find_if(terminals_.begin(), terminals_.end(), [&](const auto& t) { return t.id == terminal.id; });
    if (found == terminals_.end()) {
        gate->release();
        return completion();
    }
    // The record is passed by value, so the store may replace terminals_ while it works without
    // losing it.
    store_->change(std::move(*gate), *found, action, std::move(completion));
}

ApprovedTerminal TerminalApprovals::candidate(std::string_view path) const {
    // Reads the terminal as one added by hand and leaves the list unchanged. The approval that
    // follows the review passes the same flag on from the record.
    return discovery_.approvedTerminal(path, true);
}

// ---- Peers ----

ApprovedTerminalSettingsSnapshot TerminalApprovals::loadSnapshot() { return settings_->loadApprovedTerminalSnapshot(); }

void TerminalApprovals::apply(ApprovedTerminalSettingsSnapshot snapshot) {
    // The records are copied out before the snapshot is moved; the other way round the list would
    // be taken from a moved-from object.
    setTerminals(snapshot.records);
    snapshot_ = std::move(snapshot);
    setLoadError(std::nullopt);
}

bool TerminalApprovals::verifyPeer(std::int32_t pid, std::string_view identifier) const {
    // A judgement given at construction decides alone, and the signature is then not checked here.
    if (judgement_.verifyIdentity) return judgement_.verifyIdentity(pid, identifier);
    return signatureVerifier_.peerMatchesCurrentTeamComponent(pid, identifier);
}

ShellAuthorizationOutcome TerminalApprovals::authorizeShell(std::int32_t peerPID, std::int32_t claimedShellPID,
                                                            std::string_view expectedProgramPath,
                                                            const ApprovedTerminalSettingsSnapshot& snapshot,
                                                            std::shared_ptr<JudgedRunningCode> judged) const {
    // Taken from the snapshot passed in, not from snapshot_, so one request is judged by one state
    // of the list even if a refresh comes between.
    const auto requirements = enabledRequirements(snapshot);
    if (judgement_.authorizeShell) {
        return judgement_.authorizeShell(peerPID, claimedShellPID, expectedProgramPath, requirements);
    }
    const LinuxProcessInspector inspector(CodeSignatureVerifier(), std::move(judged));
    const auto owner = static_cast<std::uint32_t>(::getuid());
    // A claimed pid of 0 means that no shell was named, and the policy then works from the peer's
    // parent as the kernel reports it. Any other value is passed on as a claim for the policy to
    // check.
    if (claimedShellPID == 0) {
        return policy_.authorizeUsingKernelParent(peerPID, owner, expectedProgramPath, requirements, inspector);
    }
    return policy_.authorize(peerPID, claimedShellPID, owner, expectedProgramPath, requirements, inspector);
}

// Repeats the judgement for a shell that was admitted earlier and returns its current directory as
// found now, not the one in firstContext. Errors from reading the settings pass through to the
// caller.
ScopedDirectory TerminalApprovals::reauthorizeShell(const ApprovedTerminalSettingsSnapshot& admitted,
                                                    std::int32_t helperPID, std::int32_t claimedShellPID,
                                                    const AuthorizedTerminalContext& firstContext,
                                                    std::string_view expectedProgramPath,
                                                    std::shared_ptr<JudgedRunningCode> judged) {
    auto current = loadSnapshot();
    apply(current);
    // The whole snapshot must be equal, so a change to any record ends the request, even one about
    // another terminal. The new snapshot was applied first, so the shown list is up to date even
    // when this throws.
    if (!(current == admitted)) throw ProtectedSettingsError(ProtectedSettingsError::Code::staleSnapshot);
    const auto outcome = authorizeShell(helperPID, claimedShellPID, expectedProgramPath, current, std::move(judged));
    // The shell must still be authorized, and under the same requirement as before: moving from
    // one approved terminal to another is refused too. The context is read only once the outcome
    // is known to be authorized.
    if (!outcome.isAuthorized() || outcome.context().designatedRequirement != firstContext.designatedRequirement) {
        throw HushwardenError(HushwardenError::Code::workingDirectoryChanged);
    }
    return outcome.context().currentDirectory;
}

// ---- For the stores ----

void TerminalApprovals::setTerminals(std::vector<ApprovedTerminal> terminals) {
    publish(terminals_, std::move(terminals), &TerminalApprovals::terminalsChanged);
}

void TerminalApprovals::setLoadError(std::optional<std::string> error) {
    publish(loadError_, std::move(error), &TerminalApprovals::loadErrorChanged);
}

// Clears the snapshot along with the list, so a signed change cannot go ahead on an old revision.
// It calls no hook; showUnavailable adds that.
void TerminalApprovals::forget(const std::string& error) {
    snapshot_.reset();
    setTerminals({});
    setLoadError(error);
}

void TerminalApprovals::showUnavailable(const std::string& error) {
    // The state is cleared before the hook runs, so whoever it tells already finds the list empty
    // and the error set.
    forget(error);
    hooks_.listUnavailable(AppModelTexts::approvedTerminalsUnavailable);
}

}  // namespace hushwarden
