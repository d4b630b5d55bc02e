#pragma once

#include <chrono>
#include <optional>
#include <span>

#include "core/model/Date.h"
#include "core/model/MetadataRules.h"
#include "core/model/Unicode.h"

namespace hushwarden {

// When what shows an expiration status must look again: the first instant after `now`
// at which the status of one of `records` differs from the one it has at `now` (to the
// millisecond, never earlier), or nothing when no status will change. A status moves one
// way only (scheduled, then days left, today, expired), so its change is found by
// halving the time to the expiration; what shows a status waits for this instead of
// ticking.
std::optional<Date> nextExpirationStatusChange(std::span<const SecretMetadata> records, Date now,
                                               const unicode::Calendar& calendar);

// The wait from `now` until that change, rounded up to the millisecond and at most a day
// (a timer's clock stands still while the computer sleeps, and the wall clock may be set
// meanwhile); nothing when no status will change.
std::optional<std::chrono::milliseconds> waitForExpirationStatusChange(std::span<const SecretMetadata> records,
                                                                       Date now, const unicode::Calendar& calendar);

}  // namespace hushwarden
