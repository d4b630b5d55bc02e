/*
 * Stands in for the shell's model with state a test writes by hand. The getters hand back public
 * fields or a constant, and work out nothing. Assigning a field directly is silent, while the
 * helpers at the end store the value first and then emit the matching signal, so a slot that reads
 * the model back sees the new state. Requests from the shell are counted or listed, and starting
 * or stopping something changes no status by itself: the test plays the outcome.
 */
#pragma once

// A scripted model for the shell's widget tests: plain fields, the signals of the real
// one, and a record of what the shell asked.
#include <vector>

#include "app/shell/ShellModel.h"

namespace hushwarden::testing {

class FakeShellModel final : public ShellModel {
    Q_OBJECT

public:
    // The defaults describe a model with nothing wrong: ready, editable, not busy, no error and no
    // route pending. A test sets only what it is about.
    ProtectionStatus status = ProtectionStatus::ready();
    std::optional<ExpirationNotice> notice;
    std::optional<std::chrono::milliseconds> noticeChange;
    bool editable = true;
    bool agentFailed = false;
    LocalAgentObstacle obstacle;
    std::string home = "/home/someone";
    bool agentRetry = true;
    bool zshInstallable = true;
    bool busy = false;
    std::optional<ManagementRouteRequest> request;
    std::optional<std::string> error;
    bool onboarding = false;
    bool unlocking = false;
    bool commandLineChange = false;
    bool allowed = true;
    // Counted rather than kept as flags, so a test can tell one call from a repeated one.
    int lockActivityCalls = 0;
    int startCalls = 0;
    int startLocalAgentCalls = 0;
    int stopLocalAgentCalls = 0;
    std::vector<ManagementRoute> requestedRoutes;

    [[nodiscard]] ProtectionStatus protectionStatus() const override { return status; }
    // The date is ignored here and in the next method: the notice and the wait stay as the test
    // set them, whatever day is asked about.
    [[nodiscard]] std::optional<ExpirationNotice> expirationNotice(Date) const override { return notice; }
    [[nodiscard]] std::optional<std::chrono::milliseconds> waitForExpirationNoticeChange(Date) const override {
        return noticeChange;
    }
    [[nodiscard]] bool canEditSecrets() const override { return editable; }
    [[nodiscard]] bool agentStartFailed() const override { return agentFailed; }
    [[nodiscard]] LocalAgentObstacle agentObstacle() const override { return obstacle; }
    [[nodiscard]] std::string homeDirectory() const override { return home; }
    [[nodiscard]] bool agentRetryOffered() const override { return agentRetry; }
    [[nodiscard]] bool canInstallShellIntegration() const override { return zshInstallable; }
    [[nodiscard]] bool isUIOperationInProgress() const override { return busy; }
    [[nodiscard]] std::optional<ManagementRouteRequest> managementRouteRequest() const override { return request; }
    // The list keeps each route asked for, repeats included, while only the latest request stays
    // pending.
    void requestRoute(ManagementRoute route) override {
        requestedRoutes.push_back(route);
        publishRequest(ManagementRouteRequest::make(route));
    }
    void acknowledgeManagementRouteRequest(const ManagementRouteRequest& acknowledged) override {
        // Only the pending request can be acknowledged. If a second request with another id has
        // replaced the first, a late acknowledgement of the first leaves the second in place and
        // emits nothing. The reset comes before the signal, so slots find no request.
        if (request && request->id == acknowledged.id) {
            request.reset();
            emit managementRouteRequestChanged();
        }
    }
    [[nodiscard]] std::optional<std::string> errorMessage() const override { return error; }
    // Goes through setError, so clearing when there is no error emits nothing.
    void clearErrorMessage() override { setError(std::nullopt); }
    [[nodiscard]] bool shouldPresentFirstLaunchOnboarding() const override { return onboarding; }
    [[nodiscard]] std::string accentStorageValue() const override { return "7D6EF5"; }
    [[nodiscard]] bool isCommandLineChangeInProgress() const override { return commandLineChange; }
    [[nodiscard]] bool isActivityUnlocking() const override { return unlocking; }
    void lockActivity() override { ++lockActivityCalls; }
    [[nodiscard]] bool allowsProtectedInitialization() const override { return allowed; }
    // Stores the value without a signal; a test reads it back from the field.
    void setAllowsProtectedInitialization(bool value) override { allowed = value; }
    void start() override { ++startCalls; }
    void startLocalAgent() override { ++startLocalAgentCalls; }
    void stopLocalAgent() override { ++stopLocalAgentCalls; }

    // Replaces a request still pending and emits without comparing the two.
    void publishRequest(ManagementRouteRequest value) {
        request = value;
        emit managementRouteRequestChanged();
    }
    void setError(std::optional<std::string> value) {
        // An unchanged message is not announced again: setting the same text twice emits once.
        if (error == value) return;
        error = std::move(value);
        emit errorMessageChanged();
    }
    // Unlike setError, this emits even when the value stays the same, as setStatus does.
    void setCommandLineChange(bool value) {
        commandLineChange = value;
        emit commandLineChangeChanged();
    }
    void setStatus(ProtectionStatus value) {
        status = std::move(value);
        // The signal carries no value, so listeners read the state back through the getters. Other
        // fields assigned before this call are therefore seen along with the status.
        emit stateChanged();
    }
};

}  // namespace hushwarden::testing
