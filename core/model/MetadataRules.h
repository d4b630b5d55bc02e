#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/Date.h"
#include "core/model/Unicode.h"
#include "core/model/Uuid.h"
#include "core/model/VariableRecords.h"

// Rules for the descriptive fields of a record: the description, the wire form of dates,
// and expiration. The time and the calendar always come from the caller, so every rule is
// a pure function that any thread may call.
namespace hushwarden {

// The description shown beside a variable. It must fit one list row: one line, no
// invisible characters that could disguise what the row says.
class SecretNotePolicy final {
public:
    SecretNotePolicy() = delete;

    // Most user-perceived characters (extended grapheme clusters) of a description.
    static constexpr std::size_t maximumLength = 80;

    // The form the editor stores: spaces and tabs (U+0009 and general category Zs) trimmed
    // at both ends; line breaks stay, so that isValid refuses them. Nothing when only
    // spaces and tabs remain.
    static std::optional<std::string> normalizedNote(std::string_view note);

    // An absent description is valid; a present one must be non-empty, at most
    // maximumLength characters and free of disallowed characters.
    static bool isValid(std::optional<std::string_view> note);

    // True at the first scalar that is a control or format character (Cc, Cf) or white
    // space other than U+0020 (tab, line breaks, U+0085, U+00A0, U+2028, ...). Ill-formed
    // UTF-8 counts as disallowed too: it cannot be shown faithfully nor written as JSON.
    static bool containsDisallowedCharacters(std::string_view text);
};

class SecretMetadataDatePolicy final {
public:
    SecretMetadataDatePolicy() = delete;

    // Whole milliseconds since 1970-01-01 00:00:00 UTC, truncated toward zero: the form
    // dates take on the management wire. Throws HushwardenError(malformedKeychainItem) for a
    // date that is not finite, before 1970, or at or beyond 2^63 milliseconds.
    static std::int64_t millisecondsSince1970(Date date);
};

// Where a record's expiration stands on the caller's calendar day.
class SecretExpirationStatus {
public:
    enum class Kind {
        expiresSoon,   // still ahead, 1 to 7 calendar days after today
        scheduled,     // 8 or more calendar days ahead, or the day count is unknown
        expiresToday,  // still ahead, on today's calendar day
        expired,       // the expiration moment is now or past
    };

    static SecretExpirationStatus expiresSoon(int daysRemaining) noexcept { return {Kind::expiresSoon, daysRemaining}; }
    static SecretExpirationStatus scheduled() noexcept { return {Kind::scheduled, 0}; }
    static SecretExpirationStatus expiresToday() noexcept { return {Kind::expiresToday, 0}; }
    static SecretExpirationStatus expired() noexcept { return {Kind::expired, 0}; }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // 1 to 7 for expiresSoon; 0 for every other kind.
    [[nodiscard]] int daysRemaining() const noexcept { return daysRemaining_; }

    // The kind and, for expiresSoon, the days (the other kinds always hold 0).
    friend bool operator==(const SecretExpirationStatus&, const SecretExpirationStatus&) noexcept = default;

private:
    SecretExpirationStatus(Kind kind, int days) noexcept : kind_(kind), daysRemaining_(days) {}
    Kind kind_;
    int daysRemaining_;
};

// One planned notification about a coming expiration.
struct SecretExpirationReminder {
    Uuid secretID;
    Date triggerDate;
    int daysBeforeExpiration = 0;  // 0 to 7

    // The order of a plan: earlier trigger first; then the record's upper-case UUID text;
    // then more days before the expiration first.
    static bool precedes(const SecretExpirationReminder& a, const SecretExpirationReminder& b) noexcept;

    friend bool operator==(const SecretExpirationReminder&, const SecretExpirationReminder&) noexcept = default;
};

class SecretExpirationPolicy final {
public:
    SecretExpirationPolicy() = delete;

    // Reminders are planned from this many days down to 0 days before an expiration.
    static constexpr int reminderLeadDays = 7;
    // Most reminders one plan keeps: the earliest ones.
    static constexpr std::size_t maximumReminderCount = 64;

    // Where `expiresAt` stands relative to `now`, in calendar days of `calendar`'s zone.
    static SecretExpirationStatus status(Date expiresAt, Date now, const unicode::Calendar& calendar);

    // The reminder plan of the records (active or not) whose expiration is still ahead:
    // for each, one reminder 7, 6, ... 0 calendar days before it at the same wall time,
    // those still ahead of `now`; ordered by precedes and cut to maximumReminderCount.
    static std::vector<SecretExpirationReminder> reminders(std::span<const SecretMetadata> records, Date now,
                                                          const unicode::Calendar& calendar);
};

}  // namespace hushwarden
