#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/Date.h"

// Unicode rules of the model, on ICU. Texts are UTF-8 std::string everywhere; invalid
// UTF-8 never compares equal to valid text and is treated as holding U+FFFD.
namespace hushwarden::unicode {

bool isValidUtf8(std::string_view text) noexcept;

// The Unicode scalar values of a text (invalid sequences become U+FFFD).
std::u32string scalars(std::string_view text);

// NFC form of a text.
std::string nfc(std::string_view text);

// Canonical equivalence: the NFC forms are equal ("e" + U+0301 equals U+00E9).
bool canonicallyEquivalent(std::string_view a, std::string_view b);

// Orders two texts by the scalar values of their NFC forms (byte order for ASCII).
// Negative, zero or positive like strcmp.
int compareNfcScalars(std::string_view a, std::string_view b);

// The number of user-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view text);

// Character classes of single scalars.
bool isControlOrFormat(char32_t scalar) noexcept;     // general category Cc or Cf
bool isWhiteSpace(char32_t scalar) noexcept;          // the White_Space property
bool isSpaceSeparator(char32_t scalar) noexcept;      // general category Zs
bool isWhiteSpaceOrNewline(char32_t scalar) noexcept; // White_Space (includes line breaks)

// Stands in for the platform's localized standard comparison, used to order the
// variable list the way a file manager orders names: locale-aware, case-insensitive,
// digits compared as numbers. Texts the collator cannot tell apart are ordered by
// compareNfcScalars so that the order is total and deterministic.
class LocalizedCollator {
public:
    // The collator of the process's current locale (LANG/LC_ALL), root locale as fallback.
    LocalizedCollator();
    explicit LocalizedCollator(const char* localeName);
    ~LocalizedCollator();
    LocalizedCollator(LocalizedCollator&&) noexcept;
    LocalizedCollator& operator=(LocalizedCollator&&) noexcept;

    [[nodiscard]] int compare(std::string_view a, std::string_view b) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A Gregorian calendar in one time zone: where days begin, and day arithmetic that keeps
// the time of day (daylight-saving changes follow the zone).
class Calendar {
public:
    // The user's current calendar: the process's time zone (TZ or /etc/localtime).
    static Calendar current();
    // A Gregorian calendar in the named zone ("UTC", "Europe/Berlin"); nothing when unknown.
    static std::optional<Calendar> inTimeZone(std::string_view zoneId);

    ~Calendar();
    Calendar(Calendar&&) noexcept;
    Calendar& operator=(Calendar&&) noexcept;

    // Whole days from the start of the day that holds `from` to the start of the day
    // that holds `to`; negative when `to` is earlier. Nothing when the calendar cannot say.
    [[nodiscard]] std::optional<std::int64_t> daysBetweenStartsOfDays(Date from, Date to) const;
    // The date `days` calendar days after `date` (negative: before) at the same wall
    // time; nothing when the calendar cannot compute it.
    [[nodiscard]] std::optional<Date> addingDays(Date date, int days) const;

private:
    struct Impl;
    explicit Calendar(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace hushwarden::unicode
