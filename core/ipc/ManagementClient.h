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
// before its first message has not admitted the tool at all; one that closes after the
// commit may have made the change.
struct Progress {
    bool serverReplied = false;
    // The commit of a change went out: from here on the application may have made the
    // change, whether or not its answer arrives.
    bool commitSent = false;
};

[[nodiscard]] ManagementFinishedResponse exchange(const UniqueFd& socket, const ManagementPreflightRequest& preflight,
                                                  const Clock& clock = Date::now, Progress* progress = nullptr);

// The exchange over a connection `connect` makes, made again over a new one while the
// server closes the connection before any reply, up to `attempts` in all (the last
// failure is thrown). Such a connection was not served: the server replies before anything
// is changed (a change waits for its echoed challenge), and it may give the unit of a
// connection it has heard nothing from yet to a new one, as it must to keep connections
// that send nothing from holding every unit; a tool that the machine keeps waiting between
// its connect and its first write is one. While every unit is held by a connection within
// its grace time, a new one is closed at once: the attempts wait longer each time. A server
// that does not admit the tool closes every attempt so, and the tool learns it after them.
[[nodiscard]] ManagementFinishedResponse exchangeConnecting(const std::function<UniqueFd()>& connect,
                                                            const ManagementPreflightRequest& preflight,
                                                            const Clock& clock = Date::now, Progress* progress = nullptr,
                                                            int attempts = 5);

}  // namespace ManagementClient

}  // namespace hushwarden
