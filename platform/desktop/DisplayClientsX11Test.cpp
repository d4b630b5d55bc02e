// Ending another program's hold on the display by one of its windows, as the application ends
// that of a folder chooser of its own left waiting in a share, on a real X server (a virtual
// display): the other program is played by a connection of the test's own, which holds a
// keyboard grab as a chooser's completion popup does.
#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <unistd.h>

#include <QGuiApplication>

#include "platform/desktop/DisplayClients.h"
#include "platform/desktop/XcbOwners.h"

namespace hushwarden {
namespace {

class OtherClient {
public:
    // A window of its own, which says it is process `pid`'s where one is given, and a grab of
    // the keyboard.
    explicit OtherClient(std::optional<std::uint32_t> pid) : connection_(xcb_connect(nullptr, nullptr)) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_.get())).data;
        window_ = xcb_generate_id(connection_.get());
        xcb_create_window(connection_.get(), XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 200, 100, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        if (pid) {
            constexpr std::string_view name = "_NET_WM_PID";
            const xcb::Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
                connection_.get(),
                xcb_intern_atom(connection_.get(), 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
            xcb_change_property(connection_.get(), XCB_PROP_MODE_REPLACE, window_, atom->atom, XCB_ATOM_CARDINAL, 32, 1,
                                &*pid);
        }
        xcb_map_window(connection_.get(), window_);
        const xcb::Reply<xcb_grab_keyboard_reply_t> grab(xcb_grab_keyboard_reply(
            connection_.get(),
            xcb_grab_keyboard(connection_.get(), 0, screen->root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC,
                              XCB_GRAB_MODE_ASYNC),
            nullptr));
        grabbed_ = grab && grab->status == XCB_GRAB_STATUS_SUCCESS;
    }

    [[nodiscard]] bool grabbed() const { return grabbed_; }
    [[nodiscard]] std::uint64_t window() const { return window_; }
    // Whether the server still serves this client: a round trip answered.
    [[nodiscard]] bool connected() const {
        const xcb::Reply<xcb_get_input_focus_reply_t> reply(
            xcb_get_input_focus_reply(connection_.get(), xcb_get_input_focus(connection_.get()), nullptr));
        return reply != nullptr && xcb_connection_has_error(connection_.get()) == 0;
    }

private:
    xcb::Connection connection_;
    xcb_window_t window_ = 0;
    bool grabbed_ = false;
};

// Once this returns, the server has done every request this program sent it before.
void doneByServer() {
    xcb_connection_t* own = qApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
    std::free(xcb_get_input_focus_reply(own, xcb_get_input_focus(own), nullptr));
}

// Whether this program could take the keyboard now, as a new terminal takes it: only once no
// other client holds a grab of it.
bool keyboardFree() {
    const xcb::Connection connection(xcb_connect(nullptr, nullptr));
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection.get())).data;
    const xcb::Reply<xcb_grab_keyboard_reply_t> grab(xcb_grab_keyboard_reply(
        connection.get(),
        xcb_grab_keyboard(connection.get(), 0, screen->root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
        nullptr));
    return grab && grab->status == XCB_GRAB_STATUS_SUCCESS;
}

// A window still the process's ends that process's connection, its grab with it; a window
// that says another process (the server hands a gone program's ids on to the next program
// that connects), or no process at all, is left alone.
TEST(DisplayClientsX11Test, aClientIsEndedOnlyByAWindowThatStillSaysItIsTheProcesss) {
    ASSERT_TRUE(onX11Display()) << "not on an X11 display";
    const struct {
        const char* name;
        std::optional<std::uint32_t> says;
        bool ended;
    } cases[] = {
        {"the process's window", 4242U, true},
        {"another process's window", 4243U, false},
        {"a window that names no process", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OtherClient other(c.says);
        ASSERT_TRUE(other.grabbed());
        ASSERT_FALSE(keyboardFree());
        EXPECT_EQ(endDisplayClient(other.window(), 4242), c.ended);
        doneByServer();
        EXPECT_EQ(other.connected(), !c.ended);
        EXPECT_EQ(keyboardFree(), c.ended);
    }
}

}  // namespace
}  // namespace hushwarden

int main(int argc, char** argv) {
    QGuiApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
