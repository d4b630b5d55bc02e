// The kit's controls as widgets, offscreen with the fixed font: sizes, hit areas, selection
// rules, cursors, accessibility and what reduce transparency draws.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QBoxLayout>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <algorithm>
#include <memory>

#include "app/components/ActionButton.h"
#include "app/components/GlassSegmentedControl.h"
#include "app/components/NavigationTabs.h"
#include "app/components/Panels.h"
#include "app/components/StyledInput.h"
#include "app/components/KitStyle.h"
#include "app/components/KitTransitions.h"
#include "app/components/StyledToggle.h"
#include "app/components/Surfaces.h"
#include "app/components/WindowSheet.h"
#include "app/components/testing/KitHeadless.h"

namespace hushwarden::kit {
namespace {

// Gives each test a fresh window with the default environment, so what a test sets on the window
// ends with it. State set on the whole application is not covered: a test that changes it has to
// put it back itself.
class KitControls : public ::testing::Test {
protected:
    void SetUp() override {
        // Qt needs its application object before the first widget is built, so this comes before
        // the window.
        testing::headlessKitApplication();
        window_ = std::make_unique<QWidget>();
        window_->resize(1100, 700);
        // Set on the window, the environment reaches the controls placed inside it, since they
        // read that of their nearest holder.
        setKitEnvironment(window_.get(), KitEnvironment{});
    }

    // Places a control in the window at (40, 40) with its size hint and shows the window.
    template <class W>
    W* place(W* widget) {
        // The window takes ownership here, so tests do not delete what they place.
        widget->setParent(window_.get());
        widget->move(40, 40);
        // A plain widget without a layout has an invalid hint of -1 by -1 and keeps its own size.
        // Any valid hint replaces the size set before, which is why some tests resize again after
        // placing.
        if (widget->sizeHint().isValid()) widget->resize(widget->sizeHint());
        window_->show();
        // Delivers the posted show and layout events, so a test can read geometry as soon as this
        // returns.
        QCoreApplication::processEvents();
        return widget;
    }

    void setEnvironment(const KitEnvironment& env) { setKitEnvironment(window_.get(), env); }

    // Hands the widget an enter event directly, without a real pointer. Qt delivers enter events
    // to disabled widgets as well, so the tests on disabled controls check that the control itself
    // ignores the hover.
    static void enter(QWidget* widget) {
        QEnterEvent event(QPointF(3, 3), QPointF(3, 3), QPointF(3, 3));
        QCoreApplication::sendEvent(widget, &event);
    }

    // Renders a widget and its children alone, on a transparent image.
    static QImage render(QWidget* widget) {
        // One fixed pixel format, whatever the platform's pixmaps use, lets tests read alpha with
        // qAlpha and compare two renders with ==.
        return widget->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    }

