#include "platform/desktop/DesktopKeyboard.h"

#include <cstdlib>

#include <QGuiApplication>
#include <QWindow>
#include <xcb/xcb.h>

#include "platform/desktop/XcbOwners.h"

namespace hushwarden {

namespace {

using xcb::Reply;

class X11DesktopKeyboard final : public DesktopKeyboard {
public:
    X11DesktopKeyboard(xcb_connection_t* connection, xcb_window_t root, xcb_atom_t activeWindow)
        : connection_(connection), root_(root), activeWindow_(activeWindow) {}

    [[nodiscard]] std::optional<std::uint64_t> activeWindow() const override {
        const xcb_get_property_cookie_t cookie =
            xcb_get_property(connection_, 0, root_, activeWindow_, XCB_ATOM_WINDOW, 0, 1);
        const Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(connection_, cookie, nullptr));
        if (!reply || reply->type != XCB_ATOM_WINDOW || reply->format != 32 ||
            xcb_get_property_value_length(reply.get()) < 4) {
            return std::nullopt;
        }
        return *static_cast<const xcb_window_t*>(xcb_get_property_value(reply.get()));
    }

    void activate(std::uint64_t window) override {
        // The keyboard moves at once, as the server takes this: keys typed from here on reach
        // that window, not only once the window manager, however busy, acts on the request
        // below. A window gone meanwhile refuses it, which is no one's concern.
        xcb_discard_reply(connection_, xcb_set_input_focus_checked(connection_, XCB_INPUT_FOCUS_POINTER_ROOT,
                                                                   static_cast<xcb_window_t>(window), XCB_CURRENT_TIME)
                                           .sequence);
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = static_cast<xcb_window_t>(window);
        event.type = activeWindow_;
        // Asked as a task bar asks (source 2): the window manager's guard against programs
        // that steal the keyboard would otherwise refuse to hand it back to the terminal
        // it was taken from.
        event.data.data32[0] = 2;
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(connection_, 0, root_,
                       XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                       reinterpret_cast<const char*>(&event));
        xcb_flush(connection_);
    }

    [[nodiscard]] KeyboardGrab grab(std::uint64_t window) override {
        // Each key is reported to the prompt's window itself (owner events off): even one of
        // this program's other windows that the desktop left focused does not see it.
        const xcb_grab_keyboard_cookie_t cookie =
            xcb_grab_keyboard(connection_, 0, static_cast<xcb_window_t>(window), XCB_CURRENT_TIME,
                              XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        const Reply<xcb_grab_keyboard_reply_t> reply(xcb_grab_keyboard_reply(connection_, cookie, nullptr));
        // No reply: the window is gone, which a later look finds not viewable as well.
        if (!reply) return KeyboardGrab::notViewable;
        switch (reply->status) {
            case XCB_GRAB_STATUS_SUCCESS: return KeyboardGrab::taken;
            case XCB_GRAB_STATUS_NOT_VIEWABLE: return KeyboardGrab::notViewable;
            default: return KeyboardGrab::heldElsewhere;  // already grabbed, frozen, or a later grab's time
        }
    }

    void release() override {
        xcb_ungrab_keyboard(connection_, XCB_CURRENT_TIME);
        xcb_flush(connection_);
    }

private:
    xcb_connection_t* connection_;
    xcb_window_t root_;
    xcb_atom_t activeWindow_;
};

}  // namespace

bool isApplicationWindow(std::uint64_t window) {
    for (QWindow* own : QGuiApplication::allWindows()) {
        if (own->handle() != nullptr && own->winId() == window) return true;
    }
    return false;
}

std::unique_ptr<DesktopKeyboard> x11DesktopKeyboard() {
    const auto* x11 = qApp != nullptr ? qApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
    if (connection == nullptr) return nullptr;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    if (screen == nullptr) return nullptr;
    static constexpr char name[] = "_NET_ACTIVE_WINDOW";
    const Reply<xcb_intern_atom_reply_t> atom(
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, sizeof name - 1, name), nullptr));
    if (!atom) return nullptr;
    return std::make_unique<X11DesktopKeyboard>(connection, screen->root, atom->atom);
}

}  // namespace hushwarden
