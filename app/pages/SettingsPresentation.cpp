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
    //: Adjective: Shell release level that asks for computer authentication every time.
    case SecretReleaseProtectionLevel::requireConfirmation: return ProtectionLevelText::tr("Confirm each release");
    //: Adjective: Shell release level that permits access only while the computer is unlocked.
    case SecretReleaseProtectionLevel::whileUnlocked: return ProtectionLevelText::tr("While computer is unlocked");
    }
    return {};
}

QString releaseProtectionLevelHint(SecretReleaseProtectionLevel level) {
    switch (level) {
    case SecretReleaseProtectionLevel::requireConfirmation:
        //: Sentence: Accessibility hint for the stronger shell release level.
        return ProtectionLevelText::tr("Ask for computer authentication before each shell release.");
    case SecretReleaseProtectionLevel::whileUnlocked:
        //: Sentence: Accessibility hint for the while-unlocked shell release level.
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
    if (s.releaseProtectionLevel == SecretReleaseProtectionLevel::whileUnlocked) {
        //: Sentence: Summary for shell releases allowed while the computer remains unlocked, including the generic notification sent after protected values are prepared. Do not imply shell receipt.
        p.levelSummary = SettingsPageText::tr("Approved local zsh sessions can request protected values without another prompt "
                                              "until you lock this computer. Hushwarden posts a generic notification each time it "
                                              "prepares protected values.");
    } else {
        //: Sentence: Summary for the stronger shell release protection level.
        p.levelSummary = SettingsPageText::tr("Hushwarden asks for computer authentication before each release to an approved "
                                              "local zsh session.");
    }
    p.showsCompatibilityWarning = s.compatibilityState == SecretStoreCompatibilityState::requiresActiveNameConvergence;

    const auto status = s.launchAtLoginStatus;
    p.openAtLoginIsOn = status == LaunchAtLoginServiceStatus::enabled || status == LaunchAtLoginServiceStatus::requiresApproval;
    p.openAtLoginEnabled = status != LaunchAtLoginServiceStatus::unavailable && !s.isRelocationInProgress;
    p.showsRelocationOffer = s.canOfferRelocation;
    if (!s.canOfferRelocation) p.statusText = SettingsPageText::tr(std::string(title(status)).c_str());
    p.replacesInstalledCopy = s.canOfferRelocation && s.relocationStatus == ApplicationRelocationStatus::replacementRequired;
    if (p.replacesInstalledCopy) {
        //: Verb: Opens confirmation to replace an existing installed copy with the currently running signed app.
        p.relocationButtonTitle = SettingsPageText::tr("Replace in ~/Applications");
    } else {
        //: Verb: Opens confirmation to install the currently running signed app in ~/Applications.
        p.relocationButtonTitle = SettingsPageText::tr("Move to ~/Applications");
    }
    p.relocationButtonEnabled = !s.isRelocationInProgress;
    p.showsRelocationProgress = s.isRelocationInProgress;
    if (s.relocationError) p.relocationError = modelText(*s.relocationError);
    p.showsApprovalWarning = status == LaunchAtLoginServiceStatus::requiresApproval;
    if (s.launchAtLoginError) p.launchAtLoginError = modelText(*s.launchAtLoginError);

    p.zshrcPath = verbatim(s.zshrcPath);
    p.showsShellInstalled = s.isShellIntegrationInstalled;
    if (s.openDataFolderSentence && !s.isShellIntegrationInstalled && !s.isShellIntegrationInstallationSafe) {
        p.shellIntegrationOpenDataFolder = modelText(*s.openDataFolderSentence);
    }
    p.showsInstallButton = !p.showsShellInstalled && !p.shellIntegrationOpenDataFolder;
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
    //: Question: Confirms enabling shell releases without a fresh authentication prompt while the computer remains unlocked.
    return SettingsPageText::tr("Allow shell releases while this computer is unlocked?");
}
QString SettingsTexts::whileUnlockedConfirmationMessage() {
    //: Sentence: Warns what enabling the while-unlocked shell release level permits.
    return SettingsPageText::tr("Approved local zsh sessions can request protected values without another prompt until you lock this "
              "computer. Viewing raw values, changing variables, and unlocking Activity still require confirmation.");
}
//: Verb: Confirms the less restrictive shell release protection level.
QString SettingsTexts::useWhileUnlocked() { return SettingsPageText::tr("Use While Unlocked"); }
QString SettingsTexts::compatibilityWarning() {
    return SettingsPageText::tr("While computer is unlocked is unavailable until older same-name variables are reduced to one active "
              "alternative.");
}
QString SettingsTexts::relocationConfirmationTitle(bool replaces) {
    if (replaces) {
        //: Question: Confirms replacing an existing installed application with the signed running copy.
        return SettingsPageText::tr("Replace the copy in ~/Applications?");
    }
    //: Question: Confirms installing the signed running application in ~/Applications.
    return SettingsPageText::tr("Move Hushwarden to ~/Applications?");
}
QString SettingsTexts::relocationConfirmationMessage(bool replaces) {
    if (replaces) {
        //: Sentence: Explains the confirmed replacement and relaunch behavior and that protected app data is not replaced.
        return SettingsPageText::tr("Hushwarden will replace the existing copy in ~/Applications with this verified signed copy, "
                                    "then quit and reopen directly to Settings. Your protected data stays in place.");
    }
    //: Sentence: Explains the confirmed installation and relaunch behavior and that protected app data is not moved.
    return SettingsPageText::tr("Hushwarden will install this verified signed copy in ~/Applications, then quit and reopen "
                                "directly to Settings. Your protected data stays in place.");
}
QString SettingsTexts::relocationConfirmButton(bool replaces) {
    if (replaces) {
        //: Verb: Replaces the installed application, quits the running copy, and opens the replacement.
        return SettingsPageText::tr("Replace and Relaunch");
    }
    //: Verb: Installs the running application in ~/Applications, quits it, and opens the installed copy.
    return SettingsPageText::tr("Move and Relaunch");
}

SettingsPagePresenter::LevelAction SettingsPagePresenter::levelChosen(SecretReleaseProtectionLevel chosen,
                                                                      SecretReleaseProtectionLevel inForce) noexcept {
    if (chosen == inForce) return LevelAction::none;
    if (chosen == SecretReleaseProtectionLevel::whileUnlocked) return LevelAction::confirmWhileUnlocked;
    return LevelAction::applyRequireConfirmation;
}

}  // namespace hushwarden
