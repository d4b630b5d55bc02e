#pragma once

#include <string>

#include "platform/session/SessionLockState.h"

namespace hushwarden {

// Reads logind's LockedHint over the system bus, afresh at every call.
//
// The session judged is the caller's own logind session when it belongs to this user and
// is graphical (x11, wayland, mir); otherwise the user's display session (a program started
// by the user's service manager or by D-Bus activation has no session of its own). No such
// session, a session of another user, no logind, no bus, a slow bus (over 2 s) or an answer
// of the wrong shape: locked.
class LogindSessionLockState final : public SessionLockState {
public:
    // The well-known socket, not $DBUS_SYSTEM_BUS_ADDRESS: whoever sets our environment
    // must not get to choose which "logind" vouches for an unlocked session.
    static constexpr const char* kSystemBusAddress = "unix:path=/run/dbus/system_bus_socket";

    // `busAddress` is for tests that run their own logind on a private bus.
    explicit LogindSessionLockState(std::string busAddress = kSystemBusAddress);

    [[nodiscard]] bool isLocked() const noexcept override;

private:
    std::string busAddress_;
};

}  // namespace hushwarden
