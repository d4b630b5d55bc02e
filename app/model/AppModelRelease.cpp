// The face of the zsh helper's requests (ShellRelease).
#include "app/model/AppModel.h"

namespace hushwarden {

void AppModel::handleAgentRequest(AgentRequest request, const LocalPeer& peer, AgentReply reply) {
    release_->handle(std::move(request), peer, std::move(reply));
}

}  // namespace hushwarden
