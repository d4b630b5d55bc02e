#pragma once

#include <functional>
#include <memory>

#include "app/services/AppAppearance.h"

class QWidget;

// The real pages over the application model, for the window that shows them. Kept apart
// from the page headers so the window's own files need none of them.
namespace hushwarden {

class AppModel;
class SystemAppearanceFollower;
class DesktopMotionFollower;
class DeviceKeyBackend;
class AppModelActivityPage;
class AppModelSettingsPage;
class AppModelTerminalPage;

// Applies an appearance to the whole application: the palette of the scheme it resolves to
// with the stored accent, and the kit environment every page control draws from.
void applyApplicationAppearance(AppAppearance appearance, AppearancePreferences& preferences);
// The same for the appearance stored in the preferences.
void applyStoredApplicationAppearance(AppearancePreferences& preferences);
// While the stored appearance is "System", applies each change of the desktop's colour
// scheme as it happens, for as long as the returned follower lives.
[[nodiscard]] std::unique_ptr<SystemAppearanceFollower> followDesktopColorScheme(AppearancePreferences& preferences);
// Takes the desktop's wish for reduced motion into every page and control now, and each
// change of it as it happens, for as long as the returned follower lives. A change of
// appearance keeps the wish.
[[nodiscard]] std::unique_ptr<DesktopMotionFollower> followDesktopMotion();

// Owns the pages' seams over one model for the model's lifetime and builds the pages on
// demand, each new (the window rebuilds its page on every change of section).
class AppModelPages final {
public:
    // deviceKeys, when given, is the model's device-key backend, for the settings page.
    AppModelPages(AppModel& model, AppearancePreferences& preferences, DeviceKeyBackend* deviceKeys = nullptr);
    ~AppModelPages();

    AppModelPages(const AppModelPages&) = delete;
    AppModelPages& operator=(const AppModelPages&) = delete;

    [[nodiscard]] std::unique_ptr<QWidget> activityPage();
    [[nodiscard]] std::unique_ptr<QWidget> terminalsPage();
    [[nodiscard]] std::unique_ptr<QWidget> settingsPage();
    // The first-launch onboarding as a sheet inside `window`.
    [[nodiscard]] std::unique_ptr<QWidget> onboardingSheet(QWidget& window);

    [[nodiscard]] AppModelActivityPage& activity() noexcept { return *activity_; }
    [[nodiscard]] AppModelTerminalPage& terminals() noexcept { return *terminals_; }
    [[nodiscard]] AppModelSettingsPage& settings() noexcept { return *settings_; }

private:
    AppModel& model_;
    AppearancePreferences& preferences_;
    std::unique_ptr<AppModelActivityPage> activity_;
    std::unique_ptr<AppModelTerminalPage> terminals_;
    std::unique_ptr<AppModelSettingsPage> settings_;
};

}  // namespace hushwarden
