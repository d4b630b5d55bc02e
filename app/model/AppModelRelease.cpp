// The answer to the zsh helper: the ordered checks of a shell release, the release the
// store prepares, its activity record before delivery, and the notice afterwards.
#include <unistd.h>

#include <set>

#include "app/model/AppModel.h"
#include "app/model/AppModelBackground.h"
#include "app/model/QtMainThreadExecutor.h"
#include "app/server/SerialThreadExecutor.h"
#include "core/authorization/LinuxProcessInspector.h"
#include "core/model/EnvironmentVariableName.h"

namespace hushwarden {
namespace {

struct VerificationAnswer {
    std::optional<bool> required;
    std::string error;
};

struct PreparedAnswer {
    std::optional<PreparedShellRelease> release;
    std::optional<std::string> error;
};

struct CheckAnswer {
    std::optional<std::string> error;
};

std::string messageOf(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "The protected operation failed.";
    }
}

bool selectorNamesAreWellFormed(const std::vector<std::string>& names) {
    constexpr std::size_t maximumSelectedNames = 256;
    if (names.size() > maximumSelectedNames) return false;
    std::set<std::string_view> seen;
    for (const auto& name : names) {
        if (!EnvironmentVariableName::matchesSyntax(name) || !seen.insert(name).second) return false;
    }
    return true;
}

std::set<RequirementData> enabledRequirements(const ApprovedTerminalSettingsSnapshot& snapshot) {
    std::set<RequirementData> requirements;
    for (const auto& record : snapshot.records) {
        if (record.isEnabled) requirements.insert(record.designatedRequirement);
    }
    return requirements;
}

}  // namespace

bool AppModel::verifyPeer(std::int32_t pid, std::string_view identifier) const {
    if (environment_.verifyPeerIdentity) return environment_.verifyPeerIdentity(pid, identifier);
    return signatureVerifier_.peerMatchesCurrentTeamComponent(pid, identifier);
}

ShellAuthorizationOutcome AppModel::authorizeShell(std::int32_t peerPID, std::int32_t claimedShellPID,
                                                   std::string_view expectedProgramPath,
                                                   const ApprovedTerminalSettingsSnapshot& snapshot) const {
    const auto requirements = enabledRequirements(snapshot);
    if (environment_.authorizeShell) {
        return environment_.authorizeShell(peerPID, claimedShellPID, expectedProgramPath, requirements);
    }
    const LinuxProcessInspector inspector;
    const auto owner = static_cast<std::uint32_t>(::getuid());
    if (claimedShellPID == 0) {
        return policy_.authorizeUsingKernelParent(peerPID, owner, expectedProgramPath, requirements, inspector);
    }
    return policy_.authorize(peerPID, claimedShellPID, owner, expectedProgramPath, requirements, inspector);
}

