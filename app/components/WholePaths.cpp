#include "app/components/WholePaths.h"

#include <QTextBoundaryFinder>

namespace hushwarden::kit {

namespace {

constexpr QChar kWordJoiner(0x2060);
constexpr QChar kNoBreakSpace(0x00A0);

bool opensPath(const QString& text, qsizetype at) {
    if (text.at(at) == QLatin1Char('/')) return true;
    return text.at(at) == QLatin1Char('~') && at + 1 < text.size() && text.at(at + 1) == QLatin1Char('/');
}

bool isOpening(QChar c) {
    return c == QLatin1Char('(') || c == QLatin1Char('[') || c == QLatin1Char('"') || c == QLatin1Char('\'') ||
           c == QChar(0x201C) || c == QChar(0x2018);
}

// A command's option ("-P", "--global"): it stays on the line of the word before it, and
// its dash with its letters ("pwd -" and "P" would read as another command).
bool isOption(const QString& word) {
    if (word.size() < 2 || word.front() != QLatin1Char('-')) return false;
    const QChar next = word.at(1);
    return next.isLetter() || (next == QLatin1Char('-') && word.size() > 2 && word.at(2).isLetter());
}

QString joined(const QString& word) {
    QString result;
    result.reserve(word.size() * 2);
    // Between user-perceived characters only: a joiner inside one would split it.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, word);
    qsizetype start = 0;
    for (qsizetype next = graphemes.toNextBoundary(); next != -1; next = graphemes.toNextBoundary()) {
        if (start > 0) result.append(kWordJoiner);
        result.append(QStringView(word).mid(start, next - start));
        start = next;
    }
    return result;
}

}  // namespace

QString keepingPathsWhole(const QString& text, qsizetype longest) {
    QString result;
    result.reserve(text.size());
    qsizetype at = 0;
    while (at < text.size()) {
        if (text.at(at).isSpace()) {
            result.append(text.at(at++));
            continue;
        }
        qsizetype end = at;
        while (end < text.size() && !text.at(end).isSpace()) ++end;
        const QString word = text.mid(at, end - at);
        const qsizetype pathStart = !word.isEmpty() && isOpening(word.front()) ? 1 : 0;
        const bool isPath = pathStart < word.size() && opensPath(word, pathStart);
        if (isOption(word) && word.size() <= longest && !result.isEmpty() && result.back().isSpace() &&
            result.size() >= 2 && !result.at(result.size() - 2).isSpace()) {
            // The space before it does not break either: a line breaks at any space, joiner or not.
            result.back() = kNoBreakSpace;
            result.append(joined(word));
        } else if (isPath && word.size() - pathStart <= longest) {
            result.append(QStringView(word).left(pathStart));
            result.append(joined(word.mid(pathStart)));
        } else {
            result.append(word);
        }
        at = end;
    }
    return result;
}

QString withoutJoiners(const QString& text) {
    QString result = text;
    result.remove(kWordJoiner);
    result.replace(kNoBreakSpace, QLatin1Char(' '));
    return result;
}

}  // namespace hushwarden::kit
