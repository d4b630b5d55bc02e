/*
 * Replaces desktop-facing services with in-process objects that change no real login item,
 * application copy or shell file. A test sets public fields to choose the answers, then reads
 * counters and lists to see which calls arrived. The two notification fakes write instead to a log
 * or counter shared with the test, so the record outlives the fake. Apart from the atomic
 * verification count, these records are plain values without locking.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/installer/ShellIntegrationError.h"
#include "app/installer/ShellIntegrationInstalling.h"
#include "app/ports/AppWindowFocusing.h"
#include "app/ports/ApplicationRelocationServicing.h"
#include "app/ports/ExpirationNotificationCoordinating.h"
#include "app/ports/ReleaseNotificationCoordinating.h"
#include "core/model/PresentationRules.h"

// Stand-ins for what needs a person or a desktop: the login item, the relocation, the zsh
// integration's files, window focus and the notifications.
namespace hushwarden::testing {

// Registering and unregistering take effect at once; a test that needs any other status assigns
// `current` itself.
class FakeLaunchAtLogin final : public LaunchAtLoginServicing {
public:
    LaunchAtLoginServiceStatus current = LaunchAtLoginServiceStatus::notRegistered;
    LaunchAtLoginServiceStatus status() override { return current; }
    void registerLoginItem() override { current = LaunchAtLoginServiceStatus::enabled; }
    void unregisterLoginItem() override { current = LaunchAtLoginServiceStatus::notRegistered; }
    void openSystemSettingsLoginItems() noexcept override {}
};

class FakeRelocation final : public ApplicationRelocationServicing {
public:
    ApplicationRelocationStatus current = ApplicationRelocationStatus::readyToInstall;
    // Whether telling `current` takes a verification of the copy in ~/Applications, as a
    // copy there that is not the running one does.
    bool verifies = false;
    // The statuses told by a verification, on any thread.
    mutable std::atomic<int> verifications{0};
    // Counts attempts, not successes: install() raises it and then throws every time.
    int installs = 0;
    ApplicationRelocationStatus status() const override {
        if (verifies) ++verifications;
        return current;
    }
    // An empty result leaves the caller to ask status(), which counts a verification. With
    // `verifies` false both return `current` and the count stays 0.
    std::optional<ApplicationRelocationStatus> statusWithoutVerification() const override {
        if (verifies) return std::nullopt;
        return current;
    }
    std::string install(bool) override {
        ++installs;
        throw ApplicationRelocationError(ApplicationRelocationError::Code::installationFailed);
    }
    void relaunch(std::string_view, std::int32_t) override {
        throw ApplicationRelocationError(ApplicationRelocationError::Code::relaunchFailed);
    }
};

class FakeShellIntegration final : public installer::ShellIntegrationInstalling {
public:
    std::optional<installer::RefreshOutcome> outcome = installer::RefreshOutcome::current;  // none: throws
    int refreshes = 0;
    int installs = 0;
    std::optional<std::string> installFailure;
    std::optional<ShellIntegrationError> installRefusal;  // the installer's own error, before installFailure
    std::string home = "/home/someone";
    installer::RefreshOutcome refreshIfInstalled() override {
        // Counted before the possible throw, so a failed refresh still shows as one call.
        ++refreshes;
        if (!outcome) throw std::runtime_error("The installed files could not be read.");
        return *outcome;
    }
    std::vector<installer::EnvironmentFileLeftAlone> leftAlone;  // what a successful install reports
    std::vector<installer::EnvironmentFileLeftAlone> install() override {
        ++installs;
        // With both failures set this one wins, and the caller sees a ShellIntegrationError rather
        // than a std::runtime_error. `leftAlone` is returned only when neither is set.
        if (installRefusal) throw *installRefusal;
        if (installFailure) throw std::runtime_error(*installFailure);
        return leftAlone;
    }
    [[nodiscard]] const std::string& homeDirectory() const noexcept override { return home; }
};

class FakeWindowFocus final : public AppWindowFocusing {
public:
    std::vector<AppWindowRole> focused;
    // Not raised by requestAppWindowFocus: the activateApplication callback in AppModelWorld
    // increments it.
    int activations = 0;
    void requestAppWindowFocus(AppWindowRole role) override { focused.push_back(role); }
};

// What is kept of one scheduleReconciliation call. The secrets arrive as a borrowed span, so only
// their number is stored, not the view.
struct ExpirationHandOver {
    std::uint64_t generation;
    std::size_t secretCount;
    bool requestAuthorization;
};

class FakeExpirationNotifications final : public ExpirationNotificationCoordinating {
public:
    explicit FakeExpirationNotifications(std::shared_ptr<std::vector<ExpirationHandOver>> log) : log_(std::move(log)) {}
    void scheduleReconciliation(std::span<const SecretMetadata> secrets, bool requestAuthorization,
                                std::uint64_t generation, Date, const unicode::Calendar&) override {
        // Appended in call order without merging: two calls with generation 3 and five secrets
        // leave two entries, each with secretCount 5.
        log_->push_back({generation, secrets.size(), requestAuthorization});
    }

private:
    std::shared_ptr<std::vector<ExpirationHandOver>> log_;
};

class FakeReleaseNotifications final : public ReleaseNotificationCoordinating {
public:
    explicit FakeReleaseNotifications(std::shared_ptr<int> notices) : notices_(std::move(notices)) {}
    // Leaves the shared counter alone, so the count stands for release notices only.
    void requestAuthorizationIfNeeded() override {}
    void notifyReleasePrepared() override { ++*notices_; }

private:
    std::shared_ptr<int> notices_;
};

}  // namespace hushwarden::testing
