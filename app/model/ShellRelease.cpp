#include "app/model/ShellRelease.h"

#include <unistd.h>

#include <algorithm>
#include <set>

#include <QPointer>

#include "app/server/RequestStages.h"
#include "app/translations/Translate.h"
#include "core/model/EnvironmentVariableName.h"
#include "core/model/PresentationRules.h"
#include "core/store/SecretReleaseProtection.h"

namespace hushwarden {
namespace {

bool selectorNamesAreWellFormed(const std::vector<std::string>& names) {
    constexpr std::size_t maximumSelectedNames = 256;
    if (names.size() > maximumSelectedNames) return false;
    std::set<std::string_view> seen;
    for (const auto& name : names) {
        if (!EnvironmentVariableName::matchesSyntax(name) || !seen.insert(name).second) return false;
    }
    return true;
}


struct Prepared {
    std::optional<PreparedShellRelease> release;
    std::optional<std::string> error;
};

std::string reasonFor(const AgentRequest& request, const AuthorizedTerminalContext& terminal) {
    // Shown only in the authentication prompt, so written in the user's language here, where
    // the terminal's label joins it.
    const std::string label = terminal.promptLabel();
    if (request.phase == ShellReleasePhase::directoryChange) {
        return fill(QCoreApplication::translate("AppModel", "release protected variables selected for this folder to %1"),
                    label);
    }
    return fill(
        QCoreApplication::translate("AppModel", "release protected variables to a new local zsh session opened by %1"),
        label);
}

// A release at a folder change is about that folder. So is one at shell start that
// carries folder-limited variables: they were chosen for that folder, and recording them
// as global would hide where they went.
AuditAccessScope scopeOf(ShellReleasePhase phase, const PreparedShellRelease& release, const ScopedDirectory& folder) {
    const bool folderLimited =
        phase == ShellReleasePhase::directoryChange ||
        std::any_of(release.records.begin(), release.records.end(),
                    [](const ShellExportRecord& record) { return record.lifetime() == ShellExportLifetime::scoped; });
    return folderLimited ? AuditAccessScope::releasedDirectory(folder.canonicalPath) : AuditAccessScope::global();
}

}  // namespace

class ShellRelease::Run final : public std::enable_shared_from_this<Run> {
public:
    Run(ShellRelease& owner, Request request, GateHold gate, AgentReply reply)
        : owner_(owner), request_(std::move(request)), gate_(std::move(gate)), reply_(std::move(reply)) {}

    // 1. The activity log's health.
    void checkHealth() {
        activity().askVerificationRequired([self = shared_from_this()](std::optional<bool> required, std::string error) {
            requeststages::mark(RequestStage::healthChecked);
            self->activity().applyVerificationAnswer(required, std::move(error));
            if (!required || *required) return self->refuse(AppModelTexts::releaseNeedsVerification);
            self->prepare();
        });
    }

private:
    // 2. The store's release: its prompt, its re-check of the shell, the values.
    void prepare() {
        auto& store = owner_.store_;
        auto activate = owner_.activateApplication_ ? owner_.activateApplication_ : std::function<void()>([] {});
        auto reauthorize = reauthorizeOnMainThread();
        owner_.operations_.background().run<Prepared>(
            owner_.operations_.worker(),
            [&store, request = request_.request, folder = request_.terminal.currentDirectory,
             reason = reasonFor(request_.request, request_.terminal), activate, reauthorize]() {
                Prepared prepared;
                try {
                    prepared.release = store.prepareShellRelease(request.phase, request.selectedNames, folder, reason,
                                                                 activate, reauthorize);
                } catch (...) {
                    prepared.error = ProtectedOperations::messageOf(std::current_exception());
                }
                requeststages::mark(RequestStage::prepareWorked);
                return prepared;
            },
            [self = shared_from_this()](Prepared prepared) {
                requeststages::mark(RequestStage::prepared);
                if (prepared.error) return self->refuse(*prepared.error);
                // Nothing active matched: nothing was opened, so nothing is recorded.
                if (!prepared.release) return self->deliver({});
                self->release_ = std::move(prepared.release);
                self->record();
            });
    }