void AppModel::handleAgentRequest(AgentRequest request, const LocalPeer& peer, AgentReply reply) {
    if (!isReadyForRelease()) return reply.send(AgentResponse::refusal(AppModelTexts::notReadyForRelease));
    if (peer.userID() != static_cast<std::uint32_t>(::getuid())) {
        return reply.send(AgentResponse::refusal(AgentServer::otherUserMessage));
    }
    if (!expectedShellHelperIdentity_ || !verifyPeer(peer.pid(), expectedShellHelperIdentity_->identifier)) {
        return reply.send(AgentResponse::refusal(AppModelTexts::helperSignatureMismatch));
    }
    if (!ShellIntegrationProtocol::isCompatible(request.integrationProtocolVersion)) {
        return reply.send(AgentResponse::refusal(AppModelTexts::protocolOutOfDate));
    }

    // A ping never holds the busy flag; every way out of a release below releases it.
    const bool isRelease = request.command == AgentCommand::exportEnvironment;
    if (isRelease && !tryBeginProtectedWork()) return reply.send(AgentResponse::refusal(AppModelTexts::releaseBusy));
    auto refuse = [this, isRelease, &reply](std::string message) {
        if (isRelease) endProtectedWork();
        reply.send(AgentResponse::refusal(message));
    };

    ApprovedTerminalSettingsSnapshot snapshot;
    try {
        snapshot = settingsStore_->loadApprovedTerminalSnapshot();
    } catch (const std::exception& error) {
        return refuse(std::string(AppModelTexts::approvedTerminalsUnverifiedPrefix) + error.what());
    }
    applyApprovedTerminalSnapshot(snapshot);

    const auto outcome = authorizeShell(peer.pid(), request.claimedShellPID,
                                        environment_.layout.installedShellHelperPath(), snapshot);
    // The reason alone: the helper puts the refusal's own prefix in front of it.
    if (!outcome.isAuthorized()) return refuse(outcome.refusal().payloadText());

    if (!isRelease) {
        AgentResponse ready;
        ready.success = true;
        ready.message = AppModelTexts::agentReady;
        return reply.send(std::move(ready));
    }
    if (!selectorNamesAreWellFormed(request.selectedNames)) return refuse(AppModelTexts::malformedSelector);

    // The activity log's health decides whether anything may be released at all.
    auto* log = auditLog_.get();
    const std::int32_t peerPID = peer.pid();
    inBackground<VerificationAnswer>(
        *auditActor_,
        [log]() {
            try {
                return VerificationAnswer{log->requiresActivityVerification(), {}};
            } catch (const std::exception& error) {
                return VerificationAnswer{std::nullopt, error.what()};
            }
        },
        [this, request = std::move(request), peerPID, context = outcome.context(), snapshot = std::move(snapshot),
         reply = std::make_shared<AgentReply>(std::move(reply))](VerificationAnswer answer) mutable {
            if (!answer.required) {
                isAuditHealthDegraded_ = true;
                publish(auditRecordingWarning_, std::optional<std::string>(answer.error),
                        &AppModel::auditRecordingWarningChanged);
            } else {
                isAuditHealthDegraded_ = *answer.required;
            }
            if (!answer.required || *answer.required) {
                endProtectedWork();
                reply->send(AgentResponse::refusal(AppModelTexts::releaseNeedsVerification));
                return;
            }
            continueShellRelease(std::move(request), peerPID, std::move(context), std::move(snapshot),
                                 std::move(*reply));
        });
}

