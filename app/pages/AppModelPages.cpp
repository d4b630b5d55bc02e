/*
 * Builds the application's pages over one model and applies the appearance they are drawn with.
 * The adapters are made once and shared, while each request for a page makes a new widget that
 * refers to them. Appearance changes from the settings page, the stored preference and the desktop
 * all pass through one function, so they resolve scheme and accent in the same way.
 */
#include "app/pages/AppModelPages.h"

#include <QObject>

#include "app/components/KitStyle.h"
#include "app/model/AppModel.h"
#include "app/pages/ActivityViews.h"
#include "app/pages/AppModelPageModels.h"
#include "app/pages/FirstLaunchOnboardingView.h"
#include "app/pages/PageWidgets.h"
#include "app/pages/SettingsViews.h"
#include "app/pages/TerminalViews.h"
#include "app/services/QtDesktopServices.h"

namespace hushwarden {

namespace {

// The desktop's preference is a parameter so that each caller can supply what it already knows;
// the accent is read from the preferences at each call.
void applyResolvedAppearance(AppAppearance appearance, std::optional<SystemColorSchemePreference> system,
                             AppearancePreferences& preferences) {
    // The kit's style, its palette and its environment together, so stock widgets and the
    // kit's own controls never show two schemes at once.
    kit::KitEnvironment env =
        pageKitEnvironment(effectiveColorScheme(appearance, system), AccentColor::storedAccent(preferences));
    // The wish for reduced motion is the desktop's, not part of the appearance: it stays.
    env.reduceMotion = kit::kitEnvironment(nullptr).reduceMotion;
    kit::applyKitAppearance(env);
}

}  // namespace

void applyApplicationAppearance(AppAppearance appearance, AppearancePreferences& preferences) {
    // The desktop is asked for its scheme only when the appearance is "System"; a fixed appearance
    // passes nullopt.
    applyResolvedAppearance(appearance, appearance == AppAppearance::system ? desktopColorSchemePreference() : std::nullopt,
                            preferences);
}

// Both callbacks hold the preferences by reference, so these must outlive the follower. The first
// reads the stored appearance when called, so a later choice by the user counts.
std::unique_ptr<SystemAppearanceFollower> followDesktopColorScheme(AppearancePreferences& preferences) {
    return std::make_unique<SystemAppearanceFollower>(
        [&preferences] { return storedAppAppearance(preferences); },
        [&preferences](std::optional<SystemColorSchemePreference> system) {
            // The signal carries the new value: no second call to the portal.
            applyResolvedAppearance(AppAppearance::system, system, preferences);
        });
}

std::unique_ptr<DesktopMotionFollower> followDesktopMotion() {
    return std::make_unique<DesktopMotionFollower>([](bool reduceMotion) { kit::applyKitReduceMotion(reduceMotion); });
}

void applyStoredApplicationAppearance(AppearancePreferences& preferences) {
    applyApplicationAppearance(storedAppAppearance(preferences), preferences);
}

// The adapters get no QObject parent, because the unique_ptr members own them.
AppModelPages::AppModelPages(AppModel& model, AppearancePreferences& preferences, DeviceKeyBackend* deviceKeys)
    : model_(model), preferences_(preferences), activity_(std::make_unique<AppModelActivityPage>(model)),
      terminals_(std::make_unique<AppModelTerminalPage>(model)),
      settings_(std::make_unique<AppModelSettingsPage>(model, deviceKeys)) {}

// Defined here because deleting the adapters needs their complete types, which the header only
// declares.
AppModelPages::~AppModelPages() = default;

std::unique_ptr<QWidget> AppModelPages::activityPage() {
    return std::make_unique<ActivityTab>(*activity_, preferences_, PageContext::current());
}

// The second argument marks the page as embedded; the onboarding passes false when it opens the
// same page as a sheet.
std::unique_ptr<QWidget> AppModelPages::terminalsPage() {
    return std::make_unique<TerminalsTab>(*terminals_, true, PageContext::current());
}

std::unique_ptr<QWidget> AppModelPages::settingsPage() {
    // The callback captures this, so the page must not outlive this object.
    return std::make_unique<SettingsTab>(*settings_, preferences_, false, [this](AppAppearance appearance) {
        applyApplicationAppearance(appearance, preferences_);
    });
}

std::unique_ptr<QWidget> AppModelPages::onboardingSheet(QWidget& window) {
    // Uses the same adapter as the terminals page, so an approval made in either is announced to
    // both.
    auto* content = new FirstLaunchOnboardingView(*terminals_, PageContext::current());
    return std::make_unique<PageSheet>(content, FirstLaunchOnboardingView::size(), &window);
}

}  // namespace hushwarden