    // 3. The record of what is about to be released.
    void record() {
        std::optional<AuditAccessScope> scope;
        try {
            scope = scopeOf(request_.request.phase, *release_, request_.terminal.currentDirectory);
        } catch (...) {
            return notRecorded();
        }
        std::vector<std::string> names;
        names.reserve(release_->records.size());
        for (const auto& record : release_->records) names.push_back(record.name());
        // The record also answers the log's readiness, as a refresh asked right after it would.
        activity().recordRelease(std::move(*scope), std::move(names), [self = shared_from_this()](bool recorded) {
            requeststages::mark(RequestStage::recorded);
            if (!recorded) return self->notRecorded();
            requeststages::mark(RequestStage::refreshed);
            self->recheck();
        });
    }

    // 4. The store's last check before delivery.
    void recheck() {
        auto& store = owner_.store_;
        owner_.operations_.background().run<bool>(
            owner_.operations_.worker(),
            [&store, authorization = release_->authorization]() {
                bool current = true;
                try {
                    store.revalidateShellRelease(authorization);
                } catch (...) {
                    current = false;
                }
                requeststages::mark(RequestStage::recheckWorked);
                return current;
            },
            [self = shared_from_this()](bool current) {
                requeststages::mark(RequestStage::rechecked);
                if (!current) return self->refuse(AppModelTexts::deliveryCheckFailed);
                self->deliver(std::move(self->release_->records));
            });
    }

    // 5. The delivery.
    void deliver(std::vector<ShellExportRecord> records) {
        // Delivery follows the last check, so the release is confirmed here.
        const bool notice = release_ && WhileUnlockedReleaseNotificationPolicy::shouldNotify(
                                            release_->usesUnlockedCredential(), records.size(), true);
        gate_.release();
        AgentResponse delivered;
        delivered.success = true;
        delivered.records = std::move(records);
        reply_.send(std::move(delivered));
        requeststages::mark(RequestStage::answered);
        if (notice && owner_.notifications_ != nullptr) {
            auto* notifications = owner_.notifications_;
            owner_.operations_.background().mainThread()->post([notifications] { notifications->notifyReleasePrepared(); });
        }
    }

    void notRecorded() {
        activity().markDegraded(std::string(AppModelTexts::releaseNotRecordedWarning));
        refuse(AppModelTexts::releaseNotRecorded);
    }

    void refuse(const std::string& sentence) {
        gate_.release();
        reply_.send(AgentResponse::refusal(sentence));
    }

    // The store calls this on its worker; the check reads and republishes the model's
    // settings, so it runs on the main thread and its error travels back.
    [[nodiscard]] SecureSecretStore::ShellReauthorization reauthorizeOnMainThread() const {
        auto onMainThread = owner_.operations_.background().onMainThread();
        return [onMainThread, reauthorize = request_.reauthorize]() -> ScopedDirectory {
            std::optional<ScopedDirectory> folder;
            std::exception_ptr failure;
            requeststages::mark(RequestStage::secondLookAsked);
            onMainThread([&] {
                try {
                    folder = reauthorize();
                } catch (...) {
                    failure = std::current_exception();
                }
                requeststages::mark(RequestStage::secondLookDone);
            });
            if (failure) std::rethrow_exception(failure);
            return *folder;
        };
    }

    ActivityLog& activity() { return owner_.operations_.activity(); }

