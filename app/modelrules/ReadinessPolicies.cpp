/*
 * Answers each question from the state passed in and keeps nothing between calls, so an answer is
 * as current as that state.
 */
#include "app/modelrules/ReadinessPolicies.h"

namespace hushwarden {

bool ProtectedServiceReadinessPolicy::canStartAgent(const State& state) noexcept {
    // agentRunning is left out on purpose of the rule: requiring it would let the agent start only
    // when already running.
    return state.protectedStorageAvailable && state.helperIdentityMatches && state.approvedTerminalSnapshotAvailable &&
           state.approvedTerminalSettingsHealthy && state.secretsLoaded && !state.visualQAMode;
}

bool ProtectedServiceReadinessPolicy::canServeRequests(const State& state) noexcept {
    // A running agent is not enough: if secretsLoaded turns false, this turns false too.
    return canStartAgent(state) && state.agentRunning;
}

bool ProtectionPresentationReadinessPolicy::isReady(const State& state) noexcept {
    return state.protectedStorageAvailable && state.shellIntegrationIdentityMatches &&
           state.approvedTerminalSettingsHealthy && state.secretsLoaded && state.agentRunning &&
           state.activityInitialized && !state.activityHealthDegraded && !state.activityRecordingWarningPresent;
}

ApprovedTerminalRecoveryAction ApprovedTerminalRecoveryPolicy::action(bool hasCurrentSnapshot) noexcept {
    return hasCurrentSnapshot ? ApprovedTerminalRecoveryAction::refresh : ApprovedTerminalRecoveryAction::initialize;
}

}  // namespace hushwarden
