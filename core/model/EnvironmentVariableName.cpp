#include "core/model/EnvironmentVariableName.h"

#include <algorithm>
#include <array>
#include <functional>
#include <iterator>

namespace hushwarden {

namespace {

struct ReservedEntry {
    NameReservation kind;
    std::string_view pattern;  // "x*" a prefix, "*x" a suffix, else an exact name
};

constexpr ReservedEntry kReserved[] = {
#define HUSHWARDEN_RESERVED(kind, name) {NameReservation::kind, name},
#define HUSHWARDEN_RESERVED_BECAUSE(kind, name, why) {NameReservation::kind, name},
#define HUSHWARDEN_ACCEPTED(name, why)
#include "core/model/ReservedShellNames.inc"
#undef HUSHWARDEN_ACCEPTED
#undef HUSHWARDEN_RESERVED_BECAUSE
#undef HUSHWARDEN_RESERVED
};

constexpr bool isPrefix(std::string_view pattern) noexcept { return pattern.ends_with('*'); }
constexpr bool isSuffix(std::string_view pattern) noexcept { return pattern.starts_with('*'); }

bool matches(std::string_view pattern, std::string_view name) noexcept {
    if (isPrefix(pattern)) return name.starts_with(pattern.substr(0, pattern.size() - 1));
    if (isSuffix(pattern)) return name.ends_with(pattern.substr(1));
    return name == pattern;
}

bool isAsciiLetter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isAsciiDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// Decodes one UTF-8 scalar at `i`, advancing it; ill-formed bytes count as U+FFFD so they
// are never taken for a control character nor for ASCII. Kept free of ICU on purpose: the
// shell helper runs these rules at every shell start and links no Unicode library.
char32_t nextScalar(std::string_view text, std::size_t& i) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    std::size_t length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if (lead >= 0xC2 && lead <= 0xDF) { length = 2; value = lead & 0x1F; minimum = 0x80; }
    else if ((lead & 0xF0) == 0xE0) { length = 3; value = lead & 0x0F; minimum = 0x800; }
    else if (lead >= 0xF0 && lead <= 0xF4) { length = 4; value = lead & 0x07; minimum = 0x10000; }
    else { ++i; return 0xFFFD; }
    if (i + length > text.size()) { ++i; return 0xFFFD; }
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) { ++i; return 0xFFFD; }
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not scalars.
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) { ++i; return 0xFFFD; }
    i += length;
    return value;
}

}  // namespace

bool containsControlCharacter(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const char32_t scalar = nextScalar(text, i);
        if (scalar < 0x20 || scalar == 0x7F) return true;
    }
    return false;
}

namespace {

// The exact names apart from the few prefixes and suffixes, each list in byte order, made
// while the program is compiled: a name costs a binary search over data that is part of
// the program and a short scan of the patterns, and nothing is built when it runs.
constexpr std::size_t kPatternCount = [] {
    std::size_t count = 0;
    for (const ReservedEntry& entry : kReserved) count += (isPrefix(entry.pattern) || isSuffix(entry.pattern)) ? 1 : 0;
    return count;
}();
constexpr std::size_t kExactCount = std::size(kReserved) - kPatternCount;

constexpr bool byName(const ReservedEntry& a, const ReservedEntry& b) noexcept { return a.pattern < b.pattern; }

// Read only while compiling: what the program holds is the two arrays below.
constexpr std::array<ReservedEntry, kExactCount> kExactByName = [] {
    std::array<ReservedEntry, kExactCount> exact{};
    std::size_t at = 0;
    for (const ReservedEntry& entry : kReserved) {
        if (!isPrefix(entry.pattern) && !isSuffix(entry.pattern)) exact[at++] = entry;
    }
    std::sort(exact.begin(), exact.end(), byName);
    return exact;
}();

// The names, and each one's kind at the same index apart, so that the program holds one
// pointer per name.
constexpr std::array<std::string_view, kExactCount> kExactNames = [] {
    std::array<std::string_view, kExactCount> names{};
    for (std::size_t i = 0; i < kExactCount; ++i) names[i] = kExactByName[i].pattern;
    return names;
}();
constexpr std::array<NameReservation, kExactCount> kExactKinds = [] {
    std::array<NameReservation, kExactCount> kinds{};
    for (std::size_t i = 0; i < kExactCount; ++i) kinds[i] = kExactByName[i].kind;
    return kinds;
}();

// The search needs the order; a name listed twice would be refused for whichever of its
// reasons the search met first.
static_assert(std::adjacent_find(kExactNames.begin(), kExactNames.end(), std::greater_equal<>()) == kExactNames.end(),
              "the exact names are in byte order, each listed once");

constexpr std::array<ReservedEntry, kPatternCount> kPatterns = [] {
    std::array<ReservedEntry, kPatternCount> patterns{};
    std::size_t at = 0;
    for (const ReservedEntry& entry : kReserved) {
        if (isPrefix(entry.pattern) || isSuffix(entry.pattern)) patterns[at++] = entry;
    }
    return patterns;
}();

}  // namespace

bool ReservedNameList::contains(std::string_view name) const noexcept {
    return std::binary_search(sorted_.begin(), sorted_.end(), name);
}

ReservedNameList ZshParameterNamePolicy::reservedNames() noexcept { return ReservedNameList(kExactNames); }

NameReservation ZshParameterNamePolicy::reservation(std::string_view name) noexcept {
    const auto found = std::lower_bound(kExactNames.begin(), kExactNames.end(), name);
    if (found != kExactNames.end() && *found == name) {
        return kExactKinds[static_cast<std::size_t>(found - kExactNames.begin())];
    }
    for (const ReservedEntry& entry : kPatterns) {
        if (matches(entry.pattern, name)) return entry.kind;
    }
    return NameReservation::none;
}

bool EnvironmentVariableName::matchesSyntax(std::string_view name) noexcept {
    if (name.empty() || name.size() > maximumBytes) return false;
    if (!isAsciiLetter(name[0]) && name[0] != '_') return false;
    for (char c : name) {
        if (!isAsciiLetter(c) && !isAsciiDigit(c) && c != '_') return false;
    }
    return true;
}

bool EnvironmentVariableName::isValid(std::string_view name) {
    return matchesSyntax(name) && ZshParameterNamePolicy::reservation(name) == NameReservation::none;
}

}  // namespace hushwarden
