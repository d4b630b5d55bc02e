#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "app/pages/ActivityPresentation.h"
#include "app/pages/SettingsPresentation.h"
#include "app/pages/TerminalPresentation.h"
#include "core/authorization/ApprovedTerminal.h"

// What the pages read of the application model and the operations they start, as small
// interfaces the application implements over its one model. Getters return published
// values; operations start work and return at once; the outcome arrives as a change.
namespace hushwarden {

class ActivityPageModel : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    [[nodiscard]] virtual ActivityPageState activityState() const = 0;
    virtual void unlockActivity() = 0;
    virtual void requestActivityUnlock() = 0;
    virtual void lockActivity() = 0;

signals:
    void activityStateChanged();
};

class TerminalPageModel : public QObject, public TerminalOperations {
    Q_OBJECT
public:
    using QObject::QObject;
    [[nodiscard]] virtual std::vector<ApprovedTerminal> approvedTerminals() const = 0;
    [[nodiscard]] virtual std::optional<std::string> approvedTerminalsLoadError() const = 0;
    // While a data folder others may change is why something could not be read: the sentence
    // that names it and what puts it right.
    [[nodiscard]] virtual std::optional<std::string> openDataFolderSentence() const = 0;
    [[nodiscard]] virtual bool isTeamSigned() const = 0;
    [[nodiscard]] virtual bool isUIOperationInProgress() const = 0;
    [[nodiscard]] virtual std::optional<std::string> errorMessage() const = 0;
    virtual void clearErrorMessage() = 0;
    // Rescans the installed terminals' desktop entries and reloads the stored records.
    virtual void reloadApprovedTerminals() = 0;
    // The candidate for a program file the user chose, marked as manually added.
    // Throws TerminalDiscoveryError.
    [[nodiscard]] virtual ApprovedTerminal terminalCandidate(const std::string& path) const = 0;

    using ChangeSignal = void (TerminalPageModel::*)();
    // Every change signal below, the terminals first: a page that draws everything from the
    // model connects them all.
    [[nodiscard]] static const std::vector<ChangeSignal>& changeSignals();

signals:
    void approvedTerminalsChanged();
    void approvedTerminalsLoadErrorChanged();
    void openDataFolderChanged();
    void isTeamSignedChanged();
    void isUIOperationInProgressChanged();
    void errorMessageChanged();
    // Of the onboarding's values below.
    void shouldPresentFirstLaunchOnboardingChanged();
    void isShellIntegrationInstalledChanged();
    void canInstallShellIntegrationChanged();
    void accentHexChanged();
    void zshrcPathChanged();
};

class OnboardingPageModel : public TerminalPageModel {
    Q_OBJECT
public:
    using TerminalPageModel::TerminalPageModel;
    [[nodiscard]] virtual bool shouldPresentFirstLaunchOnboarding() const = 0;
    [[nodiscard]] virtual bool isShellIntegrationInstalled() const = 0;
    [[nodiscard]] virtual bool canInstallShellIntegration() const = 0;
    [[nodiscard]] virtual std::string zshrcPath() const = 0;
    [[nodiscard]] virtual std::string accentHex() const = 0;
    virtual void installShellIntegration() = 0;
    // Stores completion version 1 under "firstLaunchOnboarding.completedVersion" and
    // stops presenting onboarding.
    virtual void completeFirstLaunchOnboarding() = 0;
};

class SettingsPageModel : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    [[nodiscard]] virtual SettingsSnapshot settingsSnapshot() const = 0;
    [[nodiscard]] virtual std::optional<std::string> errorMessage() const = 0;
    virtual void clearErrorMessage() = 0;
    virtual void refreshLoginAndRelocationStatus() = 0;
    virtual void setAccentHex(const std::string& hex) = 0;
    virtual void setReleaseProtectionLevel(SecretReleaseProtectionLevel level) = 0;
    virtual void setOpenAtLogin(bool enabled) = 0;
    virtual void openLoginItemsSettings() = 0;
    virtual void relocateToApplications(bool allowReplacement) = 0;
    virtual void installShellIntegration() = 0;

signals:
    void changed();
};

}  // namespace hushwarden
