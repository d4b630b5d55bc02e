// Stands in for the shell helper at link time: one file on the libraries the helper is
// built from, asking the agent for a release over the real socket code. What it NEEDS at
// run time is what every zsh start would load.
#include <chrono>
#include <cstdio>

#include "core/ipc/AgentProtocol.h"
#include "core/ipc/UnixSocket.h"
#include "core/model/HushwardenPaths.h"

int main(int argc, char**) {
    using namespace hushwarden;
    if (argc < 2) return 0;  // linked to be inspected, never run for its work
    try {
        const UniqueFd socket = UnixSocket::connect(HushwardenPaths::agentSocketPath(), std::chrono::seconds(1),
                                                    {.receive = std::chrono::seconds(5), .send = std::chrono::seconds(2)});
        AgentProtocol::sendRequest(socket, AgentRequest{});
        return AgentProtocol::receiveResponse(socket).success ? 0 : 1;
    } catch (...) {
        std::fputs("no agent\n", stderr);
        return 2;
    }
}
