// A change asked from the command line borrows the real management window for its sheet and
// gives it back once it ends: the window as it was before and the keyboard to the desktop's
// window that had it (a terminal, here a number the fake desktop hands out).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTest>

#include "app/components/WindowSheet.h"
#include "app/shell/CommandLineChangeWindow.h"
#include "app/shell/ManagementWindow.h"
#include "app/shell/tests/FakeDesktopKeyboard.h"
#include "app/shell/tests/FakeShellModel.h"

namespace hushwarden {
namespace {

using testing::FakeDesktopKeyboard;
using testing::FakeShellModel;

constexpr std::uint64_t terminal = 0x4200007;
constexpr std::uint64_t otherProgram = 0x5300009;

void settle() {
    for (int i = 0; i < 3; ++i) QApplication::processEvents();
}

TEST(CommandLineChangeWindowTest, TheWindowIsLeftAsItWasAndTheKeyboardGoesBackToTheTerminal) {
    enum class Window { closed, behindTheTerminal, minimized, withTheKeyboard, draftBehindTheTerminal, draftInTheTray };
    struct Case {
        const char* name;
        Window before;
        bool personMovesOn;       // to another program while the change runs
        bool personOpensASheet;   // of their own, in the window, while the change runs
        bool openAfter;
        bool minimizedAfter;
        std::vector<std::uint64_t> keyboardAskedFor;
    };
    const std::vector<Case> cases{
        {"closed before", Window::closed, false, false, false, false, {terminal}},
        {"open behind the terminal", Window::behindTheTerminal, false, false, true, false, {terminal}},
        {"minimized", Window::minimized, false, false, true, true, {terminal}},
        {"open with the keyboard", Window::withTheKeyboard, false, false, true, false, {}},
        {"closed before, the person moved on", Window::closed, true, false, false, false, {}},
        {"closed before, the person opened a sheet", Window::closed, false, true, true, false, {}},
        // The change's sheet stacks on the person's half-typed draft and goes; the draft stays.
        {"a draft open behind the terminal", Window::draftBehindTheTerminal, false, false, true, false, {terminal}},
        {"a draft closed to the tray", Window::draftInTheTray, false, false, false, false, {terminal}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeShellModel model;
        std::unique_ptr<ManagementWindow> window;
        std::uint64_t active = terminal;
        std::vector<std::uint64_t> asked;
        CommandLineChangeWindow lender(model, [&]() -> QWidget* { return window.get(); },
                                       std::make_unique<FakeDesktopKeyboard>(active, asked));
        const auto open = [&] {
            if (!window) window = std::make_unique<ManagementWindow>(model);
            window->showNormal();
            window->activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        };
        if (c.before != Window::closed) open();
        if (c.before == Window::minimized) window->showMinimized();
        if (c.before == Window::withTheKeyboard) active = window->winId();
        QPointer<QLineEdit> draft;
        std::unique_ptr<kit::WindowSheet> draftSheet;
        if (c.before == Window::draftBehindTheTerminal || c.before == Window::draftInTheTray) {
            draft = new QLineEdit(QStringLiteral("HALF_TYP"));
            draftSheet = std::make_unique<kit::WindowSheet>(*window, draft, QSize(300, 200));
        }
        // A window with a sheet up goes to the tray when closed, the sheet kept in it.
        if (c.before == Window::draftInTheTray) window->close();
        settle();

        // The change takes the window forward for its sheet, as the tray's label does.
        model.setCommandLineChange(true);
        open();
        active = c.personMovesOn ? otherProgram : window->winId();
        std::unique_ptr<kit::WindowSheet> sheet;
        if (c.personOpensASheet) sheet = std::make_unique<kit::WindowSheet>(*window, new QLabel("Add Variable"), QSize(300, 200));
        model.setCommandLineChange(false);
        settle();

        EXPECT_EQ(asked, c.keyboardAskedFor);
        EXPECT_EQ(window->isVisible(), c.openAfter);
        EXPECT_EQ(window->isMinimized(), c.minimizedAfter);
        if (draftSheet) {
            ASSERT_TRUE(draft);
            EXPECT_EQ(kit::WindowSheet::topSheet(*window), draftSheet.get());
            EXPECT_EQ(draft->text(), QStringLiteral("HALF_TYP"));
        }
    }
}

// The keyboard goes back as the change's password prompt is done with it (it took the
// password, which is still to be checked, or it closes): what the person types right after the
// prompt's Return reaches the terminal, not the prompt or the window the desktop would hand the
// keyboard to next.
TEST(CommandLineChangeWindowTest, TheKeyboardGoesBackAsThePromptClosesIfTheChangeTookIt) {
    enum class Moment { duringTheChange, afterTheChange };
    struct Case {
        const char* name;
        Moment moment;
        bool windowHadTheKeyboard;  // before the change began
        bool personOpensASheet;     // of their own, in the window, while the change runs
        std::vector<std::uint64_t> keyboardAskedFor;
    };
    const std::vector<Case> cases{
        {"a change that took the keyboard", Moment::duringTheChange, false, false, {terminal}},
        {"the window had the keyboard before", Moment::duringTheChange, true, false, {}},
        {"the person opened a sheet meanwhile", Moment::duringTheChange, false, true, {}},
        {"a prompt of the window's own, no change running", Moment::afterTheChange, false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeShellModel model;
        ManagementWindow window(model);
        std::uint64_t active = terminal;
        std::vector<std::uint64_t> asked;
        CommandLineChangeWindow lender(model, [&]() -> QWidget* { return &window; },
                                       std::make_unique<FakeDesktopKeyboard>(active, asked));
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        if (c.windowHadTheKeyboard) active = window.winId();
        model.setCommandLineChange(true);
        std::unique_ptr<kit::WindowSheet> sheet;
        if (c.personOpensASheet) sheet = std::make_unique<kit::WindowSheet>(window, new QLabel("Add Variable"), QSize(300, 200));
        if (c.moment == Moment::afterTheChange) {
            model.setCommandLineChange(false);
            settle();
            asked.clear();
        }
        // The prompt has the keyboard as it is done with it.
        active = window.winId();
        lender.promptDoneWithKeyboard();
        EXPECT_EQ(asked, c.keyboardAskedFor);
        if (c.moment == Moment::duringTheChange) model.setCommandLineChange(false);
        settle();
    }
}

// The prompt's window may close after the change has ended; the window manager then hands the
// keyboard to the window it came from, and it is handed back once more.
TEST(CommandLineChangeWindowTest, AKeyboardTheWindowTakesBackJustAfterTheEndGoesBackAgain) {
    FakeShellModel model;
    ManagementWindow window(model);
    std::uint64_t active = terminal;
    std::vector<std::uint64_t> asked;
    CommandLineChangeWindow lender(model, [&]() -> QWidget* { return &window; },
                                   std::make_unique<FakeDesktopKeyboard>(active, asked));
    window.show();
    settle();
    model.setCommandLineChange(true);
    active = window.winId();
    model.setCommandLineChange(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return asked.size() == 1; }));
    active = window.winId();
    EXPECT_TRUE(QTest::qWaitFor([&] { return asked.size() == 2; }, 2000));
    EXPECT_EQ(asked, (std::vector<std::uint64_t>{terminal, terminal}));
    EXPECT_EQ(active, terminal);

    // A change that began anew meanwhile keeps the window and the keyboard it took.
    model.setCommandLineChange(true);
    model.setCommandLineChange(false);
    model.setCommandLineChange(true);
    active = window.winId();
    QTest::qWait(CommandLineChangeWindow::checkAgainAfterMilliseconds * 2);
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_TRUE(window.isVisible());
}

// The second look belongs to the change that asked for it: when another change began and
// ended before it, during which the person took up a sheet of their own in the window, the
// keyboard stays with them.
TEST(CommandLineChangeWindowTest, ASecondLookOfAnEarlierChangeLeavesALaterOneAlone) {
    FakeShellModel model;
    ManagementWindow window(model);
    std::uint64_t active = terminal;
    std::vector<std::uint64_t> asked;
    CommandLineChangeWindow lender(model, [&]() -> QWidget* { return &window; },
                                   std::make_unique<FakeDesktopKeyboard>(active, asked));
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    model.setCommandLineChange(true);
    active = window.winId();
    model.setCommandLineChange(false);
    ASSERT_TRUE(QTest::qWaitFor([&] { return asked.size() == 1; }));

    model.setCommandLineChange(true);
    active = window.winId();
    kit::WindowSheet sheet(window, new QLabel("Add Variable"), QSize(300, 200));
    model.setCommandLineChange(false);
    QTest::qWait(CommandLineChangeWindow::checkAgainAfterMilliseconds * 2);
    EXPECT_EQ(asked, std::vector<std::uint64_t>{terminal});
    EXPECT_EQ(active, window.winId());
}

}  // namespace
}  // namespace hushwarden
