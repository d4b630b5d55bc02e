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

[[nodiscard]] ManagementFinishedResponse exchange(const UniqueFd& socket, const ManagementPreflightRequest& preflight,
                                                  const Clock& clock = Date::now);

}  // namespace ManagementClient

}  // namespace hushwarden
