/*
 * Asks the settings portal over D-Bus for the colour scheme, either once on request or by
 * listening for its change signal. Both ways end in schemeValue, so a read and a signal accept and
 * refuse the same values. The read blocks its caller and tries ReadOne before Read; the watcher
 * subscribes in its constructor and emits from its slot. The two share no state, so a caller that
 * must not miss a change makes the watcher before it reads.
 */
#include "platform/desktop/DesktopColorSchemeSetting.h"

#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariant>

namespace hushwarden {

namespace {

// For one call, not for a whole read: read may make two, so its caller can be held for about two
// seconds.
constexpr int kCallTimeoutMilliseconds = 1000;

std::optional<std::uint32_t> schemeValue(QVariant value) {
    // Read answers a variant holding a variant (older portals), ReadOne a variant: unwrap
    // as many layers as the portal put around the number.
    for (int layer = 0; layer < 3 && value.canConvert<QDBusVariant>() &&
                        value.metaType() == QMetaType::fromType<QDBusVariant>();
         ++layer) {
        value = value.value<QDBusVariant>().variant();
    }
    // The exact type is asked for because toUInt would also convert a string such as "1". A number
    // still wrapped after three layers fails here too.
    if (value.metaType() != QMetaType::fromType<uint>()) return std::nullopt;
    const uint scheme = value.toUInt();
    if (scheme > 2) return std::nullopt;
    return scheme;
}

std::optional<std::uint32_t> call(const QDBusConnection& connection, const char* method) {
    QDBusMessage message = QDBusMessage::createMethodCall(DesktopColorSchemeSetting::serviceName,
                                                          DesktopColorSchemeSetting::objectPath,
                                                          DesktopColorSchemeSetting::interfaceName, method);
    message << QString::fromLatin1(DesktopColorSchemeSetting::settingNamespace)
            << QString::fromLatin1(DesktopColorSchemeSetting::settingKey);
    const QDBusMessage reply = connection.call(message, QDBus::Block, kCallTimeoutMilliseconds);
    // A timeout arrives as an error message, not as an exception. The check for no arguments keeps
    // constFirst off an empty list.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    return schemeValue(reply.arguments().constFirst());
}

}  // namespace

DesktopColorSchemeWatcher::DesktopColorSchemeWatcher(QDBusConnection connection, QObject* parent) : QObject(parent) {
    // Any sender: the portal's well-known name may be taken only after the application
    // starts, and the match must not depend on its unique name at this moment.
    listening_ = connection.isConnected() &&
                 connection.connect(QString(), QString::fromLatin1(DesktopColorSchemeSetting::objectPath),
                                    QString::fromLatin1(DesktopColorSchemeSetting::interfaceName),
                                    QStringLiteral("SettingChanged"), this,
                                    SLOT(settingChanged(QString, QString, QDBusVariant)));
}

void DesktopColorSchemeWatcher::settingChanged(const QString& settingNamespace, const QString& key,
                                               const QDBusVariant& value) {
    // The portal sends this signal for its other settings too.
    if (settingNamespace != QLatin1String(DesktopColorSchemeSetting::settingNamespace) ||
        key != QLatin1String(DesktopColorSchemeSetting::settingKey)) {
        return;
    }
    emit changed(schemeValue(value.variant()));
}

std::optional<std::uint32_t> DesktopColorSchemeSetting::read(const QDBusConnection& connection) {
    if (!connection.isConnected()) return std::nullopt;
    // An answer that schemeValue refuses leads on to Read as well, not just an error reply.
    if (const auto value = call(connection, "ReadOne")) return value;
    return call(connection, "Read");
}

}  // namespace hushwarden
