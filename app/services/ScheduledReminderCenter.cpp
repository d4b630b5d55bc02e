/*
 * Splits notifications by their moment: those due now go to the desktop center, later ones become
 * one-shot timers of the user's service manager. No list of timers is kept here; add() writes the
 * identifier into the unit name, and listing and removal read it back from there, so the name
 * format ties these methods together. Calls to the desktop center pass through atDesktop, while
 * calls to the manager run on the caller's thread.
 */
#include "app/services/ScheduledReminderCenter.h"

#include <cmath>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

#include "app/services/DesktopNotificationCenter.h"
#include "core/model/Uuid.h"
#include "platform/session/SystemdUserTimers.h"

namespace hushwarden {

namespace {

constexpr std::string_view kTimerSuffix = ".timer";
// Shared by randomTag, which cuts the tag to this length, and identifierOfTimer, which skips as
// much; names made with another length would no longer be read back.
constexpr std::size_t kTagLength = 8;

// Unit names allow these and a few more; an identifier made of them needs no escaping.
bool isUnitNameSafe(std::string_view identifier) {
    // An empty identifier is refused because identifierOfTimer could not read it back.
    if (identifier.empty()) return false;
    for (const char c : identifier) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '-' || c == '_';
        if (!allowed) return false;
    }
    return true;
}

// hushwarden-reminder-TAG-IDENTIFIER.timer gives IDENTIFIER; anything else nothing.
std::optional<std::string> identifierOfTimer(std::string_view unit) {
    if (!unit.starts_with(ScheduledReminderCenter::unitPrefix) || !unit.ends_with(kTimerSuffix)) return std::nullopt;
    unit.remove_prefix(ScheduledReminderCenter::unitPrefix.size());
    unit.remove_suffix(kTimerSuffix.size());
    // The tag is cut by length, not at a hyphen, so the identifier may hold hyphens itself. After
    // trimming, "1A2B3C4D-back-up" has its separator at index 8 and gives "back-up"; at least one
    // character must follow the separator.
    if (unit.size() <= kTagLength + 1 || unit[kTagLength] != '-') return std::nullopt;
    return std::string(unit.substr(kTagLength + 1));
}

std::string randomTag() { return Uuid::random().uuidString().substr(0, kTagLength); }

}  // namespace

// The desktop center, clock and timers are held by reference and must outlive this object.
ScheduledReminderCenter::ScheduledReminderCenter(UserNotificationCenter& desktop, const NotificationClock& clock,
                                                 SystemdUserTimers& timers, std::vector<std::string> reminderCommand,
                                                 DesktopThread desktopThread)
    : desktop_(desktop),
      clock_(clock),
      timers_(timers),
      reminderCommand_(std::move(reminderCommand)),
      desktopThread_(desktopThread ? std::move(desktopThread) : [](const std::function<void()>& job) { job(); }) {}

// The lambdas capture locals by reference, which works only because desktopThread_ returns after
// the job has run. Jobs handed to it must not throw, so an exception is caught there, carried over
// and thrown again on the calling thread.
template <class Job>
auto ScheduledReminderCenter::atDesktop(Job job) -> decltype(job()) {
    using Result = decltype(job());
    std::exception_ptr failure;
    if constexpr (std::is_void_v<Result>) {
        desktopThread_([&] {
            try {
                job();
            } catch (...) {
                failure = std::current_exception();
            }
        });
        if (failure) std::rethrow_exception(failure);
    } else {
        // Optional, so that Result needs no default constructor.
        std::optional<Result> result;
        desktopThread_([&] {
            try {
                result.emplace(job());
            } catch (...) {
                failure = std::current_exception();
            }
        });
        // Must come before the result is read, which is empty when the job threw.
        if (failure) std::rethrow_exception(failure);
        return std::move(*result);
    }
}

NotificationAuthorizationStatus ScheduledReminderCenter::authorizationStatus() {
    return atDesktop([this] { return desktop_.authorizationStatus(); });
}

