#pragma once

// What the application shell reads of the application model and asks of it. The widgets
// see only this, so their tests run over a fake and the model can grow underneath.
#include <chrono>
#include <optional>
#include <string>

#include <QObject>

#include "app/modelrules/AppModelState.h"
#include "core/ipc/LocalAgentObstacle.h"
#include "core/model/Date.h"

namespace hushwarden {

class ShellModel : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;
    ~ShellModel() override = default;

    // The tray's state.
    [[nodiscard]] virtual ProtectionStatus protectionStatus() const = 0;
    [[nodiscard]] virtual std::optional<ExpirationNotice> expirationNotice(Date referenceDate) const = 0;
    // How long from `now` until the notice may read otherwise (a day at most); nothing
    // when only a change of the model can change it.
    [[nodiscard]] virtual std::optional<std::chrono::milliseconds> waitForExpirationNoticeChange(Date now) const = 0;
    [[nodiscard]] virtual bool canEditSecrets() const = 0;
    [[nodiscard]] virtual bool agentStartFailed() const = 0;
    // What stood in the way of the failed start, and whether it may be tried again (see
    // AppModel).
    [[nodiscard]] virtual LocalAgentObstacle agentObstacle() const = 0;
    // The home its folders are in, written "~" in what the window says of them.
    [[nodiscard]] virtual std::string homeDirectory() const = 0;
    [[nodiscard]] virtual bool agentRetryOffered() const = 0;
    [[nodiscard]] virtual bool canInstallShellIntegration() const = 0;
    [[nodiscard]] virtual bool isUIOperationInProgress() const = 0;

    // Page requests: anyone may post one (a fresh identifier each time, replacing a pending
    // one); the window acknowledges it by identifier once it acted on it.
    [[nodiscard]] virtual std::optional<ManagementRouteRequest> managementRouteRequest() const = 0;
    virtual void requestRoute(ManagementRoute route) = 0;
    virtual void acknowledgeManagementRouteRequest(const ManagementRouteRequest& request) = 0;

    // The last failure, shown by the window's one error presenter.
    [[nodiscard]] virtual std::optional<std::string> errorMessage() const = 0;
    virtual void clearErrorMessage() = 0;

    [[nodiscard]] virtual bool shouldPresentFirstLaunchOnboarding() const = 0;
    [[nodiscard]] virtual std::string accentStorageValue() const = 0;

    // A change the command-line tool asked for is under way, from before its sheet is asked
    // for until the tool has its answer.
    [[nodiscard]] virtual bool isCommandLineChangeInProgress() const = 0;

    // The activity history.
    [[nodiscard]] virtual bool isActivityUnlocking() const = 0;
    virtual void lockActivity() = 0;

    // Start-up and the local services.
    [[nodiscard]] virtual bool allowsProtectedInitialization() const = 0;
    virtual void setAllowsProtectedInitialization(bool allowed) = 0;
    virtual void start() = 0;
    virtual void startLocalAgent() = 0;
    virtual void stopLocalAgent() = 0;

signals:
    // Any value the tray or the navigation strip shows.
    void stateChanged();
    void managementRouteRequestChanged();
    void errorMessageChanged();
    void activityUnlockingChanged();
    void onboardingChanged();
    void commandLineChangeChanged();
};

}  // namespace hushwarden
