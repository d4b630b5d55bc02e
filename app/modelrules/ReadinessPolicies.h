#pragma once

namespace hushwarden {

// When the local services may start and answer, stated as conjunctions of the
// application model's published state. Every input is named, so no call can swap two.
class ProtectedServiceReadinessPolicy final {
public:
    ProtectedServiceReadinessPolicy() = delete;

    struct State {
        bool protectedStorageAvailable = false;         // device keys usable and the build team-signed
        bool helperIdentityMatches = false;             // helper and tool carry the application's team
        bool approvedTerminalSnapshotAvailable = false;
        bool approvedTerminalSettingsHealthy = false;   // the last load reported no error
        bool secretsLoaded = false;
        bool agentRunning = false;                      // read by canServeRequests only
        bool visualQAMode = false;                      // holds the services back; never set by the application
    };

    [[nodiscard]] static bool canStartAgent(const State& state) noexcept;
    [[nodiscard]] static bool canServeRequests(const State& state) noexcept;
};

// When the interface may call protection ready.
class ProtectionPresentationReadinessPolicy final {
public:
    ProtectionPresentationReadinessPolicy() = delete;

    struct State {
        bool protectedStorageAvailable = false;
        bool shellIntegrationIdentityMatches = false;
        bool approvedTerminalSettingsHealthy = false;
        bool secretsLoaded = false;
        bool agentRunning = false;
        bool activityInitialized = false;
        bool activityHealthDegraded = false;
        bool activityRecordingWarningPresent = false;
    };

    [[nodiscard]] static bool isReady(const State& state) noexcept;
};

enum class ApprovedTerminalRecoveryAction { initialize, refresh };

// How approved terminals are reloaded: refreshed when a snapshot is already held,
// initialized otherwise.
class ApprovedTerminalRecoveryPolicy final {
public:
    ApprovedTerminalRecoveryPolicy() = delete;

    [[nodiscard]] static ApprovedTerminalRecoveryAction action(bool hasCurrentSnapshot) noexcept;
};

}  // namespace hushwarden
