#include "core/model/MetadataRules.h"

#include <algorithm>
#include <cmath>

#include "core/model/HushwardenError.h"

namespace hushwarden {

namespace {

bool isTrimmedFromNote(char32_t scalar) noexcept { return scalar == U'\t' || unicode::isSpaceSeparator(scalar); }

}  // namespace

std::optional<std::string> SecretNotePolicy::normalizedNote(std::string_view note) {
    // Scan forward once: `begin` is the first byte kept, `end` one past the last scalar
    // that is kept. Bytes between them stay exactly as typed (no normalization, and an
    // ill-formed sequence is kept for isValid to refuse rather than silently repaired).
    std::size_t begin = note.size();
    std::size_t end = 0;
    for (std::size_t i = 0; i < note.size();) {
        const unicode::DecodedScalar d = unicode::decodeScalar(note, i);
        if (!d.valid || !isTrimmedFromNote(d.scalar)) {
            begin = std::min(begin, i);
            end = i + d.length;
        }
        i += d.length;
    }
    if (begin >= end) return std::nullopt;
    return std::string(note.substr(begin, end - begin));
}

bool SecretNotePolicy::isValid(std::optional<std::string_view> note) {
    if (!note) return true;
    if (note->empty()) return false;
    if (unicode::graphemeCount(*note) > maximumLength) return false;
    return !containsDisallowedCharacters(*note);
}

bool SecretNotePolicy::containsDisallowedCharacters(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const unicode::DecodedScalar d = unicode::decodeScalar(text, i);
        if (!d.valid) return true;
        // Control and format characters reorder or hide text (U+202E, U+200D, U+00AD); any
        // white space but the plain space breaks or disguises the single line.
        if (unicode::isControlOrFormat(d.scalar)) return true;
        if (d.scalar != U' ' && unicode::isWhiteSpace(d.scalar)) return true;
        i += d.length;
    }
    return false;
}

std::int64_t SecretMetadataDatePolicy::millisecondsSince1970(Date date) {
    const double seconds = date.secondsSince1970();
    if (!std::isfinite(seconds)) throw HushwardenError(HushwardenError::Code::malformedKeychainItem);
    const double milliseconds = seconds * 1000.0;
    // 2^63 is exact as a double; anything at or above it would overflow the conversion
    // (undefined behaviour), and -0.0 >= 0 holds, so negative zero passes as zero.
    constexpr double limit = 9223372036854775808.0;
    if (!std::isfinite(milliseconds) || !(milliseconds >= 0.0) || !(milliseconds < limit)) {
        throw HushwardenError(HushwardenError::Code::malformedKeychainItem);
    }
    return static_cast<std::int64_t>(milliseconds);
}

SecretExpirationStatus SecretExpirationPolicy::status(Date expiresAt, Date now, const unicode::Calendar& calendar) {
    if (expiresAt <= now) return SecretExpirationStatus::expired();
    // An unknown count reads as "far away": the record is not expired, and claiming it
    // expires soon would raise a notice nothing supports.
    const std::int64_t days = calendar.daysBetweenStartsOfDays(now, expiresAt).value_or(8);
    if (days < 1) return SecretExpirationStatus::expiresToday();
    if (days <= reminderLeadDays) return SecretExpirationStatus::expiresSoon(static_cast<int>(days));
    return SecretExpirationStatus::scheduled();
}

bool SecretExpirationReminder::precedes(const SecretExpirationReminder& a, const SecretExpirationReminder& b) noexcept {
    if (a.triggerDate != b.triggerDate) return a.triggerDate < b.triggerDate;
    // The UUID text is upper-case hexadecimal with hyphens at fixed places, and '0'..'9'
    // sort before 'A'..'F': comparing the bytes gives the order of the texts.
    if (a.secretID != b.secretID) return a.secretID < b.secretID;
    return a.daysBeforeExpiration > b.daysBeforeExpiration;
}

std::vector<SecretExpirationReminder> SecretExpirationPolicy::reminders(std::span<const SecretMetadata> records,
                                                                        Date now, const unicode::Calendar& calendar) {
    std::vector<SecretExpirationReminder> plan;
    for (const SecretMetadata& record : records) {
        // Written as "not later" so that a NaN date (which compares false) is skipped
        // rather than planned.
        if (!record.expiresAt || !(*record.expiresAt > now)) continue;
        for (int days = reminderLeadDays; days >= 0; --days) {
            const std::optional<Date> trigger = calendar.addingDays(*record.expiresAt, -days);
            if (!trigger || !(*trigger > now)) continue;
            plan.push_back(SecretExpirationReminder{record.id, *trigger, days});
        }
    }
    std::sort(plan.begin(), plan.end(), SecretExpirationReminder::precedes);
    if (plan.size() > maximumReminderCount) plan.resize(maximumReminderCount);
    return plan;
}

}  // namespace hushwarden
