/*
 * Cleans and shortens terminal identity text for display, converts terminal records to and from
 * JSON, and compares and merges them. Display text flows one way: control and space characters
 * collapse into single spaces, the result is capped in user-perceived characters, and promptLabel
 * shortens the middle of the name and path before joining them to the signer's tag. Identity
 * comparison accepts canonically equivalent Unicode spellings but wants requirement bytes equal,
 * and merging matches on those bytes alone. No state is kept between calls.
 */
#include "core/authorization/ApprovedTerminal.h"

#include <algorithm>
#include <memory>

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include "core/model/CanonicalJson.h"
#include "core/model/Unicode.h"

namespace hushwarden {

namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";          // U+2026
constexpr std::string_view kLabelSeparator = " \xE2\x80\x94 ";  // space, U+2014, space
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";       // U+FFFD

// Byte offsets of every user-perceived character boundary, 0 and size() included.
std::vector<std::size_t> graphemeBoundaries(std::string_view text) {
    // Starting with 0 means that the number of characters is size() - 1, which both truncating
    // helpers rely on; empty text gives {0}, so zero characters.
    std::vector<std::size_t> boundaries{0};
    if (text.empty()) return boundaries;
    UErrorCode status = U_ZERO_ERROR;
    // A UText opened over UTF-8 makes ICU report native byte offsets, so the boundaries can index
    // the text directly. It is declared before the iterator that reads through it and is therefore
    // destroyed after it.
    std::unique_ptr<UText, decltype(&utext_close)> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), &utext_close);
    std::unique_ptr<icu::BreakIterator> breaks(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // One check covers both calls above, because ICU functions return without doing work when the
    // status they are given already holds a failure.
    if (U_FAILURE(status) || !breaks) {
        throw unicode::UnicodeError(unicode::UnicodeError::Code::unicodeDataUnavailable);
    }
    breaks->setText(utext.get(), status);
    if (U_FAILURE(status)) throw unicode::UnicodeError(unicode::UnicodeError::Code::unicodeDataUnavailable);
    for (int32_t next = breaks->next(); next != icu::BreakIterator::DONE; next = breaks->next()) {
        boundaries.push_back(static_cast<std::size_t>(next));
    }
    // The last entry has to be the text's size, or the character count and the tail offsets
    // derived from this list would be wrong.
    if (boundaries.back() != text.size()) boundaries.push_back(text.size());
    return boundaries;
}

std::string firstCharacters(std::string_view text, std::size_t count) {
    const std::vector<std::size_t> boundaries = graphemeBoundaries(text);
    // With "abc" and a count of 2 the boundaries are {0, 1, 2, 3}: three characters exceed two, so
    // the cut falls at byte offset 2 and "ab" remains. Cutting at a boundary never splits a
    // multi-byte sequence or a combined character.
    if (boundaries.size() - 1 <= count) return std::string(text);
    return std::string(text.substr(0, boundaries[count]));
}

// At most `limit` characters stay; longer texts keep their head and tail around an
// ellipsis, so both the start a user recognises and the end an attacker would vary
// stay visible.
std::string middleTruncated(std::string_view text, std::size_t limit, std::size_t head, std::size_t tail) {
    // Callers must keep head + tail + 1 within limit, so that the shortened text obeys the limit
    // and both indexes stay in range. With 42, 21 and 20, a text of 43 characters keeps the first
    // 21 and those from index 23 on, which makes 42 with the ellipsis.
    const std::vector<std::size_t> boundaries = graphemeBoundaries(text);
    const std::size_t characters = boundaries.size() - 1;
    if (characters <= limit) return std::string(text);
    std::string result(text.substr(0, boundaries[head]));
    result += kEllipsis;
    result += text.substr(boundaries[characters - tail]);
    return result;
}

