// The focus ring: every focusable kit control and the stock ones under the kit's style show
// the accent ring when focus comes by the keyboard, in both schemes, and buttons show none
// when a click focuses them.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QVBoxLayout>
#include <functional>
#include <memory>

#include "app/components/ActionButton.h"
#include "app/components/GlassSegmentedControl.h"
#include "app/components/KitStyle.h"
#include "app/components/NavigationTabs.h"
#include "app/components/StyledInput.h"
#include "app/components/StyledToggle.h"
#include "app/components/testing/KitHeadless.h"

namespace hushwarden::kit {
namespace {

// A control in its own window; `target` is the widget that takes focus (a segment of a
// segmented control, the text field inside a kit input).
struct Sample {
    std::unique_ptr<QWidget> window;
    QWidget* target = nullptr;
};

Sample sampleOf(const std::function<QWidget*(QWidget* window)>& build, const KitEnvironment& env) {
    Sample sample{std::make_unique<QWidget>(), nullptr};
    auto* layout = new QVBoxLayout(sample.window.get());
    layout->setContentsMargins(12, 12, 12, 12);
    sample.target = build(sample.window.get());
    setKitEnvironment(sample.window.get(), env);
    sample.window->show();
    sample.window->activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(sample.window.get()));
    return sample;
}

// Moves focus into the sample's only focusable control with the Tab key, which is how Qt
// learns that focus moved by the keyboard.
void tabInto(const Sample& sample) {
    QTest::keyClick(sample.window.get(), Qt::Key_Tab);
}

// Pixels within a small distance of the opaque accent: the ring, since no control at rest
// paints the accent solid.
int accentPixels(QWidget* window, const QColor& accent) {
    QApplication::processEvents();
    const QImage image = window->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    int found = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - accent.red()) <= 10 && std::abs(c.green() - accent.green()) <= 10 &&
                std::abs(c.blue() - accent.blue()) <= 10) {
                ++found;
            }
        }
    }
    return found;
}

KitEnvironment environment(Scheme scheme) {
    KitEnvironment env;
    env.scheme = scheme;
    return env;
}

struct Control {
    const char* name;
    std::function<QWidget*(QWidget* window)> build;
};

QWidget* added(QWidget* window, QWidget* control) {
    window->layout()->addWidget(control);
    return control;
}

const std::vector<Control>& focusableControls() {
    static const std::vector<Control> controls = {
        {"kit button", [](QWidget* w) { return added(w, makeButton("Save", ButtonRole::secondary, false, w)); }},
        {"kit primary button", [](QWidget* w) { return added(w, makeButton("Save", ButtonRole::primary, false, w)); }},
        {"kit pill button",
         [](QWidget* w) {
             return added(w, new StyledButton(ButtonRole::accented, true, ActionButtonStyle::Form::pill, "Add", w));
         }},
        {"kit toggle", [](QWidget* w) { return added(w, new StyledToggle("Reveal", w)); }},
        {"segment",
         [](QWidget* w) {
             GlassSegmentedControl::Configuration configuration;
             configuration.options = {"Light", "Dark"};
             configuration.selection = "Dark";
             auto* control = new GlassSegmentedControl(configuration, w);
             added(w, control);
             // The group's one stop is its choice, not its first segment.
             return static_cast<QWidget*>(control->segment("Dark"));
         }},
        {"navigation tab", [](QWidget* w) { return added(w, new NavigationTabButton("Variables", w)); }},
        {"kit input",
         [](QWidget* w) {
             auto* input = new StyledInput("Search", "magnifyingglass", 200, "Search", "search", w);
             added(w, input);
             input->setFocused(false);
             return static_cast<QWidget*>(input->field());
         }},
        {"push button", [](QWidget* w) { return added(w, new QPushButton("Cancel", w)); }},
        {"check box", [](QWidget* w) { return added(w, new QCheckBox("Remember", w)); }},
        {"line edit", [](QWidget* w) { return added(w, new QLineEdit(w)); }},
        {"scroll area",
         [](QWidget* w) {
             // As the sheets hold their forms and lists: no frame, the page see-through.
             auto* area = new QScrollArea(w);
             area->setFrameShape(QFrame::NoFrame);
             area->setMinimumSize(220, 120);
             auto* page = new QWidget;
             page->setMinimumSize(160, 400);
             area->setWidget(page);
             page->setAutoFillBackground(false);
             area->viewport()->setAutoFillBackground(false);
             return added(w, area);
         }},
        {"combo box",
         [](QWidget* w) {
             auto* combo = new QComboBox(w);
             combo->addItems({"zsh", "bash"});
             return added(w, combo);
         }},
    };
    return controls;
}