    std::unique_ptr<QWidget> window_;
};

// Builds the three-option configuration that most segment tests start from. onSelect only appends
// to the vector and never updates the selection, so the control keeps showing "light" until the
// test calls setSelection. Only the pointer is captured: the vector has to outlive every
// activation. The hint is left unset.
GlassSegmentedControl::Configuration appearanceConfiguration(std::vector<QString>* selected,
                                                             const QStringList& disabled = {}) {
    GlassSegmentedControl::Configuration c;
    c.options = {"dark", "light", "system"};
    c.selection = "light";
    c.size = SegmentedControlSize::compact;
    c.groupLabel = "Appearance";
    // The list is captured by value, so the rule stays valid after the caller's argument is gone.
    c.isEnabled = [disabled](const QString& o) { return !disabled.contains(o); };
    c.accessibilityLabel = [](const QString& o) { return o.toUpper(); };
    c.accessibilityIdentifier = [](const QString& o) { return "appearance-" + o; };
    c.onSelect = [selected](const QString& o) { selected->push_back(o); };
    c.label = [](const QString& o) { return o; };
    return c;
}

// A button's width is its measured label plus a constant, 28 for the regular size and 22 for the
// compact one. The tolerance of 1 absorbs the rounding of a fractional text width to whole pixels.
TEST_F(KitControls, ButtonSizesFollowTheLabelAndTheCompactness) {
    auto* regular = place(new StyledButton(ActionButtonStyle::Role::primary, false,
                                           ActionButtonStyle::Form::roundedRectangle, "Save"));
    const qreal label = QFontMetricsF(regular->font()).horizontalAdvance("Save");
    EXPECT_EQ(regular->height(), 32);
    EXPECT_NEAR(regular->width(), label + 28, 1.0);
    auto* compact = new StyledButton(ActionButtonStyle::Role::secondary, true, ActionButtonStyle::Form::pill, "Later");
    EXPECT_EQ(compact->sizeHint().height(), 28);
    EXPECT_NEAR(compact->sizeHint().width(), QFontMetricsF(compact->font()).horizontalAdvance("Later") + 22, 1.0);
    // This button was never placed, so no parent would delete it.
    delete compact;
}

// Clicks count by the drawn shape, not by the bounding rectangle. With a height of 28 the left cap
// has its centre at (14, 14) and radius 14; the point (1, 1) lies about 18.4 away from it and
// misses.
TEST_F(KitControls, APillCornerMissesAndItsPaddingHits) {
    auto* pill = place(new StyledButton(ActionButtonStyle::Role::primary, true, ActionButtonStyle::Form::pill, "Unlock"));
    QSignalSpy clicks(pill, &QAbstractButton::clicked);
    QTest::mouseClick(pill, Qt::LeftButton, {}, QPoint(1, 1));
    QTest::mouseClick(pill, Qt::LeftButton, {}, QPoint(pill->width() - 2, pill->height() - 2));
    EXPECT_EQ(clicks.count(), 0);
    QTest::mouseClick(pill, Qt::LeftButton, {}, QPoint(pill->height() / 2, pill->height() / 2));  // on the padding
    EXPECT_EQ(clicks.count(), 1);

    auto* rounded = place(new StyledButton(ActionButtonStyle::Role::primary, false,
                                           ActionButtonStyle::Form::roundedRectangle, "Save"));
    // A second spy is needed because a spy listens to one object only.
    QSignalSpy roundedClicks(rounded, &QAbstractButton::clicked);
    QTest::mouseClick(rounded, Qt::LeftButton, {}, QPoint(1, 1));
    EXPECT_EQ(roundedClicks.count(), 0);
    // Half way down the 32 high button, x = 4 is clear of the corner arcs and still left of the
    // text, so the padding is what gets hit.
    QTest::mouseClick(rounded, Qt::LeftButton, {}, QPoint(4, 16));
    EXPECT_EQ(roundedClicks.count(), 1);
}

// Disabling has to undo the cursor and the hover tint at once, although the pointer has not left
// the button, and a later enter event must not bring the hover back.
TEST_F(KitControls, ButtonHoverCursorAndDisabledState) {
    auto* button = place(new StyledButton(ActionButtonStyle::Role::primary, false,
                                          ActionButtonStyle::Form::roundedRectangle, "Save"));
    EXPECT_EQ(button->cursor().shape(), Qt::PointingHandCursor);
    enter(button);
    EXPECT_TRUE(button->isHovering());
    EXPECT_TRUE(button->targetLook().hoverTint.isValid());
    button->setEnabled(false);
    EXPECT_EQ(button->cursor().shape(), Qt::ArrowCursor);
    EXPECT_FALSE(button->targetLook().hoverTint.isValid());
    enter(button);
    EXPECT_FALSE(button->isHovering());
    // The button's opacity and shadow are carried by its graphics effect, so they are read there
    // and not from rendered pixels.
    auto* effect = dynamic_cast<FinishEffect*>(button->graphicsEffect());
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(effect->currentFinish().opacity, kDisabledOpacity);
    EXPECT_EQ(effect->currentFinish().shadows.at(0).radius, 7);
    // An empty accessible name is fine, because Qt then announces a button by its text; the check
    // follows the same fallback.
    EXPECT_EQ(button->accessibleName().isEmpty() ? button->text() : button->accessibleName(), "Save");
}

TEST_F(KitControls, InputIsFortyHighAndAClickInItsMarginFocusesButNotOutsideItsCorners) {
    auto* input = place(new StyledInput("Search", "magnifyingglass", 260, "Search variables", "variables-search"));
    input->resize(1, 1);  // a fixed size the layout cannot change
    EXPECT_EQ(input->size(), QSize(260, 40));
    EXPECT_EQ(input->field()->objectName(), "variables-search");
    EXPECT_EQ(input->field()->accessibleName(), "Search variables");
    EXPECT_EQ(input->cursor().shape(), Qt::IBeamCursor);
    input->setFocused(false);  // a shown window focuses its first field by itself
    // The spy starts after the focus was cleared, so it records only what the clicks below cause.
    QSignalSpy focus(input, &StyledInput::focusChanged);

    QTest::mouseClick(input, Qt::LeftButton, {}, QPoint(1, 1));  // outside the rounded corner
    EXPECT_FALSE(input->focused());
    QTest::mouseClick(input, Qt::LeftButton, {}, QPoint(5, 20));  // the leading margin
    EXPECT_TRUE(input->focused());
    // One signal for two clicks shows that the miss in the corner reported nothing. ASSERT stops
    // the test here because the next line reads the first record.
    ASSERT_EQ(focus.count(), 1);
    EXPECT_TRUE(focus.at(0).at(0).toBool());

    input->setFocused(false);
    EXPECT_FALSE(input->focused());
    const QPoint symbol = input->symbolRect().center().toPoint();
    QTest::mouseClick(input, Qt::LeftButton, {}, symbol);  // on the symbol
    EXPECT_TRUE(input->focused());
    const auto* effect = dynamic_cast<FinishEffect*>(input->graphicsEffect());
    ASSERT_NE(effect, nullptr);
    // The focus shadow eases in. Finishing the animators jumps to the end, so the radius is read
    // at its final value and not part of the way there.
    for (Animator* a : input->findChildren<Animator*>()) a->finish();
    EXPECT_EQ(effect->currentFinish().shadows.at(0).radius, 14);
}

// The whole row acts as the switch: the click on the label turns it on and the one in the gap
// beside the switch turns it off again.
TEST_F(KitControls, ToggleFlipsFromTheLabelAndNotWhenDisabled) {
    auto* toggle = place(new StyledToggle("Open at login"));
    EXPECT_EQ(toggle->switchRect().size(), QSizeF(39, 22));
    EXPECT_EQ(toggle->cursor().shape(), Qt::PointingHandCursor);
    QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(3, toggle->height() / 2));  // on the label
    EXPECT_TRUE(toggle->isChecked());
    const int gap = static_cast<int>(toggle->switchRect().left()) - 4;  // between label and switch
    QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(gap, toggle->height() / 2));
    EXPECT_FALSE(toggle->isChecked());

    toggle->setEnabled(false);
    EXPECT_EQ(toggle->cursor().shape(), Qt::ArrowCursor);
    // The click lands in the middle of the switch, so only the disabled state can be what stops
    // it.
    QTest::mouseClick(toggle, Qt::LeftButton, {}, toggle->switchRect().center().toPoint());
    EXPECT_FALSE(toggle->isChecked());
}

