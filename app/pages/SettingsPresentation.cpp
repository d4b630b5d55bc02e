#include "app/pages/SettingsPresentation.h"

#include <QCoreApplication>

#include "app/pages/PageContext.h"
#include "app/services/SystemLaunchAtLoginService.h"

namespace hushwarden {

namespace {
// The texts of this page, looked up under the "SettingsTab" translation context.
struct SettingsPageText {
    Q_DECLARE_TR_FUNCTIONS(SettingsTab)
};
// The texts of this page, looked up under the "ProtectionLevelControl" translation context.
struct ProtectionLevelText {
    Q_DECLARE_TR_FUNCTIONS(ProtectionLevelControl)
};
}  // namespace

QString releaseProtectionLevelTitle(SecretReleaseProtectionLevel level) {
    switch (level) {
    //: Adjective: Shell release level that asks for authentication every time.
    case SecretReleaseProtectionLevel::requireConfirmation: return ProtectionLevelText::tr("Confirm each release");
    //: Adjective: Shell release level that permits access only while the computer is unlocked.
    case SecretReleaseProtectionLevel::whileUnlocked: return ProtectionLevelText::tr("While computer is unlocked");
    }
    return {};
}

QString releaseProtectionLevelHint(SecretReleaseProtectionLevel level) {
    switch (level) {
    case SecretReleaseProtectionLevel::requireConfirmation:
        return ProtectionLevelText::tr("Ask for computer authentication before each shell release.");
    case SecretReleaseProtectionLevel::whileUnlocked:
        return ProtectionLevelText::tr("Allow approved local zsh sessions to request protected values without another prompt "
                          "until the computer is locked.");
    }
    return {};
}

std::array<SegmentPresentation, 2> protectionLevelSegments(SecretReleaseProtectionLevel inForce,
                                                          std::array<bool, 2> isEnabled) {
    std::array<SegmentPresentation, 2> segments;
    for (std::size_t i = 0; i < allReleaseProtectionLevels.size(); ++i) {
        const SecretReleaseProtectionLevel level = allReleaseProtectionLevels[i];
        segments[i] = SegmentPresentation{releaseProtectionLevelTitle(level), releaseProtectionLevelHint(level),
                                          "hushwarden.settings.release-protection." + std::string(rawValue(level)),
                                          level == inForce, isEnabled[i]};
    }
    return segments;
}

std::array<SegmentPresentation, 3> appearanceSegments(AppAppearance selection) {
    std::array<SegmentPresentation, 3> segments;
    for (std::size_t i = 0; i < allAppAppearances.size(); ++i) {
        const AppAppearance option = allAppAppearances[i];
        segments[i] = SegmentPresentation{QCoreApplication::translate("AppearanceControl", std::string(title(option)).c_str()),
                                          QString(),
                                          "hushwarden.settings.appearance." + std::string(rawValue(option)),
                                          option == selection, true};
    }
    return segments;
}

SettingsPresentation presentSettings(const SettingsSnapshot& s) {
    SettingsPresentation p;
    p.levelSummary =
        s.releaseProtectionLevel == SecretReleaseProtectionLevel::whileUnlocked
            ? SettingsPageText::tr("Approved local zsh sessions can request protected values without another prompt until you lock this "
                 "computer. Hushwarden posts a generic notification each time it prepares protected values.")
            : SettingsPageText::tr("Hushwarden asks for computer authentication before each release to an approved local zsh session.");
    p.showsCompatibilityWarning = s.compatibilityState == SecretStoreCompatibilityState::requiresActiveNameConvergence;

    const auto status = s.launchAtLoginStatus;
    p.openAtLoginIsOn = status == LaunchAtLoginServiceStatus::enabled || status == LaunchAtLoginServiceStatus::requiresApproval;
    p.openAtLoginEnabled = status != LaunchAtLoginServiceStatus::unavailable && !s.isRelocationInProgress;
    p.showsRelocationOffer = s.canOfferRelocation;
    if (!s.canOfferRelocation) p.statusText = SettingsPageText::tr(std::string(title(status)).c_str());
    p.replacesInstalledCopy = s.canOfferRelocation && s.relocationStatus == ApplicationRelocationStatus::replacementRequired;
    //: Verb: Opens confirmation to replace an existing installed copy with the currently running signed app.
    p.relocationButtonTitle = p.replacesInstalledCopy ? SettingsPageText::tr("Replace in ~/Applications")
                                                      //: Verb: Opens confirmation to install the currently running signed app.
                                                      : SettingsPageText::tr("Move to ~/Applications");
    p.relocationButtonEnabled = !s.isRelocationInProgress;
    p.showsRelocationProgress = s.isRelocationInProgress;
    if (s.relocationError) p.relocationError = modelText(*s.relocationError);
    p.showsApprovalWarning = status == LaunchAtLoginServiceStatus::requiresApproval;
    if (s.launchAtLoginError) p.launchAtLoginError = modelText(*s.launchAtLoginError);

    p.zshrcPath = verbatim(s.zshrcPath);
    p.showsShellInstalled = s.isShellIntegrationInstalled;
    p.installButtonEnabled = s.canInstallShellIntegration && !s.isUIOperationInProgress;
    p.installButtonHelp =
        s.canInstallShellIntegration
            ? SettingsPageText::tr("Install the signed helper, hush-warden management command, and zsh plugin.")
            : SettingsPageText::tr("Installation requires the app, helper, and hush-warden management command to share a stable "
                 "team signature.");

    // A store that has no device key yet gets the kind that the TPM allows now.
    DeviceKeyProtection protection = s.deviceKeyStorage.protection;
    if (protection == DeviceKeyProtection::none) {
        protection = s.deviceKeyStorage.tpm == TpmAvailability::usable ? DeviceKeyProtection::tpm
                                                                      : DeviceKeyProtection::file;
    }
    if (protection == DeviceKeyProtection::tpm) p.deviceKeyText = SettingsPageText::tr("Sealed by this computer's TPM");
    if (protection == DeviceKeyProtection::file) p.deviceKeyText = SettingsPageText::tr("Stored in a file");
    if (p.deviceKeyText && s.deviceKeyStorage.tpm == TpmAvailability::notPermitted) {
        p.deviceKeyHint = SettingsPageText::tr("This computer has a TPM that your user may not use. To let Hushwarden seal a new device "
                             "key with it, add your user to the tss group (sudo usermod -aG tss $USER) and log in "
                             "again.");
    }
    return p;
}

QString SettingsTexts::whileUnlockedConfirmationTitle() {
    return SettingsPageText::tr("Allow shell releases while this computer is unlocked?");
}
QString SettingsTexts::whileUnlockedConfirmationMessage() {
    return SettingsPageText::tr("Approved local zsh sessions can request protected values without another prompt until you lock this "
              "computer. Viewing raw values, changing variables, and unlocking Activity still require confirmation.");
}
QString SettingsTexts::useWhileUnlocked() { return SettingsPageText::tr("Use While Unlocked"); }
QString SettingsTexts::compatibilityWarning() {
    return SettingsPageText::tr("While computer is unlocked is unavailable until older same-name variables are reduced to one active "
              "alternative.");
}
QString SettingsTexts::relocationConfirmationTitle(bool replaces) {
    return replaces ? SettingsPageText::tr("Replace the copy in ~/Applications?") : SettingsPageText::tr("Move Hushwarden to ~/Applications?");
}
QString SettingsTexts::relocationConfirmationMessage(bool replaces) {
    return replaces ? SettingsPageText::tr("Hushwarden will replace the existing copy in ~/Applications with this verified signed copy, "
                         "then quit and reopen directly to Settings. Your protected data stays in place.")
                    : SettingsPageText::tr("Hushwarden will install this verified signed copy in ~/Applications, then quit and reopen "
                         "directly to Settings. Your protected data stays in place.");
}
QString SettingsTexts::relocationConfirmButton(bool replaces) {
    return replaces ? SettingsPageText::tr("Replace and Relaunch") : SettingsPageText::tr("Move and Relaunch");
}

SettingsPagePresenter::LevelAction SettingsPagePresenter::levelChosen(SecretReleaseProtectionLevel chosen,
                                                                      SecretReleaseProtectionLevel inForce) noexcept {
    if (chosen == inForce) return LevelAction::none;
    if (chosen == SecretReleaseProtectionLevel::whileUnlocked) return LevelAction::confirmWhileUnlocked;
    return LevelAction::applyRequireConfirmation;
}

}  // namespace hushwarden
