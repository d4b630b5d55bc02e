// The desktop's active window as a real window manager (openbox, on a virtual display) changes
// it, and who made each change: a window another program maps, which the window manager
// activates as it comes up, and a program's activation of a window are not the person's move; a
// click on a window is, unless it was on the asker's own window. Clicks are the server's test
// extension's (xdotool), which the server reports as a pointer's presses.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QRasterWindow>
#include <QStandardPaths>

#include "platform/desktop/DesktopKeyboard.h"
#include "platform/desktop/XcbOwners.h"

namespace hushwarden {
namespace {

// Every wait ends as soon as what it waits for shows; the limit leaves room for a sanitized
// build on a busy machine.
constexpr int kWaitMilliseconds = 30000;

bool waitFor(const std::function<bool()>& condition) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > kWaitMilliseconds) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Another program with a window of its own, mapped when asked.
class OtherProgram {
public:
    OtherProgram() : connection_(xcb_connect(nullptr, nullptr)) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_.get())).data;
        window_ = xcb_generate_id(connection_.get());
        xcb_create_window(connection_.get(), XCB_COPY_FROM_PARENT, window_, screen->root, 500, 300, 300, 200, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    }
    void map() {
        xcb_map_window(connection_.get(), window_);
        xcb_flush(connection_.get());
    }
    [[nodiscard]] std::uint64_t window() const { return window_; }

private:
    xcb::Connection connection_;
    xcb_window_t window_ = 0;
};

bool xdotool(const QStringList& arguments) { return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0; }
QString idOf(std::uint64_t window) { return QString::number(window); }

class DesktopKeyboardX11Test : public ::testing::Test {
protected:
    void SetUp() override {
        if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "not on an X server";
        if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()) GTEST_SKIP() << "no xdotool";
        keyboard_ = x11DesktopKeyboard();
        ASSERT_NE(keyboard_, nullptr);
        QObject::connect(keyboard_.get(), &DesktopKeyboard::activeWindowChanged, [this] { ++changes_; });
        own_.setGeometry(20, 20, 300, 200);
        own_.show();
        ASSERT_TRUE(waitFor([&] { return keyboard_->activeWindow() == own_.winId(); }))
            << "the window manager never activated the test's window";
    }

    // Waits for `window` to be the active window, as the desktop said it in an event.
    [[nodiscard]] bool becomesActive(std::uint64_t window) {
        return waitFor([&] { return changes_ > 0 && keyboard_->activeWindow() == window; });
    }

    std::unique_ptr<DesktopKeyboard> keyboard_;
    QRasterWindow own_;
    int changes_ = 0;
};

TEST_F(DesktopKeyboardX11Test, OnlyThePersonsClickOnAnotherWindowIsTheirMove) {
    // A program's window comes up, and the window manager activates it.
    OtherProgram program;
    changes_ = 0;
    program.map();
    ASSERT_TRUE(becomesActive(program.window())) << "the window manager did not activate the new window";
    EXPECT_FALSE(keyboard_->movedByPerson(own_.winId())) << "a window that came up by itself was taken for a click";

    // A program activates a window of its own choosing, as a task bar would but with no press.
    changes_ = 0;
    ASSERT_TRUE(xdotool({QStringLiteral("windowactivate"), idOf(own_.winId())}));
    ASSERT_TRUE(becomesActive(own_.winId()));
    changes_ = 0;
    ASSERT_TRUE(xdotool({QStringLiteral("windowactivate"), idOf(program.window())}));
    ASSERT_TRUE(becomesActive(program.window()));
    EXPECT_FALSE(keyboard_->movedByPerson(own_.winId())) << "a program's activation was taken for a click";

    // The person clicks the test's window, then the other program's: only the second is a move
    // away from the asker's window.
    changes_ = 0;
    ASSERT_TRUE(xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), idOf(own_.winId()),
                         QStringLiteral("50"), QStringLiteral("50"), QStringLiteral("click"), QStringLiteral("1")}));
    ASSERT_TRUE(becomesActive(own_.winId())) << "a click did not activate the test's window";
    EXPECT_FALSE(keyboard_->movedByPerson(own_.winId())) << "a click on the asker's own window was a move away";
    changes_ = 0;
    ASSERT_TRUE(xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), idOf(program.window()),
                         QStringLiteral("50"), QStringLiteral("50"), QStringLiteral("click"), QStringLiteral("1")}));
    ASSERT_TRUE(becomesActive(program.window())) << "a click did not activate the other window";
    EXPECT_TRUE(keyboard_->movedByPerson(own_.winId())) << "the person's click on another window was not seen";

    // A window that comes up after the click is not the click's, however soon.
    OtherProgram later;
    changes_ = 0;
    later.map();
    ASSERT_TRUE(becomesActive(later.window()));
    EXPECT_FALSE(keyboard_->movedByPerson(own_.winId())) << "a window that came up after a click was taken for it";
}

}  // namespace
}  // namespace hushwarden

int main(int argc, char** argv) {
    QGuiApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
