#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <QDBusConnection>
#include <QObject>
#include <QString>

namespace hushwarden {

// The desktop's notification server, org.freedesktop.Notifications on the session bus.
// The server has no permission model and keeps no schedule: a notification is shown when
// sent, and the identifier it returns is the only handle on it.
class FreedesktopNotifications final : public QObject {
    Q_OBJECT
public:
    static constexpr const char* serviceName = "org.freedesktop.Notifications";
    static constexpr const char* objectPath = "/org/freedesktop/Notifications";
    static constexpr const char* interfaceName = "org.freedesktop.Notifications";
    // The action a click on the notification's body invokes.
    static constexpr const char* defaultAction = "default";

    explicit FreedesktopNotifications(QDBusConnection connection = QDBusConnection::sessionBus(),
                                      QObject* parent = nullptr);

    // Whether a server runs or can be started by the bus.
    [[nodiscard]] bool isAvailable() const;

    struct Notice {
        std::string summary;
        std::string body;
        bool playsSound = true;
        std::uint32_t replacesId = 0;  // 0: a new notification
    };
    // Shows one; the server's identifier for it, nothing when the call failed.
    [[nodiscard]] std::optional<std::uint32_t> notify(const Notice& notice);
    // Withdraws one from the screen; a failure (already gone) is not reported.
    void close(std::uint32_t id);

    // Called with the server's identifier when the user clicks a notification.
    std::function<void(std::uint32_t)> onActivated;
    // Called when the server reports a notification gone (expired, dismissed, closed).
    std::function<void(std::uint32_t)> onClosed;

private slots:
    void actionInvoked(uint id, const QString& actionKey);
    void notificationClosed(uint id, uint reason);

private:
    QDBusConnection connection_;
};

}  // namespace hushwarden
