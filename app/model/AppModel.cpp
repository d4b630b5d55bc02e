#include "app/model/AppModel.h"

#include <algorithm>
#include <cctype>

#include "app/model/PreviewVariableStore.h"
#include "app/model/ProtectedVariableStore.h"
#include "core/authorization/ApplicationSigningPolicy.h"
#include "core/model/MetadataRules.h"

namespace hushwarden {
namespace {

constexpr const char* onboardingCompletedVersionKey = "firstLaunchOnboarding.completedVersion";
constexpr const char* launchAtLoginChoiceRecordedKey = "launchAtLogin.choiceRecorded";
constexpr const char* accentKey = "appearance.accent";
constexpr const char* legacyAccentKey = "development.appearance.accent";
constexpr const char* defaultAccent = "7D6EF5";

bool isAccentHex(std::string_view text) {
    return text.size() == 6 &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

std::string ProtectionStatus::text() const {
    switch (kind_) {
    case Kind::attention:
    case Kind::notice: return message_;
    case Kind::ready: return AppModelTexts::readyForApprovedShells;
    case Kind::developmentPreview: return AppModelTexts::developmentPreview;
    }
    return message_;
}

AppModel::AppModel(AppModelEnvironment environment, LaunchAtLoginServicing& launchAtLoginService,
                   ApplicationRelocationServicing& applicationRelocationService, bool allowsProtectedInitialization,
                   QObject* parent)
    : QObject(parent),
      environment_(std::move(environment)),
      launchAtLoginService_(launchAtLoginService),
      applicationRelocationService_(applicationRelocationService),
      allowsProtectedInitialization_(allowsProtectedInitialization) {
    // 1. The published values above; the accent is read from the preferences.
    accentStorageValue_ = readStoredAccent();

    // 2. The owned objects, in this order. None of them opens a file or an item yet.
    activity_ = std::make_unique<ActivityLog>(makeAuditLogStore(), background_, environment_.now);
    operations_ = std::make_unique<ProtectedOperations>(*activity_, background_,
                                                        [this](std::optional<std::string> message) {
                                                            publishError(std::move(message));
                                                        });
    variables_ = std::make_unique<VariableCatalog>(
        std::make_unique<SecureSecretStore>(*environment_.items, *environment_.deviceKeys, *environment_.authenticator,
                                            environment_.openSupportRoot(), background_.onMainThread()),
        background_, variableHooks());
    terminals_ = std::make_unique<TerminalApprovals>(
        std::make_unique<ProtectedSettingsStore>(*environment_.items, environment_.openSupportRoot()),
        environment_.knownTerminals, *operations_, terminalHooks(),
        TerminalApprovals::PeerJudgement{environment_.verifyPeerIdentity, environment_.authorizeShell});
    management_ = std::make_unique<ManagementRequests>(
        *variables_, *terminals_, *operations_, environment_.continuousTimer, managementHooks(),
        ManagementRequests::Paths{environment_.layout.home(), environment_.layout.installedCommandLineToolPath()});
    if (environment_.makeExpirationNotifications) expirationNotifications_ = environment_.makeExpirationNotifications();
    if (environment_.makeReleaseNotifications) whileUnlockedReleaseNotifications_ = environment_.makeReleaseNotifications();
    release_ = std::make_unique<ShellRelease>(*operations_, variables_->secureStore(), environment_.activateApplication,
                                              whileUnlockedReleaseNotifications_.get());
    fileWorker_ = std::make_unique<SerialThreadExecutor>();
    chooseStores(false);
    forwardOwnerSignals();

    // 5. The relocation status, through the published property.
    publish(applicationRelocationStatus_, applicationRelocationService_.status(),
            &AppModel::applicationRelocationStatusChanged);

    // 6.
    if (allowsProtectedInitialization_) {
        start();
    } else {
        markStartupUnsafe();
    }
}

AppModel::~AppModel() {
    // What the owners still change while they go away is no change of the face.
    activity_->disconnect(this);
    operations_->disconnect(this);
    variables_->disconnect(this);
    terminals_->disconnect(this);
    management_->disconnect(this);
    if (expirationNotificationBackfill_ && environment_.continuousTimer) {
        environment_.continuousTimer->cancel(*expirationNotificationBackfill_);
    }
    // Workers waiting for the main thread are released (their wait fails), and results
    // still queued for it are dropped.
    background_.close();
    fileWorker_.reset();
    release_.reset();
    // The unlock's prompt is withdrawn and the workers end before the stores they call.
    operations_.reset();
    activity_.reset();
}

std::unique_ptr<SecureAuditLogStore> AppModel::makeAuditLogStore() const {
    if (environment_.auditFileChanges != nullptr) {
        return std::make_unique<SecureAuditLogStore>(
            *environment_.items, *environment_.deviceKeys, *environment_.authenticator, environment_.openSupportRoot(),
            SecureAuditLogStore::systemClock(), SecureAuditLogStore::Options{{}, *environment_.auditFileChanges});
    }
    return std::make_unique<SecureAuditLogStore>(*environment_.items, *environment_.deviceKeys,
                                                 *environment_.authenticator, environment_.openSupportRoot(),
                                                 SecureAuditLogStore::systemClock());
}

VariableCatalog::Hooks AppModel::variableHooks() {
    VariableCatalog::Hooks hooks;
    hooks.reportError = [this](std::optional<std::string> message) { publishError(std::move(message)); };
    hooks.currentError = [this] { return errorMessage_; };
    hooks.focusManagementWindow = [this] { focusManagementWindow(); };
    hooks.requestWindowFocus = [this](AppWindowRole role) {
        if (environment_.windowFocus) environment_.windowFocus->requestAppWindowFocus(role);
    };
    hooks.planExpirations = [this](bool requestAuthorization) { scheduleExpirationNotifications(requestAuthorization); };
    hooks.listUnavailable = [this](const char* status) {
        stopLocalAgent();
        publish(agentStatus_, std::string(status), &AppModel::agentStatusChanged);
    };
    return hooks;
}

TerminalApprovals::Hooks AppModel::terminalHooks() {
    TerminalApprovals::Hooks hooks;
    hooks.reportError = [this](std::optional<std::string> message) { publishError(std::move(message)); };
    hooks.listUnavailable = [this](const char* status) {
        stopLocalAgent();
        publish(agentStatus_, std::string(status), &AppModel::agentStatusChanged);
    };
    hooks.listRefreshed = [this] { startLocalAgent(); };
    return hooks;
}

ManagementRequests::Hooks AppModel::managementHooks() {
    ManagementRequests::Hooks hooks;
    hooks.isReadyForRelease = [this] { return isReadyForRelease(); };
    hooks.isProtectionReady = [this] { return isProtectionReady(); };
    hooks.expectedCommandIdentity = [this] { return expectedCommandIdentity_; };
    hooks.activateApplication = [this] {
        if (environment_.activateApplication) environment_.activateApplication();
    };
    hooks.requestRoute = [this](ManagementRoute route) { requestManagementRoute(route); };
    return hooks;
}

void AppModel::chooseStores(bool protectedStorage) {
    publish(isTeamSigned_, protectedStorage, &AppModel::isTeamSignedChanged);
    // Opening the device-key backend creates the device key: only a build that may use it
    // opens it, and a model that has not started counts it as present.
    if (isTeamSigned_) secureKeyStorageAvailable_ = variables_->secureStore().isDeviceKeyStorageAvailable();
    activity_->setAvailability(isSecureKeyStorageAvailable(), isTeamSigned_);
    if (isTeamSigned_) {
        variables_->useStore(std::make_unique<ProtectedVariableStore>(
            *variables_, *operations_, isSecureKeyStorageAvailable(), whileUnlockedReleaseNotifications_.get()));
    } else {
        variables_->useStore(std::make_unique<PreviewVariableStore>(*variables_, *operations_, environment_.now));
    }
    terminals_->useSignedSettings(isTeamSigned_);
}

void AppModel::forwardOwnerSignals() {
    connect(activity_.get(), &ActivityLog::stateChanged, this, &AppModel::auditLogStateChanged);
    connect(activity_.get(), &ActivityLog::recordingWarningChanged, this, &AppModel::auditRecordingWarningChanged);
    connect(activity_.get(), &ActivityLog::readinessRefreshPendingChanged, this,
            &AppModel::isAuditReadinessRefreshPendingChanged);
    connect(operations_.get(), &ProtectedOperations::busyChanged, this, &AppModel::isUIOperationInProgressChanged);
    connect(variables_.get(), &VariableCatalog::secretsChanged, this, &AppModel::secretsChanged);
    connect(variables_.get(), &VariableCatalog::listStateChanged, this, &AppModel::secretListStateChanged);
    connect(variables_.get(), &VariableCatalog::releaseProtectionLevelChanged, this,
            &AppModel::releaseProtectionLevelChanged);
    connect(variables_.get(), &VariableCatalog::compatibilityStateChanged, this,
            &AppModel::secretStoreCompatibilityStateChanged);
    connect(terminals_.get(), &TerminalApprovals::terminalsChanged, this, &AppModel::approvedTerminalsChanged);
    connect(terminals_.get(), &TerminalApprovals::loadErrorChanged, this, &AppModel::approvedTerminalsLoadErrorChanged);
    connect(management_.get(), &ManagementRequests::promptChanged, this, &AppModel::managementMutationPromptChanged);
}

std::string AppModel::readStoredAccent() {
    auto* preferences = environment_.preferences;
    if (preferences == nullptr) return defaultAccent;
    if (const auto stored = preferences->string(accentKey); stored && isAccentHex(*stored)) return *stored;
    if (const auto legacy = preferences->string(legacyAccentKey); legacy && isAccentHex(*legacy)) {
        preferences->setString(accentKey, *legacy);
        return *legacy;
    }
    return defaultAccent;
}

// ---- Start-up ----

void AppModel::start() {
    // Onboarding.
    long long completedVersion = 0;
    if (environment_.preferences != nullptr) {
        completedVersion = environment_.preferences->integer(onboardingCompletedVersionKey).value_or(0);
    }
    const bool onboardingDue = completedVersion < FirstLaunchOnboardingPolicy::currentVersion;
    publish(shouldPresentFirstLaunchOnboarding_, onboardingDue, &AppModel::shouldPresentFirstLaunchOnboardingChanged);
    if (onboardingDue) {
        publish(managementRouteRequest_, std::optional(ManagementRouteRequest::make(ManagementRoute::variables)),
                &AppModel::managementRouteRequestChanged);
    }

    // Code identities of the application and of the programs in its bundle.
    ApplicationCodeIdentities identities;
    if (environment_.readCodeIdentities) identities = environment_.readCodeIdentities();
    expectedShellHelperIdentity_ = identities.shellHelper;
    expectedCommandIdentity_ = identities.command;
    chooseStores(ApplicationSigningPolicy::canUseProtectedApplicationStorage(identities.application,
                                                                             identities.hasSealedManifest));
    publish(canInstallShellIntegration_,
            ApplicationSigningPolicy::canInstallShellIntegration(identities.application, identities.shellHelper,
                                                                 identities.command, identities.hasSealedManifest),
            &AppModel::canInstallShellIntegrationChanged);

    // Shell integration: an existing installation is brought up to this bundle.
    if (canInstallShellIntegration_ && environment_.shellIntegration) {
        try {
            switch (environment_.shellIntegration->refreshIfInstalled()) {
            case installer::RefreshOutcome::current:
            case installer::RefreshOutcome::updated:
                publish(isShellIntegrationInstalled_, true, &AppModel::isShellIntegrationInstalledChanged);
                break;
            case installer::RefreshOutcome::unmanagedArtifactsPresent:
                shellIntegrationInstallationIsSafe_ = false;
                break;
            case installer::RefreshOutcome::notInstalled: break;
            }
        } catch (...) {
            // Not shown: the status line asks for the installation instead.
            shellIntegrationInstallationIsSafe_ = false;
        }
    }

    refreshLoginAndRelocationStatus();

    terminals_->load();
    reloadSecrets();

    if (activity_->isAvailable()) {
        activity_->showUnavailable(AppModelTexts::preparingActivity);
        activity_->prepare();
    } else {
        activity_->showUnavailable(activity_->unavailableMessage());
    }
}

void AppModel::markStartupUnsafe() {
    chooseStores(false);
    publish(canInstallShellIntegration_, false, &AppModel::canInstallShellIntegrationChanged);
    variables_->showUnsafe();
    publish(agentStatus_, std::string(AppModelTexts::couldNotStartSafely), &AppModel::agentStatusChanged);
    activity_->showUnavailable(AppModelTexts::couldNotStartSafely);
    publish(launchAtLoginStatus_, LaunchAtLoginServiceStatus::unavailable, &AppModel::launchAtLoginStatusChanged);
}

void AppModel::reloadSecrets() { variables_->store().reload(); }

void AppModel::refreshLoginAndRelocationStatus() {
    publish(applicationRelocationStatus_, applicationRelocationService_.status(),
            &AppModel::applicationRelocationStatusChanged);
    if (!isTeamSigned()) {
        publish(launchAtLoginStatus_, LaunchAtLoginServiceStatus::unavailable, &AppModel::launchAtLoginStatusChanged);
        publish(shouldOfferLaunchAtLogin_, false, &AppModel::shouldOfferLaunchAtLoginChanged);
        return;
    }
    auto recordChoice = [this] {
        if (environment_.preferences != nullptr) environment_.preferences->setBoolean(launchAtLoginChoiceRecordedKey, true);
        publish(shouldOfferLaunchAtLogin_, false, &AppModel::shouldOfferLaunchAtLoginChanged);
    };
    LaunchAtLoginServiceStatus shown = LaunchAtLoginServiceStatus::unavailable;
    switch (launchAtLoginService_.status()) {
    case LaunchAtLoginServiceStatus::enabled:
        shown = LaunchAtLoginServiceStatus::enabled;
        recordChoice();
        break;
    case LaunchAtLoginServiceStatus::requiresApproval:
        shown = LaunchAtLoginServiceStatus::requiresApproval;
        recordChoice();
        break;
    case LaunchAtLoginServiceStatus::notRegistered: shown = LaunchAtLoginServiceStatus::notRegistered; break;
    case LaunchAtLoginServiceStatus::notFound:
        shown = applicationRelocationStatus_ == ApplicationRelocationStatus::installed
                    ? LaunchAtLoginServiceStatus::notRegistered
                    : LaunchAtLoginServiceStatus::unavailable;
        break;
    case LaunchAtLoginServiceStatus::unavailable: shown = LaunchAtLoginServiceStatus::unavailable; break;
    }
    publish(launchAtLoginStatus_, shown, &AppModel::launchAtLoginStatusChanged);
    refreshLaunchAtLoginOffer();
}

void AppModel::refreshLaunchAtLoginOffer() {
    bool recorded = false;
    if (environment_.preferences != nullptr) {
        recorded = environment_.preferences->boolean(launchAtLoginChoiceRecordedKey).value_or(false);
    }
    publish(shouldOfferLaunchAtLogin_,
            LaunchAtLoginOnboardingPolicy::shouldOfferLaunchAtLogin(
                recorded, launchAtLoginStatus_ == LaunchAtLoginServiceStatus::notRegistered, isAgentReady_),
            &AppModel::shouldOfferLaunchAtLoginChanged);
}

// ---- Presentation ----

bool AppModel::canEditSecrets() const { return variables_->store().canEdit(); }

bool AppModel::isProtectionReady() const {
    return secretStoreCompatibilityState() == SecretStoreCompatibilityState::current &&
           !isAuditReadinessRefreshPending() && isSecureKeyStorageAvailable() && isTeamSigned() &&
           canInstallShellIntegration_ && shellIntegrationInstallationIsSafe_ && !approvedTerminalsLoadError() &&
           secretListState().isLoaded() && isAgentReady_ && isAuditLogReady() && !isAuditHealthDegraded() &&
           !auditRecordingWarning();
}

ProtectionStatus AppModel::protectionStatus() const {
    if (!isSecureKeyStorageAvailable()) return ProtectionStatus::attention(AppModelTexts::secureKeyStorageUnavailable);
    if (secretListState().kind() == SecretListState::Kind::failure) {
        return ProtectionStatus::attention(AppModelTexts::protectedVariablesNeedAttention);
    }
    if (agentStartFailed_) return ProtectionStatus::attention(agentStatus_);
    if (secretStoreCompatibilityState() == SecretStoreCompatibilityState::requiresActiveNameConvergence) {
        return ProtectionStatus::attention(AppModelTexts::olderSameNameVariables);
    }
    if (auditRecordingWarning()) return ProtectionStatus::attention(*auditRecordingWarning());
    if (isAuditReadinessRefreshPending()) return ProtectionStatus::notice(AppModelTexts::activityStillPreparing);
    if (isProtectionReady()) return ProtectionStatus::ready();
    if (isTeamSigned() && !canInstallShellIntegration_) {
        return ProtectionStatus::attention(AppModelTexts::signedToolsDoNotMatch);
    }
    if (isTeamSigned() && !shellIntegrationInstallationIsSafe_) {
        return ProtectionStatus::attention(AppModelTexts::installZshIntegration);
    }
    if (!isTeamSigned()) return ProtectionStatus::developmentPreview();
    if (approvedTerminalsLoadError()) return ProtectionStatus::attention(AppModelTexts::approvedTerminalsNeedAttention);
    if (!isAuditLogReady()) return ProtectionStatus::notice(AppModelTexts::activityStillPreparing);
    if (isAuditHealthDegraded()) return ProtectionStatus::attention(AppModelTexts::verificationWarning);
    return ProtectionStatus::notice(agentStatus_);
}

std::optional<ExpirationNotice> AppModel::expirationNotice(Date referenceDate) const {
    if (!secretListState().isLoaded()) return std::nullopt;
    const auto calendar = environment_.calendar();
    std::vector<const SecretMetadata*> expired;
    std::vector<std::pair<const SecretMetadata*, SecretExpirationStatus>> expiring;
    for (const auto& secret : secrets()) {
        if (!secret.expiresAt) continue;
        const auto status = SecretExpirationPolicy::status(*secret.expiresAt, referenceDate, calendar);
        switch (status.kind()) {
        case SecretExpirationStatus::Kind::expired: expired.push_back(&secret); break;
        case SecretExpirationStatus::Kind::expiresToday:
        case SecretExpirationStatus::Kind::expiresSoon: expiring.emplace_back(&secret, status); break;
        case SecretExpirationStatus::Kind::scheduled: break;
        }
    }
    if (!expired.empty()) {
        std::string sentence = expired.size() == 1
                                   ? expired.front()->name + " has expired"
                                   : std::to_string(expired.size()) + " protected variables have expired";
        return ExpirationNotice{std::move(sentence), "exclamationmark.triangle.fill"};
    }
    if (!expiring.empty()) {
        std::string sentence;
        if (expiring.size() > 1) {
            sentence = std::to_string(expiring.size()) + " protected variables expire within 7 days";
        } else if (expiring.front().second.kind() == SecretExpirationStatus::Kind::expiresToday) {
            sentence = expiring.front().first->name + " expires today";
        } else {
            sentence = expiring.front().first->name + " expires in " +
                       std::to_string(static_cast<long long>(expiring.front().second.daysRemaining())) + " days";
        }
        return ExpirationNotice{std::move(sentence), "clock.badge.exclamationmark"};
    }
    return std::nullopt;
}

bool AppModel::canOfferApplicationRelocation() const {
    return isTeamSigned() && launchAtLoginStatus_ == LaunchAtLoginServiceStatus::unavailable &&
           (applicationRelocationStatus_ == ApplicationRelocationStatus::readyToInstall ||
            applicationRelocationStatus_ == ApplicationRelocationStatus::replacementRequired);
}

void AppModel::setAccentHex(std::string_view hex) {
    if (!isAccentHex(hex)) return;
    if (environment_.preferences != nullptr) environment_.preferences->setString(accentKey, hex);
    publish(accentStorageValue_, std::string(hex), &AppModel::accentStorageValueChanged);
}

void AppModel::scheduleExpirationNotifications(bool requestAuthorization) {
    if (requestAuthorization) shouldRequestExpirationNotificationAuthorization_ = true;
    ++expirationNotificationRequestGeneration_;
    const Date now = environment_.now();
    if (expirationNotifications_) {
        expirationNotifications_->scheduleReconciliation(secrets(), shouldRequestExpirationNotificationAuthorization_,
                                                         expirationNotificationRequestGeneration_, now,
                                                         environment_.calendar());
    }
    scheduleExpirationBackfill(secrets(), now);
}

void AppModel::scheduleExpirationBackfill(const std::vector<SecretMetadata>& secrets, Date now) {
    auto* timer = environment_.continuousTimer.get();
    if (timer == nullptr) return;
    if (expirationNotificationBackfill_) timer->cancel(*expirationNotificationBackfill_);
    expirationNotificationBackfill_.reset();
    const auto reminders = SecretExpirationPolicy::reminders(secrets, now, environment_.calendar());
    if (reminders.empty()) return;
    // One second after the next reminder is due, the plan moves on to the ones after it.
    const double seconds =
        std::max(1.0, reminders.front().triggerDate.secondsSince2001() - now.secondsSince2001() + 1.0);
    const auto delay = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000.0));
    QPointer<AppModel> self(this);
    expirationNotificationBackfill_ = timer->schedule(delay, [self] {
        if (!self) return;
        self->expirationNotificationBackfill_.reset();
        self->scheduleExpirationNotifications(false);
    });
}

void AppModel::acknowledgeManagementRouteRequest(const ManagementRouteRequest& request) {
    if (managementRouteRequest_ && managementRouteRequest_->id == request.id) {
        publish(managementRouteRequest_, std::optional<ManagementRouteRequest>{}, &AppModel::managementRouteRequestChanged);
    }
}

}  // namespace hushwarden
