#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QString>

#include "core/authorization/ApprovedTerminal.h"

// First-launch onboarding's rules: its three steps, the footer of each, the zsh step's
// status and the terminal step's count. The only thing onboarding itself stores is the
// completion preference, through the model.
namespace hushwarden {

enum class OnboardingStep { welcome = 0, shellIntegration = 1, approvedTerminals = 2 };
inline constexpr std::array<OnboardingStep, 3> allOnboardingSteps{
    OnboardingStep::welcome, OnboardingStep::shellIntegration, OnboardingStep::approvedTerminals};

namespace OnboardingPreferenceKeys {
inline constexpr std::string_view completedVersion = "firstLaunchOnboarding.completedVersion";
}  // namespace OnboardingPreferenceKeys

[[nodiscard]] QString title(OnboardingStep step);
[[nodiscard]] OnboardingStep nextStep(OnboardingStep step) noexcept;
[[nodiscard]] OnboardingStep previousStep(OnboardingStep step) noexcept;
// "Setup step 2 of 3: Connect zsh".
[[nodiscard]] QString stepIndicatorLabel(OnboardingStep step);

enum class PillState { completed, current, upcoming };
[[nodiscard]] PillState pillState(OnboardingStep pill, OnboardingStep current) noexcept;

struct OnboardingFooter {
    bool showsBack = false;
    QString forwardTitle;
    std::string forwardIdentifier;
    bool forwardIsPrimary = true;
    bool forwardIsDefault = true;  // Return activates it
    bool finishes = false;
};
[[nodiscard]] OnboardingFooter onboardingFooter(OnboardingStep step, bool isShellIntegrationInstalled);

struct OnboardingShellStatus {
    enum class Kind { none, installed, requirement };
    Kind kind = Kind::none;
    QString text;
    QString installButtonTitle;
    bool installButtonEnabled = false;
};
[[nodiscard]] OnboardingShellStatus onboardingShellStatus(bool installed, bool canInstall, bool busy);

// The lines under the terminal list: the count, and a second line when none is approved.
[[nodiscard]] std::vector<QString> approvedCountLines(const std::vector<ApprovedTerminal>& terminals);

}  // namespace hushwarden
