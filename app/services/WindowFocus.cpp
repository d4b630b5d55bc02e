/*
 * Brings the window of a role to the front and gives it the keyboard, trying up to six times about
 * 50 ms apart, each retry carrying the generation of its request.
 */
#include "app/services/WindowFocus.h"

namespace hushwarden {

WindowFocus::WindowFocus(AppWindowSystem& system) : system_(system) {}

void WindowFocus::requestAppWindowFocus(AppWindowRole role) {
    const std::uint64_t generation = generation_.next();
    system_.activateApplication();
    focusAppWindow(role, attemptsPerRequest, generation);
}

void WindowFocus::focusAppWindow(AppWindowRole role, int attemptsRemaining, std::uint64_t generation) {
    if (!generation_.isCurrent(generation)) return;  // a newer request owns the focus now
    const std::optional<std::size_t> chosen = AppWindowFocusPolicy::candidateIndex(role, system_.windows());
    if (chosen) {
        system_.activateApplication();
        system_.makeKeyAndOrderFront(*chosen);
        if (system_.isApplicationActive() && system_.holdsKeyboardFocus(*chosen)) return;
    }
    // Counts down from 6: the attempt that holds 1 queues nothing more, so a request makes five
    // retries at most.
    if (attemptsRemaining < 2) return;
    system_.runAfter(retryDelay, [this, alive = std::weak_ptr(alive_), role, attemptsRemaining, generation] {
        // Comes before any use of `this`, which is gone once the pointer has expired.
        if (alive.expired()) return;
        focusAppWindow(role, attemptsRemaining - 1, generation);
    });
}

}  // namespace hushwarden
