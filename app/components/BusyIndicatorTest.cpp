// The busy indicator turns exactly while a person can see it and motion is not reduced, and
// the busy button shows it before its label.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QBoxLayout>
#include <QTest>
#include <memory>

#include "app/components/ActionButton.h"
#include "app/components/BusyIndicator.h"
#include "app/components/KitEnvironment.h"
#include "app/components/testing/KitHeadless.h"

namespace hushwarden::kit {
namespace {

struct Sample {
    std::unique_ptr<QWidget> window = std::make_unique<QWidget>();
    QWidget* holder = new QWidget(window.get());
    BusyIndicator* indicator = new BusyIndicator(BusyIndicator::Size::regular, holder);

    Sample() {
        auto* column = new QVBoxLayout(window.get());
        column->addWidget(holder);
        window->resize(80, 80);
    }
    void setReduceMotion(bool reduce) {
        KitEnvironment env;
        env.reduceMotion = reduce;
        setKitEnvironment(window.get(), env);
    }
};

class BusyIndicatorTest : public ::testing::Test {
protected:
    void SetUp() override { testing::headlessKitApplication(); }
};

// It turns while shown, and the drawing moves; hiding it, or a window or parent around it,
// stops it, and showing it again starts it.
TEST_F(BusyIndicatorTest, TurnsOnlyWhileShown) {
    Sample sample;
    EXPECT_FALSE(sample.indicator->isTurning());
    sample.window->show();
    EXPECT_TRUE(sample.indicator->isTurning());
    const QImage first = sample.indicator->grab().toImage();
    EXPECT_TRUE(QTest::qWaitFor([&] { return sample.indicator->grab().toImage() != first; }));

    const std::pair<const char*, QWidget*> hidden[] = {
        {"indicator", sample.indicator}, {"parent", sample.holder}, {"window", sample.window.get()}};
    for (const auto& [what, widget] : hidden) {
        SCOPED_TRACE(what);
        widget->hide();
        EXPECT_FALSE(sample.indicator->isTurning());
        widget->show();
        EXPECT_TRUE(sample.indicator->isTurning());
    }
}

// With reduced motion it stands still as a drawn hourglass, also when motion is reduced
// while it turns, and turns again when motion is allowed.
TEST_F(BusyIndicatorTest, StandsStillWithReducedMotion) {
    Sample sample;
    sample.setReduceMotion(true);
    sample.window->show();
    EXPECT_FALSE(sample.indicator->isTurning());
    const QImage still = sample.indicator->grab().toImage();
    int covered = 0;
    for (int y = 0; y < still.height(); ++y) {
        for (int x = 0; x < still.width(); ++x) covered += qAlpha(still.pixel(x, y)) > 0 ? 1 : 0;
    }
    EXPECT_GT(covered, 40);

    sample.setReduceMotion(false);
    EXPECT_TRUE(sample.indicator->isTurning());
    sample.setReduceMotion(true);
    EXPECT_FALSE(sample.indicator->isTurning());
}

// A screen reader hears a busy progress bar with a name.
TEST_F(BusyIndicatorTest, IsABusyNamedProgressBarToScreenReaders) {
    Sample sample;
    sample.window->show();
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(sample.indicator);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->role(), QAccessible::ProgressBar);
    EXPECT_EQ(node->text(QAccessible::Name), QStringLiteral("In progress"));
    EXPECT_TRUE(node->state().busy);
}

// A busy button shows the turning indicator before its label and grows to hold both; when
// the work ends the indicator goes and stops.
TEST_F(BusyIndicatorTest, ABusyButtonShowsTheIndicatorBeforeItsLabel) {
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    StyledButton* button = makeButton(QStringLiteral("Saving…"), ButtonRole::primary);
    column->addWidget(button);
    const int idleWidth = button->sizeHint().width();
    window.show();

    button->setBusy(true);
    EXPECT_TRUE(button->isBusy());
    auto* indicator = button->findChild<BusyIndicator*>();
    ASSERT_NE(indicator, nullptr);
    EXPECT_GT(button->sizeHint().width(), idleWidth + indicator->width());
    button->grab();  // lays the indicator out where the label starts
    EXPECT_TRUE(indicator->isVisible());
    EXPECT_TRUE(indicator->isTurning());
    EXPECT_LT(indicator->geometry().right(), button->width() / 2);

    button->setBusy(false);
    EXPECT_FALSE(button->isBusy());
    EXPECT_FALSE(indicator->isTurning());
    EXPECT_EQ(button->sizeHint().width(), idleWidth);
}

}  // namespace
}  // namespace hushwarden::kit
