#pragma once

// What the desktop tests' small X clients (a program holding the keyboard, a panel's dock) share:
// the display's connection, and SIGTERM and SIGINT blocked and read from a descriptor of their own,
// so that a client ends where it chooses and lets go of what it holds first.
#include <signal.h>
#include <sys/signalfd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <optional>

#include "platform/base/UniqueFd.h"
#include "platform/desktop/XcbOwners.h"

namespace hushwarden::testing {

struct EndableClient {
    UniqueFd ends;  // readable once SIGTERM or SIGINT came
    xcb::Connection connection;
};

// Nothing, having said why on standard error, where there is no display.
inline std::optional<EndableClient> openEndableClient() {
    sigset_t ends;
    sigemptyset(&ends);
    sigaddset(&ends, SIGTERM);
    sigaddset(&ends, SIGINT);
    sigprocmask(SIG_BLOCK, &ends, nullptr);
    EndableClient client{UniqueFd(signalfd(-1, &ends, SFD_CLOEXEC)), xcb::Connection(xcb_connect(nullptr, nullptr))};
    if (client.ends.get() < 0 || xcb_connection_has_error(client.connection.get()) != 0) {
        std::fputs("no display\n", stderr);
        return std::nullopt;
    }
    return client;
}

}  // namespace hushwarden::testing
