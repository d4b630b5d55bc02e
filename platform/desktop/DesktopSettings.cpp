#include "platform/desktop/DesktopSettings.h"

#include <QDBusMessage>
#include <QDBusVariant>

namespace hushwarden {

namespace {

constexpr int kCallTimeoutMilliseconds = 1000;

// Read answers a variant holding a variant (older portals), ReadOne and the signal a
// variant: unwrap as many layers as the portal put around the value.
QVariant unwrapped(QVariant value) {
    for (int layer = 0; layer < 3 && value.metaType() == QMetaType::fromType<QDBusVariant>(); ++layer) {
        value = value.value<QDBusVariant>().variant();
    }
    return value;
}

QDBusMessage call(const QDBusConnection& connection, const DesktopSettingKey& setting, const char* method) {
    QDBusMessage message = QDBusMessage::createMethodCall(DesktopSettings::serviceName, DesktopSettings::objectPath,
                                                          DesktopSettings::interfaceName, QString::fromLatin1(method));
    message << QString::fromLatin1(setting.settingNamespace) << QString::fromLatin1(setting.key);
    return connection.call(message, QDBus::Block, kCallTimeoutMilliseconds);
}

std::optional<QVariant> valueOf(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    QVariant value = unwrapped(reply.arguments().constFirst());
    if (!value.isValid()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<QVariant> DesktopSettings::read(const DesktopSettingKey& setting, const QDBusConnection& connection) {
    if (!connection.isConnected()) return std::nullopt;
    const QDBusMessage reply = call(connection, setting, "ReadOne");
    // Only a portal without ReadOne is asked again the older way: one that does not know the
    // setting, or does not answer in time, would not do better the second time, and start-up
    // waits for every call.
    if (reply.type() == QDBusMessage::ErrorMessage && reply.errorName() == QLatin1String("org.freedesktop.DBus.Error.UnknownMethod")) {
        return valueOf(call(connection, setting, "Read"));
    }
    return valueOf(reply);
}

DesktopSettingWatcher::DesktopSettingWatcher(DesktopSettingKey setting, QDBusConnection connection, QObject* parent)
    : QObject(parent), setting_(setting) {
    // Any sender: the portal's well-known name may be taken only after the application
    // starts, and the match must not depend on its unique name at this moment.
    listening_ = connection.isConnected() &&
                 connection.connect(QString(), QString::fromLatin1(DesktopSettings::objectPath),
                                    QString::fromLatin1(DesktopSettings::interfaceName),
                                    QStringLiteral("SettingChanged"), this,
                                    SLOT(settingChanged(QString, QString, QDBusVariant)));
}

void DesktopSettingWatcher::settingChanged(const QString& settingNamespace, const QString& key,
                                           const QDBusVariant& value) {
    if (settingNamespace != QLatin1String(setting_.settingNamespace) || key != QLatin1String(setting_.key)) return;
    emit changed(unwrapped(value.variant()));
}

std::optional<std::uint32_t> DesktopColorSchemeSetting::valueOf(const QVariant& value) {
    if (value.metaType() != QMetaType::fromType<uint>()) return std::nullopt;
    const uint scheme = value.toUInt();
    if (scheme > 2) return std::nullopt;
    return scheme;
}

std::optional<std::uint32_t> DesktopColorSchemeSetting::read(const QDBusConnection& connection) {
    const auto value = DesktopSettings::read(setting, connection);
    return value ? valueOf(*value) : std::nullopt;
}

std::optional<bool> DesktopAnimationsSetting::valueOf(const QVariant& value) {
    if (value.metaType() != QMetaType::fromType<bool>()) return std::nullopt;
    return value.toBool();
}

std::optional<bool> DesktopAnimationsSetting::read(const QDBusConnection& connection) {
    const auto value = DesktopSettings::read(setting, connection);
    return value ? valueOf(*value) : std::nullopt;
}

}  // namespace hushwarden
