#pragma once

namespace hushwarden {

// Whether the user's graphical session is locked. "While the computer is unlocked"
// means while this answers false; keys bound to that condition are refused otherwise.
class SessionLockState {
public:
    virtual ~SessionLockState() = default;

    // Never fails: a state that cannot be read counts as locked, so an outage of the
    // session manager closes access instead of opening it.
    [[nodiscard]] virtual bool isLocked() const noexcept = 0;
};

}  // namespace hushwarden
