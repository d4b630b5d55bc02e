#include "app/model/ShellRelease.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>

#include <QPointer>

#include "app/translations/Translate.h"
#include "app/work/Stages.h"
#include "core/ipc/SecretReleasePolicy.h"
#include "core/model/PresentationRules.h"
#include "core/store/SecretReleaseProtection.h"
#include "platform/auth/AuthenticationConversation.h"

namespace hushwarden {
namespace {

// The shell as the person can find it among several of one terminal program: its folder, and
// its terminal device, which `tty` prints there.
std::string shellPlace(const AuthorizedTerminalContext& terminal, const std::string& home) {
    const std::string folder = UserPathPresentation::abbreviatedPath(terminal.currentDirectory.canonicalPath, home);
    const std::optional<std::string> device = terminal.shellTerminalName();
    if (!device) return fill(QCoreApplication::translate("AppModel", "in %1"), folder);
    return fill(QCoreApplication::translate("AppModel", "in %1 on %2"), folder, *device);
}

std::string reasonFor(ShellReleasePhase phase, const AuthorizedTerminalContext& terminal, const std::string& home) {
    // Shown only in the authentication prompt, so written in the user's language here, where
    // the terminal's label joins it.
    const std::string label = terminal.promptLabel();
    const std::string place = shellPlace(terminal, home);
    if (phase == ShellReleasePhase::directoryChange) {
        return fill(QCoreApplication::translate(
                        "AppModel", "release protected variables selected for its folder to the zsh session %1, opened by %2"),
                    place, label);
    }
    return fill(
        QCoreApplication::translate("AppModel", "release protected variables to a new local zsh session %1, opened by %2"),
        place, label);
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

// What a release says of itself to a shell refused while it holds the gate: the shell it
// serves, by its terminal, process and folder, and what ends it.
std::string holderText(const AgentRequest& request, const AuthorizedTerminalContext& terminal,
                       const std::string& home) {
    const std::string folder = UserPathPresentation::abbreviatedPath(terminal.currentDirectory.canonicalPath, home);
    const std::optional<std::string> device = terminal.shellTerminalName();
    const std::string shell = "zsh session (process " + std::to_string(request.claimedShellPID) + ") " +
                              (device ? "on " + *device + " " : std::string()) + "opened by " + terminal.promptLabel();
    if (request.phase == ShellReleasePhase::directoryChange) {
        return "It is the release to the " + shell + ", for its folder " + folder +
               ": answer or cancel its password prompt.";
    }
    return "It is the release to a new " + shell + " in " + folder + ": answer or cancel its password prompt.";
}

}  // namespace

class ShellRelease::Run final : public std::enable_shared_from_this<Run> {
public:
    // What the worker's stint uses is taken here, on the main thread, from owners that
    // outlive the worker's jobs: the stint never reaches back into the ShellRelease.
    Run(ShellRelease& owner, Request request, GateHold gate, AgentReply reply)
        : owner_(owner),
          store_(owner.store_),
          log_(owner.operations_.activity()),
          activate_(owner.activateApplication_ ? owner.activateApplication_ : std::function<void()>([] {})),
          onMainThread_(owner.operations_.background().onMainThread()),
          request_(std::move(request)),
          home_(owner.hooks_.homeDirectory),
          gate_(std::move(gate)),
          reply_(std::move(reply)),
          ownerAskedNotice_(reply_.ownerAskedNotice()) {
        // A helper that goes (its terminal closed under the prompt) will never read the
        // answer: its prompt is withdrawn, which counts no failed login, and the gate goes
        // back with the refusal nobody reads, so that the next terminal is served.
        reply_.onPeerGone([withdrawal = link_.withdrawal] {
            withdrawal->cancel(AuthenticationCancellation::Source::application);
        });
    }

    // Steps 1 to 4 run on the operation worker in one stint, in their order: it waits there
    // for the log's thread (health, record) and for the main thread (the second look inside
    // the preparation), and comes back to the main thread only to answer. The log's
    // answers reach the main thread before the answer does.
    void start() {
        owner_.operations_.background().run<Outcome>(
            owner_.operations_.worker(), [self = shared_from_this()] { return self->releaseOnWorker(); },
            [self = shared_from_this()](Outcome outcome) { self->finish(std::move(outcome)); });
    }

private:
    // How steps 1 to 4 ended: a refusal, a record that could not be written, or the
    // release to deliver (none when nothing matched).
    struct Outcome {
        std::optional<std::string> refusal;
        bool notRecorded = false;
        std::optional<PreparedShellRelease> release;
    };

