#include "core/model/Unicode.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/coll.h>
#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/timezone.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

namespace hushwarden::unicode {

namespace {

const char* unicodeSentence(UnicodeError::Code code) noexcept {
    switch (code) {
    case UnicodeError::Code::textTooLarge:
        return "The text is too large to process.";
    case UnicodeError::Code::unicodeDataUnavailable:
        return "The Unicode data of the system could not be loaded.";
    }
    return "Unexpected error.";
}

// ICU answers allocation failures through its status; keep them what they are.
void throwIfFailed(UErrorCode status) {
    if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
    if (U_FAILURE(status)) throw UnicodeError(UnicodeError::Code::unicodeDataUnavailable);
}

// ICU's UTF-8 interfaces take int32_t lengths; a longer text would be cut silently.
icu::StringPiece icuText(std::string_view text) {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
        throw UnicodeError(UnicodeError::Code::textTooLarge);
    }
    return icu::StringPiece(text.data(), static_cast<int32_t>(text.size()));
}

void appendUtf8(std::string& out, char32_t scalar) {
    uint8_t bytes[U8_MAX_LENGTH];
    int32_t length = 0;
    UBool failed = false;
    U8_APPEND(bytes, length, U8_MAX_LENGTH, static_cast<UChar32>(scalar), failed);
    (void)failed;  // cannot fail: every scalar fits in U8_MAX_LENGTH bytes
    out.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
}

// The text with each ill-formed sequence replaced by U+FFFD; well-formed input unchanged.
std::string withReplacements(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const DecodedScalar d = decodeScalar(text, i);
        if (d.valid) {
            out.append(text.substr(i, d.length));
        } else {
            appendUtf8(out, U'\uFFFD');
        }
        i += d.length;
    }
    return out;
}

int sign(int value) noexcept { return (value > 0) - (value < 0); }

}  // namespace

UnicodeError::UnicodeError(Code code) : FixedMessageError(unicodeSentence(code)), code_(code) {}

DecodedScalar decodeScalar(std::string_view text, std::size_t offset) noexcept {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const std::size_t length = text.size();
    std::size_t next = offset;
    UChar32 c = 0;
    // ICU's strict decoder: refuses overlong forms, surrogates and values above U+10FFFF,
    // and consumes only the maximal subpart of an ill-formed sequence.
    U8_NEXT(bytes, next, length, c);
    if (c < 0) return {U'\uFFFD', next - offset, false};
    return {static_cast<char32_t>(c), next - offset, true};
}

bool isValidUtf8(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const DecodedScalar d = decodeScalar(text, i);
        if (!d.valid) return false;
        i += d.length;
    }
    return true;
}

std::u32string scalars(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const DecodedScalar d = decodeScalar(text, i);
        out.push_back(d.scalar);
        i += d.length;
    }
    return out;
}

std::string nfc(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    throwIfFailed(status);
    // ICU's UTF-8 normalizer copies ill-formed bytes through unchanged; replace them
    // first so that the NFC form is always well-formed text.
    std::string replaced;
    if (!isValidUtf8(text)) {
        replaced = withReplacements(text);
        text = replaced;
    }
    const icu::StringPiece source = icuText(text);
    std::string out;
    icu::StringByteSink<std::string> sink(&out, source.length());
    normalizer->normalizeUTF8(0, source, sink, nullptr, status);
    throwIfFailed(status);
    return out;
}

int compareNfcScalars(std::string_view a, std::string_view b) {
    // UTF-8 preserves code point order under unsigned byte comparison, which is what
    // std::string::compare does (char_traits<char> compares as unsigned char).
    const int byForm = sign(nfc(a).compare(nfc(b)));
    if (byForm != 0) return byForm;
    const bool aValid = isValidUtf8(a);
    const bool bValid = isValidUtf8(b);
    if (aValid && bValid) return 0;
    if (aValid != bValid) return aValid ? -1 : 1;
    // Ill-formed bytes read as U+FFFD would make "\xFF" equal to "\xFE": keep such
    // texts apart by their bytes so that equality never merges distinct stored names.
    return sign(a.compare(b));
}

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
    if (a == b) return true;
    return compareNfcScalars(a, b) == 0;
}

std::size_t graphemeCount(std::string_view text) {
    if (text.empty()) return 0;
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
        throw UnicodeError(UnicodeError::Code::textTooLarge);
    }
    // Building a character break iterator loads and compiles rules; keep one per thread
    // (an iterator is stateful, so it cannot be shared).
    thread_local std::unique_ptr<icu::BreakIterator> iterator;
    UErrorCode status = U_ZERO_ERROR;
    if (!iterator) {
        iterator.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        throwIfFailed(status);
        if (!iterator) throw std::bad_alloc();
    }
    // An ill-formed sequence reads as U+FFFD through the UTF-8 UText.
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    throwIfFailed(status);
    iterator->setText(utext, status);
    std::size_t count = 0;
    if (U_SUCCESS(status)) {
        iterator->first();
        while (iterator->next() != icu::BreakIterator::DONE) ++count;
    }
    // The iterator keeps a shallow copy of the UText; point it at nothing before the
    // caller's buffer goes away.
    UErrorCode resetStatus = U_ZERO_ERROR;
    utext_openUTF8(utext, "", 0, &resetStatus);
    iterator->setText(utext, resetStatus);
    utext_close(utext);
    throwIfFailed(status);
    return count;
}

