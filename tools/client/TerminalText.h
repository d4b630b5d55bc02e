#pragma once

#include <string>
#include <string_view>

namespace hushwarden {

// Text from elsewhere made safe to print on a terminal: what could move the cursor,
// start an escape sequence or reorder the line is written as a visible escape instead.
// C0 controls, DEL and the C1 controls become \xNN; bidirectional and other format
// characters (U+061C, U+200B-U+200F, U+202A-U+202E, U+2060-U+206F, U+FEFF and the like)
// become \uXXXX; a byte that is not part of valid UTF-8 becomes \xNN; a backslash is
// doubled, so every escape reads back one way. Everything else passes unchanged.
[[nodiscard]] std::string terminalSafeText(std::string_view text);

}  // namespace hushwarden
