/*
 * Runs actions after a delay measured on the boot-time clock, which keeps counting while the
 * machine sleeps. Each schedule() call gets its own timer descriptor, watched by a notifier in the
 * Qt event loop, so nothing fires unless that loop runs. The pending_ map owns both together with
 * the action until fire() or cancel() removes the entry.
 */
#include "app/model/ContinuousTimer.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <sys/timerfd.h>
#include <unistd.h>

#include <QSocketNotifier>

namespace hushwarden {

BootTimeTimer::BootTimeTimer(QObject* parent) : QObject(parent) {}

BootTimeTimer::~BootTimeTimer() = default;

ContinuousTimer::Handle BootTimeTimer::schedule(std::chrono::milliseconds delay, std::function<void()> action) {
    UniqueFd timer(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!timer.valid()) throw std::system_error(errno, std::generic_category(), "timerfd_create");

    // A zero it_value would disarm the timer: the shortest wait is one nanosecond.
    const auto nanoseconds = std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count());
    // The interval stays zero, so the timer expires once. A delay of 1500 ms becomes 1 second and
    // 500,000,000 nanoseconds.
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
    when.it_value.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
    if (::timerfd_settime(timer.get(), 0, &when, nullptr) != 0) {
        throw std::system_error(errno, std::generic_category(), "timerfd_settime");
    }

    const Handle handle = ++nextHandle_;
    auto notifier = std::make_unique<QSocketNotifier>(timer.get(), QSocketNotifier::Read);
    // Captures the handle, not the entry, so a signal for an entry already removed finds nothing
    // in fire().
    QObject::connect(notifier.get(), &QSocketNotifier::activated, this, [this, handle] { fire(handle); });
    pending_.emplace(handle, Pending{std::move(timer), std::move(notifier), std::move(action)});
    return handle;
}

void BootTimeTimer::cancel(Handle handle) {
    const auto found = pending_.find(handle);
    // A handle that has fired or was cancelled before is ignored.
    if (found == pending_.end()) return;
    found->second.notifier->setEnabled(false);
    pending_.erase(found);
}

void BootTimeTimer::fire(Handle handle) {
    const auto found = pending_.find(handle);
    if (found == pending_.end()) return;
    std::uint64_t expirations = 0;
    // The descriptor does not block: a wake-up with nothing to read returns here and leaves the
    // entry pending.
    if (::read(found->second.timer.get(), &expirations, sizeof expirations) != sizeof expirations) return;
    // Moved out because the entry is erased before the action runs. The action comes last, so it
    // can schedule or cancel timers without disturbing this one.
    auto action = std::move(found->second.action);
    found->second.notifier->setEnabled(false);
    // The notifier is inside its own signal: delete it once control is back in the loop.
    found->second.notifier.release()->deleteLater();
    pending_.erase(found);
    if (action) action();
}

}  // namespace hushwarden
