/*
 * Walks the text once from left to right, letting TerminalCharacters decode and classify each
 * character, and appends either an escape or the original bytes to the result.
 */
#include "tools/client/TerminalText.h"

#include <cstdint>
#include <optional>

#include "core/model/ShellWord.h"

namespace hushwarden {

namespace {

constexpr char kDigits[] = "0123456789ABCDEF";

void appendHex(std::string& out, std::uint32_t value, int digits) {
    // Highest digit first, padded with zeros: 0x1B in two digits takes shifts 4 and 0 and gives
    // 1B.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kDigits[(value >> shift) & 0xF]);
}

}  // namespace

std::string terminalSafeText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto decoded = TerminalCharacters::decodeAt(text, i);
        if (!decoded) {
            out += "\\x";
            appendHex(out, static_cast<unsigned char>(text[i]), 2);
            // Steps over one byte only, since the next may begin a valid character.
            ++i;
            continue;
        }
        const auto [c, length] = *decoded;
        if (c == '\\') {
            out += "\\\\";
        } else if (TerminalCharacters::isControl(c)) {
            out += "\\x";
            appendHex(out, c, 2);
        } else if (TerminalCharacters::isFormatOrSeparator(c)) {
            out += c > 0xFFFF ? "\\U" : "\\u";
            appendHex(out, c, c > 0xFFFF ? 8 : 4);
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

}  // namespace hushwarden
