#include "core/model/ExpirationSchedule.h"

#include <algorithm>
#include <cmath>

namespace hushwarden {

std::optional<Date> nextExpirationStatusChange(std::span<const SecretMetadata> records, Date now,
                                               const unicode::Calendar& calendar) {
    std::optional<Date> next;
    for (const SecretMetadata& record : records) {
        // Written as "not later" so that a NaN date is skipped as well as a past one.
        if (!record.expiresAt || !(*record.expiresAt > now)) continue;
        const Date expiresAt = *record.expiresAt;
        const SecretExpirationStatus current = SecretExpirationPolicy::status(expiresAt, now, calendar);
        const auto changedBy = [&](Date at) {
            return SecretExpirationPolicy::status(expiresAt, at, calendar) != current;
        };
        // A record that still has its status at the earliest change found so far changes later.
        if (next && !changedBy(*next)) continue;
        // Unchanged at `early`, changed at `late`: the expiration itself is always a change.
        Date early = now;
        Date late = next && *next < expiresAt ? *next : expiresAt;
        while (late.secondsSince1970() - early.secondsSince1970() > 0.001) {
            const Date middle = Date::fromSecondsSince1970((early.secondsSince1970() + late.secondsSince1970()) / 2);
            (changedBy(middle) ? late : early) = middle;
        }
        next = late;
    }
    return next;
}

std::optional<std::chrono::milliseconds> waitForExpirationStatusChange(std::span<const SecretMetadata> records,
                                                                       Date now, const unicode::Calendar& calendar) {
    constexpr double longestSeconds = 24 * 60 * 60;
    const std::optional<Date> change = nextExpirationStatusChange(records, now, calendar);
    if (!change) return std::nullopt;
    const double seconds = std::clamp(change->secondsSince1970() - now.secondsSince1970(), 0.0, longestSeconds);
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(seconds * 1000)));
}

}  // namespace hushwarden
