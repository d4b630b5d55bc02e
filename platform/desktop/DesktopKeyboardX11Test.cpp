// The desktop's active window as a real window manager (openbox, on a virtual display) changes
// it, and who made each change: a window another program maps, which the window manager
// activates as it comes up, and a program's activation of a window are not the person's move; a
// click on a window is, unless it was on the asker's own window; a click on a dock counts for a
// window that stood on the screen before it, a moment later, and never for one mapped after it.
// Presses are watched only while a keyboard holds a grab, by one watch for the application.
// Clicks are the server's test extension's (xdotool), which the server reports as a pointer's
// presses.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QAbstractNativeEventFilter>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QProcess>
#include <QRasterWindow>
#include <QStandardPaths>

#include "platform/desktop/DesktopKeyboard.h"
#include "platform/desktop/XcbOwners.h"

#include <xcb/xinput.h>

#include <chrono>
#include <string_view>
#include <thread>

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

xcb_atom_t atomNamed(xcb_connection_t* connection, std::string_view name) {
    const xcb::Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    if (!atom) return XCB_ATOM_NONE;
    return atom->atom;
}

// Another program with a window of its own, mapped when asked; a dock (a panel's task bar) along
// the screen's bottom when asked for one.
class OtherProgram {
public:
    enum class Kind { window, dock };
    explicit OtherProgram(Kind kind = Kind::window) : connection_(xcb_connect(nullptr, nullptr)) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_.get())).data;
        window_ = xcb_generate_id(connection_.get());
        const bool dock = kind == Kind::dock;
        xcb_create_window(connection_.get(), XCB_COPY_FROM_PARENT, window_, screen->root, dock ? 0 : 500,
                          dock ? screen->height_in_pixels - 30 : 300, dock ? screen->width_in_pixels : 300,
                          dock ? 30 : 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        if (dock) {
            const xcb_atom_t type = atomNamed(connection_.get(), "_NET_WM_WINDOW_TYPE_DOCK");
            xcb_change_property(connection_.get(), XCB_PROP_MODE_REPLACE, window_,
                                atomNamed(connection_.get(), "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &type);
        }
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
bool clickOn(std::uint64_t window) {
    return xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), idOf(window), QStringLiteral("50"),
                    QStringLiteral("10"), QStringLiteral("click"), QStringLiteral("1")});
}

// The test's own window, counting the presses the server sent it.
class OwnWindow final : public QRasterWindow {
public:
    int presses = 0;

protected:
    void mousePressEvent(QMouseEvent* /*event*/) override { ++presses; }
};

// Counts the raw presses the server sends this application: it sends them only to a client
// that watches them.
class RawPresses final : public QAbstractNativeEventFilter {
public:
    RawPresses() {
        const auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
        const xcb_query_extension_reply_t* input = xcb_get_extension_data(x11->connection(), &xcb_input_id);
        opcode_ = input != nullptr && input->present != 0 ? input->major_opcode : 0;
        qApp->installNativeEventFilter(this);
    }
    ~RawPresses() override { qApp->removeNativeEventFilter(this); }
    RawPresses(const RawPresses&) = delete;
    RawPresses& operator=(const RawPresses&) = delete;
    int count = 0;

private:
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* /*result*/) override {
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if (type == "xcb_generic_event_t" && (event->response_type & 0x7f) == XCB_GE_GENERIC) {
            const auto* generic = static_cast<const xcb_ge_generic_event_t*>(message);
            if (opcode_ != 0 && generic->extension == opcode_ && generic->event_type == XCB_INPUT_RAW_BUTTON_PRESS) {
                ++count;
            }
        }
        return false;
    }
    std::uint8_t opcode_ = 0;
};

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
    void TearDown() override {
        if (keyboard_) keyboard_->release();
    }

    // The keyboard held for the test's window, as a prompt holds it: presses are watched.
    void holdKeyboard() { ASSERT_EQ(keyboard_->grab(own_.winId()), KeyboardGrab::taken); }

    // Waits for `window` to be the active window, as the desktop said it in an event.
    [[nodiscard]] bool becomesActive(std::uint64_t window) {
        return waitFor([&] { return changes_ > 0 && keyboard_->activeWindow() == window; });
    }

    std::unique_ptr<DesktopKeyboard> keyboard_;
    OwnWindow own_;
    int changes_ = 0;
};

