#pragma once

#include "app/model/WindowRoles.h"

// Seam with the system services (window focus). The lead reconciles this header with
// app/services when both land.
namespace hushwarden {

// Brings the application forward. Best effort: a desktop may refuse focus.
class WindowFocus {
public:
    virtual ~WindowFocus() = default;
    // Activates the application and focuses the window of `role` (a few attempts while
    // the window appears; a newer request cancels the retries of an older one).
    virtual void requestAppWindowFocus(AppWindowRole role) = 0;
    // Activates the application without choosing a window (before a prompt).
    virtual void activateApplication() = 0;
};

}  // namespace hushwarden
