#include "core/model/EnvironmentVariableName.h"

#include <unordered_map>
#include <vector>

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

bool isPrefix(std::string_view pattern) noexcept { return pattern.ends_with('*'); }
bool isSuffix(std::string_view pattern) noexcept { return pattern.starts_with('*'); }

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

// Built once, on first use: the exact names by their kind, and the few prefixes and
// suffixes apart, so a name costs one lookup and a short scan, not a walk of the table.
struct ReservedIndex {
    std::unordered_map<std::string_view, NameReservation> exact;
    std::unordered_set<std::string_view> names;
    std::vector<ReservedEntry> patterns;
};

const ReservedIndex& reservedIndex() {
    static const ReservedIndex index = [] {
        ReservedIndex built;
        for (const ReservedEntry& entry : kReserved) {
            if (isPrefix(entry.pattern) || isSuffix(entry.pattern)) {
                built.patterns.push_back(entry);
            } else {
                built.exact.emplace(entry.pattern, entry.kind);
                built.names.insert(entry.pattern);
            }
        }
        return built;
    }();
    return index;
}

}  // namespace

const std::unordered_set<std::string_view>& ZshParameterNamePolicy::reservedNames() { return reservedIndex().names; }

NameReservation ZshParameterNamePolicy::reservation(std::string_view name) {
    const ReservedIndex& index = reservedIndex();
    if (const auto found = index.exact.find(name); found != index.exact.end()) return found->second;
    for (const ReservedEntry& entry : index.patterns) {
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
