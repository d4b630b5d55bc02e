#pragma once

// The desktop as the window manager keeps it, for the shell's widget tests: one window holds
// the keyboard, a window asked for gets it, and every request is recorded.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/desktop/DesktopKeyboard.h"

namespace hushwarden::testing {

class FakeDesktopKeyboard final : public DesktopKeyboard {
public:
    explicit FakeDesktopKeyboard(std::uint64_t& active, std::vector<std::uint64_t>& asked)
        : active_(active), asked_(asked) {}
    [[nodiscard]] std::optional<std::uint64_t> activeWindow() const override { return active_; }
    void activate(std::uint64_t window) override {
        asked_.push_back(window);
        active_ = window;
    }

private:
    std::uint64_t& active_;
    std::vector<std::uint64_t>& asked_;
};

}  // namespace hushwarden::testing