    // On the operation worker. Touches nothing of the main thread's but through its waits.
    Outcome releaseOnWorker() {
        Outcome outcome;
        // 1. The activity log's health.
        const ActivityLog::VerificationAnswer health = log_.askVerificationRequiredAndWait();
        requestStages.mark(requestStage::logHealthChecked);
        if (!health.required || *health.required) {
            outcome.refusal = std::string(AppModelTexts::releaseNeedsVerification);
            return outcome;
        }
        // 2. The store's release: its prompt, its re-check of the shell, the values.
        try {
            outcome.release = prepare();
        } catch (...) {
            outcome.refusal = ProtectedOperations::messageOf(std::current_exception());
        }
        requestStages.mark(requestStage::prepared);
        // Nothing active matched: nothing was opened, so nothing is recorded. Nor is a
        // release whose shell has gone meanwhile: nothing will leave.
        if (outcome.refusal || !outcome.release) return outcome;
        if (link_.withdrawal->isCancelled()) {
            outcome.refusal = std::string(AppModelTexts::releaseShellGone);
            outcome.release.reset();
            return outcome;
        }
        // 3. The record of what is about to be released.
        if (!record(*outcome.release)) {
            outcome.notRecorded = true;
            outcome.release.reset();
            return outcome;
        }
        // 4. The store's last check before delivery.
        bool current = true;
        try {
            store_.revalidateShellRelease(outcome.release->authorization);
        } catch (...) {
            current = false;
        }
        requestStages.mark(requestStage::rechecked);
        if (!current) {
            outcome.refusal = std::string(AppModelTexts::deliveryCheckFailed);
            outcome.release.reset();
        }
        return outcome;
    }

    [[nodiscard]] std::optional<PreparedShellRelease> prepare() const {
        // Written only when a prompt shows it, just before it does. The helper is told first:
        // from here the shell waits for the person, and a terminal that said it waits for
        // Hushwarden would blame the application for the person's time.
        const SecureSecretStore::PromptReason reason = [phase = request_.request.phase,
                                                        terminal = &request_.terminal, home = &home_,
                                                        asked = &ownerAsked_, notice = &ownerAskedNotice_] {
            asked->store(true);
            (*notice)();
            return reasonFor(phase, *terminal, *home);
        };
        // The prompt serves the shell, not the window that happens to be active, and goes
        // with it.
        const OutsideProgramRequest forTheShell(link_);
        return store_.prepareShellRelease(request_.request.phase, request_.request.selectedNames,
                                          request_.terminal.currentDirectory, reason, activate_,
                                          reauthorizeOnMainThread());
    }

    // Names and folder, never a value. The record also answers the log's readiness, as a
    // refresh asked right after it would.
    bool record(const PreparedShellRelease& release) {
        std::optional<AuditAccessScope> scope;
        try {
            scope = scopeOf(request_.request.phase, release, request_.terminal.currentDirectory);
        } catch (...) {
            return false;
        }
        std::vector<std::string> names;
        names.reserve(release.records.size());
        for (const auto& record : release.records) names.push_back(record.name());
        const bool recorded = log_.recordReleaseAndWait(std::move(*scope), std::move(names));
        requestStages.mark(requestStage::recorded);
        return recorded;
    }

    // Back on the main thread: 5. the delivery, or the refusal.
    void finish(Outcome outcome) {
        if (outcome.notRecorded) return notRecorded();
        if (outcome.refusal) return refuse(*outcome.refusal);
        deliver(std::move(outcome.release));
    }

