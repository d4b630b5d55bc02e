#pragma once

#include "app/shell/ManagementWindow.h"

namespace hushwarden {

class AppModelPages;

// The window's sections over the real pages: Activity, Terminals and Settings from
// `pages`; the Variables section keeps its placeholder until its page is plugged in here.
[[nodiscard]] PageFactory applicationPageFactory(AppModelPages& pages);
// The first-launch onboarding of `pages`, shown by the window while the model asks for it.
[[nodiscard]] OnboardingFactory applicationOnboardingFactory(AppModelPages& pages);

}  // namespace hushwarden
