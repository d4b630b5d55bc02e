#pragma once

#include <cstdint>
#include <vector>

#include "core/model/Date.h"
#include "core/model/VariableRecords.h"

// Seam with the system services (expiration reminders): what the model hands over when
// the list changes. The lead reconciles this header with app/services when both land.
namespace hushwarden {

// Keeps the pending expiration reminders in step with the variable list. Runs its work
// on its own; the model only hands over and never waits.
class SecretExpirationNotificationCoordinator {
public:
    virtual ~SecretExpirationNotificationCoordinator() = default;
    // Accepts only a generation newer than the last one it accepted, and then
    // reconciles its pending reminders with `secrets` as of `now`. Asks for permission
    // to notify only when `requestAuthorization` is set. Never throws.
    virtual void scheduleReconciliation(std::uint64_t generation, std::vector<SecretMetadata> secrets,
                                        bool requestAuthorization, Date now) = 0;
};

}  // namespace hushwarden