    // 5. The delivery, which follows the last check, so the release is confirmed here.
    void deliver(std::optional<PreparedShellRelease> release) {
        const bool notice = release && WhileUnlockedReleaseNotificationPolicy::shouldNotify(
                                           release->usesUnlockedCredential(), release->records.size(), true);
        gate_.release();
        AgentResponse delivered;
        delivered.success = true;
        delivered.ownerAsked = ownerAsked_.load();
        delivered.typedKeysDropped = link_.typedKeysDropped->load();
        // A line the helper shows the shell beside the stream; it names no value.
        delivered.message = owner_.folderMismatchNotice(request_);
        // Nothing matched: a success with no records, nothing recorded.
        delivered.records = release ? std::move(release->records) : std::vector<ShellExportRecord>{};
        requestStages.mark(requestStage::answerHandedOver);
        reply_.send(std::move(delivered));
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
        AgentResponse refusal = AgentResponse::refusal(sentence);
        refusal.ownerAsked = ownerAsked_.load();
        refusal.typedKeysDropped = link_.typedKeysDropped->load();
        reply_.send(std::move(refusal));
    }

    // The store calls this on its worker; the check reads and republishes the model's
    // settings, so it runs on the main thread and its error travels back.
    [[nodiscard]] SecureSecretStore::ShellReauthorization reauthorizeOnMainThread() const {
        return [onMainThread = onMainThread_, reauthorize = request_.reauthorize]() -> ScopedDirectory {
            std::optional<ScopedDirectory> folder;
            std::exception_ptr failure;
            requestStages.mark(requestStage::secondLookAsked);
            onMainThread([&] {
                try {
                    folder = reauthorize();
                } catch (...) {
                    failure = std::current_exception();
                }
                requestStages.mark(requestStage::secondLookDone);
            });
            if (failure) std::rethrow_exception(failure);
            return *folder;
        };
    }

    ActivityLog& activity() { return log_; }