TEST_F(DesktopKeyboardX11Test, OnlyThePersonsClickOnAnotherWindowIsTheirMove) {
    holdKeyboard();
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

// A click on a dock (a task bar, a launcher) counts for a window that already stood on the screen,
// which the dock's button activates a moment later; never for a window mapped after the click,
// however soon (a terminal the launcher started, another program's window); and not once the
// moment is over.
TEST_F(DesktopKeyboardX11Test, AClickOnADockCountsOnlyForAWindowThatWasThereAMomentBefore) {
    OtherProgram dock(OtherProgram::Kind::dock);
    dock.map();
    OtherProgram standing;
    changes_ = 0;
    standing.map();
    ASSERT_TRUE(becomesActive(standing.window()));
    changes_ = 0;
    ASSERT_TRUE(xdotool({QStringLiteral("windowactivate"), idOf(own_.winId())}));
    ASSERT_TRUE(becomesActive(own_.winId()));
    holdKeyboard();

    // The click, then a window comes up: the window manager activates it.
    ASSERT_TRUE(clickOn(dock.window()));
    OtherProgram later;
    changes_ = 0;
    later.map();
    ASSERT_TRUE(becomesActive(later.window()));
    EXPECT_FALSE(keyboard_->movedByPerson(own_.winId())) << "a window mapped after a click on the dock took it";

    // The click, then the dock's button activates the window that stood there.
    ASSERT_TRUE(xdotool({QStringLiteral("windowactivate"), idOf(own_.winId())}));
    ASSERT_TRUE(waitFor([&] { return keyboard_->activeWindow() == own_.winId(); }));
    ASSERT_TRUE(clickOn(dock.window()));
    changes_ = 0;
    ASSERT_TRUE(xdotool({QStringLiteral("windowactivate"), idOf(standing.window())}));
    ASSERT_TRUE(becomesActive(standing.window()));
    EXPECT_TRUE(keyboard_->movedByPerson(own_.winId())) << "the dock's button was not the person's move";

    // A click on the dock long before a program activates a window is no part of it. The
    // desktop's clock runs on with the machine's: a wait past the moment is past it there too.
    ASSERT_TRUE(xdotool({QStringLiteral("windowactivate"), idOf(own_.winId())}));
    ASSERT_TRUE(waitFor([&] { return keyboard_->activeWindow() == own_.winId(); }));
    ASSERT_TRUE(clickOn(dock.window()));
    std::this_thread::sleep_for(std::chrono::milliseconds(DesktopKeyboard::kPressBeforeChangeMilliseconds + 1000));
    changes_ = 0;
    ASSERT_TRUE(xdotool({QStringLiteral("windowactivate"), idOf(standing.window())}));
    ASSERT_TRUE(becomesActive(standing.window()));
    EXPECT_FALSE(keyboard_->movedByPerson(own_.winId())) << "a click on the dock long before was taken for the move";
}

// With no keyboard held, the server sends the application no press at all, and the application
// asks the desktop about none: a click anywhere wakes nothing. While one of the application's
// keyboards holds a grab, one watch looks at each press once, however many keyboards it made.
// Counted, not timed: the test's window hears each of its clicks after the raw press the server
// sent before it, so once it has heard them all, every raw press there was has come.
TEST_F(DesktopKeyboardX11Test, PressesAreWatchedOnlyWhileAKeyboardIsHeldAndOnceEach) {
    const std::unique_ptr<DesktopKeyboard> second = x11DesktopKeyboard();
    ASSERT_NE(second, nullptr);
    RawPresses raw;
    constexpr int kClicks = 3;
    struct Round {
        const char* label;
        bool held;
    };
    for (const Round round : {Round{"no keyboard held", false}, Round{"one keyboard held", true},
                              Round{"let go again", false}}) {
        SCOPED_TRACE(round.label);
        if (round.held) {
            holdKeyboard();
        } else {
            keyboard_->release();
        }
        const std::uint64_t lookedAt = desktopPressesLookedAt();
        raw.count = 0;
        own_.presses = 0;
        for (int click = 0; click < kClicks; ++click) ASSERT_TRUE(clickOn(own_.winId()));
        ASSERT_TRUE(waitFor([&] { return own_.presses == kClicks; })) << "the clicks never reached the test's window";
        EXPECT_EQ(raw.count, round.held ? kClicks : 0);
        EXPECT_EQ(desktopPressesLookedAt() - lookedAt, round.held ? std::uint64_t{kClicks} : 0U);
    }
}

}  // namespace
}  // namespace hushwarden

int main(int argc, char** argv) {
    QGuiApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
