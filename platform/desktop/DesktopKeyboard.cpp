#include "platform/desktop/DesktopKeyboard.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QGuiApplication>
#include <QWindow>
#include <xcb/xcb.h>
#include <xcb/xinput.h>

#include "platform/desktop/XcbOwners.h"

namespace hushwarden {

namespace {

using xcb::Reply;

// The most steps from a window up to the screen's top: window managers nest a window in a frame
// or two.
constexpr int kMostLevels = 16;

std::atomic<std::uint64_t> pressesLookedAt{0};

// The person's presses of a pointer button, as the server reports them to this application: one
// watch for the whole application, however many keyboards it made, running only while one of
// them holds a grab (a prompt that holds the keyboard), so that a click anywhere on the desktop
// wakes nothing while no prompt is up. For each press it keeps the screen's top-level window
// under the pointer, and every top-level window mapped since, in the order the server sent the
// events: a window mapped after the press, however soon, was not there to be pressed or named.
class PressWatch final : private QAbstractNativeEventFilter {
public:
    struct Press {
        std::uint32_t time;
        // The screen's top-level window under the pointer as it was pressed (a window
        // manager's frame, a panel).
        xcb_window_t topLevel;
    };

    // The application's one watch on that connection, made by the first keyboard that asks and
    // gone with the last.
    static std::shared_ptr<PressWatch> shared(xcb_connection_t* connection, xcb_window_t root) {
        static std::weak_ptr<PressWatch> current;
        if (std::shared_ptr<PressWatch> watch = current.lock(); watch && watch->connection_ == connection) {
            return watch;
        }
        auto watch = std::make_shared<PressWatch>(connection, root);
        current = watch;
        return watch;
    }

    PressWatch(xcb_connection_t* connection, xcb_window_t root) : connection_(connection), root_(root) {
        const xcb_query_extension_reply_t* input = xcb_get_extension_data(connection_, &xcb_input_id);
        if (input != nullptr && input->present != 0) inputOpcode_ = input->major_opcode;
        qApp->installNativeEventFilter(this);
    }
    ~PressWatch() override {
        if (holders_ > 0) select(false);
        if (qApp != nullptr) qApp->removeNativeEventFilter(this);
    }
    PressWatch(const PressWatch&) = delete;
    PressWatch& operator=(const PressWatch&) = delete;

    // A keyboard took a grab, or let it go: the watch runs while any holds one. A press from
    // before the watch began is none of its business.
    void hold() {
        if (holders_++ > 0) return;
        lastPress_.reset();
        mappedSincePress_.clear();
        select(true);
    }
    void letGo() {
        if (holders_ == 0 || --holders_ > 0) return;
        select(false);
        lastPress_.reset();
        mappedSincePress_.clear();
    }

    [[nodiscard]] const std::optional<Press>& lastPress() const { return lastPress_; }
    [[nodiscard]] bool mappedSincePress(xcb_window_t topLevel) const {
        return std::find(mappedSincePress_.begin(), mappedSincePress_.end(), topLevel) != mappedSincePress_.end();
    }

private:
    // The server tells every client that asks of each press of a pointer button, wherever it goes
    // and whoever grabs it, through XInput 2's raw events on the root window: the one way to tell
    // the person's click on another window from a program's window coming up by itself. Qt keeps
    // its own selection on the root for all devices; this one is for the master devices, which
    // the server keeps apart. The root's structure events say each top-level window mapped. The
    // root's events are shared by everything on this connection (Qt watches it for the screen's
    // work area): the watch adds to them and takes away only what it added.
    void select(bool on) {
        // With the application gone, so is its connection to the display, and every selection.
        if (qApp == nullptr) return;
        if (inputOpcode_ != 0) {
            const std::uint32_t presses = on ? XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS : 0;
            struct {
                xcb_input_event_mask_t head;
                std::uint32_t mask;
            } selection{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, presses};
            const Reply<xcb_generic_error_t> error(xcb_request_check(
                connection_, xcb_input_xi_select_events_checked(connection_, root_, 1, &selection.head)));
            watching_ = on && !error;
        }
        const Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, root_), nullptr));
        if (!attributes) return;
        const std::uint32_t had = attributes->your_event_mask;
        std::uint32_t mask = had;
        if (on && (had & XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY) == 0) {
            mask |= XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
            addedStructure_ = true;
        } else if (!on && addedStructure_) {
            mask &= ~static_cast<std::uint32_t>(XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY);
            addedStructure_ = false;
        }
        if (mask != had) xcb_change_window_attributes(connection_, root_, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(connection_);
    }

