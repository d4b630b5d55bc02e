// The symbols as icons: every name in the table has a shape, a theme icon is taken only as
// its monochrome variant, and whichever shape is drawn takes the colour asked for.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QTemporaryDir>

#include "app/components/KitColor.h"
#include "app/components/KitEnvironment.h"
#include "app/components/KitSymbols.h"
#include "app/components/testing/KitHeadless.h"

namespace hushwarden::kit {
namespace {

int coveredPixels(const QImage& image) {
    int covered = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) covered += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
    }
    return covered;
}

QImage painted(std::string_view symbol, const QColor& color) {
    QImage image(32, 32, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    paintSymbol(painter, symbol, QRectF(0, 0, 32, 32), color);
    return image;
}

class KitSymbolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::headlessKitApplication();
        // The machine's desktop theme is not the test's: no theme unless a test sets one.
        savedTheme_ = QIcon::themeName();
        savedPaths_ = QIcon::themeSearchPaths();
        QIcon::setThemeName(QString());
    }
    void TearDown() override {
        QIcon::setThemeSearchPaths(savedPaths_);
        QIcon::setThemeName(savedTheme_);
    }

private:
    QString savedTheme_;
    QStringList savedPaths_;
};

// Every name of the one table draws its own shape: a shape missing from the application's
// resources would draw nothing, and a row pointing at the unknown ring would hide a gap.
TEST_F(KitSymbolsTest, EveryTableSymbolDrawsItsOwnShippedShape) {
    const QImage ring = symbolImage("no.such.symbol", QSize(32, 32), Qt::black);
    ASSERT_GT(coveredPixels(ring), 0);
    for (const SymbolIconName& row : symbolIconNames()) {
        const std::string symbol(row.symbol);
        SCOPED_TRACE(symbol);
        EXPECT_TRUE(QFile::exists(QStringLiteral(":/hushwarden/symbols/%1.svg")
                                      .arg(QString::fromLatin1(row.shape.data(), qsizetype(row.shape.size())))));
        EXPECT_EQ(symbolSource(row.symbol), SymbolSource::shipped);
        const QImage image = symbolImage(row.symbol, QSize(32, 32), Qt::black);
        EXPECT_GT(coveredPixels(image), 40);
        if (row.shape != "circle") {
            EXPECT_NE(image, ring);
        }
    }
}

// The names the application writes reach their row: exactly, without ".fill", or by their
// first word; anything else is the ring.
TEST_F(KitSymbolsTest, NamesFindTheirRowByTheirWords) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"lock.fill", "lock-fill"},
        {"lock.shield.fill", "shield-lock"},
        {"lock.doc.fill", "doc-lock"},
        {"exclamationmark.triangle.fill", "triangle-exclamation-fill"},
        {"exclamationmark.triangle", "triangle-exclamation"},
        {"terminal.fill", "terminal"},
        {"clock.badge.exclamationmark", "clock-exclamation"},
        {"key.radiowaves", "key"},
        {"made.up.name", "circle"},
        {"", "circle"},
    };
    for (const auto& [symbol, shape] : cases) {
        SCOPED_TRACE(std::string(symbol));
        EXPECT_EQ(symbolIconName(symbol).shape, shape);
    }
}

// A shipped shape takes the kit colour asked for, in either scheme: the pupil of the eye is
// solid, so its centre is exactly that colour.
TEST_F(KitSymbolsTest, TheShippedShapeTakesTheRequestedKitColourInBothSchemes) {
    for (const Scheme scheme : {Scheme::light, Scheme::dark}) {
        KitEnvironment env;
        env.scheme = scheme;
        for (const QColor& color : {SystemColors::secondaryText(env), env.readable(), SystemColors::orange(env),
                                    SystemColors::red(env)}) {
            SCOPED_TRACE(color.name(QColor::HexArgb).toStdString() + (env.dark() ? " dark" : " light"));
            const QColor opaque(color.red(), color.green(), color.blue());
            const QImage image = painted("eye.fill", opaque);
            EXPECT_EQ(image.pixelColor(16, 16), opaque);
        }
    }
}

// A theme's symbolic icon is used and tinted; a theme's full-colour icon of the same name is
// not, since it would ignore the kit's colours: the shipped shape stands in.
TEST_F(KitSymbolsTest, AThemeIconIsUsedOnlyAsItsSymbolicVariantAndTinted) {
    QTemporaryDir root;
    ASSERT_TRUE(root.isValid());
    QDir themes(root.path());
    ASSERT_TRUE(themes.mkpath(QStringLiteral("Fixture/scalable/actions")));
    const auto write = [&](const QString& path, const QByteArray& text) {
        QFile file(themes.filePath(path));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text);
    };
    write(QStringLiteral("Fixture/index.theme"),
          "[Icon Theme]\nName=Fixture\nComment=Test\nDirectories=scalable/actions\n\n"
          "[scalable/actions]\nSize=16\nMinSize=8\nMaxSize=512\nType=Scalable\n");
    // A symbolic icon fills its whole square in the theme's grey; the full-colour one in red.
    const QByteArray square = R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16">)"
                              R"(<rect width="16" height="16" fill="%1"/></svg>)";
    write(QStringLiteral("Fixture/scalable/actions/view-reveal-symbolic.svg"), QByteArray(square).replace("%1", "#bebebe"));
    write(QStringLiteral("Fixture/scalable/actions/dialog-warning.svg"), QByteArray(square).replace("%1", "#ff0000"));
    QIcon::setThemeSearchPaths({root.path()});
    QIcon::setThemeName(QStringLiteral("Fixture"));

    const QColor accent(0x72, 0x64, 0xDF);
    EXPECT_EQ(symbolSource("eye.fill"), SymbolSource::theme);
    EXPECT_EQ(painted("eye.fill", accent).pixelColor(1, 1), accent);

    EXPECT_EQ(symbolSource("exclamationmark.triangle.fill"), SymbolSource::shipped);
    const QImage warning = painted("exclamationmark.triangle.fill", accent);
    EXPECT_EQ(qAlpha(warning.pixel(1, 1)), 0);
    EXPECT_GT(coveredPixels(warning), 40);
}

}  // namespace
}  // namespace hushwarden::kit
