#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/services/UserNotificationCenter.h"

namespace hushwarden {

class NotificationClock;
class SystemdUserTimers;

// Notifications whose delivery date lies ahead are handed to the user's service manager as one-off
// timers, so that they are shown at their moment even when the application is not running then. The
// timer runs `reminderCommand` followed by the notification's identifier, title and body; the units
// carry the identifier and the texts, which name no variable and hold no value. Notifications due
// now, and the permission, are the desktop center's. Every call may wait for the manager for seconds,
// so it is made on a thread other than the main one, one call at a time; what it asks of the desktop
// center runs where that center lives.
class ScheduledReminderCenter final : public UserNotificationCenter {
public:
    // Runs a job on the desktop center's thread and returns once it has run; throws when that
    // thread no longer runs jobs (BackgroundWork::onMainThread). The job itself never throws.
    using DesktopThread = std::function<void(const std::function<void()>&)>;

    static constexpr std::string_view unitPrefix = "hushwarden-reminder-";
    // The application's argument that shows one notification (identifier, title, body), without a
    // window or a tray, and hands a click on it to the application: what a reminder's timer runs.
    static constexpr std::string_view showReminderArgument = "--show-reminder";

    // The command a timer runs, for the application at programPath.
    [[nodiscard]] static std::vector<std::string> reminderCommandFor(const std::string& programPath) {
        return {programPath, std::string(showReminderArgument)};
    }

    // reminderCommand: the program and its first arguments; the identifier, title and body follow.
    // Each unit's name has a random tag of its own, so a unit still being stopped never blocks its
    // successor. clock: the desktop center's, which decides what is due now; read from any thread.
    // desktopThread: where the desktop center is called; by default the calling thread.
    ScheduledReminderCenter(UserNotificationCenter& desktop, const NotificationClock& clock, SystemdUserTimers& timers,
                            std::vector<std::string> reminderCommand, DesktopThread desktopThread = {});

    [[nodiscard]] NotificationAuthorizationStatus authorizationStatus() override;
    bool requestAuthorization() override;
    // The timers not yet elapsed, by identifier and title (no delivery date: the manager keeps it),
    // and whatever still waits in the desktop center; removal reaches both.
    [[nodiscard]] std::vector<UserNotificationRequest> pendingRequests() override;
    void removePendingRequests(std::span<const std::string> identifiers) override;
    // Throws std::runtime_error when the manager refuses the timer, or when the identifier is not
    // made of letters, digits, dots, hyphens and underscores alone.
    void add(const UserNotificationRequest& request) override;

private:
    // job() on the desktop center's thread; what it throws is thrown here.
    template <class Job>
    auto atDesktop(Job job) -> decltype(job());

    UserNotificationCenter& desktop_;
    const NotificationClock& clock_;
    SystemdUserTimers& timers_;
    std::vector<std::string> reminderCommand_;
    DesktopThread desktopThread_;
};

}  // namespace hushwarden
