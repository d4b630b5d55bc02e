#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>

#include "app/model/Published.h"
#include "app/installer/ShellIntegrationInstalling.h"
#include "app/work/BackgroundWork.h"
#include "app/work/SerialThreadExecutor.h"
#include "app/model/ContinuousTimer.h"
#include "core/model/PresentationRules.h"
#include "app/model/ProtectedOperations.h"
#include "platform/base/UniqueFd.h"
#include "app/ports/ApplicationRelocationServicing.h"
#include "app/ports/ExpirationNotificationCoordinating.h"
#include "app/ports/ReleaseNotificationCoordinating.h"
#include "app/ports/UserPreferences.h"
#include "core/model/Unicode.h"

namespace hushwarden {

// What the application asks of the desktop around it: the appearance (the accent), the
// first-launch onboarding, opening at login, the relocation into ~/Applications, the
// notifications (expiration reminders, and the notice of a release without a prompt), and
// the zsh integration. Owns the services' state the settings observe and the thread of
// the relocation's install. Main thread only.
class SystemServices final : public QObject {
    Q_OBJECT

public:
    struct Environment {
        UserPreferences* preferences = nullptr;
        LaunchAtLoginServicing& launchAtLogin;
        ApplicationRelocationServicing& relocation;
        std::shared_ptr<installer::ShellIntegrationInstalling> shellIntegration;
        std::unique_ptr<ExpirationNotificationCoordinating> expirationNotifications;
        std::unique_ptr<ReleaseNotificationCoordinating> releaseNotifications;
        std::shared_ptr<ContinuousTimer> continuousTimer;
        std::function<Date()> now;
        std::function<unicode::Calendar()> calendar;
        // Ends the application once the relocated copy was told to start; may be empty.
        std::function<void()> terminateApplication;
    };
    struct Hooks {
        std::function<void(std::optional<std::string>)> reportError;
        std::function<bool()> isTeamSigned;
        std::function<bool()> isAgentReady;
        // The integration was installed: the local services may start now.
        std::function<void()> shellIntegrationInstalled;
        // A refresh with zsh's answer found the integration installed and whole: the local
        // services may start where they have not. May be empty.
        std::function<void()> shellIntegrationFound;
    };

    SystemServices(Environment environment, ProtectedOperations& operations, BackgroundWork& background, Hooks hooks,
                   QObject* parent = nullptr);
    ~SystemServices() override;

    // ---- Published ----
    [[nodiscard]] bool canInstallShellIntegration() const noexcept { return canInstallShellIntegration_; }
    [[nodiscard]] bool isShellIntegrationInstalled() const noexcept { return isShellIntegrationInstalled_; }
    [[nodiscard]] LaunchAtLoginServiceStatus launchAtLoginStatus() const noexcept { return launchAtLoginStatus_; }
    [[nodiscard]] bool shouldOfferLaunchAtLogin() const noexcept { return shouldOfferLaunchAtLogin_; }
    [[nodiscard]] const std::optional<std::string>& launchAtLoginError() const noexcept { return launchAtLoginError_; }
    [[nodiscard]] ApplicationRelocationStatus relocationStatus() const noexcept { return relocationStatus_; }
    [[nodiscard]] bool isRelocationInProgress() const noexcept { return isRelocationInProgress_; }
    [[nodiscard]] const std::optional<std::string>& relocationError() const noexcept { return relocationError_; }
    [[nodiscard]] bool shouldPresentOnboarding() const noexcept { return shouldPresentOnboarding_; }
    [[nodiscard]] const std::string& accent() const noexcept { return accent_; }

    // ---- Plain state ----
    [[nodiscard]] bool isShellIntegrationInstallationSafe() const noexcept { return installationIsSafe_; }
    [[nodiscard]] std::uint64_t expirationRequestGeneration() const noexcept { return expirationGeneration_; }
    [[nodiscard]] ReleaseNotificationCoordinating* releaseNotifications() const noexcept {
        return releaseNotifications_.get();
    }

    // ---- Start-up ----
    // Whether onboarding is due; publishes it.
    bool startOnboarding();
    void completeOnboarding();
    // What the build's identities allow; an existing installation is brought up to this
    // bundle.
    // zsh is asked off the main thread meanwhile; the refresh runs again with its answer.
    void startShellIntegration(bool canInstall);
    // Asks zsh anew on a worker where the person's zsh reads its startup files, unless that is
    // under way or was answered less than startupFileAskedAgainAfter ago (the window's look
    // at it asks again, for a file changed since, but the look its own answer causes does
    // not); startupFileLearned follows. The first answer's refresh goes by it. Not the model's
    // background work: a wait for that never waits on the person's .zshenv.
    void learnStartupFile(const std::string& home);
    static constexpr std::chrono::milliseconds startupFileAskedAgainAfter{2000};
    // The blocked state of a copy that could not start safely.
    void showUnsafe();