// Travel and knob together take 17 + 17 = 34 of the 39 wide switch, which leaves 5 for the space
// at both ends. knobRect is read straight after setChecked, so it has to answer with the resting
// place, not with an animated one.
TEST_F(KitControls, ToggleKnobTravelsSeventeenPoints) {
    auto* toggle = place(new StyledToggle(""));
    const QRectF off = toggle->knobRect();
    EXPECT_EQ(off.size(), QSizeF(17, 17));
    toggle->setChecked(true);
    EXPECT_NEAR(toggle->knobRect().left() - off.left(), 17, 1e-9);
    // With an empty label the widget is exactly as large as its switch, with no gap left over for
    // text.
    EXPECT_EQ(toggle->size(), QSize(39, 22));
}

// The long title must not widen its tab: both stay at 148 by 44. The point (74, 22) clicked below
// is therefore the middle of a tab.
TEST_F(KitControls, TabsAreFixedSizeAndTheBarMovesItsPillToTheClickedTab) {
    auto* bar = new NavigationTabBar;
    bar->addTab("Variables", "variables");
    bar->addTab("An unusually long section title", "long");
    bar->setSelectedIndex(0, false);
    place(bar);
    EXPECT_EQ(bar->tab(0)->size(), QSize(148, 44));
    EXPECT_EQ(bar->tab(1)->size(), QSize(148, 44));
    EXPECT_EQ(bar->tab(1)->objectName(), "long");
    QSignalSpy activated(bar, &NavigationTabBar::tabActivated);
    QTest::mouseClick(bar->tab(1), Qt::LeftButton, {}, QPoint(74, 22));
    ASSERT_EQ(activated.count(), 1);
    EXPECT_EQ(bar->selectedIndex(), 1);
    EXPECT_TRUE(bar->tab(1)->isSelected());
    EXPECT_FALSE(bar->tab(0)->isSelected());
    // The pill is still on its way after the click. Finishing the glide puts it at its end, where
    // it can be compared exactly.
    for (Glide* g : bar->findChildren<Glide*>()) g->finish();
    EXPECT_EQ(bar->pillRect(), QRectF(bar->tab(1)->geometry()));

    // Disabling one tab must change the cursor and hover of that tab alone; its neighbour keeps
    // the pointing hand.
    bar->tab(0)->setEnabled(false);
    EXPECT_EQ(bar->tab(0)->cursor().shape(), Qt::ArrowCursor);
    EXPECT_EQ(bar->tab(1)->cursor().shape(), Qt::PointingHandCursor);
    enter(bar->tab(0));
    EXPECT_FALSE(bar->tab(0)->isHovering());
}

TEST_F(KitControls, HoverEasesInUnlessMotionIsReduced) {
    // Finds the animators among the widget's child objects, so it sees any easing the tab runs,
    // whichever property is moving. A widget without animators counts as still.
    const auto anyRunning = [](QWidget* w) {
        const auto animators = w->findChildren<Animator*>();
        return std::any_of(animators.begin(), animators.end(), [](const Animator* a) { return a->running(); });
    };
    auto* bar = new NavigationTabBar;
    bar->addTab("Variables", "variables");
    bar->addTab("Activity", "activity");
    place(bar);
    enter(bar->tab(1));
    EXPECT_TRUE(anyRunning(bar->tab(1)));

    KitEnvironment calm;
    calm.reduceMotion = true;
    setEnvironment(calm);
    // Uses the tab that has not been hovered yet, since the other one may still be finishing the
    // ease it started before the environment changed.
    enter(bar->tab(0));
    EXPECT_FALSE(anyRunning(bar->tab(0)));
    // Press and release are sent apart so that the scale can be read while the button is held
    // down.
    QTest::mousePress(bar->tab(0), Qt::LeftButton, {}, QPoint(74, 22));
    EXPECT_EQ(bar->tab(0)->shownScale(), 1);  // no shrink with reduce motion
    QTest::mouseRelease(bar->tab(0), Qt::LeftButton, {}, QPoint(74, 22));
}

// The pill glides to a clicked tab and ends on it, with reduced motion too (along a short
// ease-out then, not a spring).
TEST_F(KitControls, TheTabsPillGlidesWithOrWithoutReducedMotion) {
    auto* bar = new NavigationTabBar;
    bar->addTab("Variables", "variables");
    bar->addTab("Activity", "activity");
    bar->setSelectedIndex(0, false);
    // Placing the bar after selecting tab 0 starts the test with the pill at rest, so the first
    // pass sees only the glide its own click causes.
    place(bar);
    for (const bool reduceMotion : {false, true}) {
        KitEnvironment env;
        env.reduceMotion = reduceMotion;
        setEnvironment(env);
        // Picks the tab that is not selected, so the passes go opposite ways: 0 to 1 with full
        // motion, then 1 to 0 with reduced motion.
        const int to = bar->selectedIndex() == 0 ? 1 : 0;
        QTest::mouseClick(bar->tab(to), Qt::LeftButton, {}, QPoint(74, 22));
        EXPECT_EQ(bar->selectedIndex(), to) << "the selection is in place at once";
        EXPECT_NE(bar->pillRect(), QRectF(bar->tab(to)->geometry())) << "reduce motion " << reduceMotion;
        // Waits for the real animation instead of finishing it, which proves that it ends exactly
        // on the tab by itself.
        EXPECT_TRUE(QTest::qWaitFor([&] { return bar->pillRect() == QRectF(bar->tab(to)->geometry()); }));
    }
}

