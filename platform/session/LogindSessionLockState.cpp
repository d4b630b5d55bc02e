/*
 * Tells whether this user's desktop session is locked by asking logind over the bus, and answers
 * locked whenever it cannot find out. isLocked serves a remembered unlocked answer while it lasts;
 * otherwise askLogind connects, picks a session of this user and reads its LockedHint. The helpers
 * return an empty optional or false on failure, so one failed step either moves the search on to
 * the user's display session or ends in locked.
 */
#include "platform/session/LogindSessionLockState.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <systemd/sd-bus.h>
#include <unistd.h>

#include "platform/session/SdBusHandles.h"

namespace hushwarden {

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManagerInterface = "org.freedesktop.login1.Manager";
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
constexpr const char* kUserInterface = "org.freedesktop.login1.User";
// A hung logind must not hold a shell release for the library's default 25 s.
constexpr std::uint64_t kCallTimeoutMicroseconds = 2'000'000;

using sdbus::Bus;
using sdbus::BusError;
using sdbus::Message;

std::optional<Bus> connect(const std::string& address) {
    sd_bus* raw = nullptr;
    // The raw pointer goes to its owner at once, so each early return below lets go of the bus.
    // The address and the bus-client flag must be set before sd_bus_start, which refuses neither
    // but fixes both.
    if (sd_bus_new(&raw) < 0) return std::nullopt;
    Bus bus(raw);
    if (sd_bus_set_address(bus.get(), address.c_str()) < 0) return std::nullopt;
    if (sd_bus_set_bus_client(bus.get(), 1) < 0) return std::nullopt;
    // The limit holds for each call by itself, so a question made of several calls can take longer
    // than one limit.
    if (sd_bus_set_method_call_timeout(bus.get(), kCallTimeoutMicroseconds) < 0) return std::nullopt;
    if (sd_bus_start(bus.get()) < 0) return std::nullopt;
    return bus;
}

std::optional<std::string> readObjectPath(sd_bus_message* reply) {
    const char* path = nullptr;
    if (sd_bus_message_read(reply, "o", &path) < 0 || path == nullptr) return std::nullopt;
    // The text read belongs to the message; it is copied here because the callers' Message ends
    // with the statement that calls this.
    return std::string(path);
}

// logind's answer for the session this process belongs to, if any.
std::optional<std::string> callerSessionPath(sd_bus* bus) {
    BusError error;
    sd_bus_message* raw = nullptr;
    if (sd_bus_call_method(bus, kLogind, kManagerPath, kManagerInterface, "GetSessionByPID", error.get(), &raw, "u",
                           static_cast<std::uint32_t>(::getpid())) < 0) {
        return std::nullopt;
    }
    return readObjectPath(Message(raw).get());
}

// Takes two steps: GetUser turns the uid into the path of the user's object, then that object's
// Display property gives a pair of session id and session path, of which only the path is used.
std::optional<std::string> displaySessionPath(sd_bus* bus) {
    std::string userPath;
    {
        BusError error;
        sd_bus_message* raw = nullptr;
        if (sd_bus_call_method(bus, kLogind, kManagerPath, kManagerInterface, "GetUser", error.get(), &raw, "u",
                               static_cast<std::uint32_t>(::getuid())) < 0) {
            return std::nullopt;
        }
        auto path = readObjectPath(Message(raw).get());
        if (!path) return std::nullopt;
        userPath = std::move(*path);
    }
    BusError error;
    sd_bus_message* raw = nullptr;
    if (sd_bus_get_property(bus, kLogind, userPath.c_str(), kUserInterface, "Display", error.get(), &raw, "(so)") < 0) {
        return std::nullopt;
    }
    Message reply(raw);
    const char* id = nullptr;
    const char* path = nullptr;
    if (sd_bus_message_read(reply.get(), "(so)", &id, &path) < 0 || path == nullptr) return std::nullopt;
    // logind names "no display session" with the root path.
    if (std::string_view(path) == "/") return std::nullopt;
    return std::string(path);
}

// A failed or unreadable reply counts as not ours, so an unconfirmed session is never chosen.
bool belongsToThisUser(sd_bus* bus, const std::string& sessionPath) {
    BusError error;
    sd_bus_message* raw = nullptr;
    if (sd_bus_get_property(bus, kLogind, sessionPath.c_str(), kSessionInterface, "User", error.get(), &raw, "(uo)") <
        0) {
        return false;
    }
    Message reply(raw);
    std::uint32_t uid = 0;
    const char* userPath = nullptr;
    if (sd_bus_message_read(reply.get(), "(uo)", &uid, &userPath) < 0) return false;
    return uid == static_cast<std::uint32_t>(::getuid());
}

bool isGraphical(sd_bus* bus, const std::string& sessionPath) {
    BusError error;
    char* type = nullptr;
    if (sd_bus_get_property_string(bus, kLogind, sessionPath.c_str(), kSessionInterface, "Type", error.get(), &type) <
        0) {
        return false;
    }
    // sd-bus hands over an allocated string that the caller must free.
    const std::unique_ptr<char, decltype(&std::free)> owned(type, &std::free);
    const std::string_view value = type != nullptr ? type : "";
    return value == "x11" || value == "wayland" || value == "mir";
}

// The one session whose lock state answers for this user's desktop.
std::optional<std::string> graphicalSessionPath(sd_bus* bus) {
    // This process may run in a session of the same user with no desktop, such as a text console;
    // its type then fails the test and the display session is tried instead.
    if (auto own = callerSessionPath(bus); own && belongsToThisUser(bus, *own) && isGraphical(bus, *own)) return own;
    // A session reached through the user's record can still name another user's session
    // if logind answers oddly; the ownership check is what keeps us on our own desktop.
    if (auto display = displaySessionPath(bus); display && belongsToThisUser(bus, *display)) return display;
    return std::nullopt;
}

std::optional<bool> lockedHint(sd_bus* bus, const std::string& sessionPath) {
    BusError error;
    // An int, since sd-bus writes a 'b' value as an int; a bool here would be written past its
    // end.
    int locked = 1;
    if (sd_bus_get_property_trivial(bus, kLogind, sessionPath.c_str(), kSessionInterface, "LockedHint", error.get(),
                                    'b', &locked) < 0) {
        return std::nullopt;
    }
    return locked != 0;
}

}  // namespace

