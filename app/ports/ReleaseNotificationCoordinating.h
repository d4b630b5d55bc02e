#pragma once

#include "app/ports/NotificationIdentifiers.h"

namespace hushwarden {

// The generic notice after a release without a prompt.
class ReleaseNotificationCoordinating {
public:
    virtual ~ReleaseNotificationCoordinating() = default;
    // Asks for notification permission when it was never asked for.
    virtual void requestAuthorizationIfNeeded() = 0;
    // Posts one notice (asking for permission first when it was never asked for).
    virtual void notifyReleasePrepared() = 0;
};

}  // namespace hushwarden
