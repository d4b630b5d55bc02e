/*
 * Puts the application model behind the shell's interface, so that the shell's code depends on
 * ShellModel alone. Getters read the model at each call and commands go straight to it; the
 * object's own state is two flags, one for the agent's first start and one for the unlock last
 * announced.
 */
#pragma once

#include <optional>

#include "app/shell/ShellModel.h"

namespace hushwarden {

// Declared only, as a reference is all that is needed here; the full type is included where the
// calls are made.
class AppModel;

// The shell's view of the real application model: page requests, the error message and
// the activity log's unlock are the model's own; this only passes them on.
class AppModelShell final : public ShellModel {
    Q_OBJECT

public:
    // The model is not owned and must outlive this object, whose methods use it unchecked.
    explicit AppModelShell(AppModel& model, QObject* parent = nullptr);

    [[nodiscard]] ProtectionStatus protectionStatus() const override;
    [[nodiscard]] std::optional<ExpirationNotice> expirationNotice(Date referenceDate) const override;
    [[nodiscard]] std::optional<std::chrono::milliseconds> waitForExpirationNoticeChange(Date now) const override;
    [[nodiscard]] bool canEditSecrets() const override;
    [[nodiscard]] bool agentStartFailed() const override;
    [[nodiscard]] LocalAgentObstacle agentObstacle() const override;
    [[nodiscard]] std::string homeDirectory() const override;
    [[nodiscard]] bool agentRetryOffered() const override;
    [[nodiscard]] bool canInstallShellIntegration() const override;
    [[nodiscard]] bool isUIOperationInProgress() const override;
    [[nodiscard]] std::optional<ManagementRouteRequest> managementRouteRequest() const override;
    void requestRoute(ManagementRoute route) override;
    void acknowledgeManagementRouteRequest(const ManagementRouteRequest& request) override;
    [[nodiscard]] std::optional<std::string> errorMessage() const override;
    void clearErrorMessage() override;
    [[nodiscard]] bool shouldPresentFirstLaunchOnboarding() const override;
    [[nodiscard]] std::string accentStorageValue() const override;
    [[nodiscard]] bool isCommandLineChangeInProgress() const override;
    [[nodiscard]] bool isActivityUnlocking() const override;
    void lockActivity() override;
    [[nodiscard]] bool allowsProtectedInitialization() const override;
    void setAllowsProtectedInitialization(bool allowed) override;
    void start() override;
    // The first call can block while the model's background work finishes; later ones do not wait.
    void startLocalAgent() override;
    void stopLocalAgent() override;

private:
    AppModel& model_;
    bool agentStartedOnce_ = false;
    // Compared with the model's state at each activity log change, so that repeats are not
    // announced.
    bool unlocking_ = false;
};

}  // namespace hushwarden
