/*
 * Tests each rule from a state that satisfies it, then flips one input at a time and expects the
 * answer to change. This shows that no input is ignored, which a single all-false state could not.
 * The choice between initializing and refreshing terminals is checked for both of its inputs.
 */
#include <vector>

#include <gtest/gtest.h>

#include "app/modelrules/ReadinessPolicies.h"

namespace hushwarden {
namespace {

TEST(ReadinessPolicies, AreConjunctionsOfEveryNamedInput) {
    // Filled by position, in the order State declares its fields; the last one is visualQAMode.
    // All are bool, so reordering the struct would still compile and change what this line sets.
    const ProtectedServiceReadinessPolicy::State ready{true, true, true, true, true, true, false};
    EXPECT_TRUE(ProtectedServiceReadinessPolicy::canStartAgent(ready));
    EXPECT_TRUE(ProtectedServiceReadinessPolicy::canServeRequests(ready));
    // agentRunning is missing because clearing it must leave canStartAgent true; it has its own
    // case below.
    const std::vector<bool ProtectedServiceReadinessPolicy::State::*> required{
        &ProtectedServiceReadinessPolicy::State::protectedStorageAvailable,
        &ProtectedServiceReadinessPolicy::State::helperIdentityMatches,
        &ProtectedServiceReadinessPolicy::State::approvedTerminalSnapshotAvailable,
        &ProtectedServiceReadinessPolicy::State::approvedTerminalSettingsHealthy,
        &ProtectedServiceReadinessPolicy::State::secretsLoaded};
    for (auto field : required) {
        // A fresh copy each time, so one input alone differs from the ready state.
        auto state = ready;
        state.*field = false;
        EXPECT_FALSE(ProtectedServiceReadinessPolicy::canStartAgent(state));
        EXPECT_FALSE(ProtectedServiceReadinessPolicy::canServeRequests(state));
    }
    auto visualQA = ready;
    visualQA.visualQAMode = true;
    EXPECT_FALSE(ProtectedServiceReadinessPolicy::canStartAgent(visualQA));
    EXPECT_FALSE(ProtectedServiceReadinessPolicy::canServeRequests(visualQA));
    auto stopped = ready;
    stopped.agentRunning = false;
    EXPECT_TRUE(ProtectedServiceReadinessPolicy::canStartAgent(stopped));
    EXPECT_FALSE(ProtectedServiceReadinessPolicy::canServeRequests(stopped));

    using P = ProtectionPresentationReadinessPolicy::State;
    const P shown{true, true, true, true, true, true, false, false};
    EXPECT_TRUE(ProtectionPresentationReadinessPolicy::isReady(shown));
    for (auto field : {&P::protectedStorageAvailable, &P::shellIntegrationIdentityMatches,
                       &P::approvedTerminalSettingsHealthy, &P::secretsLoaded, &P::agentRunning, &P::activityInitialized}) {
        P state = shown;
        state.*field = false;
        EXPECT_FALSE(ProtectionPresentationReadinessPolicy::isReady(state));
    }
    // These two block readiness when true, so the loop sets them where the previous one cleared
    // its flags.
    for (auto field : {&P::activityHealthDegraded, &P::activityRecordingWarningPresent}) {
        P state = shown;
        state.*field = true;
        EXPECT_FALSE(ProtectionPresentationReadinessPolicy::isReady(state));
    }

    EXPECT_EQ(ApprovedTerminalRecoveryPolicy::action(false), ApprovedTerminalRecoveryAction::initialize);
    EXPECT_EQ(ApprovedTerminalRecoveryPolicy::action(true), ApprovedTerminalRecoveryAction::refresh);
}

}  // namespace
}  // namespace hushwarden