    ShellRelease& owner_;  // main thread only
    SecureSecretStore& store_;
    ActivityLog& log_;
    std::function<void()> activate_;
    std::function<void(const std::function<void()>&)> onMainThread_;
    Request request_;
    // Where the prompt shortens the shell's folder from.
    const std::string home_;
    GateHold gate_;
    // Its withdrawal is cancelled when the helper goes; before reply_, which may cancel it
    // until it is destroyed.
    const OutsidePromptLink link_;
    AgentReply reply_;
    // Called on the worker as the prompt comes up; it holds the connection only weakly.
    const std::function<void()> ownerAskedNotice_;
    // Set on the worker as the prompt comes up; read on the main thread once the stint is over.
    mutable std::atomic<bool> ownerAsked_{false};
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

std::optional<std::string> ShellRelease::folderMismatchNotice(const Request& request) {
    if (!hooks_.listedSecrets || request.terminal.processInstances.size() < 2) return std::nullopt;
    const std::set<std::string, std::less<>> selected(request.request.selectedNames.begin(),
                                                      request.request.selectedNames.end());
    const ScopedDirectory& here = request.terminal.currentDirectory;
    const std::vector<SecretMetadata> variables = hooks_.listedSecrets();
    const auto mismatches =
        SecretReleasePolicy::chosenForAnotherFolder(variables, request.request.phase, selected, here);
    if (mismatches.empty()) return std::nullopt;
    // Once for each shell and folder: the shell's every change of folder asks again, and a
    // line at each would drown what the person runs.
    const Told key{request.terminal.processInstances[1], here.deviceID, here.inode};
    if (std::find(told_.begin(), told_.end(), key) != told_.end()) return std::nullopt;
    told_.push_back(key);
    if (told_.size() > maximumToldFolders) told_.pop_front();
    // One line: the folder made again or replaced first, since that is the usual case.
    const bool anyReplaced = std::any_of(mismatches.begin(), mismatches.end(),
                                         [](const SecretReleasePolicy::FolderMismatch& m) { return m.samePath; });
    std::string names;
    std::string chosenAt;
    for (const auto& mismatch : mismatches) {
        if (mismatch.samePath != anyReplaced) continue;
        names += (names.empty() ? "" : ", ") + mismatch.name;
        if (chosenAt.empty()) chosenAt = UserPathPresentation::abbreviatedPath(mismatch.chosenPath, hooks_.homeDirectory);
    }
    if (anyReplaced) {
        //: Told once in a shell whose folder was deleted and made again (a repository cloned anew) or replaced. %1: variable names, %2: the folder.
        return fill(QCoreApplication::translate("AppModel",
                                                "Not given here: %1. This folder is not the one chosen at %2 (it "
                                                "was made again or replaced); choose it again in Hushwarden's "
                                                "editor."),
                    names, chosenAt);
    }
    //: Told once in a shell whose folder was moved, or is reached through a link. %1: variable names, %2: the folder's former path.
    return fill(QCoreApplication::translate("AppModel",
                                            "Not given here: %1. It was chosen for this folder when it was at "
                                            "%2; choose it again in Hushwarden's editor."),
                names, chosenAt);
}

void ShellRelease::handle(AgentRequest request, const LocalPeer& peer, AgentReply reply) {
    requestStages.mark(requestStage::onTheMainThread);
    if (!hooks_.isReadyForRelease()) {
        // A folder others may use keeps the services from being ready: the helper names it.
        const auto openFolders = hooks_.openDataFolderSentence ? hooks_.openDataFolderSentence() : std::nullopt;
        return reply.send(AgentResponse::refusal(openFolders.value_or(AppModelTexts::notReadyForRelease)));
    }
    if (peer.userID() != static_cast<std::uint32_t>(::getuid())) {
        return reply.send(AgentResponse::refusal(AgentServer::otherUserMessage));
    }
    const auto identity = hooks_.expectedHelperIdentity();
    if (!identity || !terminals_.verifyPeer(peer.pid(), identity->identifier)) {
        return reply.send(AgentResponse::refusal(AppModelTexts::helperSignatureMismatch));
    }
    requestStages.mark(requestStage::peerChecked);
    if (!ShellIntegrationProtocol::isCompatible(request.integrationProtocolVersion)) {
        return reply.send(AgentResponse::refusal(AppModelTexts::protocolOutOfDate));
    }

    // A ping never holds the gate; a release holds it from here to its answer.
    const bool isRelease = request.command == AgentCommand::exportEnvironment;
    std::optional<GateHold> gate;
    if (isRelease && !(gate = operations_.take())) {
        // Which operation, and where: a prompt left up elsewhere is then found and answered.
        const std::string& holder = operations_.holderDescription();
        return reply.send(AgentResponse::refusal(
            std::string(AppModelTexts::releaseBusy) + " " +
            (holder.empty() ? std::string(AppModelTexts::releaseBusyInWindow) : holder) + " " +
            (request.phase == ShellReleasePhase::directoryChange ? AppModelTexts::releaseBusyAtFolder
                                                                 : AppModelTexts::releaseBusyAtStart)));
    }
    requestStages.mark(request.phase == ShellReleasePhase::directoryChange ? requestStage::gateTakenAtFolderChange
                                                                           : requestStage::gateTakenAtShellStart);
    auto refuse = [&gate, &reply](std::string message) {
        if (gate) gate->release();
        reply.send(AgentResponse::refusal(message));
    };

    ApprovedTerminalSettingsSnapshot snapshot;
    try {
        snapshot = terminals_.loadSnapshot();
    } catch (const std::exception& error) {
        // A data folder opened to others since the start fails this read first; the shell
        // is told which folder, as the window then is.
        if (hooks_.failedTerminalsRead) {
            if (std::optional<std::string> cause = hooks_.failedTerminalsRead(error.what())) return refuse(*cause);
        }
        return refuse(std::string(AppModelTexts::approvedTerminalsUnverifiedPrefix) + error.what());
    }
    terminals_.apply(snapshot);

    // The code identities this look establishes serve the release's second look, for the
    // processes still running the very files they were established on.
    auto judged = std::make_shared<JudgedRunningCode>();
    const auto outcome = terminals_.authorizeShell(peer.pid(), request.claimedShellPID, helperPath_, snapshot, judged);
    // The reason alone: the helper puts the refusal's own prefix in front of it.
    if (!outcome.isAuthorized()) return refuse(outcome.refusal().payloadText());
    requestStages.mark(requestStage::ancestryChecked);

    if (!isRelease) {
        AgentResponse ready;
        ready.success = true;
        ready.message = AppModelTexts::agentReady;
        return reply.send(std::move(ready));
    }
    if (!SecretReleasePolicy::isWellFormedSelection(request.selectedNames)) {
        return refuse(AppModelTexts::malformedSelector);
    }

    gate->describe(holderText(request, outcome.context(), hooks_.homeDirectory));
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
    std::make_shared<Run>(*this, std::move(request), std::move(gate), std::move(reply))->start();
}

}  // namespace hushwarden