    ShellRelease& owner_;
    Request request_;
    GateHold gate_;
    AgentReply reply_;
    std::optional<PreparedShellRelease> release_;
};

ShellRelease::ShellRelease(ProtectedOperations& operations, SecureSecretStore& store, TerminalApprovals& terminals,
                           Hooks hooks, std::string helperPath, std::function<void()> activateApplication,
                           ReleaseNotificationCoordinating* notifications)
    : operations_(operations),
      terminals_(terminals),
      hooks_(std::move(hooks)),
      helperPath_(std::move(helperPath)),
      store_(store),
      activateApplication_(std::move(activateApplication)),
      notifications_(notifications) {}

void ShellRelease::handle(AgentRequest request, const LocalPeer& peer, AgentReply reply) {
    requeststages::mark(RequestStage::handlerEntered);
    if (!hooks_.isReadyForRelease()) return reply.send(AgentResponse::refusal(AppModelTexts::notReadyForRelease));
    if (peer.userID() != static_cast<std::uint32_t>(::getuid())) {
        return reply.send(AgentResponse::refusal(AgentServer::otherUserMessage));
    }
    const auto identity = hooks_.expectedHelperIdentity();
    if (!identity || !terminals_.verifyPeer(peer.pid(), identity->identifier)) {
        return reply.send(AgentResponse::refusal(AppModelTexts::helperSignatureMismatch));
    }
    requeststages::mark(RequestStage::peerChecked);
    if (!ShellIntegrationProtocol::isCompatible(request.integrationProtocolVersion)) {
        return reply.send(AgentResponse::refusal(AppModelTexts::protocolOutOfDate));
    }

    // A ping never holds the gate; a release holds it from here to its answer.
    const bool isRelease = request.command == AgentCommand::exportEnvironment;
    std::optional<GateHold> gate;
    if (isRelease && !(gate = operations_.take())) return reply.send(AgentResponse::refusal(AppModelTexts::releaseBusy));
    requeststages::mark(request.phase == ShellReleasePhase::directoryChange ? RequestStage::gateTakenAtFolderChange
                                                                            : RequestStage::gateTaken);
    auto refuse = [&gate, &reply](std::string message) {
        if (gate) gate->release();
        reply.send(AgentResponse::refusal(message));
    };

    ApprovedTerminalSettingsSnapshot snapshot;
    try {
        snapshot = terminals_.loadSnapshot();
    } catch (const std::exception& error) {
        return refuse(std::string(AppModelTexts::approvedTerminalsUnverifiedPrefix) + error.what());
    }
    terminals_.apply(snapshot);

    // The code identities this look establishes serve the release's second look, for the
    // processes still running the very files they were established on.
    auto judged = std::make_shared<JudgedRunningCode>();
    const auto outcome = terminals_.authorizeShell(peer.pid(), request.claimedShellPID, helperPath_, snapshot, judged);
    // The reason alone: the helper puts the refusal's own prefix in front of it.
    if (!outcome.isAuthorized()) return refuse(outcome.refusal().payloadText());
    requeststages::mark(RequestStage::ancestryChecked);

    if (!isRelease) {
        AgentResponse ready;
        ready.success = true;
        ready.message = AppModelTexts::agentReady;
        return reply.send(std::move(ready));
    }
    if (!selectorNamesAreWellFormed(request.selectedNames)) return refuse(AppModelTexts::malformedSelector);

    QPointer<TerminalApprovals> terminals(&terminals_);
    auto reauthorize = [terminals, snapshot = std::move(snapshot), peerPID = peer.pid(),
                        claimed = request.claimedShellPID, context = outcome.context(), path = helperPath_,
                        judged = std::move(judged)]() {
        if (!terminals) throw std::runtime_error(std::string(AgentServer::shuttingDownMessage));
        return terminals->reauthorizeShell(snapshot, peerPID, claimed, context, path, judged);
    };
    release(Request{std::move(request), outcome.context(), std::move(reauthorize)}, std::move(*gate),
            std::move(reply));
}

void ShellRelease::release(Request request, GateHold gate, AgentReply reply) {
    std::make_shared<Run>(*this, std::move(request), std::move(gate), std::move(reply))->checkHealth();
}

}  // namespace hushwarden
