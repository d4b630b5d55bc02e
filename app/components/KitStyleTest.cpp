// The kit's style and palette over stock widgets, and the one button factory, offscreen with
// the fixed font.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QStyleFactory>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QTest>
#include <memory>

#include "app/components/ActionButton.h"
#include "app/components/KitColor.h"
#include "app/components/KitStyle.h"
#include "app/components/testing/KitHeadless.h"

namespace hushwarden::kit {
namespace {

KitEnvironment environment(Scheme scheme, QColor accent = KitEnvironment::defaultAccent()) {
    KitEnvironment env;
    env.scheme = scheme;
    env.accent = accent;
    env.readableAccent = scheme == Scheme::dark ? QColor(0xB4, 0xAC, 0xF9) : QColor(0x72, 0x64, 0xDF);
    return env;
}

class KitStyleTest : public ::testing::Test {
protected:
    void SetUp() override { testing::headlessKitApplication(); }
    void TearDown() override { applyKitAppearance(KitEnvironment{}); }
};

// The palette is the kit's colours for each scheme, so a stock widget and a kit control
// side by side show one window colour, one text colour and one accent.
// A line edit's clear button asks for its icon as it is made, long before it shows: the
// picture is looked up when the icon is first drawn, once, and it is Fusion's own.
TEST_F(KitStyleTest, TheClearButtonsIconIsFusionsLookedUpWhenFirstDrawn) {
    int lookups = 0;
    const QIcon deferred = deferredIcon([&lookups] {
        ++lookups;
        QPixmap square(16, 16);
        square.fill(Qt::red);
        return QIcon(square);
    });
    const QIcon copy = deferred;
    EXPECT_FALSE(copy.isNull());
    EXPECT_EQ(lookups, 0);
    EXPECT_EQ(copy.pixmap(16, 16).toImage().pixelColor(8, 8), QColor(Qt::red));
    EXPECT_EQ(deferred.pixmap(8, 8).size(), QSize(8, 8));
    EXPECT_EQ(lookups, 1);

    applyKitAppearance(environment(Scheme::light));
    QLineEdit edit;
    edit.setClearButtonEnabled(true);
    const QIcon clear = edit.style()->standardIcon(QStyle::SP_LineEditClearButton, nullptr, &edit);
    const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
    const QIcon fusionClear = fusion->standardIcon(QStyle::SP_LineEditClearButton, nullptr, &edit);
    ASSERT_FALSE(fusionClear.isNull());
    ASSERT_FALSE(clear.pixmap(16, 16).isNull());
    EXPECT_EQ(clear.pixmap(16, 16).toImage(), fusionClear.pixmap(16, 16).toImage());
}

TEST_F(KitStyleTest, ThePaletteIsTheKitsColoursInEachScheme) {
    const QColor teal(0x1A, 0x9E, 0x8F);
    for (const KitEnvironment& env :
         {environment(Scheme::light), environment(Scheme::dark), environment(Scheme::dark, teal)}) {
        SCOPED_TRACE(env.dark() ? "dark" : "light");
        const QPalette palette = kitPalette(env);
        EXPECT_EQ(palette.color(QPalette::Window), SystemColors::windowBackground(env));
        EXPECT_EQ(palette.color(QPalette::Base), SystemColors::controlBackground(env));
        EXPECT_EQ(palette.color(QPalette::WindowText), SystemColors::primaryText(env));
        EXPECT_EQ(palette.color(QPalette::Text), SystemColors::primaryText(env));
        EXPECT_EQ(palette.color(QPalette::Highlight), env.accent);
        EXPECT_EQ(palette.color(QPalette::Link), env.readable());
        EXPECT_EQ(palette.color(QPalette::ToolTipBase), SystemColors::controlBackground(env));
        // Disabled text stays readable but clearly dimmer than enabled text on the window.
        const double window = palette.color(QPalette::Window).lightnessF();
        const double enabledDistance = std::abs(palette.color(QPalette::Text).lightnessF() - window);
        const double disabledDistance =
            std::abs(palette.color(QPalette::Disabled, QPalette::Text).lightnessF() - window);
        EXPECT_LT(disabledDistance, enabledDistance);
        EXPECT_GT(disabledDistance, 0.2);
    }
}

// One style for the whole run, and every change of appearance reaches the windows that are
// already open as well as those made later.
TEST_F(KitStyleTest, AppearanceInstallsTheStyleOnceAndRecoloursOpenWindows) {
    applyKitAppearance(environment(Scheme::light));
    ASSERT_TRUE(kitStyleInstalled());
    const QStyle* installed = QApplication::style();
    QPushButton open(QStringLiteral("Cancel"));
    open.show();
    EXPECT_GT(open.palette().color(QPalette::Window).lightnessF(), 0.5);

    applyKitAppearance(environment(Scheme::dark));
    EXPECT_EQ(QApplication::style(), installed) << "the style is installed once, not per change";
    // Qt delivers the change of the application palette to open widgets through events.
    EXPECT_TRUE(QTest::qWaitFor([&] { return open.palette().color(QPalette::Window).lightnessF() < 0.5; }));
    EXPECT_EQ(open.palette().color(QPalette::Link), QColor(0xB4, 0xAC, 0xF9)) << "the readable accent on dark";
    EXPECT_EQ(kitEnvironment(&open).scheme, Scheme::dark);
    QMenu later;
    EXPECT_LT(later.palette().color(QPalette::Window).lightnessF(), 0.5);
    EXPECT_EQ(later.style(), installed);
}

// A menu's sections show their headings: "Group By" and "Sort By" stand over their entries,
// so two entries of the same name under them are told apart; a bare separator stays a line.
TEST_F(KitStyleTest, MenuSectionsShowTheirHeadings) {
    applyKitAppearance(environment(Scheme::light));
    QMenu menu;
    QAction* group = menu.addSection(QStringLiteral("Group By"));
    menu.addAction(QStringLiteral("Name"));
    QAction* line = menu.addSeparator();
    menu.addAction(QStringLiteral("None"));
    QAction* sort = menu.addSection(QStringLiteral("Sort By"));
    menu.addAction(QStringLiteral("Name"));
    menu.ensurePolished();
    menu.adjustSize();
    const QImage picture = menu.grab().toImage().convertToFormat(QImage::Format_ARGB32);
    // How many pixels of a menu row stand out from the menu's own colour: words are many.
    const auto inked = [&](QAction* action) {
        const QRect row = menu.actionGeometry(action);
        const QColor plate = picture.pixelColor(row.left() + 2, row.top());
        int count = 0;
        for (int y = row.top(); y <= row.bottom(); ++y) {
            for (int x = row.left(); x <= row.right(); ++x) {
                const QColor c = picture.pixelColor(x, y);
                if (std::abs(c.lightness() - plate.lightness()) > 60) ++count;
            }
        }
        return count;
    };
    for (QAction* heading : {group, sort}) {
        SCOPED_TRACE(heading->text().toStdString());
        EXPECT_GT(menu.actionGeometry(heading).height(), menu.actionGeometry(line).height());
        EXPECT_GT(inked(heading), 30) << "the heading's words are drawn";
    }
    EXPECT_LT(inked(line), 30) << "a separator is only its line";
}

// A stock push button draws the kit's plate: the default button of a dialog as the primary
// role, every other as the secondary one, pixel for pixel like the kit's own button.
TEST_F(KitStyleTest, StockPushButtonsDrawTheKitsPlate) {
    applyKitAppearance(environment(Scheme::light));
    struct Case {
        const char* name;
        bool isDefault;
        ButtonRole role;
    };
    for (const Case& c : {Case{"default", true, ButtonRole::primary}, Case{"plain", false, ButtonRole::secondary}}) {
        SCOPED_TRACE(c.name);
        QWidget window;
        auto* stock = new QPushButton(QString(), &window);
        stock->setDefault(c.isDefault);
        stock->setGeometry(10, 10, 120, 32);
        auto* kitButton = makeButton(QString(), c.role, false, &window);
        kitButton->setGeometry(10, 60, 120, 32);
        window.resize(160, 110);
        window.show();
        QCoreApplication::processEvents();
        const QImage picture = window.grab().toImage().convertToFormat(QImage::Format_ARGB32);
        for (const QPoint inside : {QPoint(70, 16), QPoint(70, 26), QPoint(12, 26)}) {
            const QColor a = picture.pixelColor(inside);
            const QColor b = picture.pixelColor(inside + QPoint(0, 50));
            EXPECT_NEAR(a.red(), b.red(), 3) << inside.x() << "," << inside.y();
            EXPECT_NEAR(a.green(), b.green(), 3);
            EXPECT_NEAR(a.blue(), b.blue(), 3);
        }
        EXPECT_GE(stock->sizeHint().height(), 32);
    }
    // Dialog buttons carry words only, as the kit's do.
    QDialogButtonBox box(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    for (QAbstractButton* button : box.buttons()) EXPECT_TRUE(button->icon().isNull()) << button->text().toStdString();
}

// Scroll bars have no arrow buttons: the whole bar is the groove, the slider's share of it is
// the page's share of the content, and a click beyond the slider pages instead of stepping.
TEST_F(KitStyleTest, ScrollBarsAreAGrooveWithAProportionalSlider) {
    QScrollBar bar(Qt::Vertical);
    bar.setRange(0, 300);
    bar.setPageStep(100);
    bar.resize(12, 400);
    bar.setValue(300);
    QStyleOptionSlider option;
    option.initFrom(&bar);
    option.orientation = Qt::Vertical;
    option.minimum = bar.minimum();
    option.maximum = bar.maximum();
    option.pageStep = bar.pageStep();
    option.sliderPosition = bar.value();
    option.sliderValue = bar.value();
    option.rect = bar.rect();
    const QStyle* style = QApplication::style();
    EXPECT_EQ(style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarGroove, &bar), bar.rect());
    EXPECT_TRUE(style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarAddLine, &bar).isEmpty());
    const QRect slider = style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, &bar);
    EXPECT_EQ(slider.height(), 100) << "a quarter of the bar for a quarter of the content";
    EXPECT_EQ(slider.bottom(), bar.rect().bottom()) << "at the end of the range the slider reaches the end";
    option.sliderPosition = 0;
    EXPECT_EQ(style->hitTestComplexControl(QStyle::CC_ScrollBar, &option, QPoint(6, 399), &bar),
              QStyle::SC_ScrollBarAddPage);
    EXPECT_EQ(style->hitTestComplexControl(QStyle::CC_ScrollBar, &option, QPoint(6, 5), &bar),
              QStyle::SC_ScrollBarSlider);
}

