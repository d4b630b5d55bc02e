#pragma once

#include <functional>
#include <memory>

#include "app/shell/ManagementWindow.h"

namespace hushwarden {

class AppModelPages;

// The window's sections over the real pages: Activity, Terminals and Settings from
// `pages`, the Variables section from `variables`.
using VariablesSectionFactory = std::function<std::unique_ptr<QWidget>(SectionContext&)>;
[[nodiscard]] PageFactory applicationPageFactory(AppModelPages& pages, VariablesSectionFactory variables);
// The first-launch onboarding of `pages`, shown by the window while the model asks for it.
[[nodiscard]] OnboardingFactory applicationOnboardingFactory(AppModelPages& pages);

}  // namespace hushwarden
