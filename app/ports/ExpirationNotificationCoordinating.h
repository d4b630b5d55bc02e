#pragma once

#include <cstdint>
#include <span>

#include "app/ports/NotificationIdentifiers.h"
#include "core/model/Date.h"
#include "core/model/Unicode.h"
#include "core/model/VariableRecords.h"

namespace hushwarden {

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
