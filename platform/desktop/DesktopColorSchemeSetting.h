#pragma once

#include <cstdint>
#include <optional>

#include <QDBusConnection>
#include <QObject>

class QDBusVariant;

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

// Hears the portal's SettingChanged signal for the colour scheme, so a change made on the
// desktop while the application runs reaches it without asking again. Lives on the thread
// that made it.
class DesktopColorSchemeWatcher final : public QObject {
    Q_OBJECT

public:
    explicit DesktopColorSchemeWatcher(QDBusConnection connection = QDBusConnection::sessionBus(),
                                       QObject* parent = nullptr);

    // Whether the bus took the subscription (false without a session bus).
    [[nodiscard]] bool isListening() const noexcept { return listening_; }

signals:
    // The new value, or nothing when it is not one of the three documented values.
    void changed(std::optional<std::uint32_t> value);

private slots:
    void settingChanged(const QString& settingNamespace, const QString& key, const QDBusVariant& value);

private:
    bool listening_ = false;
};

}  // namespace hushwarden