std::size_t terminalColumns(std::string_view text) {
    std::size_t columns = 0;
    for (std::size_t offset = 0; offset < text.size();) {
        const DecodedScalar decoded = decodeScalar(text, offset);
        offset += decoded.length;
        const auto scalar = static_cast<UChar32>(decoded.scalar);
        const int8_t type = u_charType(scalar);
        const int joining = u_getIntPropertyValue(scalar, UCHAR_HANGUL_SYLLABLE_TYPE);
        if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_FORMAT_CHAR ||
            joining == U_HST_VOWEL_JAMO || joining == U_HST_TRAILING_JAMO) {
            continue;
        }
        const int width = u_getIntPropertyValue(scalar, UCHAR_EAST_ASIAN_WIDTH);
        columns += width == U_EA_WIDE || width == U_EA_FULLWIDTH ? 2 : 1;
    }
    return columns;
}

bool isControlOrFormat(char32_t scalar) noexcept {
    const int8_t type = u_charType(static_cast<UChar32>(scalar));
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR;
}

bool isWhiteSpace(char32_t scalar) noexcept {
    return u_hasBinaryProperty(static_cast<UChar32>(scalar), UCHAR_WHITE_SPACE);
}

bool isSpaceSeparator(char32_t scalar) noexcept {
    return u_charType(static_cast<UChar32>(scalar)) == U_SPACE_SEPARATOR;
}

// Zs, tab and the line breaks (U+000A..U+000D, U+0085, U+2028, U+2029) together are
// exactly the White_Space property.
bool isWhiteSpaceOrNewline(char32_t scalar) noexcept { return isWhiteSpace(scalar); }

// ---------------------------------------------------------------------------------------

struct LocalizedCollator::Impl {
    std::unique_ptr<icu::Collator> collator;
};

namespace {

// POSIX precedence for the collation category. ICU's own default locale follows
// LC_MESSAGES instead, and maps "C" to en_US_POSIX, whose tailoring sorts every upper-case
// letter before every lower-case one: the opposite of a case-insensitive list.
std::string collationLocaleFromEnvironment() {
    for (const char* variable : {"LC_ALL", "LC_COLLATE", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && value[0] != '\0') return value;
    }
    return {};
}

icu::Locale localeNamed(std::string_view name) {
    const std::string_view base = name.substr(0, name.find_first_of(".@"));
    if (base.empty() || base == "C" || base == "POSIX") return icu::Locale::getRoot();
    const std::string text(name);
    icu::Locale locale = icu::Locale::createCanonical(text.c_str());
    return locale.isBogus() ? icu::Locale::getRoot() : locale;
}

std::unique_ptr<icu::Collator> makeCollator(const icu::Locale& locale) {
    UErrorCode status = U_ZERO_ERROR;
    // ICU falls back to the root collation for locales it has no data for.
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
    throwIfFailed(status);
    if (!collator) throw std::bad_alloc();
    collator->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
    // Secondary strength: accents count, case does not.
    collator->setAttribute(UCOL_STRENGTH, UCOL_SECONDARY, status);
    throwIfFailed(status);
    return collator;
}

}  // namespace

LocalizedCollator::LocalizedCollator()
    : impl_(std::make_unique<Impl>(Impl{makeCollator(localeNamed(collationLocaleFromEnvironment()))})) {}

LocalizedCollator::LocalizedCollator(const char* localeName)
    : impl_(std::make_unique<Impl>(Impl{makeCollator(localeNamed(localeName != nullptr ? localeName : ""))})) {}

LocalizedCollator::~LocalizedCollator() = default;
LocalizedCollator::LocalizedCollator(LocalizedCollator&&) noexcept = default;
LocalizedCollator& LocalizedCollator::operator=(LocalizedCollator&&) noexcept = default;

int LocalizedCollator::compare(std::string_view a, std::string_view b) const {
    const int collated = compareWithoutTieBreak(a, b);
    return collated != 0 ? collated : compareNfcScalars(a, b);
}

int LocalizedCollator::compareWithoutTieBreak(std::string_view a, std::string_view b) const {
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult result = impl_->collator->compareUTF8(icuText(a), icuText(b), status);
    if (U_FAILURE(status) || result == UCOL_EQUAL) return 0;
    return result == UCOL_LESS ? -1 : 1;
}

// ---------------------------------------------------------------------------------------

