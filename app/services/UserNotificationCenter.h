#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/Date.h"

namespace hushwarden {

enum class NotificationAuthorizationStatus { notDetermined, denied, authorized, provisional, ephemeral };

// One notification: shown at once, or at deliveryDate when that lies ahead.
struct UserNotificationRequest {
    std::string identifier;
    std::string title;
    std::string body;
    bool playsDefaultSound = true;
    std::optional<Date> deliveryDate;

    friend bool operator==(const UserNotificationRequest&, const UserNotificationRequest&) = default;
};

// Where the notification coordinators post: permission, pending requests, additions.
class UserNotificationCenter {
public:
    virtual ~UserNotificationCenter() = default;

    [[nodiscard]] virtual NotificationAuthorizationStatus authorizationStatus() = 0;
    // Asks for permission to show alerts with sound; whether it was granted.
    virtual bool requestAuthorization() = 0;
    // The requests that wait for their delivery date.
    [[nodiscard]] virtual std::vector<UserNotificationRequest> pendingRequests() = 0;
    virtual void removePendingRequests(std::span<const std::string> identifiers) = 0;
    // A request with the identifier of a pending or shown one replaces it. Throws
    // std::runtime_error when a notification due now cannot be shown.
    virtual void add(const UserNotificationRequest& request) = 0;
};

}  // namespace hushwarden
