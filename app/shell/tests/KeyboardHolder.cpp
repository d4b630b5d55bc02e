// Another program that holds the keyboard, for the password prompt's tests on X11: it grabs
// the whole keyboard (as an open menu, a screen locker or a game does), says "holding" on its
// standard output once it has it, says "key" for each key pressed while it holds it, and at
// SIGTERM or SIGINT lets go, says "released" and ends. Another program's grab in the way is
// waited out, for up to 60 seconds.
//
//   hw_keyboard_holder
#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "app/shell/tests/EndableClient.h"
#include "platform/desktop/XcbOwners.h"

namespace {

bool grabbed(xcb_connection_t* connection, xcb_window_t root) {
    const hushwarden::xcb::Reply<xcb_grab_keyboard_reply_t> reply(xcb_grab_keyboard_reply(
        connection,
        xcb_grab_keyboard(connection, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
        nullptr));
    return reply && reply->status == XCB_GRAB_STATUS_SUCCESS;
}

}  // namespace

int main() {
    std::optional<hushwarden::testing::EndableClient> client = hushwarden::testing::openEndableClient();
    if (!client) return 2;
    const hushwarden::xcb::Connection& connection = client->connection;
    const int signals = client->ends.get();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection.get())).data->root;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!grabbed(connection.get(), root)) {
        if (std::chrono::steady_clock::now() > deadline) {
            std::fputs("the keyboard stayed another program's\n", stderr);
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::printf("holding\n");
    std::fflush(stdout);
    pollfd watched[] = {{xcb_get_file_descriptor(connection.get()), POLLIN, 0}, {signals, POLLIN, 0}};
    while (watched[1].revents == 0) {
        while (xcb_generic_event_t* event = xcb_poll_for_event(connection.get())) {
            if ((event->response_type & 0x7f) == XCB_KEY_PRESS) {
                std::printf("key\n");
                std::fflush(stdout);
            }
            std::free(event);
        }
        if (xcb_connection_has_error(connection.get()) != 0) return 1;
        if (poll(watched, 2, -1) < 0) return 1;
    }
    xcb_ungrab_keyboard(connection.get(), XCB_CURRENT_TIME);
    // A round trip: the server has let go before anyone hears "released".
    std::free(xcb_get_input_focus_reply(connection.get(), xcb_get_input_focus(connection.get()), nullptr));
    std::printf("released\n");
    std::fflush(stdout);
    return 0;
}
