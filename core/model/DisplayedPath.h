#pragma once

#include <string>
#include <string_view>

namespace hushwarden {

// A file-system path as a person reads it: the home folder (absolute, without a final
// slash) abbreviated as "~", and every byte that would not show as itself written as
// \xNN. Those bytes are the ones of invalid UTF-8, of control and format characters (C0,
// DEL, C1, the bidirectional marks and overrides that could reorder the text around them,
// zero-width characters) and of line and paragraph separators; a backslash is written
// \\. Escaping keeps every byte recoverable, so two different names never look alike
// (U+FFFD would merge them) and the user can find the file from what is shown, as
// `ls -b` writes it.
[[nodiscard]] std::string displayedPath(std::string_view path, std::string_view home);

}  // namespace hushwarden