struct Calendar::Impl {
    std::unique_ptr<icu::Calendar> prototype;
};

namespace {

// A lenient ICU calendar clamps instants beyond about ±5.8 million years to its limits
// without a word; refuse them (and NaN, which it would turn into undefined arithmetic)
// before they reach it, and refuse results that land there.
constexpr double kUsableMilliseconds = 1.8e17;

std::optional<double> millisecondsOf(Date date) noexcept {
    const double ms = date.secondsSince1970() * 1000.0;
    if (!std::isfinite(ms) || std::fabs(ms) > kUsableMilliseconds) return std::nullopt;
    return ms;
}

std::unique_ptr<icu::Calendar> makeCalendar(icu::TimeZone* adoptedZone) {
    if (adoptedZone == nullptr) throw std::bad_alloc();
    UErrorCode status = U_ZERO_ERROR;
    auto calendar = std::make_unique<icu::GregorianCalendar>(adoptedZone, icu::Locale::getRoot(), status);
    throwIfFailed(status);
    return calendar;
}

std::unique_ptr<icu::Calendar> cloneOf(const icu::Calendar& prototype) {
    std::unique_ptr<icu::Calendar> copy(prototype.clone());
    if (!copy) throw std::bad_alloc();
    return copy;
}

}  // namespace

Calendar::Calendar(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Calendar::~Calendar() = default;
Calendar::Calendar(Calendar&&) noexcept = default;
Calendar& Calendar::operator=(Calendar&&) noexcept = default;

Calendar::Calendar(const Calendar& other) {
    if (other.impl_) {
        impl_ = std::make_unique<Impl>();
        impl_->prototype = cloneOf(*other.impl_->prototype);
    }
}

Calendar& Calendar::operator=(const Calendar& other) {
    if (this != &other) {
        Calendar copy(other);
        impl_ = std::move(copy.impl_);
    }
    return *this;
}

Calendar Calendar::current() {
    return Calendar(std::make_unique<Impl>(Impl{makeCalendar(icu::TimeZone::detectHostTimeZone())}));
}

std::optional<Calendar> Calendar::inTimeZone(std::string_view zoneId) {
    const icu::UnicodeString id = icu::UnicodeString::fromUTF8(icuText(zoneId));
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(id));
    if (!zone) throw std::bad_alloc();
    // ICU answers an unknown identifier with its "Etc/Unknown" zone, which behaves as GMT:
    // a misspelt zone must not quietly move every day boundary to UTC.
    icu::UnicodeString resolved;
    if (zone->getID(resolved) == icu::UnicodeString(UCAL_UNKNOWN_ZONE_ID, -1, US_INV)) return std::nullopt;
    return Calendar(std::make_unique<Impl>(Impl{makeCalendar(zone.release())}));
}

std::string Calendar::timeZoneId() const {
    icu::UnicodeString id;
    impl_->prototype->getTimeZone().getID(id);
    std::string out;
    id.toUTF8String(out);
    return out;
}

std::optional<std::int64_t> Calendar::daysBetweenStartsOfDays(Date from, Date to) const {
    const std::optional<double> fromMs = millisecondsOf(from);
    const std::optional<double> toMs = millisecondsOf(to);
    if (!fromMs || !toMs) return std::nullopt;
    // The Julian day number is the local calendar day in the zone, so its difference counts
    // calendar days however long each day is (23 or 25 hours across a DST change) and even
    // where a zone's day begins at 01:00.
    const std::unique_ptr<icu::Calendar> calendar = cloneOf(*impl_->prototype);
    UErrorCode status = U_ZERO_ERROR;
    calendar->setTime(*fromMs, status);
    const int32_t fromDay = calendar->get(UCAL_JULIAN_DAY, status);
    calendar->setTime(*toMs, status);
    const int32_t toDay = calendar->get(UCAL_JULIAN_DAY, status);
    if (U_FAILURE(status)) return std::nullopt;
    return static_cast<std::int64_t>(toDay) - static_cast<std::int64_t>(fromDay);
}

std::optional<Date> Calendar::addingDays(Date date, int days) const {
    const std::optional<double> ms = millisecondsOf(date);
    if (!ms) return std::nullopt;
    const std::unique_ptr<icu::Calendar> calendar = cloneOf(*impl_->prototype);
    UErrorCode status = U_ZERO_ERROR;
    calendar->setTime(*ms, status);
    // add() on the day field carries into month and year and keeps the wall time across
    // offset changes, unlike adding multiples of 86400 seconds.
    calendar->add(UCAL_DATE, days, status);
    const UDate result = calendar->getTime(status);
    if (U_FAILURE(status) || !std::isfinite(result) || std::fabs(result) > kUsableMilliseconds) {
        return std::nullopt;
    }
    return Date::fromSecondsSince1970(result / 1000.0);
}

}  // namespace hushwarden::unicode
