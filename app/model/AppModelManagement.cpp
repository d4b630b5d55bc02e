// The face of the management tool's requests (ManagementRequests).
#include "app/model/AppModel.h"

namespace hushwarden {

// Authorization and handling are separate steps: what this returns for a peer is later passed to
// handleManagementRequest along with that peer's request.
std::optional<ManagementConnectionAuthorization> AppModel::authorizeManagementPeer(const LocalPeer& peer) {
    return management_->authorizePeer(peer);
}

void AppModel::handleManagementRequest(ManagementPreflightRequest preflight,
                                       ManagementConnectionAuthorization authorization,
                                       ManagementConnectionLiveness liveness, ManagementReply reply) {
    management_->handle(std::move(preflight), std::move(authorization), std::move(liveness), std::move(reply));
}

// Answers the sheet of a waiting change. A result that comes after the sheet's time-out finds
// nothing waiting and stores nothing.
void AppModel::resolveManagementMutationPrompt(ManagementMutationPromptResult result) {
    management_->resolvePrompt(std::move(result));
}

void AppModel::cancelManagementMutationPrompt() { management_->cancelPrompt(); }

}  // namespace hushwarden