// Cleaning step 1 to 3: every white-space, control or format scalar separates words;
// ill-formed bytes read as U+FFFD.
std::string cleaned(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    bool pendingSpace = false;
    for (std::size_t offset = 0; offset < text.size();) {
        const unicode::DecodedScalar decoded = unicode::decodeScalar(text, offset);
        if (decoded.valid && (unicode::isWhiteSpace(decoded.scalar) || unicode::isControlOrFormat(decoded.scalar))) {
            // A separator is only remembered here and written before the next visible scalar.
            // Leading ones are dropped because the result is still empty, runs collapse, and
            // trailing ones are never written: " a\n\tb " becomes "a b".
            pendingSpace = !result.empty();
        } else {
            if (pendingSpace) result += ' ';
            pendingSpace = false;
            if (decoded.valid) {
                result += text.substr(offset, decoded.length);
            } else {
                result += kReplacement;
            }
        }
        offset += decoded.length;
    }
    return result;
}

// An absent text equals only another absent one; absent and empty count as different.
bool equalOptionalText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a || unicode::canonicallyEquivalent(*a, *b);
}

std::optional<std::string> optionalText(const nlohmann::json& object, std::string_view key) {
    const nlohmann::json* member = JsonRead::presentMember(object, key);
    if (member == nullptr) return std::nullopt;
    return JsonRead::string(*member);
}

}  // namespace

std::string ApprovedTerminal::signingAuthorityLabel() const {
    switch (signerKind) {
    case ApprovedTerminalSignerKind::platform: return "System";
    case ApprovedTerminalSignerKind::developer: return teamIdentifier ? "Team " + *teamIdentifier : "Invalid Team";
    case ApprovedTerminalSignerKind::legacyUnverified: return "Unverified";
    }
    // Reached only if signerKind holds a value outside the enumerators, which is then labelled
    // like an unverified signer.
    return "Unverified";
}

std::string ApprovedTerminal::securityIdentityLabel() const {
    return TerminalIdentityTextPolicy::promptLabel(bundleIdentifier, teamIdentifier, signerKind, path);
}

nlohmann::json ApprovedTerminal::toJson() const {
    nlohmann::json object = nlohmann::json::object();
    object["id"] = JsonWrite::uuid(id);
    object["displayName"] = displayName;
    object["path"] = path;
    if (bundleIdentifier) object["bundleIdentifier"] = *bundleIdentifier;
    if (teamIdentifier) object["teamIdentifier"] = *teamIdentifier;
    if (signerKind != ApprovedTerminalSignerKind::legacyUnverified) object["signerKind"] = rawValue(signerKind);
    object["designatedRequirement"] = JsonWrite::base64(designatedRequirement);
    object["isEnabled"] = isEnabled;
    object["wasManuallyAdded"] = wasManuallyAdded;
    return object;
}

ApprovedTerminal ApprovedTerminal::fromJson(const nlohmann::json& object) {
    ApprovedTerminal record;
    record.id = JsonRead::uuid(JsonRead::member(object, "id"));
    record.displayName = JsonRead::string(JsonRead::member(object, "displayName"));
    record.path = JsonRead::string(JsonRead::member(object, "path"));
    record.bundleIdentifier = optionalText(object, "bundleIdentifier");
    record.teamIdentifier = optionalText(object, "teamIdentifier");
    if (const nlohmann::json* kind = JsonRead::presentMember(object, "signerKind")) {
        const std::optional<ApprovedTerminalSignerKind> parsed = signerKindFromRawValue(JsonRead::string(*kind));
        if (!parsed) throw JsonDecodeError(JsonDecodeError::Code::malformed);
        record.signerKind = *parsed;
    }
    record.designatedRequirement = JsonRead::base64(JsonRead::member(object, "designatedRequirement"));
    record.isEnabled = JsonRead::boolean(JsonRead::member(object, "isEnabled"));
    record.wasManuallyAdded = JsonRead::boolean(JsonRead::member(object, "wasManuallyAdded"));
    return record;
}

// Rejects where sanitized would repair: ill-formed bytes fail here instead of turning into U+FFFD.
// Repeated, leading and trailing plain spaces pass.
bool TerminalIdentityTextPolicy::isSafeStoredText(std::string_view text) {
    for (std::size_t offset = 0; offset < text.size();) {
        const unicode::DecodedScalar decoded = unicode::decodeScalar(text, offset);
        if (!decoded.valid || unicode::isControlOrFormat(decoded.scalar)) return false;
        if (decoded.scalar != U' ' && unicode::isWhiteSpace(decoded.scalar)) return false;
        offset += decoded.length;
    }
    return true;
}

