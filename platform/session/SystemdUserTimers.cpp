/*
 * Drives the user's service manager through one sd-bus connection, which connect opens and the
 * object owns. Listing, starting and stopping each build a message with newCall, fill in its
 * arguments in signature order and send it with call; a failure becomes an exception with a fixed
 * sentence. A reminder goes out as one request that carries both the timer and the service it
 * starts, with its moment and its arguments first turned into the manager's text forms. Nothing
 * about started timers is remembered here, so units has to ask the manager.
 */
#include "platform/session/SystemdUserTimers.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <ctime>
#include <stdexcept>

#include "platform/session/SdBusHandles.h"

namespace hushwarden {

namespace {

constexpr const char* kManager = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManagerInterface = "org.freedesktop.systemd1.Manager";
// sd_bus_call counts in microseconds: 2,000,000 is two seconds.
constexpr std::uint64_t kCallTimeoutMicroseconds = 2'000'000;
// The manager's default accuracy is a minute; a reminder is meant for its second.
constexpr std::uint64_t kAccuracyMicroseconds = 1'000'000;

using sdbus::Bus;
using sdbus::BusError;
using sdbus::Message;

[[noreturn]] void fail(const char* sentence) { throw std::runtime_error(sentence); }

// sd-bus reports failure as a negative errno value. The number is dropped, so the exception
// carries the given sentence and nothing else.
void check(int result, const char* sentence) {
    if (result < 0) fail(sentence);
}

Message newCall(sd_bus* bus, const char* member) {
    sd_bus_message* raw = nullptr;
    check(sd_bus_message_new_method_call(bus, &raw, kManager, kManagerPath, kManagerInterface, member),
          "the service manager call could not be built");
    return Message(raw);
}

// Returns null on an error reply as well as on a timeout, and leaves the details in error. The
// caller decides what counts as failure: stop accepts one error name.
Message call(sd_bus* bus, sd_bus_message* message, BusError& error) {
    sd_bus_message* reply = nullptr;
    if (sd_bus_call(bus, message, kCallTimeoutMicroseconds, error.get(), &reply) < 0) return nullptr;
    return Message(reply);
}

// Writes one property of an a(sv) array, so that array must be open. The second "s" is the
// signature of the variant's content.
void appendString(sd_bus_message* m, const char* key, const std::string& value) {
    check(sd_bus_message_append(m, "(sv)", key, "s", value.c_str()), "the service manager call could not be built");
}

// ExecStart's program path is taken as it is, while its arguments are expanded: only
// the arguments are written literally.
void appendCommand(sd_bus_message* m, const std::vector<std::string>& command) {
    const char* sentence = "the service manager call could not be built";
    // The property nests as ("ExecStart", variant of [(path, [arguments], flag)]). Every opened
    // container needs its close in reverse order, or the message cannot be sent.
    check(sd_bus_message_open_container(m, 'r', "sv"), sentence);
    check(sd_bus_message_append(m, "s", "ExecStart"), sentence);
    check(sd_bus_message_open_container(m, 'v', "a(sasb)"), sentence);
    check(sd_bus_message_open_container(m, 'a', "(sasb)"), sentence);
    check(sd_bus_message_open_container(m, 'r', "sasb"), sentence);
    // The caller must have ruled out an empty command, as front() would be undefined. The program
    // appears twice: "/opt/a$b" stands here as written and again as the first argument, there as
    // "/opt/a$$b".
    check(sd_bus_message_append(m, "s", command.front().c_str()), sentence);
    check(sd_bus_message_open_container(m, 'a', "s"), sentence);
    for (const std::string& argument : SystemdUserTimers::literalCommand(command)) {
        check(sd_bus_message_append(m, "s", argument.c_str()), sentence);
    }
    check(sd_bus_message_close_container(m), sentence);
    check(sd_bus_message_append(m, "b", 0),
          sentence);  // a failure is the unit's failure
    // These four close the command tuple, the array of commands, the variant and the property, in
    // that order.
    check(sd_bus_message_close_container(m), sentence);
    check(sd_bus_message_close_container(m), sentence);
    check(sd_bus_message_close_container(m), sentence);
    check(sd_bus_message_close_container(m), sentence);
}

}  // namespace

std::unique_ptr<SystemdUserTimers> SystemdUserTimers::connect(const std::string& address) {
    sd_bus* raw = nullptr;
    if (address.empty()) {
        if (sd_bus_open_user(&raw) < 0) return nullptr;
        return std::make_unique<SystemdUserTimers>(Bus(raw));
    }
    if (sd_bus_new(&raw) < 0) return nullptr;
    // The connection gets its owner before it is set up, so the failing return below releases it
    // too.
    Bus bus(raw);
    if (sd_bus_set_address(raw, address.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 || sd_bus_start(raw) < 0) {
        return nullptr;
    }
    return std::make_unique<SystemdUserTimers>(std::move(bus));
}

// The question goes to the bus daemon and not to the manager: it tells whether the manager's name
// has an owner. A failed call counts as no.
bool SystemdUserTimers::isAvailable() {
    BusError error;
    sd_bus_message* reply = nullptr;
    const int result = sd_bus_call_method(bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                          "NameHasOwner", error.get(), &reply, "s", kManager);
    if (result < 0) return false;
    Message owned(reply);
    // sd-bus stores a "b" value as an int; a bool here would be too small for what it writes.
    int hasOwner = 0;
    return sd_bus_message_read(owned.get(), "b", &hasOwner) >= 0 && hasOwner != 0;
}

std::vector<SystemdUserTimers::LoadedUnit> SystemdUserTimers::units(const std::string& pattern) {
    const char* sentence = "the service manager did not list its units";
    Message message = newCall(bus_.get(), "ListUnitsByPatterns");
    // The first array filters by state, and 0 elements means no filter. The second holds the one
    // name pattern.
    check(sd_bus_message_append(message.get(), "as", 0), sentence);
    check(sd_bus_message_append(message.get(), "as", 1, pattern.c_str()), sentence);
    BusError error;
    Message reply = call(bus_.get(), message.get(), error);
    if (!reply) fail(sentence);
    std::vector<LoadedUnit> found;
    check(sd_bus_message_enter_container(reply.get(), 'a', "(ssssssouso)"), sentence);
    for (;;) {
        const char *name = nullptr, *description = nullptr, *load = nullptr, *active = nullptr, *sub = nullptr,
                   *following = nullptr, *path = nullptr, *jobType = nullptr, *jobPath = nullptr;
        std::uint32_t job = 0;
        // Reads one unit per round: positive for an entry, 0 at the end of the array, negative on
        // an error or another shape. The strings belong to the reply, so name and description are
        // copied into found while it is alive.
        const int read = sd_bus_message_read(reply.get(), "(ssssssouso)", &name, &description, &load, &active, &sub,
                                             &following, &path, &job, &jobType, &jobPath);
        check(read, sentence);
        if (read == 0) break;
        found.push_back({name, description});
    }
    return found;
}

// The arguments follow StartTransientUnit's signature: unit name, job mode, the timer's
// properties, then the units to create with it. For the stem "n1" these are n1.timer and
// n1.service; the timer names no unit, so systemd pairs it with the service of the same stem.
void SystemdUserTimers::startOneShot(const OneShot& oneShot) {
    const char* sentence = "the service manager call could not be built";
    // Checked before anything is built, because appendCommand takes the first element.
    if (oneShot.command.empty()) fail(sentence);
    Message message = newCall(bus_.get(), "StartTransientUnit");
    sd_bus_message* m = message.get();
    const std::string timer = oneShot.unitStem + ".timer";
    const std::string service = oneShot.unitStem + ".service";
    check(sd_bus_message_append(m, "ss", timer.c_str(), "fail"), sentence);
    check(sd_bus_message_open_container(m, 'a', "(sv)"), sentence);
    appendString(m, "Description", oneShot.description);
    appendString(m, "OnCalendar", calendarMoment(oneShot.secondsSince1970));
    // Once elapsed, the timer unloads: the manager keeps no trace of a shown reminder.
    check(sd_bus_message_append(m, "(sv)", "RemainAfterElapse", "b", 0), sentence);
    // "t" reads 64 bits from the variable arguments, so the constant must keep its 64-bit type.
    check(sd_bus_message_append(m, "(sv)", "AccuracyUSec", "t", kAccuracyMicroseconds), sentence);
    check(sd_bus_message_close_container(m), sentence);
    check(sd_bus_message_open_container(m, 'a', "(sa(sv))"), sentence);
    check(sd_bus_message_open_container(m, 'r', "sa(sv)"), sentence);
    check(sd_bus_message_append(m, "s", service.c_str()), sentence);
    check(sd_bus_message_open_container(m, 'a', "(sv)"), sentence);
    appendString(m, "Description", oneShot.description);
    appendString(m, "Type", "oneshot");
    // A run that failed is unloaded as well as one that succeeded.
    appendString(m, "CollectMode", "inactive-or-failed");
    appendCommand(m, oneShot.command);
    // Closes the service's property array, its (name, properties) tuple and the array of
    // additional units.
    check(sd_bus_message_close_container(m), sentence);
    check(sd_bus_message_close_container(m), sentence);
    check(sd_bus_message_close_container(m), sentence);
    BusError error;
    if (!call(bus_.get(), m, error)) fail("the service manager did not start the timer");
}

// Takes the full unit name, suffix included. The manager replies once the stop job is queued, so
// the unit may still be stopping when this returns.
void SystemdUserTimers::stop(const std::string& unitName) {
    Message message = newCall(bus_.get(), "StopUnit");
    check(sd_bus_message_append(message.get(), "ss", unitName.c_str(), "replace"),
          "the service manager call could not be built");
    BusError error;
    if (!call(bus_.get(), message.get(), error) && !error.is("org.freedesktop.systemd1.NoSuchUnit")) {
        fail("the service manager did not stop the unit");
    }
}

// "a$b" becomes "a$$b", and "$$" becomes "$$$$"; other characters pass unchanged. The number and
// order of arguments stay the same.
std::vector<std::string> SystemdUserTimers::literalCommand(const std::vector<std::string>& command) {
    std::vector<std::string> literal;
    for (const std::string& argument : command) {
        std::string escaped;
        for (const char c : argument) {
            escaped += c;
            if (c == '$') escaped += '$';
        }
        literal.push_back(std::move(escaped));
    }
    return literal;
}

// 0 gives "1970-01-01 00:00:00 UTC" and 86399 gives "1970-01-01 23:59:59 UTC". Working in UTC
// keeps the moment independent of the time zone and of clock changes.
std::string SystemdUserTimers::calendarMoment(std::int64_t secondsSince1970) {
    const std::time_t time = static_cast<std::time_t>(secondsSince1970);
    std::tm parts{};
    // gmtime_r gives null when the year does not fit its int field. The usual text has 23
    // characters, and strftime returns 0 if a longer one would not fit into the buffer.
    if (::gmtime_r(&time, &parts) == nullptr) fail("the moment has no calendar form");
    char text[40];
    if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0) fail("the moment has no calendar form");
    return text;
}

}  // namespace hushwarden
