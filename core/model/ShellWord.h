#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace hushwarden {

// Characters that must never reach a terminal as they are, told apart without Unicode
// tables, so the zsh helper can use them too.
namespace TerminalCharacters {

// The scalar at text[i] and its length in bytes; nothing for invalid UTF-8 (overlong
// forms, surrogates and values past U+10FFFF included).
[[nodiscard]] std::optional<std::pair<std::uint32_t, std::size_t>> decodeAt(std::string_view text,
                                                                           std::size_t i) noexcept;

// C0 controls, DEL and the C1 controls.
[[nodiscard]] bool isControl(std::uint32_t scalar) noexcept;

// The format characters (general category Cf) of Unicode 15, plus the line and paragraph
// separators, which terminals may also treat as breaks.
[[nodiscard]] bool isFormatOrSeparator(std::uint32_t scalar) noexcept;

}  // namespace TerminalCharacters

// A path as one word of a bash or zsh command line that a person can paste and that the
// shell reads back as that very path. A leading "~" or "~/" stays bare, so the shell
// expands it. The rest is written as it is when every character is plain; single-quoted
// when it holds only printable characters; and otherwise as $'…' with a backslash escape
// for the backslash, the quote and every byte of a control or format character or of
// invalid UTF-8: the word itself never holds a character that moves the cursor or
// reorders the line, so what the terminal shows is what the shell reads.
[[nodiscard]] std::string shellWord(std::string_view shownPath);

}  // namespace hushwarden