std::string TerminalIdentityTextPolicy::sanitized(std::string_view text, std::size_t maximumCharacters) {
    // Cleaning comes first so that the limit counts characters of the final text and not
    // separators that are about to disappear.
    return firstCharacters(cleaned(text), maximumCharacters);
}

std::string TerminalIdentityTextPolicy::promptLabel(const std::optional<std::string>& signingIdentifier,
                                                    const std::optional<std::string>& teamIdentifier,
                                                    std::optional<ApprovedTerminalSignerKind> signerKind,
                                                    std::string_view executablePath) {
    constexpr std::string_view fallbackName = "approved terminal";
    std::string name = sanitized(signingIdentifier ? std::string_view(*signingIdentifier) : fallbackName, 512);
    name = middleTruncated(name, 42, 21, 20);
    // The fallback is needed a second time because an identifier can be present and still clean to
    // nothing, for example when it holds only spaces or control characters.
    if (name.empty()) name = fallbackName;

    std::string tag;
    switch (signerKind.value_or(ApprovedTerminalSignerKind::legacyUnverified)) {
    case ApprovedTerminalSignerKind::legacyUnverified: tag = "[Unverified]"; break;
    case ApprovedTerminalSignerKind::platform: tag = "[System]"; break;
    case ApprovedTerminalSignerKind::developer:
        // Ten characters of team bound the longest tag at 17. With a space, 42 for the name, 3 for
        // the separator and 52 for the path, the label reaches at most 115 characters, within
        // promptLabelMaximumCharacters. Raising one of these limits needs this sum redone.
        tag = "[Team " + sanitized(teamIdentifier ? std::string_view(*teamIdentifier) : "unknown", 10) + "]";
        break;
    }

    const std::string path = middleTruncated(sanitized(executablePath, 1024), 52, 26, 25);
    std::string label = tag;
    label += ' ';
    label += name;
    label += kLabelSeparator;
    label += path;
    return label;
}

bool TerminalApprovalConfirmationPolicy::matchesReviewedIdentity(const ApprovedTerminal& reviewed,
                                                                 const ApprovedTerminal& revalidated) {
    // The id, isEnabled and wasManuallyAdded are left out of the comparison: they describe the
    // list entry and not the program that was reviewed.
    return unicode::canonicallyEquivalent(reviewed.displayName, revalidated.displayName) &&
           unicode::canonicallyEquivalent(reviewed.path, revalidated.path) &&
           equalOptionalText(reviewed.bundleIdentifier, revalidated.bundleIdentifier) &&
           equalOptionalText(reviewed.teamIdentifier, revalidated.teamIdentifier) &&
           reviewed.signerKind == revalidated.signerKind &&
           reviewed.designatedRequirement == revalidated.designatedRequirement;
}

std::vector<ApprovedTerminal> TerminalApprovalPolicy::merge(std::vector<ApprovedTerminal> stored,
                                                            const std::vector<ApprovedTerminal>& discovered) {
    std::vector<ApprovedTerminal> result = std::move(stored);
    for (const ApprovedTerminal& candidate : discovered) {
        // The search runs over the growing result, not just the stored records, so a second
        // candidate with the same requirement updates the entry that the first one added.
        const auto found = std::find_if(result.begin(), result.end(), [&](const ApprovedTerminal& record) {
            return record.designatedRequirement == candidate.designatedRequirement;
        });
        if (found != result.end()) {
            ApprovedTerminal merged = candidate;
            // The user's decision and the id are taken from the existing entry before it is
            // overwritten; name, path and signer details come from the candidate.
            merged.id = found->id;
            merged.isEnabled = found->isEnabled;
            merged.wasManuallyAdded = found->wasManuallyAdded || candidate.wasManuallyAdded;
            *found = std::move(merged);
        } else {
            ApprovedTerminal appended = candidate;
            // A newly discovered program starts disabled whatever the candidate says, so discovery
            // alone cannot approve anything.
            appended.isEnabled = false;
            result.push_back(std::move(appended));
        }
    }
    const unicode::LocalizedCollator collator;
    std::stable_sort(result.begin(), result.end(), [&](const ApprovedTerminal& a, const ApprovedTerminal& b) {
        return collator.compareWithoutTieBreak(a.displayName, b.displayName) < 0;
    });
    return result;
}

}  // namespace hushwarden