// A panel's slot shows or hides at once, so focus, hit areas and tests see the new state;
// only its drawing moves for a moment, and it ends drawn exactly as it would be without one.
TEST_F(KitControls, APanelIsInPlaceAtOnceAndOnlyItsDrawingFollows) {
    auto* page = new QWidget;
    page->resize(400, 300);
    auto* column = new QVBoxLayout(page);
    auto* list = new QPushButton("A row");
    // A push button normally keeps its height. The expanding policy lets the list take whatever
    // the slot leaves free, so opening and closing the slot visibly changes the layout.
    list->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    column->addWidget(list, 1);
    // The slot is the layout's item and is what revealPanel shows and hides; the panel only fills
    // it.
    auto* slot = new QWidget;
    auto* slotColumn = new QVBoxLayout(slot);
    auto* panel = new GlassListSurface(slot);
    panel->setMinimumHeight(80);
    auto* done = new QPushButton("Done", panel);
    done->setObjectName("done");
    slotColumn->addWidget(panel);
    column->addWidget(slot);
    slot->hide();
    place(page);
    // Placing the page resized it to its hint, so the wanted size is set again.
    page->resize(400, 300);
    window_->activateWindow();
    // hasFocus holds only in the active window, so the focus checks below would fail for the wrong
    // reason without this wait.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window_.get()));

    // Whether a rectangle of a picture shows only the page's background (its corner, in the
    // layout's margin, shows that).
    const auto blank = [](const QImage& image, const QRect& area) {
        // The corner pixel of the picture itself is the reference, so the check needs no knowledge
        // of the palette.
        const QRgb background = image.pixel(image.width() - 1, image.height() - 1);
        // bottom() and right() name the last row and column inside the rectangle, hence <= in both
        // loops.
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x) {
                if (image.pixel(x, y) != background) return false;
            }
        }
        return true;
    };
    revealPanel(slot, true, Motion::easeOut(0.2));
    EXPECT_TRUE(slot->isVisible());
    // Laid out but not yet moved (the animation steps only in the event loop): the panel
    // starts wholly below its slot and transparent.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    // An area without height has no pixels to compare and would pass as blank, so the slot must
    // have been laid out before the next check means anything.
    ASSERT_GT(slot->height(), 0);
    EXPECT_TRUE(blank(render(page), slot->geometry()));
    done->setFocus();
    EXPECT_TRUE(done->hasFocus()) << "the arriving panel takes the focus at once";
    EXPECT_TRUE(transitionRunning(page));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !transitionRunning(page); }));
    EXPECT_EQ(slot->graphicsEffect(), nullptr) << "the slot draws itself plainly again";
    const QImage arrived = render(page);
    EXPECT_FALSE(blank(arrived, slot->geometry()));
    // Closing and opening again without motion produces the reference picture that the animated
    // arrival has to match pixel for pixel.
    revealPanel(slot, false, Motion::immediate());
    revealPanel(slot, true, Motion::immediate());
    EXPECT_FALSE(transitionRunning(page));
    QCoreApplication::processEvents();
    EXPECT_EQ(render(page), arrived) << "an animated arrival ends as an immediate one";

    // The button must hold the focus again, or the check that closing takes it away would prove
    // nothing.
    done->setFocus();
    // Read before closing, because the layout gives this space to the list as soon as the slot
    // hides.
    const QRect old = slot->geometry();
    // Counts the page's direct children only; the picture of the leaving panel is one of them for
    // a while, and the same count at the end shows that it went.
    const auto childrenBefore = page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).size();
    revealPanel(slot, false, Motion::springy(0.38, 0.78));
    EXPECT_FALSE(slot->isVisible());
    // Delivers the layout requests alone. The list has then grown behind the picture, while the
    // animation has not taken its first step.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    EXPECT_EQ(render(page).copy(old), arrived.copy(old)) << "the picture starts where the panel was";
    EXPECT_FALSE(done->hasFocus()) << "focus leaves a closing panel at once";
    EXPECT_TRUE(transitionRunning(page)) << "a picture of it leaves";
    QCoreApplication::processEvents();
    // childAt passes over widgets that are transparent for mouse events, so finding the list under
    // the picture shows where a click would go.
    EXPECT_EQ(page->childAt(old.center()), list) << "the list fills the space, the picture takes no clicks";
    EXPECT_TRUE(QTest::qWaitFor([&] { return !transitionRunning(page); }));
    // Carries out pending deleteLater requests now, so the count does not depend on when the event
    // loop would get to them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly).size(), childrenBefore)
        << "the picture is gone";

    // Nothing moves with an immediate motion, nor off screen, nor for a slot whose own effect
    // an animation would replace.
    revealPanel(slot, true, Motion::immediate());
    EXPECT_FALSE(transitionRunning(page));
    revealPanel(slot, false, Motion::immediate());
    // The slot is opened and closed with a real motion while the window is hidden; it must change
    // state without starting a transition.
    window_->hide();
    revealPanel(slot, true, Motion::easeOut(0.2));
    EXPECT_FALSE(transitionRunning(page));
    revealPanel(slot, false, Motion::easeOut(0.2));
    EXPECT_FALSE(transitionRunning(page));
    window_->show();
    // A widget holds one graphics effect at a time and Qt deletes the old one when another is set.
    // The pointer comparison below shows that the caller's effect survived.
    auto* own = new QGraphicsOpacityEffect(slot);
    slot->setGraphicsEffect(own);
    revealPanel(slot, true, Motion::easeOut(0.2));
    EXPECT_FALSE(transitionRunning(page));
    EXPECT_EQ(slot->graphicsEffect(), own);
}