LogindSessionLockState::LogindSessionLockState(std::string busAddress,
                                               std::chrono::milliseconds unlockedAnswerLifetime, Clock now)
    : busAddress_(std::move(busAddress)), unlockedAnswerLifetime_(unlockedAnswerLifetime), now_(std::move(now)) {}

// The mutex is held through the bus call, so threads asking together wait, and can then share one
// fresh unlocked answer.
bool LogindSessionLockState::isLocked() const noexcept {
    const std::lock_guard lock(mutex_);
    const auto now = now_();
    if (unlockedUntil_ && now < *unlockedUntil_) return false;
    unlockedUntil_.reset();
    const bool locked = askLogind();
    // Counted from before the question: with a lifetime of 500 ms and a question that took 200,
    // the answer serves 300 more. A lock in that time shows only once it runs out. Locked answers
    // are not kept, so an unlock shows at the next question.
    if (!locked && unlockedAnswerLifetime_.count() > 0) unlockedUntil_ = now + unlockedAnswerLifetime_;
    return locked;
}

bool LogindSessionLockState::askLogind() const noexcept {
    try {
        // A fresh connection per question: sd-bus objects are bound to one thread, callers
        // ask from any, and a reconnect after a logind or bus restart comes for free.
        const std::optional<Bus> bus = connect(busAddress_);
        if (!bus) return true;
        const std::optional<std::string> session = graphicalSessionPath(bus->get());
        if (!session) return true;
        return lockedHint(bus->get(), *session).value_or(true);
    } catch (...) {
        // The caller is noexcept too, so an exception let through, as from a failed allocation,
        // would end the process.
        return true;
    }
}

}  // namespace hushwarden
