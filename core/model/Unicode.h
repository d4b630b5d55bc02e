#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/model/Date.h"
#include "platform/base/FixedMessageError.h"

// Unicode rules of the model, on ICU. Texts are UTF-8 std::string everywhere. Ill-formed
// UTF-8 is read as holding U+FFFD where a scalar is needed (scalars, nfc, graphemeCount),
// but it is never canonically equivalent to any other text: two texts of which one is
// ill-formed are equivalent only when their bytes are identical.
namespace hushwarden::unicode {

// ICU failed in a way no input explains (its data is missing, or a text exceeds the
// 2 GiB that its interfaces can address). Model texts are far smaller, so this is a
// fault of the installation, not of the user's data.
class UnicodeError final : public FixedMessageError {
public:
    enum class Code { textTooLarge, unicodeDataUnavailable };
    explicit UnicodeError(Code code);
    [[nodiscard]] Code code() const noexcept { return code_; }

private:
    Code code_;
};

bool isValidUtf8(std::string_view text) noexcept;

// One step of UTF-8 decoding at byte `offset` (which must be below text.size()): the
// scalar and the number of bytes it takes. An ill-formed sequence gives U+FFFD with
// valid == false and the length of its maximal subpart (at least 1), so a scan that
// adds `length` always advances and resynchronizes the way ICU does.
struct DecodedScalar {
    char32_t scalar;
    std::size_t length;
    bool valid;
};
DecodedScalar decodeScalar(std::string_view text, std::size_t offset) noexcept;

// The Unicode scalar values of a text (ill-formed sequences become U+FFFD).
std::u32string scalars(std::string_view text);

// NFC form of a text; ill-formed sequences become U+FFFD first, so the result is
// always well-formed.
std::string nfc(std::string_view text);

// Canonical equivalence: the NFC forms are equal ("e" + U+0301 equals U+00E9). Exactly
// compareNfcScalars(a, b) == 0.
bool canonicallyEquivalent(std::string_view a, std::string_view b);

// Orders two texts by the scalar values of their NFC forms (byte order for ASCII).
// Negative, zero or positive like strcmp. A strict weak order: texts with the same NFC
// form (ill-formed bytes read as U+FFFD) put well-formed texts first, all equal, and
// ill-formed ones after them by their raw bytes.
int compareNfcScalars(std::string_view a, std::string_view b);

// The number of user-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view text);

// The columns a terminal gives a text, as wcwidth counts them: two for a wide or full-width
// character (East_Asian_Width W or F), none for a combining mark, a format character or a
// Hangul vowel or final consonant that joins the syllable before it, one for anything else.
// For text already made safe to print: a control character counts as one.
std::size_t terminalColumns(std::string_view text);

// Character classes of single scalars.
bool isControlOrFormat(char32_t scalar) noexcept;     // general category Cc or Cf
bool isWhiteSpace(char32_t scalar) noexcept;          // the White_Space property
bool isSpaceSeparator(char32_t scalar) noexcept;      // general category Zs
bool isWhiteSpaceOrNewline(char32_t scalar) noexcept; // White_Space (includes line breaks)

// Stands in for the platform's localized standard comparison, used to order the
// variable list the way a file manager orders names: locale-aware, case-insensitive
// but accent-sensitive, digits compared as numbers ("file2" before "file10"). Texts
// the collator cannot tell apart are ordered by compareNfcScalars so that the order is
// total and deterministic ("A" before "a").
// compare() only reads the collator (an ICU const operation), so one object may be
// shared by threads once constructed; moving or assigning it needs exclusive access, and a
// moved-from collator may only be assigned to or destroyed (the same holds for Calendar).
class LocalizedCollator {
public:
    // The collator of the process's current collation locale: the first non-empty of
    // LC_ALL, LC_COLLATE and LANG; the root locale when none is set, for "C" and
    // "POSIX", and for locales ICU has no collation data for.
    LocalizedCollator();
    // A POSIX ("sv_SE.UTF-8") or ICU ("de", "sv-SE") locale name.
    explicit LocalizedCollator(const char* localeName);
    ~LocalizedCollator();
    LocalizedCollator(LocalizedCollator&&) noexcept;
    LocalizedCollator& operator=(LocalizedCollator&&) noexcept;

    [[nodiscard]] int compare(std::string_view a, std::string_view b) const;
    // The collator's answer alone: 0 for texts it cannot tell apart ("Warp" and "warp"),
    // so that a stable sort keeps such names in the order they came.
    [[nodiscard]] int compareWithoutTieBreak(std::string_view a, std::string_view b) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A Gregorian calendar in one time zone: where days begin, and day arithmetic that keeps
// the time of day (daylight-saving changes follow the zone). Every operation works on
// its own copy of the ICU calendar, so one object may be shared by threads.
class Calendar {
public:
    // The user's current calendar: the process's time zone (TZ or /etc/localtime).
    static Calendar current();
    // A Gregorian calendar in the named zone ("UTC", "Europe/Berlin"); nothing when unknown.
    static std::optional<Calendar> inTimeZone(std::string_view zoneId);

    ~Calendar();
    Calendar(const Calendar& other);
    Calendar& operator=(const Calendar& other);
    Calendar(Calendar&&) noexcept;
    Calendar& operator=(Calendar&&) noexcept;

    // The zone's identifier, as ICU names it ("Europe/Berlin").
    [[nodiscard]] std::string timeZoneId() const;

    // Whole days from the start of the day that holds `from` to the start of the day
    // that holds `to`; negative when `to` is earlier. Nothing when the calendar cannot say
    // (a date that is not finite or lies millions of years away).
    [[nodiscard]] std::optional<std::int64_t> daysBetweenStartsOfDays(Date from, Date to) const;
    // The date `days` calendar days after `date` (negative: before) at the same wall
    // time; a wall time that the zone skips on that day moves forward by the skipped
    // length. Nothing when the calendar cannot compute it.
    [[nodiscard]] std::optional<Date> addingDays(Date date, int days) const;

private:
    struct Impl;
    explicit Calendar(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace hushwarden::unicode
