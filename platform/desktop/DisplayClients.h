#pragma once

#include <cstdint>
#include <functional>
#include <sys/types.h>

namespace hushwarden {

// A program's hold on the display (its windows, popups and keyboard or pointer grabs) lasts as
// long as its connection to the display, and that connection as long as its process: one thread
// of it waiting in a share that stopped answering keeps the process, and with it the connection,
// however the rest of it was ended. These end the connection itself.

// Whether this program draws on an X11 display, where a window's id names it to other programs
// (and lets them end its connection); Wayland gives other programs no such handle.
[[nodiscard]] bool onX11Display();

// Takes this program's windows off the display and ends its connection to the display, and to
// any other socket it opened itself (descriptors above `keep`), so that the display server lets
// go of every window and grab of it at once. For a program about to end: nothing it draws shows
// afterwards.
void leaveDisplay(int keep);

// Ends this program's connection to the display, and to any other socket it opened itself
// (descriptors above `keep`), without the toolkit and from any thread, also while the
// toolkit's own threads wait in a share or the toolkit is not yet set up: the server then
// takes every window and grab of it away. For a program about to end whose window's thread
// cannot be asked to take its windows off the screen first.
void dropDisplayConnection(int keep);

// Lets go of every keyboard and pointer grab of this program (a popup's) when called, from any
// thread: for a watch that sees the window's thread stopped in a share that does not answer,
// with a popup holding the whole desktop's keyboard. Empty where there is no X11 display.
[[nodiscard]] std::function<void()> grabReleaser();

// Asks the X server to end the connection of the program that owns `window`, as any client of
// the display may (xkill's request), but only while that window still says it is process `pid`'s:
// the server hands a gone program's window ids to the next program that connects. The server
// then drops every window and grab of that program at once, whatever its threads wait in.
// False where this program has no X11 connection or the window is no longer `pid`'s.
bool endDisplayClient(std::uint64_t window, pid_t pid);

}  // namespace hushwarden