// The one factory gives every role its look: weight, label colour, size and outline.
TEST_F(KitStyleTest, TheFactoryGivesEachRoleItsLook) {
    const KitEnvironment env = environment(Scheme::light);
    QWidget window;
    setKitEnvironment(&window, env);
    struct Case {
        ButtonRole role;
        bool compact;
        QFont::Weight weight;
        QColor label;
        int height;
    };
    const Case cases[] = {
        {ButtonRole::primary, false, QFont::DemiBold, SystemColors::primaryText(env), 32},
        {ButtonRole::accented, true, QFont::DemiBold, SystemColors::primaryText(env), 28},
        {ButtonRole::secondary, false, QFont::Medium, SystemColors::primaryText(env), 32},
        {ButtonRole::destructive, true, QFont::Medium, SystemColors::red(env), 28},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.role));
        const std::unique_ptr<StyledButton> button(
            makeButton(QStringLiteral("Save"), c.role, c.compact, &window, QStringLiteral("hushwarden.save")));
        EXPECT_EQ(button->parentWidget(), &window);
        EXPECT_EQ(button->objectName(), QStringLiteral("hushwarden.save"));
        EXPECT_EQ(button->style().role(), c.role);
        EXPECT_EQ(button->style().form(), ActionButtonStyle::Form::roundedRectangle);
        const ActionButtonLook look = button->targetLook();
        EXPECT_EQ(look.weight, c.weight);
        EXPECT_EQ(look.label, c.label);
        EXPECT_EQ(button->sizeHint().height(), c.height);
        EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);
    }
    EXPECT_TRUE(makeButton(QStringLiteral("Later"), ButtonRole::secondary, false, &window)->objectName().isEmpty());
}

}  // namespace
}  // namespace hushwarden::kit
