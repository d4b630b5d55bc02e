#include "platform/desktop/DesktopColorSchemeSetting.h"

#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariant>

namespace hushwarden {

namespace {

constexpr int kCallTimeoutMilliseconds = 1000;

std::optional<std::uint32_t> schemeValue(QVariant value) {
    // Read answers a variant holding a variant (older portals), ReadOne a variant: unwrap
    // as many layers as the portal put around the number.
    for (int layer = 0; layer < 3 && value.canConvert<QDBusVariant>() &&
                        value.metaType() == QMetaType::fromType<QDBusVariant>();
         ++layer) {
        value = value.value<QDBusVariant>().variant();
    }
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
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    return schemeValue(reply.arguments().constFirst());
}

}  // namespace

std::optional<std::uint32_t> DesktopColorSchemeSetting::read(const QDBusConnection& connection) {
    if (!connection.isConnected()) return std::nullopt;
    if (const auto value = call(connection, "ReadOne")) return value;
    return call(connection, "Read");
}

}  // namespace hushwarden
