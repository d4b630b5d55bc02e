// Paths in wrapped text move to the next line whole, measured with the text layout a
// word-wrapping QLabel uses.
#include <gtest/gtest.h>

#include <QLabel>

#include "app/components/WholePaths.h"
#include "app/components/testing/KitHeadless.h"
#include "app/components/testing/TextLines.h"

namespace hushwarden::kit {
namespace {

TEST(WholePaths, APathIsNeverSplitAcrossLinesAtAnyWidth) {
    testing::headlessKitApplication();
    struct Case {
        QString text;
        QString path;
    };
    const Case cases[] = {
        {QStringLiteral("Hushwarden wants to release protected variables to a new local zsh session opened by "
                        "[System] xterm \u2014 /usr/bin/xterm."),
         QStringLiteral("/usr/bin/xterm")},
        {QStringLiteral("Release the variables selected for ~/Projects/web-app/backend-service to this shell."),
         QStringLiteral("~/Projects/web-app/backend-service")},
        {QStringLiteral("Opened by (/usr/lib/gnome-terminal/gnome-terminal-server) just now."),
         QStringLiteral("/usr/lib/gnome-terminal/gnome-terminal-server")},
        // A command with its option, as the /proc alert gives it.
        {QStringLiteral("Paths under /proc and /dev/fd lead to a different folder in every program that reads them. "
                        "Choose the folder at its own path, as pwd -P prints it there."),
         QStringLiteral("pwd -P")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const QString whole = keepingPathsWhole(c.text);
        const QFont font = QLabel().font();
        bool plainSplits = false;
        for (int width = QFontMetrics(font).horizontalAdvance(c.path) + 8; width <= 700; width += 7) {
            EXPECT_FALSE(testing::wrapSplits(whole, font, width, c.path)) << width;
            plainSplits = plainSplits || testing::wrapSplits(c.text, font, width, c.path);
        }
        // Without the joiners the same widths do split the path, so the check above can fail.
        EXPECT_TRUE(plainSplits);
    }
}

TEST(WholePaths, OnlyPathsAreJoinedAndTheTextStaysTheSame) {
    const QString longPath = QStringLiteral("/home/ana/") + QString(80, QLatin1Char('a')) + QStringLiteral("/bin");
    struct Case {
        QString text;
        bool joined;
    };
    const Case cases[] = {
        {QStringLiteral("opened by /usr/bin/xterm."), true},
        {QStringLiteral("for ~/Projects/app"), true},
        {QStringLiteral("\u201C/opt/caf\u0065\u0301/run\u201D"), true},
        {QStringLiteral("read-only and/or half-done"), false},
        {QStringLiteral("as pwd -P prints it"), true},
        {QStringLiteral("a - b, -1 and a dash at the start:"), false},
        {QStringLiteral("~user is not a path, nor is a/b"), false},
        {QStringLiteral("too long to keep whole: ") + longPath, false},
        {QString(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const QString result = keepingPathsWhole(c.text);
        EXPECT_EQ(withoutJoiners(result), c.text);
        EXPECT_EQ(result != c.text, c.joined);
    }
    // A joiner never lands between a letter and its combining accent.
    EXPECT_FALSE(keepingPathsWhole(QStringLiteral("/caf\u0065\u0301")).contains(QStringLiteral("\u2060\u0301")));
}

}  // namespace
}  // namespace hushwarden::kit
