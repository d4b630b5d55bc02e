#pragma once

// Seam with the system services (the notice after a release at the while-unlocked
// level). The lead reconciles this header with app/services when both land.
namespace hushwarden {

class WhileUnlockedReleaseNotificationCoordinator {
public:
    virtual ~WhileUnlockedReleaseNotificationCoordinator() = default;
    // Asks once for permission to notify, when the desktop has such a thing.
    virtual void requestAuthorizationIfNeeded() = 0;
    // Posts the generic notice that values went to a shell. Never throws.
    virtual void notifyReleasePrepared() = 0;
};

}  // namespace hushwarden
