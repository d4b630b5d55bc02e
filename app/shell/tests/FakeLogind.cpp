// org.freedesktop.login1 as far as the session lock reader uses it, for the application's
// real-process test on a bus of its own: the user has one unlocked x11 display session.
// Runs until SIGTERM.
//
//   hw_shell_fake_logind BUS_ADDRESS
#include <csignal>
#include <cstdio>
#include <string>
#include <unistd.h>

#include <systemd/sd-bus.h>

namespace {

// The handler only sets this flag, as little else is allowed in a signal handler; the loop in main
// reads it between bus calls and does the closing itself.
volatile std::sig_atomic_t stopping = 0;
void onSignal(int) { stopping = 1; }

const std::string sessionPath = "/org/freedesktop/login1/session/display";
// Filled in main before the objects are registered, since the handlers below send it in their
// replies.
std::string userPath;

int getSessionByPid(sd_bus_message*, void*, sd_bus_error* error) {
    // The callers are started by the bus and the test, outside any session of their own.
    return sd_bus_error_set(error, "org.freedesktop.login1.NoSessionForPID", "no session for this pid");
}

// Answers only for the uid this process runs as; a message that cannot be read or another uid gets
// the same NoSuchUser error.
int getUser(sd_bus_message* m, void*, sd_bus_error* error) {
    std::uint32_t uid = 0;
    if (sd_bus_message_read(m, "u", &uid) < 0 || uid != ::getuid()) {
        return sd_bus_error_set(error, "org.freedesktop.login1.NoSuchUser", "no such user");
    }
    return sd_bus_reply_method_return(m, "o", userPath.c_str());
}

// Each property getter appends exactly the type its vtable entry declares, here a struct of
// session id and object path. The path is the one main registers the session object at, so a
// caller can follow it.
int display(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "(so)", "display", sessionPath.c_str());
}

int sessionUser(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "(uo)", static_cast<std::uint32_t>(::getuid()), userPath.c_str());
}

int sessionType(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "s", "x11");
}

// A "b" is read from the variable arguments as an int, so 0 is false: not locked.
int lockedHint(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
    return sd_bus_message_append(reply, "b", 0);
}

// sd-bus keeps pointing into these tables after registration, so they have static storage.
constexpr sd_bus_vtable manager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetSessionByPID", "u", "o", getSessionByPid, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetUser", "u", "o", getUser, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};
constexpr sd_bus_vtable user[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Display", "(so)", display, 0, 0),
    SD_BUS_VTABLE_END,
};
constexpr sd_bus_vtable session[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("User", "(uo)", sessionUser, 0, 0),
    SD_BUS_PROPERTY("Type", "s", sessionType, 0, 0),
    SD_BUS_PROPERTY("LockedHint", "b", lockedHint, 0, 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: hw_shell_fake_logind BUS_ADDRESS\n", stderr);
        return 64;
    }
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    sd_bus* bus = nullptr;
    char* escaped = nullptr;
    // The uid becomes one valid path element: a leading digit is escaped, so uid 1000 gives
    // /org/freedesktop/login1/user/_31000 (0x31 is the character 1). The call allocates the
    // string, which is freed once copied.
    if (sd_bus_path_encode("/org/freedesktop/login1/user", std::to_string(::getuid()).c_str(), &escaped) < 0) return 70;
    userPath = escaped;
    std::free(escaped);
    // Being a bus client makes the connection say Hello to the bus daemon, and has to be set
    // before the start.
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, argv[1]) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0) {
        return 70;
    }
    // The name is requested last, so whoever sees it on the bus finds the objects already there.
    // With no flags the request fails if the name has an owner, and the program exits with 70.
    if (sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", manager,
                                 nullptr) < 0 ||
        sd_bus_add_object_vtable(bus, nullptr, userPath.c_str(), "org.freedesktop.login1.User", user, nullptr) < 0 ||
        sd_bus_add_object_vtable(bus, nullptr, sessionPath.c_str(), "org.freedesktop.login1.Session", session,
                                 nullptr) < 0 ||
        sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0) {
        return 70;
    }
    // Flushed because output to a pipe is buffered, and a reader waiting for this line would not
    // get it.
    std::puts("ready");
    std::fflush(stdout);
    while (!stopping) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) break;
        // A positive result means there may be more to process, so only 0 waits. The wait ends
        // after 100,000 microseconds, so a signal that lands just before it delays the exit by a
        // tenth of a second at most.
        if (r == 0) sd_bus_wait(bus, 100'000);
    }
    sd_bus_flush_close_unref(bus);
    return 0;
}
