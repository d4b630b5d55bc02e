/*
 * Sends and withdraws desktop notifications with blocking D-Bus calls, and hands the server's
 * signals on to two optional callbacks. The constructor subscribes before a notification can be
 * sent, so even an early click is heard. The server's identifier links both directions: notify
 * returns it, close takes it and the callbacks receive it, without a check that this object sent
 * that notification.
 */
#include "platform/desktop/FreedesktopNotifications.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QStringList>
#include <QVariantMap>

namespace hushwarden {

namespace {

constexpr int kCallTimeoutMilliseconds = 5000;
constexpr const char* kApplicationName = "Hushwarden";

}  // namespace

FreedesktopNotifications::FreedesktopNotifications(QDBusConnection connection, QObject* parent)
    : QObject(parent), connection_(std::move(connection)) {
    connection_.connect(serviceName, objectPath, interfaceName, "ActionInvoked", this,
                        SLOT(actionInvoked(uint, QString)));
    connection_.connect(serviceName, objectPath, interfaceName, "NotificationClosed", this,
                        SLOT(notificationClosed(uint, uint)));
}

bool FreedesktopNotifications::isAvailable() const {
    if (!connection_.isConnected()) return false;
    const QDBusConnectionInterface* bus = connection_.interface();
    if (bus == nullptr) return false;
    const QDBusReply<bool> owned = bus->isServiceRegistered(serviceName);
    if (owned.isValid() && owned.value()) return true;
    // A server that is not running still counts when the bus can start it on the first call.
    const QDBusReply<QStringList> activatable = bus->activatableServiceNames();
    return activatable.isValid() && activatable.value().contains(serviceName);
}

std::optional<std::uint32_t> FreedesktopNotifications::notify(const Notice& notice) {
    QDBusMessage call = QDBusMessage::createMethodCall(serviceName, objectPath, interfaceName, "Notify");
    QVariantMap hints;
    // The protocol wants the urgency as a byte; a plain 1 would travel as a 32-bit integer.
    hints.insert("urgency", QVariant::fromValue<uchar>(1));
    if (notice.playsSound) {
        hints.insert("sound-name", QStringLiteral("message-new-instant"));
    } else {
        hints.insert("suppress-sound", true);
    }
    // Types and order must match the Notify signature, hence the casts. Actions are pairs of key
    // and label, and -1 leaves the expiry time to the server.
    call << QString::fromLatin1(kApplicationName) << static_cast<uint>(notice.replacesId) << QString()
         << QString::fromStdString(notice.summary) << QString::fromStdString(notice.body)
         << QStringList{QString::fromLatin1(defaultAction), QStringLiteral("Open")} << hints << -1;
    // Blocks the calling thread; an error reply, or none within five seconds, gives nothing.
    const QDBusReply<uint> reply = connection_.call(call, QDBus::Block, kCallTimeoutMilliseconds);
    if (!reply.isValid()) return std::nullopt;
    return reply.value();
}

void FreedesktopNotifications::close(std::uint32_t id) {
    QDBusMessage call = QDBusMessage::createMethodCall(serviceName, objectPath, interfaceName, "CloseNotification");
    call << static_cast<uint>(id);
    (void)connection_.call(call, QDBus::Block, kCallTimeoutMilliseconds);
}

void FreedesktopNotifications::actionInvoked(uint id, const QString& actionKey) {
    // A Qt slot: nothing may escape into the event loop.
    try {
        if (actionKey == QLatin1String(defaultAction) && onActivated) onActivated(id);
    } catch (...) {
    }
}

void FreedesktopNotifications::notificationClosed(uint id, uint) {
    try {
        // The reason is dropped, so expiry, dismissal and close() look alike to the callback.
        if (onClosed) onClosed(id);
    } catch (...) {
    }
}

}  // namespace hushwarden
