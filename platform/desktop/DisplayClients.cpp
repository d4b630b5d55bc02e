#include "platform/desktop/DisplayClients.h"

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <sys/resource.h>
#include <sys/socket.h>

#include <QGuiApplication>
#include <QWindow>
#include <xcb/xcb.h>

#include "platform/desktop/XcbOwners.h"

namespace hushwarden {

namespace {

xcb_connection_t* x11Connection() {
    const auto* x11 = qApp != nullptr ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    return x11 != nullptr ? x11->connection() : nullptr;
}

}  // namespace

bool onX11Display() { return x11Connection() != nullptr; }

void leaveDisplay(int keep) {
    if (xcb_connection_t* connection = x11Connection()) {
        // Off the screen first, in the order the server takes requests: a window manager that
        // is slow to see the connection go still sees the windows go.
        xcb_ungrab_keyboard(connection, XCB_CURRENT_TIME);
        xcb_ungrab_pointer(connection, XCB_CURRENT_TIME);
        // Its own windows only: a window of another program that it wraps (the window it stands
        // over, as its transient parent) is that program's, which goes on showing it.
        for (QWindow* window : QGuiApplication::allWindows()) {
            if (window->handle() == nullptr || window->type() == Qt::ForeignWindow) continue;
            xcb_unmap_window(connection, static_cast<xcb_window_t>(window->winId()));
        }
        xcb_flush(connection);
    }
    dropDisplayConnection(keep);
}

void dropDisplayConnection(int keep) {
    // The display connection is a socket of this program's own, on X11 and Wayland alike; so is a
    // bus connection the toolkit opened. A shut socket is one the server drops at once, while
    // the descriptor stays open in a process that cannot end. Those below `keep` came from the
    // starter, which still uses them. Only calls that touch no lock another thread may hold,
    // and none that asks a file system: shutdown refuses any descriptor that is no socket at
    // once, where a status of a file open in a share that stopped answering would wait there.
    rlimit limit{};
    const rlim_t highest = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 65536 ? limit.rlim_cur : 65536;
    for (int fd = keep + 1; fd < static_cast<int>(highest); ++fd) (void)::shutdown(fd, SHUT_RDWR);
}

std::function<void()> grabReleaser() {
    xcb_connection_t* connection = x11Connection();
    if (connection == nullptr) return {};
    // libxcb's calls are safe from any thread; nothing of the toolkit's is touched.
    return [connection] {
        xcb_ungrab_keyboard(connection, XCB_CURRENT_TIME);
        xcb_ungrab_pointer(connection, XCB_CURRENT_TIME);
        xcb_flush(connection);
    };
}

bool endDisplayClient(std::uint64_t window, pid_t pid) {
    xcb_connection_t* connection = x11Connection();
    if (connection == nullptr || window == 0 || pid <= 0) return false;
    constexpr std::string_view name = "_NET_WM_PID";
    const xcb::Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    if (!atom || atom->atom == XCB_ATOM_NONE) return false;
    const auto id = static_cast<xcb_window_t>(window);
    // Nothing else reaches the server between the look and the end: the window cannot go and
    // come back as another program's in between.
    xcb_grab_server(connection);
    xcb_generic_error_t* error = nullptr;
    const xcb::Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, id, atom->atom, XCB_ATOM_CARDINAL, 0, 1), &error));
    std::free(error);  // a window gone: taken here, not reported to the toolkit as its own error
    bool ended = false;
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply.get()) >= 4 &&
        *static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get())) == static_cast<std::uint32_t>(pid)) {
        xcb_discard_reply(connection, xcb_kill_client_checked(connection, id).sequence);
        ended = true;
    }
    xcb_ungrab_server(connection);
    xcb_flush(connection);
    return ended;
}

}  // namespace hushwarden
