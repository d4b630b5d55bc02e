// org.freedesktop.systemd1 as far as one-off reminder timers use it, for the tests on a private
// session bus: transient timers with their services are kept in memory; nothing elapses by itself.
// The test's own interface lists the timers, elapses one, which starts its service's command as the
// user's manager would (the environment inherited, "$$" read as "$" in the arguments, the program
// path taken as written) and unloads both units, and tells the exit statuses of the commands that
// ended. It also stalls: after Hold, calls of the manager wait unanswered (Held counts them) until
// Release answers them in order, as a manager busy elsewhere keeps its callers waiting; Started
// counts the timers started. Runs until SIGTERM.
//
//   hw_services_fake_user_manager BUS_ADDRESS
#include <fnmatch.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <map>
#include <utility>
#include <string>
#include <vector>

namespace {

// The handler may only set a flag of this type; main's loop looks at it on each turn and does the
// actual closing down.
volatile std::sig_atomic_t stopping = 0;
void onSignal(int) { stopping = 1; }

// A timer and its service are both kept as this one type: which fields are filled depends on the
// properties the caller sent. Any of them may be missing, so readers look keys up and fall back to
// an empty value.
struct Unit {
    std::map<std::string, std::string> strings;  // Description, OnCalendar, Type, CollectMode
    std::map<std::string, bool> flags;           // RemainAfterElapse
    std::vector<std::string> command;            // ExecStart's argv, as sent
    std::string path;                            // ExecStart's program
};
// Keyed by the full name with its suffix. A timer and its service are tied together only by
// sharing the part before the last dot.
std::map<std::string, Unit> units;
std::vector<pid_t> running;         // the services' commands still running
std::vector<std::int32_t> exits;    // the exit statuses of those that ended, in order
bool holding = false;               // the manager's calls wait
// Each entry owns a reference to its message, which release() drops, and names the handler to run
// again.
std::vector<std::pair<sd_bus_message*, sd_bus_message_handler_t>> held;  // in the order they came
std::uint32_t started = 0;          // StartTransientUnit calls answered

// A manager call made while holding waits with its message until Release.
bool heldBack(sd_bus_message* m, sd_bus_message_handler_t handler) {
    // On true the handler must return 1 at once, which tells sd-bus the call was dealt with, so
    // the caller gets no reply yet. Handlers ask this before reading any argument, so that the
    // later run reads the message from its start.
    if (!holding) return false;
    // sd-bus drops its own reference once the handler returns; this one keeps the message alive
    // until then.
    held.emplace_back(sd_bus_message_ref(m), handler);
    return true;
}

// "a.b.timer" gives "a.b"; a name without a dot comes back whole, since rfind then yields npos.
std::string stemOf(const std::string& name) { return name.substr(0, name.rfind('.')); }

// Reads one a(sv) array from the message's current position and leaves the position just behind
// it, so startTransientUnit can call it for the main unit and again for each further one. Negative
// means the message could not be read.
int readProperties(sd_bus_message* m, Unit& unit) {
    int r = sd_bus_message_enter_container(m, 'a', "(sv)");
    if (r < 0) return r;
    // Entering gives 0 at the end of the array and a negative number on failure; both end the
    // loop, so r is checked again after it.
    while ((r = sd_bus_message_enter_container(m, 'r', "sv")) > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
        const char* contents = nullptr;
        // Peeking does not move the read position; for a variant, contents is the signature of
        // what it holds, which picks the branch below.
        if ((r = sd_bus_message_peek_type(m, nullptr, &contents)) < 0) return r;
        const std::string type = contents;
        if (type == "s") {
            const char* value = nullptr;
            if ((r = sd_bus_message_read(m, "v", "s", &value)) < 0) return r;
            unit.strings[key] = value;
        } else if (type == "b") {
            // sd-bus writes a "b" through an int pointer, so a bool here would be too small.
            int value = 0;
            if ((r = sd_bus_message_read(m, "v", "b", &value)) < 0) return r;
            unit.flags[key] = value != 0;
        } else if (type == "a(sasb)" && std::string(key) == "ExecStart") {
            // Variant, array and struct are entered one inside the other and must be left in the
            // reverse order.
            if ((r = sd_bus_message_enter_container(m, 'v', "a(sasb)")) < 0) return r;
            if ((r = sd_bus_message_enter_container(m, 'a', "(sasb)")) < 0) return r;
            while ((r = sd_bus_message_enter_container(m, 'r', "sasb")) > 0) {
                const char* path = nullptr;
                if ((r = sd_bus_message_read(m, "s", &path)) < 0) return r;
                unit.path = path;
                char** argv = nullptr;
                if ((r = sd_bus_message_read_strv(m, &argv)) < 0) return r;
                // The strings and the array that holds them belong to the caller of read_strv, so
                // each is freed once copied. The test of a covers a null array.
                for (char** a = argv; a && *a; ++a) {
                    unit.command.emplace_back(*a);
                    free(*a);
                }
                free(argv);
                int ignore = 0;
                if ((r = sd_bus_message_read(m, "b", &ignore)) < 0) return r;
                if ((r = sd_bus_message_exit_container(m)) < 0) return r;
            }
            if (r < 0) return r;
            if ((r = sd_bus_message_exit_container(m)) < 0) return r;
            if ((r = sd_bus_message_exit_container(m)) < 0) return r;
        } else {
            // A property of another type still has to be consumed, because leaving the struct
            // below fails while part of it is unread.
            if ((r = sd_bus_message_skip(m, "v")) < 0) return r;
        }
        if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    if (r < 0) return r;
    return sd_bus_message_exit_container(m);
}

// The named unit and the further ones are gathered in a local map first and stored only when all
// were read and none exists yet, so a refused call leaves units as it was.
int startTransientUnit(sd_bus_message* m, void*, sd_bus_error* error) {
    if (heldBack(m, startTransientUnit)) return 1;
    // Counted after the hold check, so a call that waited is counted once, when Release runs it,
    // and Started does not move during a hold.
    ++started;
    const char* name = nullptr;
    const char* mode = nullptr;
    if (sd_bus_message_read(m, "ss", &name, &mode) < 0) return -EINVAL;
    std::map<std::string, Unit> made;
    if (readProperties(m, made[name]) < 0) return -EINVAL;
    if (sd_bus_message_enter_container(m, 'a', "(sa(sv))") < 0) return -EINVAL;
    while (sd_bus_message_enter_container(m, 'r', "sa(sv)") > 0) {
        const char* auxName = nullptr;
        if (sd_bus_message_read(m, "s", &auxName) < 0) return -EINVAL;
        if (readProperties(m, made[auxName]) < 0) return -EINVAL;
        if (sd_bus_message_exit_container(m) < 0) return -EINVAL;
    }
    for (const auto& [unitName, unit] : made) {
        if (units.contains(unitName)) return sd_bus_error_set(error, "org.freedesktop.systemd1.UnitExists", "exists");
    }
    // merge leaves behind entries whose key is already taken; the loop above has made sure there
    // are none.
    units.merge(made);
    return sd_bus_reply_method_return(m, "o", "/org/freedesktop/systemd1/job/1");
}

// Removes just the unit named: stopping "x.timer" leaves "x.service" in the map.
int stopUnit(sd_bus_message* m, void*, sd_bus_error* error) {
    if (heldBack(m, stopUnit)) return 1;
    const char* name = nullptr;
    const char* mode = nullptr;
    if (sd_bus_message_read(m, "ss", &name, &mode) < 0) return -EINVAL;
    if (units.erase(name) == 0) return sd_bus_error_set(error, "org.freedesktop.systemd1.NoSuchUnit", "no such unit");
    return sd_bus_reply_method_return(m, "o", "/org/freedesktop/systemd1/job/2");
}

int listUnitsByPatterns(sd_bus_message* m, void*, sd_bus_error* error) {
    if (heldBack(m, listUnitsByPatterns)) return 1;
    (void)error;
    char** states = nullptr;
    char** patterns = nullptr;
    // The states are read to get to the patterns behind them; they do not filter the result.
    if (sd_bus_message_read_strv(m, &states) < 0 || sd_bus_message_read_strv(m, &patterns) < 0) return -EINVAL;
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_return(m, &reply);
    sd_bus_message_open_container(reply, 'a', "(ssssssouso)");
    for (const auto& [name, unit] : units) {
        bool matches = false;
        // One matching pattern is enough, and an empty list matches nothing. "r-*.timer" takes
        // "r-7.timer" but not "r-7.service".
        for (char** p = patterns; p && *p; ++p) matches = matches || ::fnmatch(*p, name.c_str(), 0) == 0;
        if (!matches) continue;
        const auto description = unit.strings.find("Description");
        // The arguments are variadic, so each must have the type its signature letter asks for: 0u
        // for "u", plain C strings for the rest.
        sd_bus_message_append(
            reply, "(ssssssouso)", name.c_str(), description == unit.strings.end() ? "" : description->second.c_str(),
            "loaded", name.ends_with(".timer") ? "active" : "inactive", name.ends_with(".timer") ? "waiting" : "dead",
            "", "/org/freedesktop/systemd1/unit/x", 0u, "", "/");
    }
    sd_bus_message_close_container(reply);
    // With a null bus, the message goes out on the bus it was created for.
    const int r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    for (char** p = states; p && *p; ++p) free(*p);
    for (char** p = patterns; p && *p; ++p) free(*p);
    free(states);
    free(patterns);
    return r;
}

// Like the rest of the test's interface this does not ask heldBack, so a test can still look at
// the state while the manager is stalled.
int timers(sd_bus_message* m, void*, sd_bus_error*) {
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_return(m, &reply);
    sd_bus_message_open_container(reply, 'a', "(sssbas)");
    for (const auto& [name, unit] : units) {
        if (!name.ends_with(".timer")) continue;
        const auto service = units.find(stemOf(name) + ".service");
        // Stands in for a service that is not loaded, so that such a timer is still listed, with
        // an empty type and no arguments.
        const Unit empty;
        const Unit& run = service == units.end() ? empty : service->second;
        sd_bus_message_open_container(reply, 'r', "sssbas");
        const auto at = unit.strings.find("OnCalendar");
        const auto type = run.strings.find("Type");
        // The boolean is true only when RemainAfterElapse was sent and was false; a timer that
        // never sent it reports false.
        sd_bus_message_append(reply, "sssb", name.c_str(), at == unit.strings.end() ? "" : at->second.c_str(),
                              type == run.strings.end() ? "" : type->second.c_str(),
                              unit.flags.contains("RemainAfterElapse") && !unit.flags.at("RemainAfterElapse"));
        sd_bus_message_open_container(reply, 'a', "s");
        for (const std::string& argument : run.command) sd_bus_message_append(reply, "s", argument.c_str());
        sd_bus_message_close_container(reply);
        sd_bus_message_close_container(reply);
    }
    sd_bus_message_close_container(reply);
    const int r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

// Reads pairs from left to right: "$$5" becomes "$5", "$$$" becomes "$$", and a single "$" stays.
std::string unescaped(const std::string& argument) {
    std::string plain;
    for (std::size_t i = 0; i < argument.size(); ++i) {
        plain += argument[i];
        if (argument[i] == '$' && i + 1 < argument.size() && argument[i + 1] == '$') ++i;
    }
    return plain;
}

int elapse(sd_bus_message* m, void*, sd_bus_error* error) {
    const char* name = nullptr;
    if (sd_bus_message_read(m, "s", &name) < 0) return -EINVAL;
    const auto timer = units.find(name);
    const auto service = units.find(stemOf(name) + ".service");
    if (timer == units.end() || service == units.end() || service->second.command.empty()) {
        return sd_bus_error_set(error, "org.freedesktop.systemd1.NoSuchUnit", "no such timer");
    }
    // Command and path are copied out first, because erasing the units destroys the strings they
    // come from.
    std::vector<std::string> command;
    for (const std::string& argument : service->second.command) command.push_back(unescaped(argument));
    const std::string path = service->second.path;
    units.erase(timer);
    units.erase(service);
    const pid_t child = ::fork();
    // The child uses its own copy of command, so the pointers stay good until execv, which needs
    // the null at the end. execv returns only on failure; _exit then ends the child without
    // running the parent's exit handlers, and reap() records 127.
    if (child == 0) {
        std::vector<char*> argv;
        for (std::string& argument : command) argv.push_back(argument.data());
        argv.push_back(nullptr);
        ::execv(path.c_str(), argv.data());
        ::_exit(127);
    }
    if (child < 0) return -errno;
    running.push_back(child);
    return sd_bus_reply_method_return(m, "");
}

// Collects the runs that ended.
void reap() {
    // WNOHANG gives 0 for a child still running, which keeps it in the list for the next pass.
    // Children found ended in the same pass are recorded in the order they were started.
    std::erase_if(running, [](pid_t child) {
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) != child) return false;
        // A command killed by a signal is recorded as 128, whichever signal it was.
        exits.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128);
        return true;
    });
}