    void notePress(const xcb_input_raw_button_press_event_t& press) {
        // Buttons 4 and up are a wheel's turns, which activate nothing.
        if (press.detail < 1 || press.detail > 3) return;
        pressesLookedAt.fetch_add(1, std::memory_order_relaxed);
        const Reply<xcb_query_pointer_reply_t> pointer(
            xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr));
        lastPress_ = Press{press.time, pointer ? pointer->child : static_cast<xcb_window_t>(XCB_NONE)};
        mappedSincePress_.clear();
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* /*result*/) override {
        if (holders_ == 0 || type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        const std::uint8_t kind = event->response_type & 0x7f;
        if (kind == XCB_GE_GENERIC) {
            const auto* generic = static_cast<const xcb_ge_generic_event_t*>(message);
            if (watching_ && generic->extension == inputOpcode_ && generic->event_type == XCB_INPUT_RAW_BUTTON_PRESS) {
                notePress(*static_cast<const xcb_input_raw_button_press_event_t*>(message));
            }
        } else if (kind == XCB_MAP_NOTIFY && lastPress_) {
            const auto* mapped = static_cast<const xcb_map_notify_event_t*>(message);
            if (mapped->event == root_ && !mappedSincePress(mapped->window)) {
                mappedSincePress_.push_back(mapped->window);
            }
        }
        return false;
    }

    xcb_connection_t* connection_;
    xcb_window_t root_;
    // XInput's major opcode where the server has it; 0 where it does not.
    std::uint8_t inputOpcode_ = 0;
    // Whether the server tells this application of presses now.
    bool watching_ = false;
    // Whether the watch added the root's structure events, which it then takes away again.
    bool addedStructure_ = false;
    int holders_ = 0;
    std::optional<Press> lastPress_;
    std::vector<xcb_window_t> mappedSincePress_;
};

class X11DesktopKeyboard final : public DesktopKeyboard, private QAbstractNativeEventFilter {
public:
    struct Atoms {
        xcb_atom_t activeWindow;
        xcb_atom_t mark;
        xcb_atom_t windowType;
        xcb_atom_t dock;
        xcb_atom_t desktop;
    };
    X11DesktopKeyboard(xcb_connection_t* connection, xcb_window_t root, const Atoms& atoms)
        : connection_(connection), root_(root), atoms_(atoms), presses_(PressWatch::shared(connection, root)) {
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
        watchPresses(false);
        if (qApp != nullptr) qApp->removeNativeEventFilter(this);
    }
    X11DesktopKeyboard(const X11DesktopKeyboard&) = delete;
    X11DesktopKeyboard& operator=(const X11DesktopKeyboard&) = delete;

    [[nodiscard]] std::optional<std::uint64_t> activeWindow() const override {
        const xcb_get_property_cookie_t cookie =
            xcb_get_property(connection_, 0, root_, atoms_.activeWindow, XCB_ATOM_WINDOW, 0, 1);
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
        event.type = atoms_.activeWindow;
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
            watchPresses(false);
            return KeyboardGrab::notViewable;
        }
        switch (reply->status) {
            case XCB_GRAB_STATUS_SUCCESS:
                // A grab asked again while held (a window's activation makes sure of it) is no
                // new start: keys typed since the first are the window's.
                if (holder_ != window) mark(window);
                holder_ = window;
                watchPresses(true);
                return KeyboardGrab::taken;
            case XCB_GRAB_STATUS_NOT_VIEWABLE:
                holder_ = 0;
                watchPresses(false);
                return KeyboardGrab::notViewable;
            default:
                holder_ = 0;
                watchPresses(false);
                return KeyboardGrab::heldElsewhere;  // already grabbed, frozen, or a later grab's time
        }
    }

    void release() override {
        holder_ = 0;
        watchPresses(false);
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
        xcb_change_property(connection_, XCB_PROP_MODE_APPEND, markedWindow_, atoms_.mark, XCB_ATOM_INTEGER, 32, 0,
                            nullptr);
        xcb_flush(connection_);
    }
    [[nodiscard]] bool marking() const override { return markedWindow_ != XCB_NONE; }
    [[nodiscard]] std::optional<std::uint32_t> markedAt() const override { return markedAt_; }

    [[nodiscard]] bool movedByPerson(std::uint64_t own) const override {
        const std::optional<PressWatch::Press>& press = presses_->lastPress();
        if (!watching_ || !press || !lastChange_) return false;
        // The desktop's clock wraps around; the difference's sign says which came first.
        const auto since = static_cast<std::int32_t>(*lastChange_ - press->time);
        if (since < 0 || since > kPressBeforeChangeMilliseconds) return false;
        const xcb_window_t pressed = press->topLevel;
        if (pressed == XCB_NONE || pressed == topLevelOf(static_cast<xcb_window_t>(own))) return false;
        const std::optional<std::uint64_t> active = activeWindow();
        if (!active || *active == 0) return false;
        const xcb_window_t chosen = topLevelOf(static_cast<xcb_window_t>(*active));
        // Mapped after the press: no press chose it, not even one the pointer seemed to be on
        // when the press was looked at.
        if (chosen == XCB_NONE || presses_->mappedSincePress(chosen)) return false;
        if (pressed == chosen) return true;
        // A task bar's button, or the desktop itself, brings a window that stood there already.
        return isPanel(pressed);
    }

