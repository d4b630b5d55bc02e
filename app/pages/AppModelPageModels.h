#pragma once

#include "app/pages/PageModels.h"
#include "platform/devicekeys/DeviceKeyBackend.h"

namespace hushwarden {

class AppModel;

// The pages' seams over the application's one model. Each passes the model's published
// values on and starts its operations; none keeps state of its own beyond a copy of the
// activity history made once per change, so a redraw never copies the events again.
class AppModelActivityPage final : public ActivityPageModel {
    Q_OBJECT
public:
    explicit AppModelActivityPage(AppModel& model, QObject* parent = nullptr);
    [[nodiscard]] ActivityPageState activityState() const override { return state_; }
    void unlockActivity() override;
    void requestActivityUnlock() override;
    void lockActivity() override;

private:
    void adoptState();
    AppModel& model_;
    ActivityPageState state_;
};

// The terminals page and the onboarding, which approves terminals the same way.
class AppModelTerminalPage final : public OnboardingPageModel {
    Q_OBJECT
public:
    explicit AppModelTerminalPage(AppModel& model, QObject* parent = nullptr);

    [[nodiscard]] std::vector<ApprovedTerminal> approvedTerminals() const override;
    [[nodiscard]] std::optional<std::string> approvedTerminalsLoadError() const override;
    [[nodiscard]] std::optional<std::string> openDataFolderSentence() const override;
    [[nodiscard]] bool isTeamSigned() const override;
    [[nodiscard]] bool isUIOperationInProgress() const override;
    [[nodiscard]] std::optional<std::string> errorMessage() const override;
    void clearErrorMessage() override;
    void reloadApprovedTerminals() override;
    [[nodiscard]] ApprovedTerminal terminalCandidate(const std::string& path) const override;

    void setTerminalEnabled(const ApprovedTerminal& terminal, bool isEnabled) override;
    void approveTerminal(const ApprovedTerminal& terminal) override;
    void removeTerminal(const ApprovedTerminal& terminal) override;

    [[nodiscard]] bool shouldPresentFirstLaunchOnboarding() const override;
    [[nodiscard]] bool isShellIntegrationInstalled() const override;
    [[nodiscard]] bool canInstallShellIntegration() const override;
    [[nodiscard]] std::string zshrcPath() const override;
    [[nodiscard]] std::string accentHex() const override;
    void installShellIntegration() override;
    void completeFirstLaunchOnboarding() override;

private:
    AppModel& model_;
};

// The settings page. Its failures are the model's one message, which the window's own
// presenter shows on this page; the page therefore reports none of its own, so the user
// never sees the same failure twice.
class AppModelSettingsPage final : public SettingsPageModel {
    Q_OBJECT
public:
    // deviceKeys, when given, tells how the device key is kept; it must outlive the page.
    explicit AppModelSettingsPage(AppModel& model, DeviceKeyBackend* deviceKeys = nullptr, QObject* parent = nullptr);

    [[nodiscard]] SettingsSnapshot settingsSnapshot() const override;
    [[nodiscard]] std::optional<std::string> errorMessage() const override { return std::nullopt; }
    void clearErrorMessage() override {}
    void refreshLoginAndRelocationStatus() override;
    void setAccentHex(const std::string& hex) override;
    void setReleaseProtectionLevel(SecretReleaseProtectionLevel level) override;
    void setOpenAtLogin(bool enabled) override;
    void openLoginItemsSettings() override;
    void relocateToApplications(bool allowReplacement) override;
    void installShellIntegration() override;

private:
    AppModel& model_;
    DeviceKeyBackend* deviceKeys_;
};

}  // namespace hushwarden
