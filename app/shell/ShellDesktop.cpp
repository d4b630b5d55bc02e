/*
 * Supplies three desktop services to the shell and hands two of them back as abstract interfaces,
 * so callers need none of the concrete classes: an adapter that reads and writes appearance
 * preferences through QSettings, and the open-at-login service. The third gives the management
 * window its object name and role.
 */
#include "app/shell/ShellDesktop.h"

#include <QSettings>
#include <QWidget>
#include <QWindow>

#include "app/services/AppAppearance.h"
#include "app/services/QtDesktopServices.h"
#include "app/services/SystemLaunchAtLoginService.h"

namespace hushwarden {

namespace {

// Keeps a reference and no copy, so the QSettings object must outlive this adapter.
class SettingsAppearancePreferences final : public AppearancePreferences {
public:
    explicit SettingsAppearancePreferences(QSettings& settings) : settings_(settings) {}
    [[nodiscard]] std::optional<std::string> string(std::string_view key) const override {
        const QVariant value = settings_.value(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())));
        // A key that was never stored gives nullopt, while a stored empty text comes back as an
        // empty string.
        if (!value.isValid()) return std::nullopt;
        return value.toString().toStdString();
    }
    void setString(std::string_view key, std::string_view value) override {
        settings_.setValue(QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size())),
                           QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size())));
    }

private:
    QSettings& settings_;
};

}  // namespace

std::unique_ptr<AppearancePreferences> makeAppearancePreferences(QSettings& settings) {
    return std::make_unique<SettingsAppearancePreferences>(settings);
}

void stampManagementWindow(QWidget& window) {
    window.setObjectName(QStringLiteral("com.hushwarden.window.management"));
    window.winId();  // makes the native window, so it can carry the identifier
    // Must follow winId(): windowHandle() is null while no native window exists, and the stamp
    // would be skipped.
    if (QWindow* handle = window.windowHandle()) stampAppWindow(*handle, AppWindowRole::management);
}

std::unique_ptr<LaunchAtLoginServicing> makeLaunchAtLoginService() {
    return std::make_unique<SystemLaunchAtLoginService>(SystemLaunchAtLoginService::defaultLocations());
}

}  // namespace hushwarden