void AppModel::continueShellRelease(AgentRequest request, std::int32_t peerPID, AuthorizedTerminalContext context,
                                    ApprovedTerminalSettingsSnapshot snapshot, AgentReply agentReply) {
    auto reply = std::make_shared<AgentReply>(std::move(agentReply));
    const std::string label = context.promptLabel();
    const std::string reason =
        request.phase == ShellReleasePhase::directoryChange
            ? "release protected variables selected for this folder to " + label
            : "release protected variables to a new local zsh session opened by " + label;

    QPointer<AppModel> self(this);
    auto mainThread = mainThread_;
    auto activate = environment_.activateApplication;
    // The store runs the re-check off the main thread; the check reads and republishes the
    // model's settings, so it runs on the main thread and its error travels back.
    auto reauthorize = [self, mainThread, snapshot, peerPID, claimed = request.claimedShellPID,
                        context]() -> ScopedDirectory {
        std::optional<ScopedDirectory> folder;
        std::exception_ptr failure;
        mainThread->runAndWait([&] {
            try {
                if (!self) throw std::runtime_error(std::string(AgentServer::shuttingDownMessage));
                folder = self->reauthorizeShellRelease(snapshot, peerPID, claimed, context);
            } catch (...) {
                failure = std::current_exception();
            }
        });
        if (failure) std::rethrow_exception(failure);
        return *folder;
    };
    auto* store = store_.get();
    inBackground<PreparedAnswer>(
        *operationWorker_,
        [store, phase = request.phase, names = request.selectedNames, folder = context.currentDirectory, reason,
         activate, reauthorize]() {
            PreparedAnswer answer;
            try {
                answer.release = store->prepareShellRelease(phase, names, folder, reason,
                                                            activate ? activate : std::function<void()>([] {}),
                                                            reauthorize);
            } catch (...) {
                answer.error = messageOf(std::current_exception());
            }
            return answer;
        },
        [this, reply, phase = request.phase, folder = context.currentDirectory](PreparedAnswer prepared) mutable {
            if (prepared.error) {
                endProtectedWork();
                reply->send(AgentResponse::refusal(*prepared.error));
                return;
            }
            if (!prepared.release) {
                // Nothing active matched: nothing was opened, so nothing is recorded.
                endProtectedWork();
                AgentResponse empty;
                empty.success = true;
                empty.records = std::vector<ShellExportRecord>{};
                reply->send(std::move(empty));
                return;
            }
            auto release = std::make_shared<PreparedShellRelease>(std::move(*prepared.release));
            auto notRecorded = [this, reply] {
                isAuditHealthDegraded_ = true;
                publish(auditRecordingWarning_, std::optional<std::string>(AppModelTexts::releaseNotRecordedWarning),
                        &AppModel::auditRecordingWarningChanged);
                endProtectedWork();
                reply->send(AgentResponse::refusal(AppModelTexts::releaseNotRecorded));
            };
            // A release at a folder change is about that folder. So is one at shell start
            // that carries folder-limited variables: they were chosen for that folder, and
            // recording them as global would hide where they went.
            const bool folderLimited =
                phase == ShellReleasePhase::directoryChange ||
                std::any_of(release->records.begin(), release->records.end(),
                            [](const ShellExportRecord& record) { return record.lifetime() == ShellExportLifetime::scoped; });
            std::optional<AuditAccessScope> scope;
            try {
                scope = folderLimited ? AuditAccessScope::releasedDirectory(folder.canonicalPath)
                                      : AuditAccessScope::global();
            } catch (...) {
                return notRecorded();
            }
            std::vector<std::string> names;
            names.reserve(release->records.size());
            for (const auto& record : release->records) names.push_back(record.name());

            auto* log = auditLog_.get();
            inBackground<CheckAnswer>(
                *auditActor_,
                [log, scope = *scope, names = std::move(names)]() mutable {
                    try {
                        log->recordEnvironmentRelease(scope, std::move(names));
                        return CheckAnswer{};
                    } catch (...) {
                        return CheckAnswer{messageOf(std::current_exception())};
                    }
                },
                [this, reply, release, notRecorded](CheckAnswer recorded) {
                    if (recorded.error) return notRecorded();
                    refreshAuditReadiness([this, reply, release] {
                        auto* secretStore = store_.get();
                        inBackground<CheckAnswer>(
                            *operationWorker_,
                            [secretStore, release]() {
                                try {
                                    secretStore->revalidateShellRelease(release->authorization);
                                    return CheckAnswer{};
                                } catch (...) {
                                    return CheckAnswer{messageOf(std::current_exception())};
                                }
                            },
                            [this, reply, release](CheckAnswer delivery) {
                                endProtectedWork();
                                if (delivery.error) {
                                    reply->send(AgentResponse::refusal(AppModelTexts::deliveryCheckFailed));
                                    return;
                                }
                                const bool notice = release->usesUnlockedCredential() && !release->records.empty();
                                AgentResponse delivered;
                                delivered.success = true;
                                delivered.records = std::move(release->records);
                                reply->send(std::move(delivered));
                                if (notice && whileUnlockedReleaseNotifications_) {
                                    QPointer<AppModel> model(this);
                                    mainThread_->post([model] {
                                        if (model && model->whileUnlockedReleaseNotifications_) {
                                            model->whileUnlockedReleaseNotifications_->notifyReleasePrepared();
                                        }
                                    });
                                }
                            });
                    });
                });
        });
}

ScopedDirectory AppModel::reauthorizeShellRelease(const ApprovedTerminalSettingsSnapshot& approvedTerminals,
                                                  std::int32_t helperPID, std::int32_t claimedShellPID,
                                                  const AuthorizedTerminalContext& firstContext) {
    auto current = settingsStore_->loadApprovedTerminalSnapshot();
    applyApprovedTerminalSnapshot(current);
    if (!(current == approvedTerminals)) throw ProtectedSettingsError(ProtectedSettingsError::Code::staleSnapshot);
    const auto outcome =
        authorizeShell(helperPID, claimedShellPID, environment_.layout.installedShellHelperPath(), current);
    if (!outcome.isAuthorized() ||
        outcome.context().designatedRequirement != firstContext.designatedRequirement) {
        throw HushwardenError(HushwardenError::Code::workingDirectoryChanged);
    }
    return outcome.context().currentDirectory;
}

}  // namespace hushwarden
