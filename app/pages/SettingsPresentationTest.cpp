/*
 * Checks the rules behind the settings and onboarding pages without building a widget: a test
 * fills in plain state, passes it to a presentation function and compares the returned fields. The
 * startup rows run as a parameterised suite, where one table row pairs a snapshot with the outcome
 * expected of presentSettings. Other tests change one snapshot step by step or walk a local table
 * of cases. The retry test depends on call order, because SettingsPagePresenter remembers the last
 * state asked for. Many texts are compared literally, so a change of wording has to be made here
 * too.
 */
#include "app/pages/OnboardingPresentation.h"
#include "app/pages/SettingsPresentation.h"

#include <gtest/gtest.h>

namespace hushwarden {
namespace {

using Status = LaunchAtLoginServiceStatus;
using Level = SecretReleaseProtectionLevel;

// One row of the startup table: the label names the generated test, the snapshot is the input, and
// the rest is the expected outcome. GoogleTest needs the labels to be unique and made of letters,
// digits or underscores.
struct SettingsCase {
    const char* label;
    SettingsSnapshot snapshot;
    bool isOn;
    bool switchEnabled;
    // nullopt means the row must be absent; an empty string would not compare equal to it.
    std::optional<QString> status;
    bool relocationOffer;
    QString relocationButton;
    bool approvalWarning;
};

// Starts from the default snapshot, an installed copy with no relocation offer, and sets just the
// four startup fields. A plain row therefore needs one argument, as in with(Status::enabled).
SettingsSnapshot with(Status status, bool canOffer = false,
                      ApplicationRelocationStatus relocation = ApplicationRelocationStatus::installed,
                      bool inProgress = false) {
    SettingsSnapshot s;
    s.launchAtLoginStatus = status;
    s.canOfferRelocation = canOffer;
    s.relocationStatus = relocation;
    s.isRelocationInProgress = inProgress;
    return s;
}

class SettingsStates : public testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsStates, StartupSection) {
    const SettingsCase& c = GetParam();
    const SettingsPresentation p = presentSettings(c.snapshot);
    EXPECT_EQ(p.openAtLoginIsOn, c.isOn);
    EXPECT_EQ(p.openAtLoginEnabled, c.switchEnabled);
    EXPECT_EQ(p.statusText, c.status);
    EXPECT_EQ(p.showsRelocationOffer, c.relocationOffer);
    // Rows without an offer leave the title as {}, a filler rather than an expectation, so it is
    // not compared.
    if (c.relocationOffer) {
        EXPECT_EQ(p.relocationButtonTitle, c.relocationButton);
    }
    EXPECT_EQ(p.showsApprovalWarning, c.approvalWarning);
}

using R = ApplicationRelocationStatus;
// The offer takes the place of the status text, so the rows with an offer expect nullopt there.
// The last row uses notRegistered like "Off", yet expects a disabled switch, which shows that a
// running relocation locks it. RequiresApproval counts as on: the switch stays usable and the
// warning appears beside it.
INSTANTIATE_TEST_SUITE_P(
    Startup, SettingsStates,
    testing::Values(
        SettingsCase{"Enabled", with(Status::enabled), true, true, QStringLiteral("On"), false, {}, false},
        SettingsCase{"Off", with(Status::notRegistered), false, true, QStringLiteral("Off"), false, {}, false},
        SettingsCase{"RequiresApproval", with(Status::requiresApproval), true, true,
                     QStringLiteral("Waiting for approval"), false, {}, true},
        SettingsCase{"UnavailableNoRelocation", with(Status::unavailable), false, false,
                     QStringLiteral("Unavailable in this copy"), false, {}, false},
        SettingsCase{"UnavailableRelocatable", with(Status::unavailable, true, R::readyToInstall), false, false,
                     std::nullopt, true, QStringLiteral("Move to ~/Applications"), false},
        SettingsCase{"ReplacementRequired", with(Status::unavailable, true, R::replacementRequired), false, false,
                     std::nullopt, true, QStringLiteral("Replace in ~/Applications"), false},
        SettingsCase{"RelocationRunning", with(Status::notRegistered, true, R::readyToInstall, true), false, false,
                     std::nullopt, true, QStringLiteral("Move to ~/Applications"), false}),
    [](const auto& param) { return std::string(param.param.label); });

TEST(SettingsPage, ShellSectionCompatibilityAndTexts) {
    SettingsSnapshot s;
    s.canInstallShellIntegration = false;
    s.compatibilityState = SecretStoreCompatibilityState::requiresActiveNameConvergence;
    // The markup must come through unchanged, neither stripped nor escaped: the presentation
    // passes on the text as it is.
    s.launchAtLoginError = "Open at Login could not be changed. <i>denied</i>";
    s.zshrcPath = "/tmp/z dot/.zshrc";
    SettingsPresentation p = presentSettings(s);
    EXPECT_TRUE(p.showsCompatibilityWarning);
    EXPECT_FALSE(p.installButtonEnabled);
    EXPECT_TRUE(p.installButtonHelp.startsWith(QStringLiteral("Installation requires")));
    EXPECT_EQ(p.launchAtLoginError, QStringLiteral("Open at Login could not be changed. <i>denied</i>"));
    EXPECT_EQ(p.zshrcPath, QStringLiteral("/tmp/z dot/.zshrc"));
    // The snapshot's level was left at its default, requireConfirmation, so this is the summary of
    // the stricter level.
    EXPECT_EQ(p.levelSummary,
              QStringLiteral("Hushwarden asks for computer authentication before each release to an approved local zsh "
                             "session."));

    // From here one field changes at a time and presentSettings is called afresh, since p still
    // holds the result for the earlier snapshot.
    s.canInstallShellIntegration = true;
    EXPECT_TRUE(presentSettings(s).installButtonEnabled);
    // A running operation disables the button even though installing is otherwise possible.
    s.isUIOperationInProgress = true;
    EXPECT_FALSE(presentSettings(s).installButtonEnabled);
    s.isShellIntegrationInstalled = true;
    EXPECT_TRUE(presentSettings(s).showsShellInstalled);
}

// Covers the four pairs of chosen level and level in force. The chosen level is the first
// argument; swapping the two would turn a question into an immediate change.
TEST(SettingsPage, LevelChoices) {
    using A = SettingsPagePresenter::LevelAction;
    EXPECT_EQ(SettingsPagePresenter::levelChosen(Level::whileUnlocked, Level::requireConfirmation), A::confirmWhileUnlocked);
    EXPECT_EQ(SettingsPagePresenter::levelChosen(Level::requireConfirmation, Level::whileUnlocked),
              A::applyRequireConfirmation);
    EXPECT_EQ(SettingsPagePresenter::levelChosen(Level::whileUnlocked, Level::whileUnlocked), A::none);
    EXPECT_EQ(SettingsPagePresenter::levelChosen(Level::requireConfirmation, Level::requireConfirmation), A::none);
}

TEST(SettingsPage, TryAgainRetriesTheStateLastAskedFor) {
    // The presenter starts with no request recorded, so the first two checks see the fallback, the
    // opposite of what is shown.
    SettingsPagePresenter page;
    // A failure the page did not start: the change away from what is shown.
    EXPECT_TRUE(page.openAtLoginRetryValue(false));
    EXPECT_FALSE(page.openAtLoginRetryValue(true));
    // A failed disable leaves the switch on; "Try Again" must disable again, not enable.
    page.openAtLoginRequested(false);
    EXPECT_FALSE(page.openAtLoginRetryValue(true));
    // A later request replaces the earlier one: had the recorded false survived, the next check
    // would get false.
    page.openAtLoginRequested(true);
    EXPECT_TRUE(page.openAtLoginRetryValue(false));
}

TEST(SettingsControls, SegmentsCarryTitlesHintsIdentifiersAndStates) {
    // The flags go by position, first requireConfirmation, then whileUnlocked, so {true, false}
    // disables the second segment. A disabled segment still has its title and hint.
    const auto levels = protectionLevelSegments(Level::requireConfirmation, {true, false});
    EXPECT_EQ(levels[0].title, QStringLiteral("Confirm each release"));
    EXPECT_EQ(levels[0].identifier, "hushwarden.settings.release-protection.requireConfirmation");
    EXPECT_TRUE(levels[0].isSelected);
    EXPECT_EQ(levels[1].title, QStringLiteral("While computer is unlocked"));
    EXPECT_FALSE(levels[1].isEnabled);
    EXPECT_FALSE(levels[1].hint.isEmpty());
    // Selection follows the level in force, not what can be chosen, so a disabled segment can
    // still be the selected one.
    const auto bothOff = protectionLevelSegments(Level::whileUnlocked, {false, false});
    EXPECT_TRUE(bothOff[1].isSelected);

    const auto looks = appearanceSegments(AppAppearance::system);
    EXPECT_EQ(looks[0].title, QStringLiteral("Dark"));
    EXPECT_EQ(looks[2].identifier, "hushwarden.settings.appearance.system");
    EXPECT_TRUE(looks[2].isSelected);
    EXPECT_TRUE(looks[2].hint.isEmpty());
}

// ---------------------------------------------------------------------------------
// Onboarding

TEST(Onboarding, StepsFooterAndIndicator) {
    using St = OnboardingStep;
    // The steps stop at both ends instead of wrapping round: the last step is its own next step,
    // and the first its own previous one.
    EXPECT_EQ(nextStep(St::welcome), St::shellIntegration);
    EXPECT_EQ(nextStep(St::approvedTerminals), St::approvedTerminals);
    EXPECT_EQ(previousStep(St::welcome), St::welcome);
    EXPECT_EQ(stepIndicatorLabel(St::shellIntegration), QStringLiteral("Setup step 2 of 3: Connect zsh"));
    // The first argument is the pill's own step, the second the step being shown.
    EXPECT_EQ(pillState(St::welcome, St::shellIntegration), PillState::completed);
    EXPECT_EQ(pillState(St::shellIntegration, St::shellIntegration), PillState::current);
    EXPECT_EQ(pillState(St::approvedTerminals, St::shellIntegration), PillState::upcoming);

    struct Case {
        St step;
        bool installed;
        const char* identifier;
        bool back;
        bool primary;
    };
    // The shell step appears twice because its footer depends on the installation: once installed
    // it offers a primary "next", before that a plain "not now".
    const Case cases[] = {{St::welcome, false, "hushwarden.onboarding.continue", false, true},
                          {St::shellIntegration, true, "hushwarden.onboarding.next", true, true},
                          {St::shellIntegration, false, "hushwarden.onboarding.not-now", true, false},
                          {St::approvedTerminals, false, "hushwarden.onboarding.finish", true, true}};
    for (const Case& c : cases) {
        const OnboardingFooter footer = onboardingFooter(c.step, c.installed);
        EXPECT_EQ(footer.forwardIdentifier, c.identifier);
        EXPECT_EQ(footer.showsBack, c.back);
        EXPECT_EQ(footer.forwardIsPrimary, c.primary);
        // Compared with the same expected value as the primary flag, so "not now" must be neither
        // primary nor the default button.
        EXPECT_EQ(footer.forwardIsDefault, c.primary);
    }
}

// The "Device key" row: the kind the key is kept in (or, before there is one, the kind it
// will get), and the way to open a TPM that is there but closed to this user.
TEST(SettingsPage, DeviceKeyRow) {
    using P = DeviceKeyProtection;
    using T = TpmAvailability;
    const QString sealed = QStringLiteral("Sealed by this computer's TPM");
    const QString file = QStringLiteral("Stored in a file");
    struct Case {
        const char* label;
        P protection;
        T tpm;
        std::optional<QString> text;
        bool hint;
    };
    // An existing key is described by how it is kept, so a file key stays "Stored in a file" even
    // with a usable TPM. With no key yet, the TPM's availability decides the text. An unknown
    // protection shows neither text nor hint, even when the TPM is closed.
    const std::vector<Case> cases{
        {"sealed", P::tpm, T::usable, sealed, false},
        {"file without a TPM", P::file, T::absent, file, false},
        {"file with a TPM closed to the user", P::file, T::notPermitted, file, true},
        {"file made before the TPM was opened", P::file, T::usable, file, false},
        {"no key yet, TPM usable", P::none, T::usable, sealed, false},
        {"no key yet, TPM closed", P::none, T::notPermitted, file, true},
        {"not known", P::unknown, T::notPermitted, std::nullopt, false},
    };
    for (const Case& c : cases) {
        // Adds the label to a failure message, as the loop would otherwise not tell which case
        // failed.
        SCOPED_TRACE(c.label);
        SettingsSnapshot s;
        s.deviceKeyStorage = DeviceKeyStorageStatus{c.protection, c.tpm};
        const SettingsPresentation p = presentSettings(s);
        EXPECT_EQ(p.deviceKeyText, c.text);
        EXPECT_EQ(p.deviceKeyHint.has_value(), c.hint);
        if (c.hint) {
            EXPECT_TRUE(p.deviceKeyHint->contains(QStringLiteral("tss group")));
        }
    }
}

TEST(Onboarding, ShellStatusAndCounts) {
    EXPECT_EQ(onboardingShellStatus(true, true, false).kind, OnboardingShellStatus::Kind::installed);
    EXPECT_EQ(onboardingShellStatus(true, true, false).installButtonTitle, QStringLiteral("Installed"));
    EXPECT_FALSE(onboardingShellStatus(true, true, false).installButtonEnabled);
    EXPECT_EQ(onboardingShellStatus(false, false, false).kind, OnboardingShellStatus::Kind::requirement);
    EXPECT_FALSE(onboardingShellStatus(false, false, false).installButtonEnabled);
    EXPECT_EQ(onboardingShellStatus(false, true, false).kind, OnboardingShellStatus::Kind::none);
    EXPECT_TRUE(onboardingShellStatus(false, true, false).installButtonEnabled);
    // Same as the case above but for the third flag, which alone turns the button off.
    EXPECT_FALSE(onboardingShellStatus(false, true, true).installButtonEnabled);

    ApprovedTerminal on;
    on.isEnabled = true;
    const ApprovedTerminal off;
    // With nothing approved a second line explains the consequence; the counts below give a single
    // line.
    EXPECT_EQ(approvedCountLines({off}), (std::vector<QString>{"0 terminal apps approved",
                                                               "Requests stay blocked until you approve a terminal app."}));
    // Only enabled terminals count: one on and one off gives 1, with the singular "app".
    EXPECT_EQ(approvedCountLines({on, off}), std::vector<QString>{"1 terminal app approved"});
    EXPECT_EQ(approvedCountLines({on, on}), std::vector<QString>{"2 terminal apps approved"});
}

}  // namespace
}  // namespace hushwarden
