#pragma once

#include <QFont>
#include <QString>
#include <vector>

namespace hushwarden::kit::testing {

// Where each line after the first begins when `text` is word-wrapped at `width` pixels in
// `font`, laid out as a word-wrapping QLabel lays out plain text.
[[nodiscard]] std::vector<qsizetype> wrappedLineStarts(const QString& text, const QFont& font, int width);

// True when a line of that layout begins inside the first occurrence of `part` (not at its
// start); joiners in `text` do not count as characters of `part`.
[[nodiscard]] bool wrapSplits(const QString& text, const QFont& font, int width, const QString& part);

}  // namespace hushwarden::kit::testing