    // ---- Appearance ----
    // Stores and publishes exactly six hexadecimal digits; anything else is ignored.
    void setAccentHex(std::string_view hex);

    // ---- Shell integration ----
    // Installs from this bundle, holding the gate. Where the integration asks zsh first, it
    // does so anew on its worker (the gate held meanwhile, which the window shows as work
    // under way) and installs with that answer once zsh has said; otherwise at once. False:
    // refused at once, or failed at once; true: installed, or under way. `finished` is told
    // the outcome, once, on the main thread.
    bool installShellIntegration(std::function<void(bool)> finished = {});

    // ---- Open at login and relocation ----
    // Verifying a copy in ~/Applications against its sealed manifest takes a while: a start
    // leaves it this long, past its first window, and then runs it off the main thread.
    static constexpr std::chrono::milliseconds relocationCheckDelayAtStart{2000};

    // The relocation status as far as it is told without that verification; the rest
    // follows from a verification on the file worker, one at a time.
    void refreshLoginAndRelocationStatus();
    void refreshLaunchAtLoginOffer();
    void setOpenAtLogin(bool enabled);
    void dismissOpenAtLoginOffer();
    void openLoginItemsSettings();
    [[nodiscard]] bool canOfferRelocation() const;
    // Starts the install into ~/Applications off the main thread and returns at once.
    void relocate(bool allowReplacement);

    // ---- Notifications ----
    void scheduleExpirationNotifications(const std::vector<SecretMetadata>& secrets, bool requestAuthorization);

signals:
    void canInstallShellIntegrationChanged();
    void isShellIntegrationInstalledChanged();
    void launchAtLoginStatusChanged();
    void shouldOfferLaunchAtLoginChanged();
    void launchAtLoginErrorChanged();
    void relocationStatusChanged();
    void isRelocationInProgressChanged();
    void relocationErrorChanged();
    void shouldPresentOnboardingChanged();
    void accentChanged();
    // zsh answered where the person's zsh reads its startup files.
    void startupFileLearned();
    // The reminders' follow-up is due: the variables are asked for again.
    void expirationBackfillDue();

private:
    template <class T>
    void publish(T& field, T value, void (SystemServices::*signal)()) {
        publishValue(this, field, std::move(value), signal);
    }
    struct Installed;
    void refreshRelocationStatus();

    [[nodiscard]] std::string readStoredAccent();
    void recordLaunchAtLoginChoice();
    void refreshShellIntegration();
    bool finishInstall(GateHold gate);
    void finishRelocation(Installed installed);
    void failRelocation(std::string message);
    void scheduleExpirationBackfill(const std::vector<SecretMetadata>& secrets, Date now);

    Environment environment_;
    ProtectedOperations& operations_;
    BackgroundWork& background_;
    Hooks hooks_;

    bool canInstallShellIntegration_ = false;
    bool isShellIntegrationInstalled_ = false;
    LaunchAtLoginServiceStatus launchAtLoginStatus_ = LaunchAtLoginServiceStatus::unavailable;
    bool shouldOfferLaunchAtLogin_ = false;
    std::optional<std::string> launchAtLoginError_;
    ApplicationRelocationStatus relocationStatus_ = ApplicationRelocationStatus::unavailable;
    bool isRelocationInProgress_ = false;
    std::optional<std::string> relocationError_;
    // A verification of the copy in ~/Applications is due or under way; it publishes the status.
    bool relocationCheckPending_ = false;
    // Until then (the start's first window) such a verification waits.
    std::chrono::steady_clock::time_point relocationChecksFrom_;
    bool shouldPresentOnboarding_ = false;
    std::string accent_;

    bool installationIsSafe_ = true;
    bool learningStartupFile_ = false;
    std::optional<std::chrono::steady_clock::time_point> startupFileLearnedAt_;
    // Signalled as the services end: zsh's question under way ends at once, and no other starts.
    UniqueFd zshStop_;
    // An installation waiting for zsh's answer: its hold of the gate, and who is told.
    std::optional<GateHold> installGate_;
    std::function<void(bool)> installFinished_;
    std::optional<ContinuousTimer::Handle> expirationBackfill_;
    std::uint64_t expirationGeneration_ = 0;
    bool shouldRequestExpirationAuthorization_ = false;

    std::unique_ptr<ExpirationNotificationCoordinating> expirationNotifications_;
    std::unique_ptr<ReleaseNotificationCoordinating> releaseNotifications_;
    // The relocation's install: slow file work that must hold up neither the main thread
    // nor a protected change. Last: ends before what it calls.
    std::unique_ptr<SerialThreadExecutor> fileWorker_;
    // zsh's question runs the person's .zshenv, which may take seconds: on its own worker,
    // so that it holds up nothing else.
    std::unique_ptr<SerialThreadExecutor> zshWorker_;
};

}  // namespace hushwarden
