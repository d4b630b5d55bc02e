#include "platform/desktop/DesktopKeyboard.h"

#include <cstdlib>
#include <string_view>

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QGuiApplication>
#include <QWindow>
#include <xcb/xcb.h>

#include "platform/desktop/XcbOwners.h"

namespace hushwarden {

namespace {

using xcb::Reply;

class X11DesktopKeyboard final : public DesktopKeyboard, private QAbstractNativeEventFilter {
public:
    X11DesktopKeyboard(xcb_connection_t* connection, xcb_window_t root, xcb_atom_t activeWindow, xcb_atom_t markAtom)
        : connection_(connection), root_(root), activeWindow_(activeWindow), markAtom_(markAtom) {
        qApp->installNativeEventFilter(this);
        // The window manager says each change of its active window as a change of the root
        // window's property. The root's events are shared by everything on this connection (Qt
        // watches it for the screen's work area): add to them, never replace them.
        const Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, root_), nullptr));
        if (attributes && (attributes->your_event_mask & XCB_EVENT_MASK_PROPERTY_CHANGE) == 0) {
            const std::uint32_t mask = attributes->your_event_mask | XCB_EVENT_MASK_PROPERTY_CHANGE;
            xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
            xcb_flush(connection_);
        }
    }
    ~X11DesktopKeyboard() override {
        if (qApp != nullptr) qApp->removeNativeEventFilter(this);
    }
    X11DesktopKeyboard(const X11DesktopKeyboard&) = delete;
    X11DesktopKeyboard& operator=(const X11DesktopKeyboard&) = delete;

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

    [[nodiscard]] bool showsActive(std::uint64_t window) const override {
        if (const std::optional<std::uint64_t> active = activeWindow()) return *active == window;
        // No window manager keeps an active window: the person sees the keyboard go to the
        // window it is focused on.
        const Reply<xcb_get_input_focus_reply_t> focus(
            xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
        return focus && focus->focus == static_cast<xcb_window_t>(window);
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
        if (!reply) {
            holder_ = 0;
            return KeyboardGrab::notViewable;
        }
        switch (reply->status) {
            case XCB_GRAB_STATUS_SUCCESS:
                // A grab asked again while held (a window's activation makes sure of it) is no
                // new start: keys typed since the first are the window's.
                if (holder_ != window) mark(window);
                holder_ = window;
                return KeyboardGrab::taken;
            case XCB_GRAB_STATUS_NOT_VIEWABLE:
                holder_ = 0;
                return KeyboardGrab::notViewable;
            default:
                holder_ = 0;
                return KeyboardGrab::heldElsewhere;  // already grabbed, frozen, or a later grab's time
        }
    }

    void release() override {
        holder_ = 0;
        xcb_ungrab_keyboard(connection_, XCB_CURRENT_TIME);
        xcb_flush(connection_);
    }

    // The server tells its time only with an event: a zero-length append to a property of the
    // window comes back as a property change stamped with the server's time then (ICCCM's way of
    // getting the time). A grab carries no time of its own; one asked right after it was in place
    // before that moment, so a key stamped earlier was typed before the window had the keyboard.
    // The server sends a client its events in order: a key it sent before the mark's answer comes
    // while the mark is still asked, and one it sent later carries its stamp.
    void mark(std::uint64_t window) override {
        markedAt_.reset();
        markedWindow_ = static_cast<xcb_window_t>(window);
        xcb_change_property(connection_, XCB_PROP_MODE_APPEND, markedWindow_, markAtom_, XCB_ATOM_INTEGER, 32, 0,
                            nullptr);
        xcb_flush(connection_);
    }
    [[nodiscard]] bool marking() const override { return markedWindow_ != XCB_NONE; }
    [[nodiscard]] std::optional<std::uint32_t> markedAt() const override { return markedAt_; }

private:
    // Qt's own windows get property changes; this only reads the two it looks for.
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* /*result*/) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        const auto* change = static_cast<const xcb_property_notify_event_t*>(message);
        if (change->window == root_ && change->atom == activeWindow_) {
            emit activeWindowChanged();
            return false;
        }
        if (markedWindow_ != XCB_NONE && change->window == markedWindow_ && change->atom == markAtom_) {
            markedAt_ = change->time;
            markedWindow_ = XCB_NONE;
        }
        return false;
    }

    xcb_connection_t* connection_;
    xcb_window_t root_;
    xcb_atom_t activeWindow_;
    xcb_atom_t markAtom_;
    xcb_window_t markedWindow_ = XCB_NONE;
    // The window whose grab this program holds, as far as it knows; 0 when none.
    std::uint64_t holder_ = 0;
    std::optional<std::uint32_t> markedAt_;
};

xcb_atom_t internAtom(xcb_connection_t* connection, std::string_view name) {
    const Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    if (!atom) return XCB_ATOM_NONE;
    return atom->atom;
}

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
    const xcb_atom_t activeWindow = internAtom(connection, "_NET_ACTIVE_WINDOW");
    const xcb_atom_t markAtom = internAtom(connection, "_HUSHWARDEN_TIME_MARK");
    if (activeWindow == XCB_ATOM_NONE || markAtom == XCB_ATOM_NONE) return nullptr;
    return std::make_unique<X11DesktopKeyboard>(connection, screen->root, activeWindow, markAtom);
}

}  // namespace hushwarden
