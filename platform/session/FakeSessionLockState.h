#pragma once

#include <atomic>

#include "platform/session/SessionLockState.h"

namespace hushwarden::testing {

// Test-only (library hw_session_testing): a lock state the test sets, read from any thread.
class FakeSessionLockState final : public SessionLockState {
public:
    explicit FakeSessionLockState(bool locked) noexcept : locked_(locked) {}

    void setLocked(bool locked) noexcept { locked_.store(locked, std::memory_order_release); }
    [[nodiscard]] bool isLocked() const noexcept override { return locked_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> locked_;
};

}  // namespace hushwarden::testing