bool ScheduledReminderCenter::requestAuthorization() {
    return atDesktop([this] { return desktop_.requestAuthorization(); });
}

std::vector<UserNotificationRequest> ScheduledReminderCenter::pendingRequests() {
    // Those still waiting in the application from a run without the manager count too, so that a
    // reconciliation removes them rather than showing a reminder twice.
    std::vector<UserNotificationRequest> pending = atDesktop([this] { return desktop_.pendingRequests(); });
    try {
        // The pattern takes timers alone, so a reminder's service unit is not counted as a second
        // pending request.
        for (const SystemdUserTimers::LoadedUnit& unit :
             timers_.units(std::string(unitPrefix) + "*" + std::string(kTimerSuffix))) {
            if (auto identifier = identifierOfTimer(unit.name)) {
                UserNotificationRequest request;
                request.identifier = std::move(*identifier);
                request.title = unit.description;
                pending.push_back(std::move(request));
            }
        }
    } catch (const std::runtime_error&) {
        // A manager that does not answer has nothing pending for us.
    }
    return pending;
}

void ScheduledReminderCenter::removePendingRequests(std::span<const std::string> identifiers) {
    if (identifiers.empty()) return;
    atDesktop([this, identifiers] { desktop_.removePendingRequests(identifiers); });
    std::vector<SystemdUserTimers::LoadedUnit> units;
    try {
        // Without the timer suffix the pattern also finds the services that the timers start, and
        // these are stopped too.
        units = timers_.units(std::string(unitPrefix) + "*");
    } catch (const std::runtime_error&) {
        return;
    }
    for (const SystemdUserTimers::LoadedUnit& unit : units) {
        // Either kind of unit is reduced to its stem and given the timer suffix, so one parser
        // reads both: a stem ending in "-backup" yields "backup" from its service as from its
        // timer.
        std::string_view stem = unit.name;
        if (stem.ends_with(".service"))
            stem.remove_suffix(std::string_view(".service").size());
        else if (stem.ends_with(kTimerSuffix))
            stem.remove_suffix(kTimerSuffix.size());
        else
            continue;
        const std::optional<std::string> identifier = identifierOfTimer(std::string(stem) + std::string(kTimerSuffix));
        if (!identifier) continue;
        for (const std::string& wanted : identifiers) {
            if (*identifier != wanted) continue;
            // Caught for each unit, so one refusal does not keep the others from being stopped.
            try {
                timers_.stop(unit.name);
            } catch (const std::runtime_error&) {
                // Left to the next reconciliation, which removes it again.
            }
            // Leaves only the inner loop: an identifier listed twice stops the unit once, while
            // further units with the same identifier but another tag are still reached.
            break;
        }
    }
}

void ScheduledReminderCenter::add(const UserNotificationRequest& request) {
    // A moment already past would never elapse as a timer: shown now instead.
    if (!request.deliveryDate || !(clock_.now() < *request.deliveryDate)) {
        atDesktop([this, &request] { desktop_.add(request); });
        return;
    }
    if (!isUnitNameSafe(request.identifier)) throw std::runtime_error("the notification identifier is no unit name");
    SystemdUserTimers::OneShot oneShot;
    oneShot.unitStem = std::string(unitPrefix) + randomTag() + "-" + request.identifier;
    oneShot.description = request.title;
    // Rounded up to whole seconds so that the timer never fires early: 1000.2 becomes 1001.
    oneShot.secondsSince1970 = static_cast<std::int64_t>(std::ceil(request.deliveryDate->secondsSince1970()));
    oneShot.command = reminderCommand_;
    // The order is what the reminder command expects: identifier, title, body, each as an argument
    // of its own.
    oneShot.command.push_back(request.identifier);
    oneShot.command.push_back(request.title);
    oneShot.command.push_back(request.body);
    timers_.startOneShot(oneShot);
}

}  // namespace hushwarden
