#pragma once

#include <cstdint>
#include <optional>

#include <QDBusConnection>
#include <QObject>
#include <QVariant>

class QDBusVariant;

namespace hushwarden {

// One setting the desktop publishes through its settings portal.
struct DesktopSettingKey {
    const char* settingNamespace;
    const char* key;
};

// The desktop's settings portal (org.freedesktop.portal.Settings).
class DesktopSettings final {
public:
    static constexpr const char* serviceName = "org.freedesktop.portal.Desktop";
    static constexpr const char* objectPath = "/org/freedesktop/portal/desktop";
    static constexpr const char* interfaceName = "org.freedesktop.portal.Settings";

    // The value as the portal reports it, without the variants around it; nothing when no
    // portal answers or the portal does not know the setting.
    [[nodiscard]] static std::optional<QVariant> read(const DesktopSettingKey& setting,
                                                      const QDBusConnection& connection = QDBusConnection::sessionBus());
};

// Hears the portal's SettingChanged signal for one setting, so a change made on the desktop
// while the application runs reaches it without asking again. Lives on the thread that made it.
class DesktopSettingWatcher final : public QObject {
    Q_OBJECT

public:
    explicit DesktopSettingWatcher(DesktopSettingKey setting, QDBusConnection connection = QDBusConnection::sessionBus(),
                                   QObject* parent = nullptr);

    // Whether the bus took the subscription (false without a session bus).
    [[nodiscard]] bool isListening() const noexcept { return listening_; }

signals:
    // The new value, without the variants around it.
    void changed(const QVariant& value);

private slots:
    void settingChanged(const QString& settingNamespace, const QString& key, const QDBusVariant& value);

private:
    DesktopSettingKey setting_;
    bool listening_ = false;
};

// The desktop's light or dark preference: namespace org.freedesktop.appearance, key
// color-scheme; 0 no preference, 1 prefer dark, 2 prefer light.
struct DesktopColorSchemeSetting {
    static constexpr DesktopSettingKey setting{"org.freedesktop.appearance", "color-scheme"};

    // The value when it is one of the three documented ones.
    [[nodiscard]] static std::optional<std::uint32_t> valueOf(const QVariant& value);
    [[nodiscard]] static std::optional<std::uint32_t> read(
        const QDBusConnection& connection = QDBusConnection::sessionBus());
};

// Whether the desktop animates: namespace org.gnome.desktop.interface, key
// enable-animations. False is the desktop's wish that applications reduce motion.
struct DesktopAnimationsSetting {
    static constexpr DesktopSettingKey setting{"org.gnome.desktop.interface", "enable-animations"};

    // The value when it is a boolean.
    [[nodiscard]] static std::optional<bool> valueOf(const QVariant& value);
    [[nodiscard]] static std::optional<bool> read(const QDBusConnection& connection = QDBusConnection::sessionBus());
};

}  // namespace hushwarden
