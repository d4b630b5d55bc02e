// The answer to the zsh helper: the ordered checks that admit a request, before the
// release itself (ShellRelease) runs.
#include <unistd.h>

#include <set>

#include <QPointer>

#include "app/model/AppModel.h"
#include "core/authorization/LinuxProcessInspector.h"
#include "core/model/EnvironmentVariableName.h"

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

    // A ping never holds the gate; a release holds it from here to its answer.
    const bool isRelease = request.command == AgentCommand::exportEnvironment;
    std::optional<GateHold> gate;
    if (isRelease && !(gate = operations_->take())) return reply.send(AgentResponse::refusal(AppModelTexts::releaseBusy));
    auto refuse = [&gate, &reply](std::string message) {
        if (gate) gate->release();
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

    QPointer<AppModel> self(this);
    auto reauthorize = [self, snapshot = std::move(snapshot), peerPID = peer.pid(),
                        claimed = request.claimedShellPID, context = outcome.context()]() {
        if (!self) throw std::runtime_error(std::string(AgentServer::shuttingDownMessage));
        return self->reauthorizeShellRelease(snapshot, peerPID, claimed, context);
    };
    release_->release(ShellRelease::Request{std::move(request), outcome.context(), std::move(reauthorize)},
                      std::move(*gate), std::move(reply));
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
