#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "app/modelrules/WindowRoles.h"
#include "app/ports/AppWindowFocusing.h"

namespace hushwarden {

// The application's windows and event loop as the focus needs them.
class AppWindowSystem {
public:
    virtual ~AppWindowSystem() = default;
    // Every window of the application, in the window list's order.
    [[nodiscard]] virtual std::vector<AppWindowFocusCandidate> windows() = 0;
    virtual void activateApplication() = 0;
    // Raises the window at this index of windows() and asks for the keyboard.
    virtual void makeKeyAndOrderFront(std::size_t index) = 0;
    [[nodiscard]] virtual bool isApplicationActive() = 0;
    // The window holds the keyboard, itself or through a sheet attached to it.
    [[nodiscard]] virtual bool holdsKeyboardFocus(std::size_t index) = 0;
    // Runs the work on the main thread after the delay.
    virtual void runAfter(std::chrono::milliseconds delay, std::function<void()> work) = 0;
};

// A window asked for may not exist yet, may still be hidden, or the desktop may hand the
// focus over late (or never: Wayland may refuse it), so a request tries a few times, and a
// newer request ends the retries of an older one. Main thread only.
class WindowFocus final : public AppWindowFocusing {
public:
    static constexpr int attemptsPerRequest = 6;
    static constexpr std::chrono::milliseconds retryDelay{50};

    explicit WindowFocus(AppWindowSystem& system);

    void requestAppWindowFocus(AppWindowRole role) override;
    void focusAppWindow(AppWindowRole role, int attemptsRemaining, std::uint64_t generation);

    [[nodiscard]] std::uint64_t currentGeneration() const noexcept { return generation_.current; }

private:
    AppWindowSystem& system_;
    AppWindowFocusRequestGeneration generation_;
    // A retry still waiting when the focus goes (the application's end) does nothing.
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace hushwarden
