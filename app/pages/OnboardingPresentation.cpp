/*
 * Turns an onboarding step and a few booleans into the texts, button roles and enabled states of a
 * setup page. The functions keep no state: a result depends on the arguments plus the translation
 * and default locale in force at the call, so texts must be fetched again after a language change.
 * Step order comes from the enumerator values, which the indicator number and the pill comparison
 * both rely on.
 */
#include "app/pages/OnboardingPresentation.h"

#include <QCoreApplication>
#include <QLocale>

#include "app/pages/TerminalPresentation.h"

namespace hushwarden {

namespace {
// The texts of this page, looked up under the "FirstLaunchOnboardingView" translation context.
struct OnboardingPageText {
    // Gives this plain struct a static tr() without deriving from QObject. The argument is the
    // lookup key, so changing it makes existing translations miss and the English source text
    // show.
    Q_DECLARE_TR_FUNCTIONS(FirstLaunchOnboardingView)
};
}  // namespace

QString title(OnboardingStep step) {
    switch (step) {
    case OnboardingStep::welcome: return OnboardingPageText::tr("Welcome");
    case OnboardingStep::shellIntegration: return OnboardingPageText::tr("Connect zsh");
    case OnboardingStep::approvedTerminals: return OnboardingPageText::tr("Choose terminals");
    }
    return {};
}

// Stops at the last step: approvedTerminals returns itself, so leaving onboarding is signalled by
// the footer's finishes flag instead.
OnboardingStep nextStep(OnboardingStep step) noexcept {
    return step == OnboardingStep::welcome ? OnboardingStep::shellIntegration : OnboardingStep::approvedTerminals;
}

OnboardingStep previousStep(OnboardingStep step) noexcept {
    return step == OnboardingStep::approvedTerminals ? OnboardingStep::shellIntegration : OnboardingStep::welcome;
}

QString stepIndicatorLabel(OnboardingStep step) {
    const QLocale locale;
    // The three-argument arg() substitutes in one pass, so a percent sign in a translated title is
    // not taken for a placeholder.
    return OnboardingPageText::tr("Setup step %1 of %2: %3")
        .arg(locale.toString(static_cast<int>(step) + 1), locale.toString(static_cast<int>(allOnboardingSteps.size())),
             title(step));
}

PillState pillState(OnboardingStep pill, OnboardingStep current) noexcept {
    // Completed means only that the step lies earlier: a zsh step passed with "Not Now" still
    // counts as completed on the terminal step.
    if (pill < current) return PillState::completed;
    return pill == current ? PillState::current : PillState::upcoming;
}

OnboardingFooter onboardingFooter(OnboardingStep step, bool installed) {
    switch (step) {
    case OnboardingStep::welcome: return {false, OnboardingPageText::tr("Continue"), "hushwarden.onboarding.continue", true, true, false};
    case OnboardingStep::shellIntegration:
        if (installed) return {true, OnboardingPageText::tr("Next"), "hushwarden.onboarding.next", true, true, false};
        // Neither primary nor default, so Return does not skip the installation.
        return {true, OnboardingPageText::tr("Not Now"), "hushwarden.onboarding.not-now", false, false, false};
    case OnboardingStep::approvedTerminals:
        return {true, OnboardingPageText::tr("Finish Setup"), "hushwarden.onboarding.finish", true, true, true};
    }
    return {};
}

// An existing installation wins over canInstall, and busy affects only the button. When
// installation is possible but not done, kind stays none and the text empty.
OnboardingShellStatus onboardingShellStatus(bool installed, bool canInstall, bool busy) {
    OnboardingShellStatus status;
    if (installed) {
        status.kind = OnboardingShellStatus::Kind::installed;
        status.text = OnboardingPageText::tr("zsh integration installed");
    } else if (!canInstall) {
        status.kind = OnboardingShellStatus::Kind::requirement;
        status.text = OnboardingPageText::tr("Installation requires the app, helper, and hush-warden management command to share a "
                         "stable team signature.");
    }
    status.installButtonTitle = installed ? OnboardingPageText::tr("Installed") : OnboardingPageText::tr("Install zsh Integration");
    status.installButtonEnabled = !installed && canInstall && !busy;
    return status;
}

std::vector<QString> approvedCountLines(const std::vector<ApprovedTerminal>& terminals) {
    const int count = approvedTerminalCount(terminals);
    if (count == 1) return {OnboardingPageText::tr("1 terminal app approved")};
    std::vector<QString> lines{OnboardingPageText::tr("%1 terminal apps approved").arg(QLocale().toString(count))};
    if (count == 0) lines.push_back(OnboardingPageText::tr("Requests stay blocked until you approve a terminal app."));
    return lines;
}

}  // namespace hushwarden
