/*
 * Turns requests from the settings into calls on the desktop services in environment_, and keeps
 * the resulting state in fields that change through publish with a signal for each. Zsh questions
 * and the relocation's file work run on two separate workers, and their results come back to the
 * main thread before a field is touched. An installation takes a gate from operations_ and holds
 * it, across zsh's answer where one is needed, until finishInstall releases it. The login-item
 * status is derived from the relocation status, and the offer to open at login from the login-item
 * status, so refreshes run in that order.
 */
#include "app/model/SystemServices.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <utility>

#include <QPointer>
#include <QTimer>

#include "app/installer/ShellIntegrationError.h"
#include "app/translations/Translate.h"
#include "core/model/HushwardenError.h"
#include "core/model/MetadataRules.h"

namespace hushwarden {
namespace {

constexpr const char* onboardingCompletedVersionKey = "firstLaunchOnboarding.completedVersion";
// Set to true once the person has chosen or the desktop already holds a login item; nothing here
// sets it back.
constexpr const char* launchAtLoginChoiceRecordedKey = "launchAtLogin.choiceRecorded";
constexpr const char* reopenSettingsKey = "applicationRelocation.reopenSettings";
constexpr const char* accentKey = "appearance.accent";
constexpr const char* legacyAccentKey = "development.appearance.accent";
// Written without a leading '#', the form isAccentHex accepts.
constexpr const char* defaultAccent = "7D6EF5";

bool isAccentHex(std::string_view text) {
    // Either letter case passes: "7D6EF5" and "7d6ef5" are accepted, "#7D6EF5" fails with seven
    // characters and "7D6EG5" fails on the G. The cast matters because isxdigit is undefined for a
    // negative char.
    return text.size() == 6 &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Why the installer left the .zshenv alone, as the sentence says it.
const char* reasonSentence(installer::EnvironmentFileLeftAlone::Reason reason) noexcept {
    using Reason = installer::EnvironmentFileLeftAlone::Reason;
    // There is no default case, so a compiler that checks enum switches can point out a reason
    // added later without its sentence.
    switch (reason) {
    case Reason::unfollowedLink: return AppModelTexts::environmentFileIsForeignLink;
    case Reason::linkToLink: return AppModelTexts::environmentFileIsLinkToLink;
    case Reason::notOwned: return AppModelTexts::environmentFileNotOwned;
    case Reason::writableByOthers: return AppModelTexts::environmentFileWritableByOthers;
    case Reason::moreThanOneName: return AppModelTexts::environmentFileHasMoreNames;
    case Reason::notRegularFile: return AppModelTexts::environmentFileNotRegular;
    case Reason::unsafeFolder: return AppModelTexts::environmentFileFolderUnsafe;
    case Reason::unreadableText: return AppModelTexts::environmentFileUnreadable;
    case Reason::notReplaceable: return AppModelTexts::environmentFileNotReplaceable;
    case Reason::sameFileAsZshrc: return AppModelTexts::environmentFileIsZshrc;
    case Reason::folderTakesNoNewFile: return AppModelTexts::environmentFileFolderTakesNoNewFile;
    }
    // Reached by a value outside the listed ones, so that every path returns a sentence.
    return AppModelTexts::environmentFileUnreadable;
}

}  // namespace

// Carries the outcome of an install from the file worker to the main thread. A set path means
// success; otherwise failure holds the exception's text, and failRelocation replaces an empty one
// with a general sentence.
struct SystemServices::Installed {
    std::optional<std::string> path;
    std::string failure;
};

// The two notification coordinators are moved out of environment_, which is declared before them
// and so is already filled. After construction the pointers inside environment_ are null; use the
// members.
SystemServices::SystemServices(Environment environment, ProtectedOperations& operations, BackgroundWork& background,
                               Hooks hooks, QObject* parent)
    : QObject(parent),
      environment_(std::move(environment)),
      operations_(operations),
      background_(background),
      hooks_(std::move(hooks)),
      expirationNotifications_(std::move(environment_.expirationNotifications)),
      releaseNotifications_(std::move(environment_.releaseNotifications)),
      fileWorker_(std::make_unique<SerialThreadExecutor>()),
      zshWorker_(std::make_unique<SerialThreadExecutor>()) {
    // Close-on-exec keeps the descriptor out of programs this process executes; non-blocking keeps
    // a read or write on it from waiting.
    zshStop_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    accent_ = readStoredAccent();
    relocationChecksFrom_ = std::chrono::steady_clock::now() + relocationCheckDelayAtStart;
    // Where the status cannot be told without verification, it starts as unavailable and stays so
    // until a refresh or an action learns more.
    relocationStatus_ =
        environment_.relocation.statusWithoutVerification().value_or(ApplicationRelocationStatus::unavailable);
}

SystemServices::~SystemServices() {
    // The timer is shared and may outlive the services, so a pending follow-up is withdrawn here.
    if (expirationBackfill_ && environment_.continuousTimer) environment_.continuousTimer->cancel(*expirationBackfill_);
    // A question held by a .zshenv (a share that stopped answering) ends now: the end of the
    // application waits for nothing of it.
    if (zshStop_.valid()) {
        // An eventfd takes an eight-byte integer. The write comes before the worker is dropped, so
        // that a job still asking zsh can notice it.
        const std::uint64_t one = 1;
        (void)!::write(zshStop_.get(), &one, sizeof one);
    }
    // The zsh jobs know zshStop_ only by its number, so their worker goes before the members are
    // destroyed and the descriptor is closed.
    zshWorker_.reset();
    fileWorker_.reset();
}

// ---- Start-up ----

bool SystemServices::startOnboarding() {
    // Zero stands for never completed: it is what the policy gets when there are no preferences or
    // no stored value.
    long long completedVersion = 0;
    if (auto* preferences = environment_.preferences) {
        completedVersion = preferences->integer(onboardingCompletedVersionKey).value_or(0);
    }
    const bool due = FirstLaunchOnboardingPolicy::shouldPresent(completedVersion, true);
    publish(shouldPresentOnboarding_, due, &SystemServices::shouldPresentOnboardingChanged);
    return due;
}

void SystemServices::completeOnboarding() {
    if (auto* preferences = environment_.preferences) {
        preferences->setInteger(onboardingCompletedVersionKey, FirstLaunchOnboardingPolicy::currentVersion);
    }
    publish(shouldPresentOnboarding_, false, &SystemServices::shouldPresentOnboardingChanged);
}

// The permission is published before anything else because the later answer from zsh checks it
// before refreshing again.
void SystemServices::startShellIntegration(bool canInstall) {
    publish(canInstallShellIntegration_, canInstall, &SystemServices::canInstallShellIntegrationChanged);
    if (!canInstall || !environment_.shellIntegration) return;
    refreshShellIntegration();
    learnStartupFile(environment_.shellIntegration->homeDirectory());
}

// Folds the outcome into two values. Current or updated gives installed and safe, notInstalled
// gives not installed but safe, and unmanaged artifacts or any exception give not installed and
// unsafe. The integration pointer is used unchecked, so callers must test it first.
void SystemServices::refreshShellIntegration() {
    bool installed = false;
    bool safe = true;
    try {
        switch (environment_.shellIntegration->refreshIfInstalled()) {
        case installer::RefreshOutcome::current:
        case installer::RefreshOutcome::updated: installed = true; break;
        case installer::RefreshOutcome::unmanagedArtifactsPresent: safe = false; break;
        case installer::RefreshOutcome::notInstalled: break;
        }
    } catch (...) {
        // Not shown: the status line asks for the installation instead.
        safe = false;
    }
    // This flag has no signal of its own. It is set before the publish so that a listener to the
    // installed signal reads a matching value.
    installationIsSafe_ = safe;
    publish(isShellIntegrationInstalled_, installed, &SystemServices::isShellIntegrationInstalledChanged);
}

void SystemServices::learnStartupFile(const std::string& home) {
    if (learningStartupFile_) return;
    // The limit counts from the last answer, not the last question: answered at 10.0 s, a call at
    // 11.5 s is dropped and one at 12.0 s asks again.
    if (startupFileLearnedAt_ && std::chrono::steady_clock::now() - *startupFileLearnedAt_ < startupFileAskedAgainAfter) {
        return;
    }
    learningStartupFile_ = true;
    // Read now, because the time is set only when the answer arrives; it marks the one answer that
    // triggers another refresh.
    const bool first = !startupFileLearnedAt_.has_value();
    // Not counted as the model's work: a .zshenv may hold the question up to its bound, and
    // nothing the start waits for (the agent, the stores) needs the answer; the pages are
    // told when it comes. The main thread's side drops it once the model is going away.
    QPointer<SystemServices> self(this);
    // The job takes copies, a descriptor number and a weak pointer. It passes self along without
    // using it, since the services may be touched only in the part posted to the main thread.
    zshWorker_->post([home, self, first, stop = zshStop_.get(),
                      mainThread = std::weak_ptr<QtMainThreadExecutor>(background_.mainThread())] {
        // A failed question still counts as answered. If the exception ended the job,
        // learningStartupFile_ would stay true and block every later question.
        try {
            installer::ZshStartupProbe probe;
            probe.stop = stop;
            installer::askZshStartupFolders(home, probe);
        } catch (const std::exception&) {
        }
        const auto executor = mainThread.lock();
        if (!executor) return;
        executor->post([self, first] {
            if (!self) return;
            // Both fields change before the signal goes out, so a listener that calls
            // learnStartupFile again is stopped by the time limit instead of starting an endless
            // round.
            self->learningStartupFile_ = false;
            self->startupFileLearnedAt_ = std::chrono::steady_clock::now();
            // The refresh at start went by the receipt where zsh had not said: it goes by zsh's
            // answer now, and what it finds installed is served at once.
            if (first && self->canInstallShellIntegration_ && self->environment_.shellIntegration) {
                self->refreshShellIntegration();
                if (self->isShellIntegrationInstalled_ && self->installationIsSafe_ && self->hooks_.shellIntegrationFound) {
                    self->hooks_.shellIntegrationFound();
                }
            }
            emit self->startupFileLearned();
        });
    });
}

void SystemServices::showUnsafe() {
    publish(canInstallShellIntegration_, false, &SystemServices::canInstallShellIntegrationChanged);
    publish(launchAtLoginStatus_, LaunchAtLoginServiceStatus::unavailable, &SystemServices::launchAtLoginStatusChanged);
}

// ---- Appearance ----

std::string SystemServices::readStoredAccent() {
    auto* preferences = environment_.preferences;
    if (preferences == nullptr) return defaultAccent;
    // A stored value that is not six hexadecimal digits is treated as if it were missing.
    if (const auto stored = preferences->string(accentKey); stored && isAccentHex(*stored)) return *stored;
    // A valid value under the older key is copied to the current one, so the next read finds it
    // there. The older entry is left in place.
    if (const auto legacy = preferences->string(legacyAccentKey); legacy && isAccentHex(*legacy)) {
        preferences->setString(accentKey, *legacy);
        return *legacy;
    }
    return defaultAccent;
}

void SystemServices::setAccentHex(std::string_view hex) {
    if (!isAccentHex(hex)) return;
    // Without preferences the accent still changes, but just for this run.
    if (auto* preferences = environment_.preferences) preferences->setString(accentKey, hex);
    publish(accent_, std::string(hex), &SystemServices::accentChanged);
}

// ---- Shell integration ----

bool SystemServices::installShellIntegration(std::function<void(bool)> finished) {
    // Serves the paths that end before this call returns. It refers to the parameter, so it must
    // not be used after finished has been moved into installFinished_.
    const auto tell = [&finished](bool outcome) {
        if (finished) finished(outcome);
        return outcome;
    };
    // Clears the error of an earlier attempt before this one can report its own.
    hooks_.reportError(std::nullopt);
    if (!canInstallShellIntegration_) {
        hooks_.reportError(std::string(AppModelTexts::shellIntegrationNeedsSameTeam));
        return tell(false);
    }
    // When no gate is given, the request ends with false and no message from here.
    auto gate = operations_.take();
    if (!gate) return tell(false);
    const std::shared_ptr<installer::ShellIntegrationInstalling> integration = environment_.shellIntegration;
    // A missing integration also goes this way: finishInstall turns it into an error and releases
    // the gate.
    if (!integration || !integration->asksZsh()) return tell(finishInstall(std::move(*gate)));
    // zsh is asked anew: any file it reads may have changed since it last said. The gate stays
    // held meanwhile, by the services, which drop it as they end.
    installGate_.emplace(std::move(*gate));
    installFinished_ = std::move(finished);
    QPointer<SystemServices> self(this);
    // The shared pointer keeps the integration alive while the worker uses it, even if the
    // services go away meanwhile.
    zshWorker_->post([integration, self, stop = zshStop_.get(),
                      mainThread = std::weak_ptr<QtMainThreadExecutor>(background_.mainThread())] {
        // A failed question does not cancel the installation; the main thread still runs
        // finishInstall, which reports what comes of it.
        try {
            integration->askZsh(stop);
        } catch (const std::exception&) {
        }
        const auto executor = mainThread.lock();
        if (!executor) return;
        executor->post([self] {
            if (!self || !self->installGate_) return;
            // Gate and callback leave the members before the installation runs, so a hook or
            // listener finds no installation waiting. Moving the value out leaves the optional
            // engaged, hence the separate reset.
            GateHold held = std::move(*self->installGate_);
            self->installGate_.reset();
            const std::function<void(bool)> told = std::exchange(self->installFinished_, {});
            const bool outcome = self->finishInstall(std::move(held));
            emit self->startupFileLearned();
            // The callback and outcome are locals, so this call does not depend on the services
            // still existing after the signal.
            if (told) told(outcome);
        });
    });
    return true;
}

// Owns the gate and releases it after the outcome has been published or reported, on success as in
// both handled failures. A caller must not count on the gate afterwards.
bool SystemServices::finishInstall(GateHold gate) {
    std::vector<installer::EnvironmentFileLeftAlone> leftAlone;
    try {
        // Thrown rather than returned, so that it passes through the same report and release as a
        // failed install.
        if (!environment_.shellIntegration) throw HushwardenError(HushwardenError::Code::missingBundledHelper);
        leftAlone = environment_.shellIntegration->install();
    } catch (const ShellIntegrationError& error) {
        // The folder or file that stopped it, so the user need not guess which one, in a
        // sentence in the user's language.
        const char* sentence = ShellIntegrationError::pathSentence(error.code());
        const std::string shown = displayedPath(error.path(), environment_.shellIntegration->homeDirectory());
        const QString translated = QCoreApplication::translate("AppModel", sentence == nullptr ? "" : sentence);
        // The ZDOTDIR refusal also says which line of that file sets it, and where a terminal's
        // zsh cannot be told apart, the two folders.
        const std::string& home = environment_.shellIntegration->homeDirectory();
        // The cases run from special to general. No sentence or no path falls back to the error's
        // own text; the terminal-only folder case fills in path, line and two folders and so is
        // tested before carriesLine, which fills in path and line; the rest fill in the path
        // alone.
        hooks_.reportError(sentence == nullptr || error.path().empty() ? std::string(error.what())
                           : error.code() == ShellIntegrationError::Code::startupFolderOnlyForTerminals
                               ? fill(translated, shown, error.line(), displayedPath(error.lineFolder(), home),
                                      displayedPath(error.zshFolder(), home))
                           : ShellIntegrationError::carriesLine(error.code())
                               ? fill(translated, shown, error.line())
                               : fill(translated, shown));
        gate.release();
        return false;
    } catch (const std::exception& error) {
        hooks_.reportError(std::string(error.what()));
        gate.release();
        return false;
    }
    // An install that returned counts as installed and safe without another refresh.
    installationIsSafe_ = true;
    publish(isShellIntegrationInstalled_, true, &SystemServices::isShellIntegrationInstalledChanged);
    hooks_.shellIntegrationInstalled();
    // Installed, but without the protection the .zshenv block gives: which file, why, and
    // what that leaves open.
    if (!leftAlone.empty()) {
        // The sentences for several files are joined with one space into a single message. It
        // travels through reportError although the installation succeeded and true is returned.
        std::string said;
        for (const installer::EnvironmentFileLeftAlone& file : leftAlone) {
            if (!said.empty()) said += ' ';
            said += fill(QCoreApplication::translate("AppModel", AppModelTexts::environmentFileLeftAlone),
                         displayedPath(file.path, environment_.shellIntegration->homeDirectory()),
                         QCoreApplication::translate("AppModel", reasonSentence(file.reason)));
        }
        hooks_.reportError(said);
    }
    gate.release();
    return true;
}

// ---- Open at login ----

void SystemServices::recordLaunchAtLoginChoice() {
    // Without preferences the offer is withdrawn for now, but a later refresh finds no record of
    // the choice.
    if (auto* preferences = environment_.preferences) preferences->setBoolean(launchAtLoginChoiceRecordedKey, true);
    publish(shouldOfferLaunchAtLogin_, false, &SystemServices::shouldOfferLaunchAtLoginChanged);
}

void SystemServices::refreshRelocationStatus() {
    if (const auto known = environment_.relocation.statusWithoutVerification()) {
        publish(relocationStatus_, *known, &SystemServices::relocationStatusChanged);
        return;
    }
    // Until the verification has answered, the copy offers no install: nothing is
    // offered that the files there may not allow. A copy in ~/Applications is always
    // known as such without it.
    if (relocationCheckPending_) return;
    relocationCheckPending_ = true;
    // Asked 500 ms after construction, the check waits about 1500 ms; asked after 5 s, the
    // difference is negative and is raised to zero.
    const auto wait = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 relocationChecksFrom_ - std::chrono::steady_clock::now()));
    QTimer::singleShot(wait, this, [this] {
        auto* service = &environment_.relocation;
        background_.run<ApplicationRelocationStatus>(
            *fileWorker_,
            [service]() {
                // The exception becomes a status so that the result step still runs and clears
                // relocationCheckPending_; otherwise no further check could start.
                try {
                    return service->status();
                } catch (const std::exception&) {
                    return ApplicationRelocationStatus::unavailable;
                }
            },
            [this](ApplicationRelocationStatus status) {
                // Cleared before publishing, so that a listener asking for a refresh can start a
                // new check.
                relocationCheckPending_ = false;
                publish(relocationStatus_, status, &SystemServices::relocationStatusChanged);
            });
    });
}

