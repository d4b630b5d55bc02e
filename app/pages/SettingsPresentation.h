#pragma once

#include <array>
#include <optional>
#include <string>

#include <QString>

#include "app/services/AppAppearance.h"
#include "app/ports/ApplicationRelocationServicing.h"
#include "core/model/ActivationRules.h"
#include "core/model/PresentationRules.h"
#include "core/store/SecretReleaseProtectionLevel.h"
#include "platform/devicekeys/DeviceKeyBackend.h"

// The settings page's rules: what each section shows for the model's published state,
// the two segmented controls' options, and the choices that need a confirmation first.
namespace hushwarden {

inline constexpr std::array<SecretReleaseProtectionLevel, 2> allReleaseProtectionLevels{
    SecretReleaseProtectionLevel::requireConfirmation, SecretReleaseProtectionLevel::whileUnlocked};

// One segment of a segmented control.
struct SegmentPresentation {
    QString title;  // also the accessible name
    QString hint;   // empty when none
    std::string identifier;
    bool isSelected = false;
    bool isEnabled = true;
};

[[nodiscard]] QString releaseProtectionLevelTitle(SecretReleaseProtectionLevel level);
[[nodiscard]] QString releaseProtectionLevelHint(SecretReleaseProtectionLevel level);
[[nodiscard]] std::array<SegmentPresentation, 2> protectionLevelSegments(SecretReleaseProtectionLevel inForce,
                                                                        std::array<bool, 2> isEnabled);
[[nodiscard]] std::array<SegmentPresentation, 3> appearanceSegments(AppAppearance selection);

// The published state the settings page reads.
struct SettingsSnapshot {
    std::string accentHex;
    SecretReleaseProtectionLevel releaseProtectionLevel = SecretReleaseProtectionLevel::requireConfirmation;
    std::array<bool, 2> canSelectLevel{true, true};
    SecretStoreCompatibilityState compatibilityState = SecretStoreCompatibilityState::current;
    LaunchAtLoginServiceStatus launchAtLoginStatus = LaunchAtLoginServiceStatus::notRegistered;
    std::optional<std::string> launchAtLoginError;
    ApplicationRelocationStatus relocationStatus = ApplicationRelocationStatus::installed;
    bool canOfferRelocation = false;
    bool isRelocationInProgress = false;
    std::optional<std::string> relocationError;
    bool isShellIntegrationInstalled = false;
    bool canInstallShellIntegration = false;
    // False when the installed integration could not be read, or holds files not its own.
    bool isShellIntegrationInstallationSafe = true;
    bool isUIOperationInProgress = false;
    std::string zshrcPath;
    // While a data folder others may change is why something could not be read: the sentence
    // that names it and what puts it right.
    std::optional<std::string> openDataFolderSentence = std::nullopt;
    DeviceKeyStorageStatus deviceKeyStorage;
};

struct SettingsPresentation {
    QString levelSummary;
    bool showsCompatibilityWarning = false;
    bool openAtLoginIsOn = false;
    bool openAtLoginEnabled = false;
    std::optional<QString> statusText;  // the "Status" row; absent while relocation is offered
    bool showsRelocationOffer = false;
    bool replacesInstalledCopy = false;
    QString relocationButtonTitle;
    bool relocationButtonEnabled = false;
    bool showsRelocationProgress = false;
    std::optional<QString> relocationError;
    bool showsApprovalWarning = false;
    std::optional<QString> launchAtLoginError;
    QString zshrcPath;
    bool showsShellInstalled = false;
    // The installation could not be read through a data folder others may change: that folder
    // and the command, selectable, in place of an install of what may well be installed.
    std::optional<QString> shellIntegrationOpenDataFolder;
    bool showsInstallButton = false;
    bool installButtonEnabled = false;
    QString installButtonHelp;
    // The "Device key" row: how the device key is kept; absent when that is not known.
    std::optional<QString> deviceKeyText;
    // Under it, how to let Hushwarden use a TPM that is there but closed to this user.
    std::optional<QString> deviceKeyHint;
};

[[nodiscard]] SettingsPresentation presentSettings(const SettingsSnapshot& snapshot);

// The fixed texts of the settings page.
struct SettingsTexts {
    static QString whileUnlockedConfirmationTitle();
    static QString whileUnlockedConfirmationMessage();
    static QString useWhileUnlocked();
    static QString compatibilityWarning();
    static QString relocationConfirmationTitle(bool replaces);
    static QString relocationConfirmationMessage(bool replaces);
    static QString relocationConfirmButton(bool replaces);
};

// The choices of the page that are not a plain call.
class SettingsPagePresenter {
public:
    enum class LevelAction { none, confirmWhileUnlocked, applyRequireConfirmation };

    // The level in force does nothing; the looser level asks first; the stricter one
    // is applied at once.
    [[nodiscard]] static LevelAction levelChosen(SecretReleaseProtectionLevel chosen,
                                                 SecretReleaseProtectionLevel inForce) noexcept;

    // The open-at-login switch was flipped to `on`: the state the user asked for.
    void openAtLoginRequested(bool on) noexcept { lastRequestedOpenAtLogin_ = on; }
    // "Try Again" after a failed change asks again for the state last asked for. A
    // failure the page did not start (nothing asked here yet) is retried as the change
    // away from what is shown, which is what the failed change must have tried.
    [[nodiscard]] bool openAtLoginRetryValue(bool shownAsOn) const noexcept {
        return lastRequestedOpenAtLogin_.value_or(!shownAsOn);
    }

private:
    std::optional<bool> lastRequestedOpenAtLogin_;
};

}  // namespace hushwarden