// Does not wait for running commands, so a test has to ask again until the status appears. The
// list is never emptied: each answer holds every status so far.
int ran(sd_bus_message* m, void*, sd_bus_error*) {
    reap();
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_return(m, &reply);
    // The size is in bytes: three statuses make 12.
    sd_bus_message_append_array(reply, 'i', exits.data(), exits.size() * sizeof(std::int32_t));
    const int r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r;
}

int hold(sd_bus_message* m, void*, sd_bus_error*) {
    holding = true;
    return sd_bus_reply_method_return(m, "");
}

// Answers the held calls as if they had just come; an error a handler returns goes back to
// its caller as the bus would send it.
int release(sd_bus_message* m, void*, sd_bus_error*) {
    // Has to come before the loop: with holding still set, the handlers would put their calls back
    // into held while it is being walked, and none would be answered.
    holding = false;
    for (auto& [call, handler] : held) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int r = handler(call, nullptr, &error);
        // A handler reports failure by filling error or by a negative errno alone; the latter is
        // turned into a bus error here, as -EINVAL from an unreadable message is.
        if (r < 0 || sd_bus_error_is_set(&error)) {
            if (!sd_bus_error_is_set(&error)) sd_bus_error_set_errno(&error, r);
            (void)sd_bus_reply_method_error(call, &error);
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(call);
    }
    held.clear();
    // Sent after the held calls were handled, so a test that has this reply knows their turn is
    // over.
    return sd_bus_reply_method_return(m, "");
}