// The application follows the desktop's wish for reduced motion at once: the environment
// every control reads (the rest of it kept), Qt's own effects and its widget animations.
TEST_F(KitControls, ReducedMotionReachesTheEnvironmentAndQtsOwnEffects) {
    // The dark scheme stands for the rest of the environment: it differs from the default, so
    // losing it when the motion setting changes would show.
    KitEnvironment dark;
    dark.scheme = Scheme::dark;
    applyKitAppearance(dark);
    // The style's own duration is taken before anything changes and serves as the value that must
    // return.
    const int usual = QApplication::style()->styleHint(QStyle::SH_Widget_Animation_Duration, nullptr, nullptr);
    // The platform may have these effects off already. The expected value is then false on both
    // passes, so the test also holds there.
    const bool platformEffects = QApplication::isEffectEnabled(Qt::UI_General);
    // Switches the reduction on first and off second, so the second pass checks that the usual
    // values come back.
    for (const bool reduce : {true, false}) {
        applyKitReduceMotion(reduce);
        EXPECT_EQ(kitEnvironment(nullptr).reduceMotion, reduce);
        EXPECT_EQ(kitEnvironment(nullptr).scheme, Scheme::dark);
        EXPECT_EQ(QApplication::isEffectEnabled(Qt::UI_General), platformEffects && !reduce);
        EXPECT_EQ(QApplication::style()->styleHint(QStyle::SH_Widget_Animation_Duration, nullptr, nullptr),
                  reduce ? 0 : usual);
    }
    // The appearance belongs to the whole application and outlives this test's window, so the
    // default is restored for the tests that follow.
    applyKitAppearance(KitEnvironment{});
}

// The control's size follows from its parts: three compact segments give 3 * 66 + 2 * 4 spacing +
// 2 * 3 padding = 212, and 28 + 6 = 34 high. Two wide ones give 2 * 146 + 4 + 6 = 302, and 30 + 6
// = 36.
TEST_F(KitControls, SegmentedControlSizes) {
    std::vector<QString> selected;
    auto compact = appearanceConfiguration(&selected);
    auto* three = place(new GlassSegmentedControl(compact));
    EXPECT_EQ(three->sizeHint(), QSize(212, 34));
    EXPECT_EQ(three->size(), QSize(212, 34));
    auto wide = appearanceConfiguration(&selected);
    wide.options = {"confirm", "unlocked"};
    wide.selection = "confirm";
    wide.size = SegmentedControlSize::wide;
    auto* two = place(new GlassSegmentedControl(wide));
    EXPECT_EQ(two->size(), QSize(302, 36));
    EXPECT_EQ(two->segments().at(0)->size(), QSize(146, 30));
}

// Five activations are tried and two count. The one on the selected segment is reported too,
// because the caller decides what a repeated choice means.
TEST_F(KitControls, SegmentedControlReportsEveryEnabledActivationAndNeverADisabledOne) {
    std::vector<QString> selected;
    auto* control = place(new GlassSegmentedControl(appearanceConfiguration(&selected, {"system"})));
    QTest::mouseClick(control->segment("light"), Qt::LeftButton, {}, QPoint(33, 14));  // already selected
    QTest::mouseClick(control->segment("dark"), Qt::LeftButton, {}, QPoint(33, 14));
    QTest::mouseClick(control->segment("system"), Qt::LeftButton, {}, QPoint(33, 14));  // disabled
    // Tries the disabled segment from code as well, where no hit test is involved.
    control->segment("system")->click();
    QTest::mouseClick(control->segment("dark"), Qt::LeftButton, {}, QPoint(1, 1));  // outside the capsule
    EXPECT_EQ(selected, (std::vector<QString>{"light", "dark"}));
    // The control draws the caller's selection only.
    EXPECT_EQ(control->selection(), "light");
    control->setSelection("dark");
    // The indicator glides to the new segment; finishing it allows an exact comparison with the
    // segment's geometry.
    for (Glide* g : control->findChildren<Glide*>()) g->finish();
    EXPECT_EQ(control->indicatorRect(), QRectF(control->segment("dark")->geometry()));
    EXPECT_EQ(control->segment("system")->cursor().shape(), Qt::ArrowCursor);
    enter(control->segment("system"));
    EXPECT_FALSE(control->segment("system")->isHovering());
    enter(control->segment("light"));
    EXPECT_TRUE(control->segment("light")->isHovering());

    // A selection that matches no option is allowed: no segment is selected and the indicator
    // disappears.
    control->setSelection("none of them");
    EXPECT_TRUE(control->indicatorRect().isEmpty());
}

// Checks what a screen reader is told: the control is a named group and its segments are radio
// buttons whose value spells out the selection.
TEST_F(KitControls, SegmentAccessibility) {
    std::vector<QString> selected;
    auto configuration = appearanceConfiguration(&selected, {"system"});
    configuration.accessibilityHint = [](const QString& o) { return "Use the " + o + " look"; };
    auto* control = place(new GlassSegmentedControl(configuration));
    // Qt keeps and frees the interfaces it returns here, so the test must not delete them.
    QAccessibleInterface* group = QAccessible::queryAccessibleInterface(control);
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(group->role(), QAccessible::Grouping);
    EXPECT_EQ(group->text(QAccessible::Name), "Appearance");

    QAccessibleInterface* light = QAccessible::queryAccessibleInterface(control->segment("light"));
    ASSERT_NE(light, nullptr);
    EXPECT_EQ(light->role(), QAccessible::RadioButton);
    EXPECT_EQ(light->text(QAccessible::Name), "LIGHT");
    EXPECT_EQ(light->text(QAccessible::Value), "Selected");
    EXPECT_EQ(light->text(QAccessible::Description), "Use the light look");
    EXPECT_TRUE(light->state().checkable);
    EXPECT_TRUE(light->state().checked);
    EXPECT_EQ(control->segment("light")->objectName(), "appearance-light");

    QAccessibleInterface* system = QAccessible::queryAccessibleInterface(control->segment("system"));
    EXPECT_EQ(system->text(QAccessible::Value), "Not selected");
    EXPECT_FALSE(system->state().checked);
    // Pressing through accessibility follows the same rule as a click. The disabled segment
    // reports nothing, so "dark" ends up as the only entry.
    system->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QAccessibleInterface* dark = QAccessible::queryAccessibleInterface(control->segment("dark"));
    dark->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(selected, std::vector<QString>{"dark"});

    // With an unknown selection every segment must say that it is not selected, including the one
    // that was selected before.
    control->setSelection("nothing");
    for (GlassSegmentButton* s : control->segments()) {
        EXPECT_EQ(QAccessible::queryAccessibleInterface(s)->text(QAccessible::Value), "Not selected");
    }
}

