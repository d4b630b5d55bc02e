#pragma once

#include <cstdint>
#include <span>

#include "core/model/Date.h"
#include "core/model/Unicode.h"
#include "core/model/VariableRecords.h"

namespace hushwarden {

// Identifier prefixes of the application's notifications: the application routes a click
// on a release notice to the activity page and any other to the variables page.
namespace NotificationIdentifiers {
inline constexpr std::string_view releaseWhileUnlockedPrefix = "com.hushwarden.Hushwarden.release.while-unlocked.";
inline constexpr std::string_view expirationPrefix = "com.hushwarden.Hushwarden.expiration.";
}  // namespace NotificationIdentifiers

// The generic notice after a release without a prompt.
class ReleaseNotificationCoordinating {
public:
    virtual ~ReleaseNotificationCoordinating() = default;
    // Asks for notification permission when it was never asked for.
    virtual void requestAuthorizationIfNeeded() = 0;
    // Posts one notice (asking for permission first when it was never asked for).
    virtual void notifyReleasePrepared() = 0;
};

// Keeps the pending expiration reminders in step with the list of variables.
class ExpirationNotificationCoordinating {
public:
    virtual ~ExpirationNotificationCoordinating() = default;
    // A generation not greater than the newest accepted one is ignored.
    virtual void scheduleReconciliation(std::span<const SecretMetadata> secrets, bool requestAuthorization,
                                        std::uint64_t generation, Date now,
                                        const unicode::Calendar& calendar) = 0;
};

}  // namespace hushwarden
