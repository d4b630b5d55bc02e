#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/session/SessionLockState.h"

namespace hushwarden {

// Reads logind's LockedHint over the system bus. An "unlocked" answer stands for a moment
// (kUnlockedAnswerLifetime): every use of a key bound to the unlocked session asks, and an
// unlock of a long activity history makes thousands of key agreements, each of which
// would otherwise cost a new bus connection and five calls. A "locked" answer, or none,
// is never kept, so a session that unlocks is seen at once.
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

    // Shorter than a person takes to lock the screen and walk away; logind's hint itself
    // follows the screen locker with a delay of this order.
    static constexpr std::chrono::milliseconds kUnlockedAnswerLifetime{250};

    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // `busAddress` is for tests that run their own logind on a private bus, `now` for
    // tests that move time themselves.
    explicit LogindSessionLockState(std::string busAddress = kSystemBusAddress,
                                    std::chrono::milliseconds unlockedAnswerLifetime = kUnlockedAnswerLifetime,
                                    Clock now = [] { return std::chrono::steady_clock::now(); });

    [[nodiscard]] bool isLocked() const noexcept override;

private:
    [[nodiscard]] bool askLogind() const noexcept;

    std::string busAddress_;
    std::chrono::milliseconds unlockedAnswerLifetime_;
    Clock now_;
    // Held across the bus question, so threads asking at once share one answer.
    mutable std::mutex mutex_;
    mutable std::optional<std::chrono::steady_clock::time_point> unlockedUntil_;
};

}  // namespace hushwarden
