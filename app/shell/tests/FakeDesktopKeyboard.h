#pragma once

// The desktop as the window manager keeps it, for the shell's widget tests: one window holds
// the keyboard, a window asked for gets it, and every request is recorded. The keyboard can be
// held by another program, and the window manager may refuse to activate a window, as a test sets
// it. The desktop says a change of its active window when the test emits activeWindowChanged, as
// the person's move unless the test says a program made it.
#include <cstdint>
#include <optional>
#include <string>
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
        if (!refusesActivation) active_ = window;
        steps.push_back("activate " + std::to_string(window));
    }
    [[nodiscard]] KeyboardGrab grab(std::uint64_t window) override {
        if (heldElsewhere) return KeyboardGrab::heldElsewhere;
        if (holder != window) {
            steps.push_back("grab " + std::to_string(window));
            mark(window);
        }
        holder = window;
        return KeyboardGrab::taken;
    }
    void release() override {
        if (holder != 0) steps.push_back("release");
        holder = 0;
    }
    // The desktop answers a mark at once, with the time the test set.
    void mark(std::uint64_t /*window*/) override { markTime = clock; }
    [[nodiscard]] std::optional<std::uint32_t> markedAt() const override { return markTime; }
    [[nodiscard]] bool movedByPerson(std::uint64_t own) const override { return personMoved && active_ != own; }

    // Another program holds the keyboard: every grab is refused.
    bool heldElsewhere = false;
    // The window manager leaves the active window where it is, whatever is asked.
    bool refusesActivation = false;
    // Whether the person's own click made the last change of the active window; a test that
    // plays a program's window coming up by itself clears it.
    bool personMoved = true;
    // The window that holds the keyboard's grab; 0 when none of this program's does.
    std::uint64_t holder = 0;
    // The desktop's time now, as the test sets it, and at the last mark.
    std::uint32_t clock = 0;
    std::optional<std::uint32_t> markTime;
    // "activate W", "grab W" and "release", in the order they came.
    std::vector<std::string> steps;

private:
    std::uint64_t& active_;
    std::vector<std::uint64_t>& asked_;
};

}  // namespace hushwarden::testing