// The arrows move among the segments that can be chosen, in the order the row shows them, and
// choose the one they reach; where none is left that way the keyboard stays put. An arrow
// with a modifier is not the group's.
TEST_F(KitControls, SegmentArrowsPassOverDisabledSegmentsAndFollowTheRowsDirection) {
    // One key press on a fresh control. The options stand in the order dark, light, system, and
    // the control starts with `from` both selected and focused.
    struct Case {
        const char* label;
        Qt::LayoutDirection direction;
        QStringList disabled;
        const char* from;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        // Null means that only the choice is checked, not where the focus went.
        const char* to;  // where the keyboard is after the key, and what was chosen unless `from`
    };
    // In the first row "light" is disabled, so Right from "dark" lands on "system". From right to
    // left the row is mirrored: Left leads from "light" on to "system", whereas Up keeps following
    // the option order back to "dark".
    const std::vector<Case> cases{
        {"a disabled neighbour is passed over", Qt::LeftToRight, {"light"}, "dark", Qt::Key_Right, {}, "system"},
        {"only a disabled one that way", Qt::LeftToRight, {"system"}, "light", Qt::Key_Down, {}, "light"},
        {"right to left, Left goes on", Qt::RightToLeft, {}, "light", Qt::Key_Left, {}, "system"},
        {"right to left, Up still goes back", Qt::RightToLeft, {}, "light", Qt::Key_Up, {}, "dark"},
        {"Ctrl+Right chooses nothing", Qt::LeftToRight, {}, "dark", Qt::Key_Right, Qt::ControlModifier, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<QString> selected;
        auto configuration = appearanceConfiguration(&selected, c.disabled);
        configuration.selection = c.from;
        auto* control = place(new GlassSegmentedControl(configuration));
        control->setLayoutDirection(c.direction);
        // Lets the mirrored layout settle before the key is sent.
        QCoreApplication::processEvents();
        control->segment(c.from)->setFocus(Qt::TabFocusReason);
        QTest::keyClick(control->segment(c.from), c.key, c.modifiers);
        if (c.to != nullptr) {
            // Asks the window for its focus widget, which works even when the window is not
            // active, unlike hasFocus.
            EXPECT_EQ(window_->focusWidget(), control->segment(c.to));
        }
        // Staying put must report nothing; a move must report the new segment exactly once.
        const std::vector<QString> chosen =
            c.to == nullptr || QString(c.to) == c.from ? std::vector<QString>{} : std::vector<QString>{c.to};
        EXPECT_EQ(selected, chosen);
        // The control's callback points to this pass's vector, so the control goes first. The next
        // case also starts without an older control in the window.
        delete control;
    }
}

// The first label is too long even at the smallest scale. The size stops at floor(10 * 0.82) = 8
// pixels, the text is cut short, and the segment stays 66 by 28.
TEST_F(KitControls, LongSegmentLabelsShrinkTheWholeControlThenTruncateWithoutGrowing) {
    std::vector<QString> selected;
    auto configuration = appearanceConfiguration(&selected);
    configuration.options = {"Extraordinarily long", "x"};
    configuration.selection = "x";
    auto* control = place(new GlassSegmentedControl(configuration));
    GlassSegmentButton* segment = control->segments().at(0);
    EXPECT_EQ(segment->size(), QSize(66, 28));
    EXPECT_EQ(segment->labelFont().pixelSize(), static_cast<int>(std::floor(10 * 0.82)));
    // The full text is still stored in the button; only the drawn text is shortened.
    EXPECT_NE(segment->shownText(), segment->text());
    EXPECT_EQ(control->segments().at(1)->labelFont().pixelSize(), segment->labelFont().pixelSize())
        << "neighbours share one text size";
    // Selecting the long one (semibold, wider) changes neither size.
    control->setSelection("Extraordinarily long");
    EXPECT_EQ(segment->labelFont().pixelSize(), static_cast<int>(std::floor(10 * 0.82)));
    EXPECT_EQ(control->segments().at(1)->labelFont().pixelSize(), segment->labelFont().pixelSize());
}

// A label that fits at a slightly smaller size shrinks its neighbours to the same size, as
// the release level's "While computer is unlocked" does beside "Confirm each release".
TEST_F(KitControls, SegmentsShareTheSizeTheirLongestLabelNeeds) {
    std::vector<QString> selected;
    auto configuration = appearanceConfiguration(&selected);
    configuration.options = {"Confirm each release", "While computer is unlocked"};
    // The shorter label is the selected one, so the shared size has to come from a segment that is
    // not selected.
    configuration.selection = "Confirm each release";
    configuration.size = SegmentedControlSize::wide;
    auto* control = place(new GlassSegmentedControl(configuration));
    const int shared = control->labelPixelSize();
    EXPECT_LT(shared, 10) << "the longer label needs a smaller size";
    // Asks each segment for its own font, so a segment that worked out its size alone would be
    // caught.
    for (GlassSegmentButton* s : control->segments()) {
        EXPECT_EQ(s->labelFont().pixelSize(), shared) << s->text().toStdString();
    }
}

// Without content the panel still asks for a fixed 44 by 36, so an empty one does take up room in
// a layout.
TEST_F(KitControls, EmptyBottomPanelIsItsSpaceAlone) {
    auto* panel = place(new BottomSlideUpPanel(nullptr));
    EXPECT_EQ(panel->sizeHint(), QSize(44, 36));
}

// Standalone cards stop growing at 620, while inset ones take the full width of their column; the
// 1000 wide column tells the two apart.
TEST_F(KitControls, StatePresentationWidthByStyle) {
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* standalone = new StatePresentation("Locked", "lock", StatePresentationTone::accent,
                                             StatePresentationStyle::standalone, nullptr, nullptr);
    auto* inset = new StatePresentation("Locked", "lock", StatePresentationTone::neutral, StatePresentationStyle::inset,
                                        nullptr, nullptr);
    layout->addWidget(standalone);
    layout->addWidget(inset);
    place(column);
    column->resize(1000, 400);
    QCoreApplication::processEvents();
    EXPECT_EQ(standalone->width(), 620);
    EXPECT_EQ(inset->width(), 1000);
    EXPECT_EQ(standalone->badge()->geometry(), QRect(20, 20, 46, 46));
    EXPECT_EQ(inset->badge()->geometry(), QRect(16, 16, 46, 46));
    // The title follows from the badge: a margin of 20, the badge's 46 and a gap of 16 put it at x
    // = 82.
    EXPECT_EQ(standalone->titleLabel()->x(), 20 + 46 + 16);
    // The badge is decoration: screen readers skip it and read the title.
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(standalone->badge())->state().invisible);
    // 620 is a limit, not a fixed width: in a column of 400 the standalone card gives way.
    column->resize(400, 400);
    QCoreApplication::processEvents();
    EXPECT_EQ(standalone->width(), 400);

    // A long title wraps and the card grows instead of cutting it.
    const int oneLine = standalone->heightForWidth(400);
    standalone->titleLabel()->setText(QString("A title long enough to wrap onto more lines ").repeated(4));
    QCoreApplication::processEvents();
    EXPECT_GT(standalone->heightForWidth(400), oneLine + 15);
}

