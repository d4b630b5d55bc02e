#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/services/UserNotificationCenter.h"
#include "core/model/Date.h"

class QSettings;
class QTimer;

namespace hushwarden {

class FreedesktopNotifications;

// The time and the one wake-up the center needs. The application's clock is the system
// clock with a Qt timer; tests move time by hand.
class NotificationClock {
public:
    virtual ~NotificationClock() = default;
    [[nodiscard]] virtual Date now() const = 0;
    // Calls wake once at or after `at` (the latest call wins); nothing cancels.
    virtual void wakeAt(std::optional<Date> at, std::function<void()> wake) = 0;
};

// The system clock on a single-shot Qt timer of the calling thread's event loop. Long
// waits are cut into steps of at most a minute, so a suspended computer or a stepped clock
// delays a reminder by a minute at most.
class SystemNotificationClock final : public NotificationClock {
public:
    SystemNotificationClock();
    ~SystemNotificationClock() override;
    [[nodiscard]] Date now() const override;
    void wakeAt(std::optional<Date> at, std::function<void()> wake) override;

private:
    void arm();
    std::unique_ptr<QTimer> timer_;
    std::optional<Date> at_;
    std::function<void()> wake_;
};

// Notifications on the desktop's notification server. The server schedules nothing, so
// requests with a delivery date ahead wait here, in the running application, and are sent
// when the clock reaches them. The application keeps the waiting ones across a restart
// (onPendingChanged, restorePending), so that what fell due while it was closed is shown at
// its next start. A server on the bus counts as permission; without one the status is
// denied. Used on the application's main thread.
class DesktopNotificationCenter final : public UserNotificationCenter {
public:
    DesktopNotificationCenter(FreedesktopNotifications& server, NotificationClock& clock);
    ~DesktopNotificationCenter() override;

    [[nodiscard]] NotificationAuthorizationStatus authorizationStatus() override;
    bool requestAuthorization() override;
    [[nodiscard]] std::vector<UserNotificationRequest> pendingRequests() override;
    void removePendingRequests(std::span<const std::string> identifiers) override;
    void add(const UserNotificationRequest& request) override;

    void removePendingRequests(std::string_view identifierPrefix);
    // Withdraws the shown notifications whose identifiers begin with the prefix.
    void removeDeliveredNotifications(std::string_view identifierPrefix);
    // The identifiers of the notifications on screen (as far as the server told us).
    [[nodiscard]] std::vector<std::string> deliveredIdentifiers() const;

    // Sends every pending request whose date has come. The clock's wake-up calls it.
    void deliverDueRequests();

    // The requests that waited when the application last ran: those due by now are shown
    // at once, the others wait again.
    void restorePending(const std::vector<UserNotificationRequest>& saved);
    // Called with the waiting requests whenever they change (added, removed, sent).
    std::function<void(const std::vector<UserNotificationRequest>&)> onPendingChanged;

    // Called with a notification's identifier when the user clicks it.
    std::function<void(const std::string&)> onActivated;

private:
    void deliver(const UserNotificationRequest& request);
    void rearm();

    FreedesktopNotifications& server_;
    NotificationClock& clock_;
    std::map<std::string, UserNotificationRequest> pending_;
    std::map<std::string, std::uint32_t> delivered_;  // identifier to the server's id
    std::shared_ptr<bool> alive_;
};

// The waiting requests in the application's settings: their texts and dates, which name no
// variable and hold no value.
void savePendingNotifications(QSettings& settings, const std::vector<UserNotificationRequest>& pending);
[[nodiscard]] std::vector<UserNotificationRequest> loadPendingNotifications(const QSettings& settings);

}  // namespace hushwarden
