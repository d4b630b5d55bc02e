/*
 * Turns what a user has typed into advice on an environment variable name. The path starts at
 * guidance(), which has recommendedName() build an upper-case form, drops or prefixes that form
 * against the names in `taken`, and then grades the typed text itself. Both steps defer to
 * EnvironmentVariableName::isValid, so a form the name rules refuse is never offered. No state is
 * kept between calls.
 */
#include "core/model/EnvironmentVariableName.h"

#include <algorithm>

#include "core/model/Unicode.h"

// The advice of the editors lives apart from the name rules: it needs Unicode tables, and
// the shell helper, which applies the rules, must not link them.
namespace hushwarden {

namespace {
bool isAsciiLetter(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isAsciiDigit(char c) noexcept { return c >= '0' && c <= '9'; }
}  // namespace

bool EnvironmentVariableNameAdvisor::containsNonPrintableAscii(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const unicode::DecodedScalar decoded = unicode::decodeScalar(text, i);
        i += decoded.length;
        if (decoded.scalar < 0x20 || decoded.scalar > 0x7E) return true;
    }
    return false;
}

std::optional<std::string> EnvironmentVariableNameAdvisor::recommendedName(std::string_view typedName) {
    const std::u32string all = unicode::scalars(typedName);
    std::size_t begin = 0;
    std::size_t end = all.size();
    while (begin < end && unicode::isWhiteSpaceOrNewline(all[begin])) ++begin;
    while (end > begin && unicode::isWhiteSpaceOrNewline(all[end - 1])) --end;
    // Past this point the first character always appends to the result, so result[0] below exists.
    if (begin == end) return std::nullopt;

    std::string result;
    bool previousWasSeparator = false;
    for (std::size_t k = begin; k < end; ++k) {
        const char32_t scalar = all[k];
        // One such character inside the text drops the whole recommendation instead of becoming
        // "_": "tab\there" gives none.
        if (scalar < 0x20 || scalar > 0x7E) return std::nullopt;
        const char c = static_cast<char>(scalar);
        if (isAsciiLetter(c) || isAsciiDigit(c)) {
            result.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
            previousWasSeparator = false;
        } else if (c == '_') {
            // A typed underscore is always kept, while other separators collapse into the one
            // before: "a_-b" gives A_B, but "a-_b" gives A__B.
            result.push_back('_');
            previousWasSeparator = true;
        } else {
            if (!previousWasSeparator) result.push_back('_');
            previousWasSeparator = true;
        }
    }
    if (isAsciiDigit(result[0])) result.insert(result.begin(), '_');
    // Upper-casing can land on a reserved name: "path" becomes PATH and gives none.
    if (result.size() >= 256 || !EnvironmentVariableName::isValid(result)) return std::nullopt;
    return result;
}

EnvironmentVariableNameGuidance EnvironmentVariableNameAdvisor::guidance(std::string_view typedName,
                                                                         std::span<const std::string> taken) {
    std::optional<std::string> recommendation = recommendedName(typedName);
    // Done before the check against `taken`, so a typed name already in recommended form gets no
    // "APP_" variant.
    if (recommendation && *recommendation == typedName) recommendation.reset();
    const auto isTaken = [&](const std::string& name) { return std::find(taken.begin(), taken.end(), name) != taken.end(); };
    if (recommendation && isTaken(*recommendation)) {
        std::string prefixed = "APP_" + *recommendation;
        // The prefix adds 4 bytes, so a recommendation over 251 bytes has no fallback.
        if (prefixed.size() < 256 && EnvironmentVariableName::isValid(prefixed) && !isTaken(prefixed)) {
            recommendation = std::move(prefixed);
        } else {
            recommendation.reset();
        }
    }
    using Kind = EnvironmentVariableNameGuidance::Kind;
    // Judges the text untrimmed: " TOKEN" is invalid, with TOKEN recommended.
    if (EnvironmentVariableName::isValid(typedName)) {
        // A valid name is ASCII, so its upper-case form is a plain byte mapping.
        const bool upper = std::none_of(typedName.begin(), typedName.end(), [](char c) { return c >= 'a' && c <= 'z'; });
        if (upper) return {Kind::conventional, std::nullopt};
        return {Kind::unusual, recommendation};
    }
    return {Kind::invalid, recommendation};
}

}  // namespace hushwarden
