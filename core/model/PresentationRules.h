#pragma once

#include <exception>
#include <stdexcept>

namespace hushwarden {

class AccessibilityVisualPolicy final {
public:
    AccessibilityVisualPolicy() = delete;
    static bool prefersSolidPresentation(bool reduceTransparency, bool increasedContrast) noexcept {
        return reduceTransparency || increasedContrast;
    }
};

class FirstLaunchOnboardingPolicy final {
public:
    FirstLaunchOnboardingPolicy() = delete;
    static constexpr int currentVersion = 1;
    // The stored version as it was read: a preference holds any integer.
    static bool shouldPresent(long long completedVersion, bool canPresent) noexcept {
        return completedVersion < currentVersion && canPresent;
    }
};

class LaunchAtLoginOnboardingPolicy final {
public:
    LaunchAtLoginOnboardingPolicy() = delete;
    static bool shouldOfferLaunchAtLogin(bool hasRecordedChoice, bool isNotRegistered, bool isAgentReady) noexcept {
        return !hasRecordedChoice && isNotRegistered && isAgentReady;
    }
};

class AuditUnlockPresentationPolicy final {
public:
    AuditUnlockPresentationPolicy() = delete;
    static bool shouldLockAfterSectionChange(bool wasShowingActivity, bool isShowingActivity) noexcept {
        return wasShowingActivity && !isShowingActivity;
    }
    static bool shouldKeepUnlocked(bool isSceneActive, bool isUnlockInProgress, bool requiresLock) noexcept {
        return isSceneActive || isUnlockInProgress || !requiresLock;
    }
};

enum class LaunchAtLoginServiceStatus { enabled, notRegistered, requiresApproval, notFound, unavailable };

// The login-item service of the desktop, behind an interface the application implements.
class LaunchAtLoginServicing {
public:
    virtual ~LaunchAtLoginServicing() = default;
    [[nodiscard]] virtual LaunchAtLoginServiceStatus status() = 0;
    // Both throw the platform's own error on failure.
    virtual void registerLoginItem() = 0;
    virtual void unregisterLoginItem() = 0;
    virtual void openSystemSettingsLoginItems() noexcept = 0;
};

class LaunchAtLoginStatusPolicy final {
public:
    LaunchAtLoginStatusPolicy() = delete;
    static LaunchAtLoginServiceStatus displayedStatus(LaunchAtLoginServiceStatus status,
                                                      bool isInstalledInApplications) noexcept;
};

class LaunchAtLoginServiceController final {
public:
    LaunchAtLoginServiceController() = delete;
    // Switches the login item and returns the service's raw status afterwards. Throws
    // HushwardenError(launchAtLoginUnavailable) when the status allows no change, or the
    // service's own error when the change did not happen.
    static LaunchAtLoginServiceStatus setEnabled(bool enabled, LaunchAtLoginServicing& service,
                                                 bool isInstalledInApplications);
};

// Lets one protected operation run at a time; a guard against overlap on the main
// thread, not a lock between threads.
struct ProtectedOperationCoordinator {
    bool isInProgress = false;

    [[nodiscard]] bool begin() noexcept {
        if (isInProgress) return false;
        isInProgress = true;
        return true;
    }
    void finish() noexcept { isInProgress = false; }
};

}  // namespace hushwarden
