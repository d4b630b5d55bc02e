#include "core/ipc/ManagementClient.h"

#include <chrono>
#include <thread>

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
        if (progress != nullptr) progress->commitSent = true;
    }
    auto response = ManagementWireProtocol::receive<ManagementFinishedResponse>(socket);
    replied();
    ManagementClientValidation::validate(response, preflight);
    return response;
}

ManagementFinishedResponse ManagementClient::exchangeConnecting(const std::function<UniqueFd()>& connect,
                                                                const ManagementPreflightRequest& preflight,
                                                                const Clock& clock, Progress* progress, int attempts) {
    for (int attempt = 1;; ++attempt) {
        Progress made;
        try {
            const UniqueFd socket = connect();
            ManagementFinishedResponse response = exchange(socket, preflight, clock, &made);
            if (progress != nullptr) *progress = made;
            return response;
        } catch (const ManagementProtocolError& error) {
            if (progress != nullptr) *progress = made;
            const bool closed = error.code() == ManagementProtocolError::Code::connectionClosed ||
                                error.code() == ManagementProtocolError::Code::ioFailure;
            if (!closed || made.serverReplied || attempt >= attempts) throw;
        }
        // A new connection finds every unit held by connections still within their grace
        // time, and is closed at once, until one of them runs out: the next attempt waits
        // longer each time (0.1, 0.2, 0.4, 0.8 s), past a second's grace in all.
        std::this_thread::sleep_for(std::chrono::milliseconds(100) * (1 << (attempt - 1)));
    }
}

}  // namespace hushwarden
