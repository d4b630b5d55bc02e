/*
 * Connects the application model to the shell's interface. The constructor wires the model's
 * signals to the shell's: many changes come together in one general stateChanged, while page
 * requests, errors, onboarding and command line changes keep signals of their own. A listener then
 * reads the new value through a getter, which asks the model afresh, so no copy here can go stale.
 * Beyond passing calls on, the code announces the start and end of an unlock and holds back the
 * agent's first start until the model's background work has been waited for.
 */
#include "app/shell/AppModelShell.h"

#include "app/model/AppModel.h"
#include "core/model/ExpirationSchedule.h"

namespace hushwarden {

AppModelShell::AppModelShell(AppModel& model, QObject* parent) : ShellModel(parent), model_(model) {
    // The signals in this list must share one signature, or `auto` cannot deduce a type for it. A
    // listener to stateChanged is not told which of them fired and has to read again whatever it
    // shows. A new model property that the shell displays needs its signal here, or the display
    // keeps the old value.
    for (auto signal : {&AppModel::secretsChanged, &AppModel::secretListStateChanged, &AppModel::agentStatusChanged,
                        &AppModel::isTeamSignedChanged, &AppModel::canInstallShellIntegrationChanged,
                        &AppModel::isAgentReadyChanged, &AppModel::agentStartFailedChanged,
                        &AppModel::agentRetryOfferedChanged,
                        &AppModel::auditLogStateChanged, &AppModel::auditRecordingWarningChanged,
                        &AppModel::isUIOperationInProgressChanged, &AppModel::releaseProtectionLevelChanged,
                        &AppModel::secretStoreCompatibilityStateChanged, &AppModel::accentStorageValueChanged,
                        &AppModel::isShellIntegrationInstalledChanged, &AppModel::approvedTerminalsChanged,
                        &AppModel::openDataFolderChanged}) {
        connect(&model_, signal, this, &ShellModel::stateChanged);
    }
    connect(&model_, &AppModel::managementRouteRequestChanged, this, &ShellModel::managementRouteRequestChanged);
    connect(&model_, &AppModel::errorMessageChanged, this, &ShellModel::errorMessageChanged);
    connect(&model_, &AppModel::shouldPresentFirstLaunchOnboardingChanged, this, &ShellModel::onboardingChanged);
    connect(&model_, &AppModel::commandLineChangeInProgressChanged, this, &ShellModel::commandLineChangeChanged);
    // An unlock in progress is the activity log's unlocking state; only its start and its
    // end are announced.
    unlocking_ = isActivityUnlocking();
    // The same signal also feeds stateChanged above, and Qt runs connections in the order they
    // were made, so stateChanged goes out first. Going from unlocking to another state emits once;
    // moving between two other states emits nothing. An unlock already under way at construction
    // is announced only when it ends.
    connect(&model_, &AppModel::auditLogStateChanged, this, [this] {
        const bool unlocking = isActivityUnlocking();
        if (unlocking == unlocking_) return;
        unlocking_ = unlocking;
        emit activityUnlockingChanged();
    });
}

ProtectionStatus AppModelShell::protectionStatus() const { return model_.protectionStatus(); }
std::optional<ExpirationNotice> AppModelShell::expirationNotice(Date referenceDate) const {
    return model_.expirationNotice(referenceDate);
}
std::optional<std::chrono::milliseconds> AppModelShell::waitForExpirationNoticeChange(Date now) const {
    // Before the list is loaded there is nothing to time, so the caller gets no wait. It hears of
    // the load through secretListStateChanged, forwarded as stateChanged, and can ask again then.
    if (!model_.secretListState().isLoaded()) return std::nullopt;
    return waitForExpirationStatusChange(model_.secrets(), now, unicode::Calendar::current());
}
bool AppModelShell::canEditSecrets() const { return model_.canEditSecrets(); }
bool AppModelShell::agentStartFailed() const { return model_.agentStartFailed(); }
LocalAgentObstacle AppModelShell::agentObstacle() const { return model_.agentObstacle(); }
std::string AppModelShell::homeDirectory() const { return model_.homeDirectory(); }
bool AppModelShell::agentRetryOffered() const { return model_.agentRetryOffered(); }
bool AppModelShell::canInstallShellIntegration() const { return model_.canInstallShellIntegration(); }
bool AppModelShell::isUIOperationInProgress() const { return model_.isUIOperationInProgress(); }

std::optional<ManagementRouteRequest> AppModelShell::managementRouteRequest() const {
    return model_.managementRouteRequest();
}
void AppModelShell::requestRoute(ManagementRoute route) { model_.requestManagementRoute(route); }
void AppModelShell::acknowledgeManagementRouteRequest(const ManagementRouteRequest& request) {
    model_.acknowledgeManagementRouteRequest(request);
}
std::optional<std::string> AppModelShell::errorMessage() const { return model_.errorMessage(); }
void AppModelShell::clearErrorMessage() { model_.clearErrorMessage(); }

bool AppModelShell::isCommandLineChangeInProgress() const { return model_.isCommandLineChangeInProgress(); }

// Read from the model's state each time; unlocking_ holds only the value last announced and may
// lag behind it while a change is being delivered.
bool AppModelShell::isActivityUnlocking() const {
    return model_.auditLogState().kind() == AuditLogViewState::Kind::unlocking;
}

bool AppModelShell::shouldPresentFirstLaunchOnboarding() const { return model_.shouldPresentFirstLaunchOnboarding(); }
std::string AppModelShell::accentStorageValue() const { return model_.accentStorageValue(); }
void AppModelShell::lockActivity() { model_.lockActivity(); }
bool AppModelShell::allowsProtectedInitialization() const { return model_.allowsProtectedInitialization(); }
void AppModelShell::setAllowsProtectedInitialization(bool allowed) { model_.setAllowsProtectedInitialization(allowed); }
void AppModelShell::start() { model_.start(); }
void AppModelShell::startLocalAgent() {
    // The first start waits for the model's own start (the list, the code identities and
    // the activity log's preparation), which the agent's readiness checks read.
    if (!agentStartedOnce_) {
        // Set before the wait, so that a later call, such as a retry after a stop, goes straight
        // to the model. The wait blocks the calling thread, and the agent is started whatever came
        // of it.
        agentStartedOnce_ = true;
        model_.waitForBackgroundWork(std::chrono::seconds(30));
    }
    model_.startLocalAgent();
}
void AppModelShell::stopLocalAgent() { model_.stopLocalAgent(); }

}  // namespace hushwarden