private:
    void watchPresses(bool on) {
        if (on == watching_) return;
        watching_ = on;
        if (on) {
            presses_->hold();
        } else {
            presses_->letGo();
        }
    }

    // The child of the root that holds `window`: its frame, where a window manager made one.
    [[nodiscard]] xcb_window_t topLevelOf(xcb_window_t window) const {
        for (int level = 0; level < kMostLevels && window != XCB_NONE; ++level) {
            const Reply<xcb_query_tree_reply_t> tree(
                xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr));
            if (!tree) return XCB_NONE;
            if (tree->parent == root_ || tree->parent == XCB_NONE) return window;
            window = tree->parent;
        }
        return XCB_NONE;
    }

    // Whether a top-level window is, or holds, a dock (a task bar, a panel) or the desktop.
    [[nodiscard]] bool isPanel(xcb_window_t topLevel) const {
        if (hasPanelType(topLevel)) return true;
        const Reply<xcb_query_tree_reply_t> tree(
            xcb_query_tree_reply(connection_, xcb_query_tree(connection_, topLevel), nullptr));
        if (!tree) return false;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        const int count = xcb_query_tree_children_length(tree.get());
        for (int index = 0; index < count; ++index) {
            if (hasPanelType(children[index])) return true;
        }
        return false;
    }

    [[nodiscard]] bool hasPanelType(xcb_window_t window) const {
        const Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            connection_, xcb_get_property(connection_, 0, window, atoms_.windowType, XCB_ATOM_ATOM, 0, 16), nullptr));
        if (!reply || reply->type != XCB_ATOM_ATOM || reply->format != 32) return false;
        const auto* types = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
        const int count = xcb_get_property_value_length(reply.get()) / 4;
        for (int index = 0; index < count; ++index) {
            if (types[index] == atoms_.dock || types[index] == atoms_.desktop) return true;
        }
        return false;
    }

    // Qt's own windows get property changes; this only reads the two it looks for.
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* /*result*/) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY) return false;
        const auto* change = static_cast<const xcb_property_notify_event_t*>(message);
        if (change->window == root_ && change->atom == atoms_.activeWindow) {
            lastChange_ = change->time;
            emit activeWindowChanged();
            return false;
        }
        if (markedWindow_ != XCB_NONE && change->window == markedWindow_ && change->atom == atoms_.mark) {
            markedAt_ = change->time;
            markedWindow_ = XCB_NONE;
        }
        return false;
    }

    xcb_connection_t* connection_;
    xcb_window_t root_;
    xcb_window_t markedWindow_ = XCB_NONE;
    // The window whose grab this program holds, as far as it knows; 0 when none.
    std::uint64_t holder_ = 0;
    std::optional<std::uint32_t> markedAt_;
    Atoms atoms_;
    // The application's watch of presses, and whether this keyboard keeps it running (it holds
    // a grab).
    std::shared_ptr<PressWatch> presses_;
    bool watching_ = false;
    // The desktop's time at the last change of the active window.
    std::optional<std::uint32_t> lastChange_;
};

xcb_atom_t internAtom(xcb_connection_t* connection, std::string_view name) {
    const Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()), nullptr));
    if (!atom) return XCB_ATOM_NONE;
    return atom->atom;
}

}  // namespace

std::uint64_t desktopPressesLookedAt() { return pressesLookedAt.load(std::memory_order_relaxed); }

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
    const X11DesktopKeyboard::Atoms atoms{internAtom(connection, "_NET_ACTIVE_WINDOW"),
                                          internAtom(connection, "_HUSHWARDEN_TIME_MARK"),
                                          internAtom(connection, "_NET_WM_WINDOW_TYPE"),
                                          internAtom(connection, "_NET_WM_WINDOW_TYPE_DOCK"),
                                          internAtom(connection, "_NET_WM_WINDOW_TYPE_DESKTOP")};
    if (atoms.activeWindow == XCB_ATOM_NONE || atoms.mark == XCB_ATOM_NONE) return nullptr;
    return std::make_unique<X11DesktopKeyboard>(connection, screen->root, atoms);
}

}  // namespace hushwarden
