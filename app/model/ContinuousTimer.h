#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include <QObject>

#include "platform/base/UniqueFd.h"

class QSocketNotifier;

namespace hushwarden {

// One-shot timers on a clock that keeps counting while the computer is suspended, so a
// limit of two minutes is two minutes of real time even across a sleep. Used on the main
// thread only; actions run there.
class ContinuousTimer {
public:
    using Handle = std::uint64_t;

    virtual ~ContinuousTimer() = default;
    // Runs `action` once, on the main thread, after `delay` (negative counts as zero).
    virtual Handle schedule(std::chrono::milliseconds delay, std::function<void()> action) = 0;
    // The action of `handle` will not run; an unknown or spent handle changes nothing.
    virtual void cancel(Handle handle) = 0;
};

// The real clock: one timerfd on CLOCK_BOOTTIME per pending timer, watched by the Qt
// event loop. Destroying it cancels everything still pending.
class BootTimeTimer final : public QObject, public ContinuousTimer {
public:
    explicit BootTimeTimer(QObject* parent = nullptr);
    ~BootTimeTimer() override;

    // Throws std::system_error when the system refuses a timer.
    Handle schedule(std::chrono::milliseconds delay, std::function<void()> action) override;
    void cancel(Handle handle) override;

    [[nodiscard]] std::size_t pendingCount() const noexcept { return pending_.size(); }

private:
    struct Pending {
        UniqueFd timer;
        std::unique_ptr<QSocketNotifier> notifier;
        std::function<void()> action;
    };

    void fire(Handle handle);

    Handle nextHandle_ = 0;
    std::map<Handle, Pending> pending_;
};

}  // namespace hushwarden
