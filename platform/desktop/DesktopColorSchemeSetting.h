#pragma once

#include <cstdint>
#include <optional>

#include <QDBusConnection>

namespace hushwarden {

// The desktop's light or dark preference, from the settings portal
// (org.freedesktop.portal.Settings, namespace org.freedesktop.appearance, key
// color-scheme): 0 no preference, 1 prefer dark, 2 prefer light.
class DesktopColorSchemeSetting final {
public:
    static constexpr const char* serviceName = "org.freedesktop.portal.Desktop";
    static constexpr const char* objectPath = "/org/freedesktop/portal/desktop";
    static constexpr const char* interfaceName = "org.freedesktop.portal.Settings";
    static constexpr const char* settingNamespace = "org.freedesktop.appearance";
    static constexpr const char* settingKey = "color-scheme";

    // The value as the portal reports it; nothing when no portal answers or the answer
    // is not one of the three documented values.
    [[nodiscard]] static std::optional<std::uint32_t> read(
        const QDBusConnection& connection = QDBusConnection::sessionBus());
};

}  // namespace hushwarden
