// A panel's dock for the desktop tests on X11: a window along the bottom of the screen that the
// window manager takes for a dock (a task bar, a launcher), as a panel marks its own, and never
// activates. Clicks on it are the test's; it says "docked" on its standard output once it is on
// the screen, with its window's id, and ends at SIGTERM or SIGINT.
//
//   hw_dock_window
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <cstdlib>
#include <cstdio>
#include <string_view>

#include "app/shell/tests/EndableClient.h"
#include "platform/desktop/XcbOwners.h"

namespace {

xcb_atom_t atomNamed(xcb_connection_t* connection, std::string_view name) {
    const hushwarden::xcb::Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    if (!atom) return XCB_ATOM_NONE;
    return atom->atom;
}

constexpr std::uint16_t kHeight = 32;

}  // namespace

int main() {
    std::optional<hushwarden::testing::EndableClient> client = hushwarden::testing::openEndableClient();
    if (!client) return 2;
    xcb_connection_t* c = client->connection.get();
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {screen->black_pixel, XCB_EVENT_MASK_BUTTON_PRESS};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 0,
                      static_cast<std::int16_t>(screen->height_in_pixels - kHeight), screen->width_in_pixels, kHeight,
                      0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK,
                      values);
    // Marked before it is mapped: a window manager reads the type as it takes the window on.
    const xcb_atom_t dock = atomNamed(c, "_NET_WM_WINDOW_TYPE_DOCK");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atomNamed(c, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1,
                        &dock);
    // Where the panel put itself, which the window manager keeps (USPosition and USSize, with the
    // place and size in the hints' older fields).
    const auto top = static_cast<std::uint32_t>(screen->height_in_pixels - kHeight);
    const std::uint32_t hints[18] = {1 | 2 | 4 | 8, 0, top, screen->width_in_pixels, kHeight};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18,
                        hints);
    // The screen's bottom is the panel's: other windows are kept off it.
    const std::uint32_t strut[] = {0, 0, 0, kHeight};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atomNamed(c, "_NET_WM_STRUT"), XCB_ATOM_CARDINAL, 32, 4,
                        strut);
    xcb_map_window(c, window);
    // A round trip: the window is on the server before anyone hears of it.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    std::printf("docked %u\n", window);
    std::fflush(stdout);
    signalfd_siginfo signal{};
    while (read(client->ends.get(), &signal, sizeof signal) < 0) {
    }
    return 0;
}