// Renders the same surfaces with transparency allowed and then reduced. The centre of the list
// must go from translucent to fully opaque in exactly the control background.
TEST_F(KitControls, ReduceTransparencyDrawsOpaquePlates) {
    auto* list = new GlassListSurface;
    list->resize(200, 120);
    place(list);
    list->resize(200, 120);
    auto* scaffold = new ModalScaffold(nullptr, nullptr, nullptr);
    scaffold->setGeometry(300, 40, 300, 200);
    scaffold->setParent(window_.get());
    auto* canvas = new CanvasBackground(window_.get());
    canvas->setGeometry(700, 40, 100, 100);
    // The window is already visible, and Qt does not show children that are added after that, so
    // each is shown explicitly.
    scaffold->show();
    canvas->show();

    KitEnvironment env;
    env.reduceTransparency = false;
    setEnvironment(env);
    EXPECT_LT(qAlpha(render(list).pixel(100, 60)), 255);

    env.reduceTransparency = true;
    setEnvironment(env);
    const QImage plate = render(list);
    EXPECT_EQ(qAlpha(plate.pixel(100, 60)), 255);
    EXPECT_EQ(plate.pixel(100, 60), SystemColors::controlBackground(env).rgb());
    EXPECT_LT(qAlpha(plate.pixel(0, 0)), 16);  // outside the rounded corner: only the shadow's edge
    const QImage panel = render(scaffold);
    EXPECT_EQ(qAlpha(panel.pixel(150, 100)), 255);
    // The band is checked apart from the middle of the panel, as a translucent header could sit on
    // an opaque body.
    EXPECT_EQ(qAlpha(panel.pixel(150, 10)), 255);  // the header band
    EXPECT_LT(qAlpha(panel.pixel(0, 0)), 16);
    const QImage solid = render(canvas);
    // With reduced transparency the canvas is one flat colour, the accent taken 82% of the way to
    // white.
    EXPECT_EQ(solid.pixel(50, 50), mix(env.accent, white(), 0.82).rgb());
}

// The outline runs around the whole panel, over the header and footer bands as over the
// content, in both schemes; it takes no clicks.
TEST_F(KitControls, TheScaffoldOutlineRunsOverItsBands) {
    auto* scaffold = new ModalScaffold(new QLabel(QStringLiteral("Header")), new QWidget,
                                       new QLabel(QStringLiteral("Footer")), window_.get());
    scaffold->setGeometry(40, 40, 300, 240);
    scaffold->show();
    EXPECT_TRUE(scaffold->outline()->testAttribute(Qt::WA_TransparentForMouseEvents));
    // The outline has to stand out against light and dark bands alike, so both schemes are
    // rendered.
    for (const Scheme scheme : {Scheme::light, Scheme::dark}) {
        KitEnvironment env;
        env.scheme = scheme;
        setEnvironment(env);
        const QImage panel = render(scaffold);
        // The band's rows are used directly as rows of the scaffold's picture, which holds as long
        // as the band is a direct child of the scaffold.
        const int headerRow = scaffold->headerBand()->geometry().center().y();
        const int footerRow = scaffold->footerBand()->geometry().center().y();
        const int contentRow = panel.height() / 2;
        for (const int row : {headerRow, contentRow, footerRow}) {
            SCOPED_TRACE(row);
            // The edge column carries the outline; a column a few points in does not.
            EXPECT_NE(panel.pixel(0, row), panel.pixel(6, row));
        }
    }
}

// A sheet draws its panel's shadow in full around its content, also when the content is a
// view that its scaffold fills (the scaffold's own shadow would be cut off square there).
TEST_F(KitControls, ASheetDrawsItsPanelShadowBeyondItsContent) {
    // A window of 600 by 500 leaves 150 above and below the 200 high content, enough room to look
    // at the shadow and beyond it.
    window_->resize(600, 500);
    auto* view = new QWidget;
    auto* column = new QVBoxLayout(view);
    column->setContentsMargins(0, 0, 0, 0);
    column->addWidget(new ModalScaffold(nullptr, new QWidget, nullptr));
    new WindowSheet(*window_, view, QSize(300, 200));
    QCoreApplication::processEvents();
    const QImage image = render(window_.get());
    // Maps the view's origin into the window, because the sheet places the view inside widgets of
    // its own.
    const QRect panel(view->mapTo(window_.get(), QPoint()), view->size());
    // The window's corner is far from the panel and gives the plain grey of the dimmed window; the
    // shadow is judged against it.
    const int scrim = qGray(image.pixel(5, 5));
    EXPECT_LT(qGray(image.pixel(panel.center().x(), panel.bottom() + 8)), scrim - 2);  // below the panel
    EXPECT_EQ(qGray(image.pixel(panel.center().x(), panel.top() - 40)), scrim);        // far above it: none
}

