/*
 * Lays text out with QTextLayout to find where word wrap begins new lines, and tells whether such
 * a break falls inside a given piece of the text.
 */
#include "app/components/testing/TextLines.h"

#include <QTextLayout>

#include "app/components/WholePaths.h"

namespace hushwarden::kit::testing {

std::vector<qsizetype> wrappedLineStarts(const QString& text, const QFont& font, int width) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    std::vector<qsizetype> starts;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        if (line.textStart() > 0) starts.push_back(line.textStart());
    }
    layout.endLayout();
    return starts;
}

bool wrapSplits(const QString& text, const QFont& font, int width, const QString& part) {
    // Positions in `text` of the part's first and one-past-last characters, skipping joiners.
    const qsizetype at = withoutJoiners(text).indexOf(part);
    if (at < 0) return false;
    qsizetype from = -1;
    qsizetype to = -1;
    // Here i counts positions in text and plain only the characters that are no joiners: with one
    // joiner ahead of a part found at 4, from becomes 5.
    for (qsizetype i = 0, plain = 0; i < text.size(); ++i) {
        if (withoutJoiners(QString(text.at(i))).isEmpty()) continue;
        if (plain == at) from = i;
        if (plain == at + part.size() - 1) to = i + 1;
        ++plain;
    }
    // An empty part leaves to at -1, so no start fits between the two and the answer is false.
    for (qsizetype start : wrappedLineStarts(text, font, width)) {
        if (start > from && start < to) return true;
    }
    return false;
}

}  // namespace hushwarden::kit::testing
