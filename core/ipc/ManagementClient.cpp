#include "core/ipc/ManagementClient.h"

#include "core/ipc/ManagementChallenge.h"
#include "core/ipc/ManagementCodec.h"

namespace hushwarden {

ManagementFinishedResponse ManagementClient::exchange(const UniqueFd& socket, const ManagementPreflightRequest& preflight,
                                                      const Clock& clock, Progress* progress) {
    const auto replied = [progress] {
        if (progress != nullptr) progress->serverReplied = true;
    };
    ManagementWireProtocol::send(preflight, socket);
    if (preflight.operation.requiresCommit()) {
        const auto challenge = ManagementWireProtocol::receive<ManagementChallengeMessage>(socket);
        replied();
        // Echo only a challenge for our own request: otherwise a commit could approve
        // an operation the user never typed.
        ManagementClientValidation::validate(challenge, preflight, clock());
        ManagementWireProtocol::send(ManagementCommitRequest::echoing(challenge), socket);
    }
    auto response = ManagementWireProtocol::receive<ManagementFinishedResponse>(socket);
    replied();
    ManagementClientValidation::validate(response, preflight);
    return response;
}

}  // namespace hushwarden
