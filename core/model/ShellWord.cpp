/*
 * Builds a shell word by trying the bare form first, then single quotes, then $'…', and taking the
 * first that can hold the text. The choice between the two quoted forms and the writing of the
 * last one both walk the text with decodeAt, whose length moves them to the next character. The
 * same two scalar tests decide in both places, so whatever rules out single quotes is what the
 * last form escapes. No state is kept between calls.
 */
#include "core/model/ShellWord.h"

#include <algorithm>

namespace hushwarden {

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

// Bytes from 0x80 up fail here whether char is signed or not, so non-ASCII text is quoted, as are
// a space and a tilde.
bool isPlain(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@';
}

bool isPrintable(std::string_view text) noexcept {
    for (std::size_t i = 0; i < text.size();) {
        const auto decoded = TerminalCharacters::decodeAt(text, i);
        if (!decoded || TerminalCharacters::isControl(decoded->first) ||
            TerminalCharacters::isFormatOrSeparator(decoded->first)) {
            return false;
        }
        i += decoded->second;
    }
    return true;
}

// Always writes two digits, high half first: 0x1B becomes \x1B. The unsigned parameter keeps both
// indexes within 0 to 15.
void appendByte(std::string& out, unsigned char byte) {
    out += "\\x";
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xF]);
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::size_t>> TerminalCharacters::decodeAt(std::string_view text,
                                                                                 std::size_t i) noexcept {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    // The caller must pass i < text.size(), as the loops here do; it is not checked.
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    std::uint32_t value = 0;
    if (lead < 0x80) return std::pair{std::uint32_t{lead}, std::size_t{1}};
    // C0 and C1 could only begin overlong forms, so two-byte leads start at C2, and that length
    // needs no minimum check below.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
    } else {
        return std::nullopt;
    }
    // Must come before the loop, which would otherwise read past the end of a cut-off sequence.
    if (i + length > text.size()) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
        // Six bits per byte: E2 80 AE goes from 0x2 to 0x80 to 0x202E.
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    if ((length == 3 && value < 0x800) || (length == 4 && (value < 0x10000 || value > 0x10FFFF)) ||
        (value >= 0xD800 && value <= 0xDFFF)) {
        return std::nullopt;
    }
    return std::pair{value, length};
}

// Takes a decoded scalar, not a byte: 0x80 to 0x9F also occur as continuation bytes of ordinary
// characters.
bool TerminalCharacters::isControl(std::uint32_t c) noexcept { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

bool TerminalCharacters::isFormatOrSeparator(std::uint32_t c) noexcept {
    struct Range {
        std::uint32_t first, last;
    };
    // Both ends of each range are inclusive.
    static constexpr Range kRanges[] = {
        {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
        {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
        {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
        {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
        {0xE0020, 0xE007F},
    };
    return std::any_of(std::begin(kRanges), std::end(kRanges),
                       [c](const Range& range) { return c >= range.first && c <= range.last; });
}

std::string shellWord(std::string_view shownPath) {
    std::string_view rest = shownPath;
    std::string word;
    // Other tilde forms such as "~x/y" do not match, so their tilde ends up inside the quotes and
    // is not expanded.
    if (rest == "~" || rest.starts_with("~/")) {
        word = rest.substr(0, rest == "~" ? 1 : 2);
        rest.remove_prefix(word.size());
    }
    if (std::all_of(rest.begin(), rest.end(), isPlain)) return word + std::string(rest);
    if (isPrintable(rest)) {
        // Inside single quotes both shells take every character as itself but the quote.
        word += '\'';
        // A quote closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
        for (const char c : rest) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return word + "'";
    }
    // Each byte of what may not be shown goes as \xHH, which both shells read as that byte
    // whatever the locale; at most two digits follow \x in either, so a digit after it
    // stays itself.
    word += "$'";
    for (std::size_t i = 0; i < rest.size();) {
        const auto decoded = TerminalCharacters::decodeAt(rest, i);
        if (!decoded) {
            appendByte(word, static_cast<unsigned char>(rest[i]));
            // Only one byte is skipped, so a valid character right after a broken lead survives:
            // E2 41 gives \xE2 and then A.
            ++i;
            continue;
        }
        const auto [scalar, length] = *decoded;
        if (scalar == '\\' || scalar == '\'') {
            word += '\\';
            word += static_cast<char>(scalar);
        } else if (TerminalCharacters::isControl(scalar) || TerminalCharacters::isFormatOrSeparator(scalar)) {
            for (std::size_t k = 0; k < length; ++k) appendByte(word, static_cast<unsigned char>(rest[i + k]));
        } else {
            word.append(rest.substr(i, length));
        }
        i += length;
    }
    return word + "'";
}

}  // namespace hushwarden
