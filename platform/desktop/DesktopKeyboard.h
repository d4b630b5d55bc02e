#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <QObject>

namespace hushwarden {

// What came of asking for the whole keyboard for one window.
enum class KeyboardGrab {
    taken,          // every key goes to that window until it is let go
    heldElsewhere,  // another program holds the keyboard (a menu, a screen locker, a game)
    notViewable,    // the window is not on screen yet, or any more
};

// The desktop's keyboard beyond the application's own windows: which window holds it, and a
// way to hand it to another. The application's own windows know nothing of the terminal the
// command-line tool ran in; the desktop does.
class DesktopKeyboard : public QObject {
    Q_OBJECT

public:
    ~DesktopKeyboard() override = default;
    // The desktop's window that holds the keyboard now; 0 when none does, nothing when the
    // desktop does not say.
    [[nodiscard]] virtual std::optional<std::uint64_t> activeWindow() const = 0;
    // Whether the person sees that window as the active one now: the one the desktop shows
    // active, or, where no window manager says which, the one the keyboard's focus is on. Asked
    // anew each time, so that a key read after the person went to another window finds it so,
    // however late the key is read.
    [[nodiscard]] virtual bool showsActive(std::uint64_t window) const { return activeWindow() == window; }
    // Gives the keyboard to that window at once and asks the desktop to bring it forward, as a
    // task bar does.
    virtual void activate(std::uint64_t window) = 0;
    // Sends every key to that window, whichever window has the focus, until released: a
    // password prompt's keys then never reach another program's window. While held, the person's
    // presses of a pointer button are watched, for movedByPerson; at no other time.
    [[nodiscard]] virtual KeyboardGrab grab(std::uint64_t window) = 0;
    // Lets go of the keyboard this program holds, at once.
    virtual void release() = 0;
    // Asks the desktop for its own time now (the clock its key events are stamped with), through
    // that window; a grab newly taken asks the same. Where the desktop keeps no such clock, nothing.
    virtual void mark(std::uint64_t /*window*/) {}
    // Whether the desktop has yet to answer the last mark asked.
    [[nodiscard]] virtual bool marking() const { return false; }
    // The desktop's time at the last mark; nothing while it is asked or where there is no clock.
    // A key stamped before it was typed before that moment, however late it arrives.
    [[nodiscard]] virtual std::optional<std::uint32_t> markedAt() const { return std::nullopt; }
    // Whether the last change of the active window was the person's own move: a press of a
    // pointer button, a moment before the change (at most kPressBeforeChange), on the window that
    // became active, or on a task bar or the desktop when the window that became active already
    // stood on the screen as the press came (a task bar's button activates a window that is
    // there); never a press on `own` (the asker's window). A window mapped after the last press
    // never counts, however soon it came: a program's window, or a terminal that a launcher's
    // click started, was not chosen. Nor is any change where the desktop does not say who
    // pressed what. Presses are watched only while this keyboard holds a grab (see grab).
    [[nodiscard]] virtual bool movedByPerson(std::uint64_t /*own*/) const { return false; }
    // How long before a change of the active window the person's press may come and still be what
    // made it: a window manager acts on a click within a frame or two, one on a busy machine within
    // a second or so.
    static constexpr std::int32_t kPressBeforeChangeMilliseconds = 5000;

signals:
    // The desktop's active window changed (the person clicked another window, a task bar
    // switched, a program's window came up and the window manager activated it): on the
    // application's thread, in the order of the desktop's events. A desktop without a window
    // manager never says.
    void activeWindowChanged();
};

// How many presses of a pointer button the application has looked at since it started (each
// costs a round trip to the desktop): one watch serves every keyboard of the application, and it
// runs only while one of them holds a grab.
[[nodiscard]] std::uint64_t desktopPressesLookedAt();

// Whether the desktop's window is one of this application's own (a window, a dialog, a prompt).
[[nodiscard]] bool isApplicationWindow(std::uint64_t window);

// The X11 desktop's, through the window manager's _NET_ACTIVE_WINDOW; nothing on another
// platform (Wayland lets no program hand the keyboard to another's window).
std::unique_ptr<DesktopKeyboard> x11DesktopKeyboard();

}  // namespace hushwarden