void SystemServices::refreshLoginAndRelocationStatus() {
    // Comes first because the displayed login status below depends on relocationStatus_. If a
    // verification is still due, the status known so far is used.
    refreshRelocationStatus();
    if (!hooks_.isTeamSigned()) {
        publish(launchAtLoginStatus_, LaunchAtLoginServiceStatus::unavailable, &SystemServices::launchAtLoginStatusChanged);
        publish(shouldOfferLaunchAtLogin_, false, &SystemServices::shouldOfferLaunchAtLoginChanged);
        return;
    }
    const LaunchAtLoginServiceStatus status = environment_.launchAtLogin.status();
    // A login item the desktop already holds, approved or not, is the person's choice.
    if (status == LaunchAtLoginServiceStatus::enabled || status == LaunchAtLoginServiceStatus::requiresApproval) {
        recordLaunchAtLoginChoice();
    }
    // The choice above is judged by the desktop's raw status, while the pages and the offer go by
    // this displayed one, which also considers whether the copy is installed.
    const LaunchAtLoginServiceStatus shown = LaunchAtLoginStatusPolicy::displayedStatus(
        status, relocationStatus_ == ApplicationRelocationStatus::installed);
    publish(launchAtLoginStatus_, shown, &SystemServices::launchAtLoginStatusChanged);
    // Must follow the publish above, since it reads launchAtLoginStatus_.
    refreshLaunchAtLoginOffer();
}

