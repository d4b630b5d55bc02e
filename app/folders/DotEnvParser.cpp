#include "app/folders/DotEnvParser.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <unicode/uchar.h>
#include <unordered_set>

#include "app/folders/DotEnvImportError.h"
#include "core/model/EnvironmentVariableName.h"
#include "core/model/Unicode.h"

namespace hushwarden {

namespace {

// Lines and values are views into the caller's SecretBytes: no copy of a value exists
// outside a SecretBytes at any point of the parse.

[[noreturn]] void refuse(DotEnvImportError::Code code) { throw DotEnvImportError(code); }

std::int32_t graphemeBreakAt(std::string_view text, std::size_t offset) noexcept {
    const unicode::DecodedScalar decoded = unicode::decodeScalar(text, offset);
    return u_getIntPropertyValue(static_cast<UChar32>(decoded.scalar), UCHAR_GRAPHEME_CLUSTER_BREAK);
}

// Whether the character starting at offset attaches to the one before it (a combining
// mark, a zero-width joiner or a spacing mark).
bool attachesToPrevious(std::string_view text, std::size_t offset) noexcept {
    if (offset >= text.size()) return false;
    const std::int32_t kind = graphemeBreakAt(text, offset);
    return kind == U_GCB_EXTEND || kind == U_GCB_ZWJ || kind == U_GCB_SPACING_MARK;
}

// Whether the scalar that ends right before offset is a prepended concatenation mark,
// which joins the character after it.
bool followsPrepend(std::string_view text, std::size_t offset) noexcept {
    if (offset == 0) return false;
    std::size_t start = offset - 1;
    while (start > 0 && offset - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    return graphemeBreakAt(text, start) == U_GCB_PREPEND;
}

// The ASCII character c stands alone at offset, as a whole character. Control characters
// (the tab) never join anything.
bool isWhole(std::string_view text, std::size_t offset, char c) noexcept {
    if (offset >= text.size() || text[offset] != c) return false;
    if (c == '\t') return true;
    return !attachesToPrevious(text, offset + 1) && !followsPrepend(text, offset);
}

bool isBlank(std::string_view text, std::size_t offset) noexcept {
    return isWhole(text, offset, ' ') || isWhole(text, offset, '\t');
}

// [begin, end) of text with blanks trimmed at both ends, judged in the context of text.
struct Range {
    std::size_t begin;
    std::size_t end;
    [[nodiscard]] bool empty() const noexcept { return begin >= end; }
};

Range trimmed(std::string_view text, Range range) noexcept {
    while (range.begin < range.end && isBlank(text, range.begin)) ++range.begin;
    while (range.end > range.begin && isBlank(text, range.end - 1)) --range.end;
    return range;
}

SecretBytes copyRange(std::string_view text, Range range) {
    if (range.empty()) return SecretBytes();
    return SecretBytes::copyOf(text.substr(range.begin, range.end - range.begin));
}

// The lines of a text: the runs of text between line feeds, each without a carriage return that
// ends it; a final line feed gives a last, empty line.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> all;
    std::size_t start = 0;
    for (;;) {
        const std::size_t lineFeed = text.find('\n', start);
        std::string_view line =
            text.substr(start, lineFeed == std::string_view::npos ? std::string_view::npos : lineFeed - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        all.push_back(line);
        if (lineFeed == std::string_view::npos) return all;
        start = lineFeed + 1;
    }
}

// Where a line's name and its first "=" are, after an optional "export "; nothing for a
// blank or comment line, and `equals` npos for a line without "=".
struct Assignment {
    Range name;
    std::size_t equals;
};

std::optional<Assignment> assignmentIn(std::string_view line) noexcept {
    const Range content = trimmed(line, Range{0, line.size()});
    if (content.empty() || isWhole(line, content.begin, '#')) return std::nullopt;
    std::size_t start = content.begin;
    if (line.substr(start, 6) == "export" && start + 6 < content.end && isBlank(line, start + 6)) {
        start += 6;
        while (start < content.end && isBlank(line, start)) ++start;
    }
    std::size_t equals = start;
    while (equals < content.end && !isWhole(line, equals, '=')) ++equals;
    if (equals >= content.end) return Assignment{Range{start, start}, std::string_view::npos};
    return Assignment{trimmed(line, Range{start, equals}), equals};
}

// Whether a value text (after the "=") is quoted, as parseValue reads it.
bool isQuoted(std::string_view text) noexcept {
    std::size_t first = 0;
    while (first < text.size() && isBlank(text, first)) ++first;
    return isWhole(text, first, '\'') || isWhole(text, first, '"');
}

}  // namespace

SecretBytes DotEnvParser::parseQuotedValue(std::string_view text, char quote) {
    if (!isWhole(text, 0, quote)) refuse(DotEnvImportError::Code::invalidSyntax);
    SecretBytes buffer(text.size());
    const std::span<unsigned char> out = buffer.mutableBytes();
    std::size_t length = 0;
    std::size_t i = 1;
    while (i < text.size()) {
        if (isWhole(text, i, quote)) {
            const Range rest = trimmed(text, Range{i + 1, text.size()});
            if (!rest.empty() && !isWhole(text, rest.begin, '#')) refuse(DotEnvImportError::Code::invalidSyntax);
            return SecretBytes::copyOf(std::span<const unsigned char>(out.data(), length));
        }
        if (quote == '"' && isWhole(text, i, '\\')) {
            if (i + 1 >= text.size()) refuse(DotEnvImportError::Code::invalidSyntax);
            const char next = text[i + 1];
            char replacement = 0;
            switch (next) {
            case 'n': replacement = '\n'; break;
            case 'r': replacement = '\r'; break;
            case 't': replacement = '\t'; break;
            case '\\': replacement = '\\'; break;
            case '"': replacement = '"'; break;
            default: break;
            }
            if (replacement != 0 && isWhole(text, i + 1, next)) {
                out[length++] = static_cast<unsigned char>(replacement);
                i += 2;
                continue;
            }
            // Not an escape we know: the backslash stays, and the next character is taken
            // as it stands by the following iterations (it cannot be a whole quote or a
            // whole backslash, those were escapes).
            out[length++] = '\\';
            ++i;
            continue;
        }
        out[length++] = static_cast<unsigned char>(text[i]);
        ++i;
    }
    refuse(DotEnvImportError::Code::invalidSyntax);
}

SecretBytes DotEnvParser::parseValue(std::string_view text) {
    Range range{0, text.size()};
    while (range.begin < range.end && isBlank(text, range.begin)) ++range.begin;
    if (range.empty()) return SecretBytes();
    if (isWhole(text, range.begin, '\'')) return parseQuotedValue(text.substr(range.begin), '\'');
    if (isWhole(text, range.begin, '"')) return parseQuotedValue(text.substr(range.begin), '"');
    for (std::size_t i = range.begin; i < range.end; ++i) {
        if (isWhole(text, i, '#') && (i == range.begin || isBlank(text, i - 1))) {
            range.end = i;
            break;
        }
    }
    return copyRange(text, trimmed(text, range));
}

std::vector<DotEnvImportVariable> DotEnvParser::parse(std::span<const unsigned char> bytes,
                                                      std::string_view fileName) {
    if (static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n')) > maximumLineFeeds) {
        refuse(DotEnvImportError::Code::invalidSyntax);
    }
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!unicode::isValidUtf8(text)) refuse(DotEnvImportError::Code::invalidEncoding);
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);