int heldCount(sd_bus_message* m, void*, sd_bus_error*) {
    return sd_bus_reply_method_return(m, "u", static_cast<std::uint32_t>(held.size()));
}

int startedCount(sd_bus_message* m, void*, sd_bus_error*) { return sd_bus_reply_method_return(m, "u", started); }

// The signatures must agree with what the handlers read and append. The UNPRIVILEGED flag lets
// callers in without sd-bus's check of their privileges. sd-bus keeps a pointer to the table, so
// it has to outlive the bus.
constexpr sd_bus_vtable manager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("StartTransientUnit", "ssa(sv)a(sa(sv))", "o", startTransientUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("StopUnit", "ss", "o", stopUnit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ListUnitsByPatterns", "asas", "a(ssssssouso)", listUnitsByPatterns, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};
constexpr sd_bus_vtable test[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Timers", "", "a(sssbas)", timers, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Elapse", "s", "", elapse, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Ran", "", "ai", ran, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Hold", "", "", hold, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Release", "", "", release, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Held", "", "u", heldCount, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Started", "", "u", startedCount, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: hw_services_fake_user_manager BUS_ADDRESS\n", stderr);
        return 2;
    }
    std::signal(SIGTERM, onSignal);
    sd_bus* bus = nullptr;
    // Marking the connection as a bus client makes sd-bus say Hello on start, which a message bus
    // requires before other calls.
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, argv[1]) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0) {
        return 1;
    }
    // Both interfaces are in place before the name is requested, so whoever waits for the name to
    // appear finds them ready.
    if (sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager", manager,
                                 nullptr) < 0 ||
        sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/systemd1", "com.hushwarden.test.FakeUserManager", test,
                                 nullptr) < 0 ||
        sd_bus_request_name(bus, "org.freedesktop.systemd1", 0) < 0) {
        return 1;
    }
    while (!stopping) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) break;
        // Waits only when nothing was left to process. The limit is in microseconds, so a stop
        // request is noticed after 0.2 seconds at the latest, even on a quiet bus.
        if (r == 0) (void)sd_bus_wait(bus, 200'000);
    }
    // Sends replies still queued before the connection closes.
    sd_bus_flush_close_unref(bus);
    return 0;
}
