// The answer to the zsh helper: the ordered checks that admit a request, before the
// release itself (ShellRelease) runs.
#include <unistd.h>

#include <set>

#include <QPointer>

#include "app/model/AppModel.h"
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

}  // namespace

void AppModel::handleAgentRequest(AgentRequest request, const LocalPeer& peer, AgentReply reply) {
    if (!isReadyForRelease()) return reply.send(AgentResponse::refusal(AppModelTexts::notReadyForRelease));
    if (peer.userID() != static_cast<std::uint32_t>(::getuid())) {
        return reply.send(AgentResponse::refusal(AgentServer::otherUserMessage));
    }
    if (!expectedShellHelperIdentity_ || !terminals_->verifyPeer(peer.pid(), expectedShellHelperIdentity_->identifier)) {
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
        snapshot = terminals_->loadSnapshot();
    } catch (const std::exception& error) {
        return refuse(std::string(AppModelTexts::approvedTerminalsUnverifiedPrefix) + error.what());
    }
    terminals_->apply(snapshot);

    const auto outcome = terminals_->authorizeShell(peer.pid(), request.claimedShellPID,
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
        return self->terminals_->reauthorizeShell(snapshot, peerPID, claimed, context,
                                                  self->environment_.layout.installedShellHelperPath());
    };
    release_->release(ShellRelease::Request{std::move(request), outcome.context(), std::move(reauthorize)},
                      std::move(*gate), std::move(reply));
}

}  // namespace hushwarden