class KitFocusTest : public ::testing::Test {
protected:
    void SetUp() override { testing::headlessKitApplication(); }
};

TEST_F(KitFocusTest, EveryFocusableControlShowsTheRingOnlyWithKeyboardFocus) {
    for (const Scheme scheme : {Scheme::light, Scheme::dark}) {
        const KitEnvironment env = environment(scheme);
        for (const Control& control : focusableControls()) {
            SCOPED_TRACE(std::string(control.name) + (scheme == Scheme::dark ? " dark" : " light"));
            Sample sample = sampleOf(control.build, env);
            // A shown window may focus its first control by itself; start from none.
            if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
            QTRY_VERIFY(!sample.target->hasFocus());
            EXPECT_EQ(accentPixels(sample.window.get(), env.accent), 0);

            tabInto(sample);
            QTRY_VERIFY(sample.target->hasFocus());
            const int ring = accentPixels(sample.window.get(), env.accent);
            // Enough solid accent to run around the control, not a stray pixel.
            EXPECT_GT(ring, sample.target->height()) << control.name;
        }
    }
}

// A click leaves a button without a ring, as on the desktop; a field still shows it, since
// typing goes there.
TEST_F(KitFocusTest, AClickShowsTheRingOnlyOnTextFields) {
    const KitEnvironment env = environment(Scheme::light);
    struct Case {
        const char* name;
        std::function<QWidget*(QWidget*)> build;
        bool ringAfterClick;
    };
    const Case cases[] = {
        {"push button", [](QWidget* w) { return added(w, new QPushButton("Cancel", w)); }, false},
        {"check box", [](QWidget* w) { return added(w, new QCheckBox("Remember", w)); }, false},
        {"line edit", [](QWidget* w) { return added(w, new QLineEdit(w)); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sample sample = sampleOf(c.build, env);
        if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
        tabInto(sample);
        QTRY_VERIFY(sample.target->hasFocus());
        ASSERT_GT(accentPixels(sample.window.get(), env.accent), 0);

        sample.target->clearFocus();
        QTest::mouseClick(sample.target, Qt::LeftButton, {}, QPoint(8, sample.target->height() / 2));
        QTRY_VERIFY(sample.target->hasFocus());
        // The click checks the check box, whose fill is the accent too: the ring is what
        // focus adds over the same control without it.
        const int withFocus = accentPixels(sample.window.get(), env.accent);
        sample.target->clearFocus();
        QTRY_VERIFY(!sample.target->hasFocus());
        EXPECT_EQ(withFocus > accentPixels(sample.window.get(), env.accent), c.ringAfterClick);
    }
}


// A person who goes on with Return or Space, never Tab, sees where focus lands: a button that
// hands focus on when pressed (a step's "Continue") leaves the ring on the next control, also
// after a click had hidden the rings.
TEST_F(KitFocusTest, AKeyThatMovesFocusOnShowsTheRingWhereItLands) {
    const KitEnvironment env = environment(Scheme::light);
    QPushButton* next = nullptr;
    Sample sample = sampleOf(
        [&next](QWidget* w) {
            auto* go = new QPushButton("Continue", w);
            next = new QPushButton("Install", w);
            QObject::connect(go, &QPushButton::clicked, next, [&next] { next->setFocus(Qt::OtherFocusReason); });
            added(w, next);
            return added(w, go);
        },
        env);
    if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
    tabInto(sample);
    ASSERT_TRUE(QTest::qWaitFor([&] { return sample.target->hasFocus(); }));
    // A click on the focused button hides the rings.
    QTest::mouseClick(sample.target, Qt::LeftButton, {}, QPoint(8, sample.target->height() / 2));
    ASSERT_EQ(accentPixels(sample.window.get(), env.accent), 0);
    // The click pressed it: focus is on the next button, ringless; back to the first.
    sample.target->setFocus(Qt::OtherFocusReason);
    ASSERT_EQ(accentPixels(sample.window.get(), env.accent), 0);
    QTest::keyClick(sample.target, Qt::Key_Space);
    ASSERT_TRUE(QTest::qWaitFor([&] { return next->hasFocus(); }));
    EXPECT_GT(accentPixels(sample.window.get(), env.accent), next->height());
}
}  // namespace
}  // namespace hushwarden::kit