    std::vector<DotEnvImportVariable> variables;
    std::unordered_set<std::string> seen;
    // The line before ended its unquoted value with a backslash.
    bool continuing = false;
    std::size_t lineNumber = 0;
    for (const std::string_view line : lines(text)) {
        ++lineNumber;
        const bool continuesValue = std::exchange(continuing, false);
        const std::optional<Assignment> assignment = assignmentIn(line);
        if (!assignment) continue;
        if (assignment->equals == std::string_view::npos) refuse(DotEnvImportError::Code::invalidSyntax);

        const std::string name(line.substr(assignment->name.begin, assignment->name.end - assignment->name.begin));
        if (assignment->name.empty() || !EnvironmentVariableName::isValid(name)) {
            // Said with its file, line and reason: the user has to find and rename it.
            RefusedDotEnvName refused{std::string(fileName), lineNumber, std::nullopt, {}};
            if (EnvironmentVariableName::matchesSyntax(name)) refused.name = name;
            refused.namesHeld = assignedNames(text);
            refused.continuesValue = continuesValue;
            throw DotEnvImportError(std::move(refused));
        }
        // Before the value is parsed, so that a repeated name is reported as such
        // whatever its second value looks like.
        if (!seen.insert(name).second) refuse(DotEnvImportError::Code::duplicateVariable);

        // The value runs to the end of the line, not of the trimmed content: trailing
        // blanks inside quotes are the value's own.
        const std::string_view valueText = line.substr(assignment->equals + 1);
        SecretBytes value = parseValue(valueText);
        const auto valueBytes = value.expose();
        if (valueBytes.size() > maximumValueBytes ||
            std::find(valueBytes.begin(), valueBytes.end(), 0) != valueBytes.end()) {
            refuse(DotEnvImportError::Code::invalidSyntax);
        }
        // Only a backslash that ends both the line and an unquoted value: one inside quotes
        // or a comment continues nothing.
        continuing = line.ends_with('\\') && !valueBytes.empty() && valueBytes.back() == '\\' &&
                     !isQuoted(valueText);
        variables.push_back(DotEnvImportVariable{name, std::move(value), std::string(fileName)});
        if (variables.size() > maximumAssignments) refuse(DotEnvImportError::Code::tooManyVariables);
    }
    return variables;
}

std::vector<std::string> DotEnvParser::assignedNames(std::string_view text) {
    std::vector<std::string> names;
    for (const std::string_view line : lines(text)) {
        const std::optional<Assignment> assignment = assignmentIn(line);
        if (!assignment || assignment->equals == std::string_view::npos || assignment->name.empty()) continue;
        std::string name(line.substr(assignment->name.begin, assignment->name.end - assignment->name.begin));
        if (EnvironmentVariableName::matchesSyntax(name)) names.push_back(std::move(name));
    }
    return names;
}

}  // namespace hushwarden