// A sheet never changes its window: content that fits shows whole, centred with room around
// it; content that may give way shrinks to the window, never below what its layout needs; what
// still does not fit scrolls inside the window, from room above it to room below it.
TEST_F(KitControls, ASheetFitsItsContentToTheWindowItIsGiven) {
    const int room = WindowSheet::kMargin;
    struct Case {
        const char* name;
        QSize window;
        int wanted;  // the content's height (its width is 400)
        int least;   // the height its layout needs
        int top;     // where the content shows in the window, unscrolled
        int height;
        bool scrolls;
    };
    // With 600 of window and 200 of content, the top is (600 - 200) / 2 = 200. In the third row
    // the layout needs 500 of 520, so the usual margin is given up and 10 remain on either side.
    // In the last row 500 cannot fit into 400, so the content keeps its height, starts at the
    // margin and scrolls.
    const Case cases[] = {
        {"fits with room", {900, 600}, 200, 100, 200, 200, false},
        {"gives way to the window", {900, 600}, 700, 300, room, 600 - 2 * room, false},
        {"gives way only down to what its layout needs", {900, 520}, 700, 500, 10, 500, false},
        {"scrolls when its layout needs more than the window", {900, 400}, 700, 500, room, 500, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window_->resize(c.window);
        window_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window_.get()));
        auto* content = new QWidget;
        auto* column = new QVBoxLayout(content);
        column->setContentsMargins(0, 0, 0, 0);
        auto* part = new QWidget(content);
        // With the layout's margins at zero, this one child's minimum is exactly the height the
        // content needs.
        part->setMinimumHeight(c.least);
        column->addWidget(part);
        content->resize(400, c.wanted);
        // Owned by the pass, so the sheet is gone before the next case resizes the window.
        const auto sheet = std::make_unique<WindowSheet>(*window_, content, content->size());
        QScrollBar* down = sheet->scrollArea()->verticalScrollBar();
        // Whether the bar is needed is known only once the layout has settled, so the test waits
        // for it before measuring.
        ASSERT_TRUE(QTest::qWaitFor([&] { return down->isVisible() == c.scrolls; }));
        // Measured anew on each call, since scrolling moves the content between the checks.
        const auto shown = [&] { return QRect(content->mapTo(window_.get(), QPoint()), content->size()); };
        EXPECT_EQ(window_->size(), c.window);
        EXPECT_EQ(shown().top(), c.top);
        EXPECT_EQ(shown().size(), QSize(400, c.height));
        if (c.scrolls) {
            down->setValue(down->maximum());
            // bottom() is the last row inside the rectangle, hence the - 1: at the end of the
            // scroll the usual margin is left below.
            EXPECT_EQ(shown().bottom(), c.window.height() - 1 - room);
        } else {
            EXPECT_EQ(shown().center().x(), window_->rect().center().x());
        }
    }
}

// The child fills the whole list in plain red, corners included, so a corner without red can only
// come from the plate's clipping.
TEST_F(KitControls, PlatesClipTheirChildrenToTheRoundedShape) {
    auto* list = new GlassListSurface;
    auto* child = new QWidget(list);
    child->setAutoFillBackground(true);
    QPalette palette;
    palette.setColor(QPalette::Window, Qt::red);
    child->setPalette(palette);
    list->resize(120, 80);
    child->setGeometry(0, 0, 120, 80);
    place(list);
    // The list is resized again because placing it may have replaced its size; it has to match the
    // child it clips.
    list->resize(120, 80);
    const QImage image = render(list);
    EXPECT_LT(qAlpha(image.pixel(0, 0)), 16);  // the child is cut at the corner
    EXPECT_EQ(image.pixel(60, 40), QColor(Qt::red).rgb());
}

// These surfaces lie behind or over controls, so Qt must pass mouse events through them to what is
// underneath.
TEST_F(KitControls, CanvasAndSelectionSurfaceTakeNoClicks) {
    EXPECT_TRUE(CanvasBackground().testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_TRUE(SelectionSurface().testAttribute(Qt::WA_TransparentForMouseEvents));
    EXPECT_TRUE(WindowBackdrop().testAttribute(Qt::WA_TransparentForMouseEvents));
    SelectionSurface selection;
    // The selection surface is drawing only, and screen readers have to skip it as well.
    EXPECT_TRUE(QAccessible::queryAccessibleInterface(&selection)->state().invisible);
}

// An environment set on a widget applies to that widget and what it holds. The button sees its
// holder's dark scheme and green accent while the window above keeps the default.
TEST_F(KitControls, ChildrenReadTheEnvironmentOfTheirSubtree) {
    auto* holder = new QWidget(window_.get());
    auto* button = new StyledButton(ActionButtonStyle::Role::primary, false, ActionButtonStyle::Form::pill, "A", holder);
    KitEnvironment dark;
    dark.scheme = Scheme::dark;
    dark.accent = QColor(0x20, 0xA0, 0x60);
    setKitEnvironment(holder, dark);
    EXPECT_EQ(kitEnvironment(button), dark);
    EXPECT_EQ(kitEnvironment(window_.get()), KitEnvironment{});
    // A new accent recolours the button at its next look.
    EXPECT_EQ(button->targetLook().fill.second.rgb(), dark.accent.rgb());
}

}  // namespace
}  // namespace hushwarden::kit