void SystemServices::refreshLaunchAtLoginOffer() {
    bool recorded = false;
    if (auto* preferences = environment_.preferences) {
        recorded = preferences->boolean(launchAtLoginChoiceRecordedKey).value_or(false);
    }
    publish(shouldOfferLaunchAtLogin_,
            LaunchAtLoginOnboardingPolicy::shouldOfferLaunchAtLogin(
                recorded, launchAtLoginStatus_ == LaunchAtLoginServiceStatus::notRegistered, hooks_.isAgentReady()),
            &SystemServices::shouldOfferLaunchAtLoginChanged);
}

void SystemServices::setOpenAtLogin(bool enabled) {
    publish(launchAtLoginError_, std::optional<std::string>{}, &SystemServices::launchAtLoginErrorChanged);
    // Asks for the full status at once instead of waiting for the delayed check, because
    // setEnabled needs to know now whether this copy is installed.
    publish(relocationStatus_, environment_.relocation.status(), &SystemServices::relocationStatusChanged);
    const auto fail = [this](std::string message) {
        publish(launchAtLoginError_, std::optional<std::string>(std::move(message)),
                &SystemServices::launchAtLoginErrorChanged);
    };
    if (!hooks_.isTeamSigned()) {
        publish(launchAtLoginStatus_, LaunchAtLoginServiceStatus::unavailable, &SystemServices::launchAtLoginStatusChanged);
        return fail(AppModelTexts::openAtLoginNeedsTeamSignedBuild);
    }
    std::optional<LaunchAtLoginServiceStatus> result;
    std::string failure;
    try {
        result = LaunchAtLoginServiceController::setEnabled(enabled, environment_.launchAtLogin,
                                                            relocationStatus_ == ApplicationRelocationStatus::installed);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // Runs after failure as well as success, so that what is shown comes from the desktop and not
    // from the request. The error is published afterwards.
    refreshLoginAndRelocationStatus();
    if (!result) {
        fail(fill(QCoreApplication::translate("AppModel", AppModelTexts::openAtLoginNotChanged), failure));
        return refreshLaunchAtLoginOffer();
    }
    if (!enabled) return;
    // A call that did not throw may still leave the item off, for example with notRegistered.
    // Waiting for approval counts as success.
    if (*result != LaunchAtLoginServiceStatus::enabled && *result != LaunchAtLoginServiceStatus::requiresApproval) {
        fail(AppModelTexts::openAtLoginNotEnabled);
        return refreshLaunchAtLoginOffer();
    }
    recordLaunchAtLoginChoice();
}

void SystemServices::dismissOpenAtLoginOffer() {
    publish(launchAtLoginError_, std::optional<std::string>{}, &SystemServices::launchAtLoginErrorChanged);
    recordLaunchAtLoginChoice();
}

void SystemServices::openLoginItemsSettings() {
    // Opening the desktop's settings counts as a choice, so the offer goes away whatever the
    // person does there.
    recordLaunchAtLoginChoice();
    environment_.launchAtLogin.openSystemSettingsLoginItems();
}

// ---- Relocation ----

bool SystemServices::canOfferRelocation() const {
    // Reads published state without refreshing it. A copy that is readyToInstall is still not
    // offered while the login status is anything but unavailable.
    return hooks_.isTeamSigned() && launchAtLoginStatus_ == LaunchAtLoginServiceStatus::unavailable &&
           (relocationStatus_ == ApplicationRelocationStatus::readyToInstall ||
            relocationStatus_ == ApplicationRelocationStatus::replacementRequired);
}

void SystemServices::relocate(bool allowReplacement) {
    publish(relocationError_, std::optional<std::string>{}, &SystemServices::relocationErrorChanged);
    // The status is renewed before canOfferRelocation judges it, so the decision does not rest on
    // an older answer.
    publish(relocationStatus_, environment_.relocation.status(), &SystemServices::relocationStatusChanged);
    if (!canOfferRelocation() || isRelocationInProgress_) return;
    publish(isRelocationInProgress_, true, &SystemServices::isRelocationInProgressChanged);
    auto* service = &environment_.relocation;
    background_.run<Installed>(
        *fileWorker_,
        [service, allowReplacement]() {
            // The exception is stored as text because reporting it changes published fields, which
            // belongs to the main thread.
            Installed installed;
            try {
                installed.path = service->install(allowReplacement);
            } catch (const std::exception& error) {
                installed.failure = error.what();
            }
            return installed;
        },
        [this](Installed installed) { finishRelocation(std::move(installed)); });
}

void SystemServices::finishRelocation(Installed installed) {
    if (!installed.path) return failRelocation(installed.failure);
    auto* preferences = environment_.preferences;
    // Written before the relaunch, as the new copy may read it as soon as it starts; a failed
    // relaunch sets it back to false.
    if (preferences != nullptr) preferences->setBoolean(reopenSettingsKey, true);
    try {
        environment_.relocation.relaunch(*installed.path, static_cast<std::int32_t>(::getpid()));
    } catch (const std::exception& error) {
        if (preferences != nullptr) preferences->setBoolean(reopenSettingsKey, false);
        return failRelocation(error.what());
    }
    // On success isRelocationInProgress_ stays true, so another relocate call is turned away while
    // the application ends.
    if (environment_.terminateApplication) environment_.terminateApplication();
}

void SystemServices::failRelocation(std::string message) {
    publish(isRelocationInProgress_, false, &SystemServices::isRelocationInProgressChanged);
    // Asked again because an install that failed part way may have changed what is on disk.
    publish(relocationStatus_, environment_.relocation.status(), &SystemServices::relocationStatusChanged);
    if (message.empty()) message = ApplicationRelocationError::sentence(ApplicationRelocationError::Code::installationFailed);
    publish(relocationError_, std::optional<std::string>(std::move(message)), &SystemServices::relocationErrorChanged);
}

// ---- Notifications ----

void SystemServices::scheduleExpirationNotifications(const std::vector<SecretMetadata>& secrets,
                                                     bool requestAuthorization) {
    // Stays set once requested: after a call with true, a later call with false still passes true
    // to the coordinator.
    if (requestAuthorization) shouldRequestExpirationAuthorization_ = true;
    // Grows on every call, even without a coordinator, so a result carrying an older number can be
    // told from the current request.
    ++expirationGeneration_;
    // One reading serves both the coordinator and the follow-up timer, so they plan from the same
    // moment.
    const Date now = environment_.now();
    if (expirationNotifications_) {
        expirationNotifications_->scheduleReconciliation(secrets, shouldRequestExpirationAuthorization_,
                                                         expirationGeneration_, now, environment_.calendar());
    }
    scheduleExpirationBackfill(secrets, now);
}

void SystemServices::scheduleExpirationBackfill(const std::vector<SecretMetadata>& secrets, Date now) {
    auto* timer = environment_.continuousTimer.get();
    if (timer == nullptr) return;
    if (expirationBackfill_) timer->cancel(*expirationBackfill_);
    // Forgets the cancelled handle, so that an early return for an empty plan leaves none behind
    // to be cancelled again.
    expirationBackfill_.reset();
    const auto reminders = SecretExpirationPolicy::reminders(secrets, now, environment_.calendar());
    if (reminders.empty()) return;
    // One second after the next reminder is due, the plan moves on to the ones after it.
    const double seconds =
        std::max(1.0, reminders.front().triggerDate.secondsSince2001() - now.secondsSince2001() + 1.0);
    // The first reminder is taken as the next one due. Due in 90 s, it gives 91000 ms; due 5 s
    // ago, the sum is -4 and the minimum of one second gives 1000 ms.
    const auto delay = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
    QPointer<SystemServices> self(this);
    expirationBackfill_ = timer->schedule(delay, [self] {
        if (!self) return;
        // Cleared before the signal, because a listener may schedule anew: the fired timer is then
        // not cancelled, and the new handle is not erased afterwards.
        self->expirationBackfill_.reset();
        emit self->expirationBackfillDue();
    });
}

}  // namespace hushwarden
