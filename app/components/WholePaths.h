#pragma once

#include <QString>

namespace hushwarden::kit {

// Wrapped text breaks lines after "/" and "-", so "/usr/bin/xterm" can end up as "/usr/bin/"
// on one line and "xterm" on the next. This joins the characters of every path in the text
// (a word starting with "/" or "~/", after an optional opening bracket or quote) with
// invisible word joiners, so that a path moves to the next line whole. Paths longer than
// `longest` characters are left breakable: kept whole they would overflow a narrow window.
// A command's option ("pwd -P") is joined the same way, and to the word before it by a
// no-break space.
[[nodiscard]] QString keepingPathsWhole(const QString& text, qsizetype longest = 64);

// The text without the joiners added above, and its no-break spaces as spaces: what was given.
[[nodiscard]] QString withoutJoiners(const QString& text);

}  // namespace hushwarden::kit
