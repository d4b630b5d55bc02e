#pragma once

#include <functional>

#include "core/ipc/ManagementProtocol.h"
#include "core/model/Date.h"
#include "platform/base/UniqueFd.h"

namespace hushwarden {

// The tool's side of one exchange on a connected management socket: send the
// preflight; for a change, check the challenge against the tool's own preflight and
// clock and echo it; then read and check the finished response. Every failure is a
// ManagementProtocolError; the caller closes the socket.
namespace ManagementClient {

using Clock = std::function<Date()>;

// How far an exchange got, for a caller that explains a failure: a server that closes
// before its first message has not admitted the tool at all.
struct Progress {
    bool serverReplied = false;
};

[[nodiscard]] ManagementFinishedResponse exchange(const UniqueFd& socket, const ManagementPreflightRequest& preflight,
                                                  const Clock& clock = Date::now, Progress* progress = nullptr);

}  // namespace ManagementClient

}  // namespace hushwarden
