#include "app/model/AppModel.h"

#include <algorithm>

#include "app/model/PreviewVariableStore.h"
#include "app/model/ProtectedVariableStore.h"
#include "app/translations/Translate.h"
#include "app/work/Stages.h"
#include "core/authorization/ApplicationSigningPolicy.h"
#include "core/model/DataFolderText.h"
#include "core/model/MetadataRules.h"
#include "core/model/VariableRecords.h"
#include "platform/files/FolderPermissions.h"

namespace hushwarden {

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
      allowsProtectedInitialization_(allowsProtectedInitialization) {
    // The owners, in this order; none of them opens a file or an item yet. The services
    // read the accent and the relocation status as they are made.
    makeOwners(launchAtLoginService, applicationRelocationService);
    startStages.mark("model owners");
    // A model that has not started uses the development preview's stores.
    chooseStores(false);
    forwardOwnerSignals();
    startStages.mark("preview stores");
    if (allowsProtectedInitialization_) {
        start();
    } else {
        markStartupUnsafe();
    }
}

void AppModel::makeOwners(LaunchAtLoginServicing& launchAtLogin, ApplicationRelocationServicing& relocation) {
    activity_ = std::make_unique<ActivityLog>(makeAuditLogStore(), background_, environment_.now);
    // A change the gate refuses for the activity log (not ready, not recorded) while a data
    // folder others may use is named: that folder is the one cause, said as everywhere else.
    operations_ = std::make_unique<ProtectedOperations>(
        *activity_, background_, [this](std::optional<std::string> message) {
            if (message) {
                if (std::optional<std::string> folders = openDataFolderSentence()) message = std::move(folders);
            }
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
    services_ = std::make_unique<SystemServices>(
        SystemServices::Environment{
            environment_.preferences, launchAtLogin, relocation, environment_.shellIntegration,
            environment_.makeExpirationNotifications ? environment_.makeExpirationNotifications() : nullptr,
            environment_.makeReleaseNotifications ? environment_.makeReleaseNotifications() : nullptr,
            environment_.continuousTimer, environment_.now, environment_.calendar, environment_.terminateApplication},
        *operations_, background_, servicesHooks());
    ShellRelease::Hooks releaseHooks{[this] { return isReadyForRelease(); },
                                     [this] { return expectedShellHelperIdentity_; },
                                     [this] { return openDataFolderSentence(); },
                                     [this](const std::string& error) { return failedTerminalsRead(error); },
                                     [this] { return variables_->secrets(); }, environment_.layout.home()};
    release_ = std::make_unique<ShellRelease>(*operations_, variables_->secureStore(), *terminals_,
                                              std::move(releaseHooks), environment_.layout.installedShellHelperPath(),
                                              environment_.activateApplication, services_->releaseNotifications());
}

AppModel::~AppModel() {
    // What the owners still change while they go away is no change of the face.
    for (QObject* owner : std::initializer_list<QObject*>{activity_.get(), operations_.get(), variables_.get(),
                                                          terminals_.get(), management_.get(), services_.get()}) {
        owner->disconnect(this);
    }
    // Workers waiting for the main thread are released (their wait fails), and results
    // still queued for it are dropped.
    background_.close();
    release_.reset();
    services_.reset();
    // The workers end before the stores they call, and the unlock's prompt is withdrawn.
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
    hooks.listUnavailable = [this](const char* status) { listUnavailable(status); };
    return hooks;
}

TerminalApprovals::Hooks AppModel::terminalHooks() {
    TerminalApprovals::Hooks hooks;
    hooks.reportError = [this](std::optional<std::string> message) { publishError(std::move(message)); };
    hooks.listUnavailable = [this](const char* status) { listUnavailable(status); };
    hooks.listRefreshed = [this] { startLocalAgent(); };
    return hooks;
}

ManagementRequests::Hooks AppModel::managementHooks() {
    ManagementRequests::Hooks hooks;
    hooks.isReadyForRelease = [this] { return isReadyForRelease(); };
    hooks.isProtectionReady = [this] { return isProtectionReady(); };
    hooks.expectedCommandIdentity = [this] { return expectedCommandIdentity_; };
    hooks.openDataFolderSentence = [this] { return openDataFolderSentence(); };
    hooks.failedTerminalsRead = [this](const std::string& error) { return failedTerminalsRead(error); };
    hooks.activateApplication = [this] {
        if (environment_.activateApplication) environment_.activateApplication();
    };
    hooks.requestRoute = [this](ManagementRoute route) { requestManagementRoute(route); };
    return hooks;
}

SystemServices::Hooks AppModel::servicesHooks() {
    SystemServices::Hooks hooks;
    hooks.reportError = [this](std::optional<std::string> message) { publishError(std::move(message)); };
    hooks.isTeamSigned = [this] { return isTeamSigned(); };
    hooks.isAgentReady = [this] { return isAgentReady_; };
    hooks.shellIntegrationInstalled = [this] {
        clearAgentStartFailure();
        publish(agentStatus_, std::string(AppModelTexts::shellIntegrationInstalled), &AppModel::agentStatusChanged);
        if (!isAgentReady_) startLocalAgent();
    };
    // Only once asked for, and where nothing else keeps it off: a start still loading its list
    // starts the agent itself once loaded, and no refusal is shown for what is under way.
    hooks.shellIntegrationFound = [this] {
        if (agentStartAsked_ && !isAgentReady_ && ProtectedServiceReadinessPolicy::canStartAgent(serviceReadiness())) {
            startLocalAgent();
        }
    };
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
            *variables_, *operations_, isSecureKeyStorageAvailable(), services_->releaseNotifications()));
    } else {
        variables_->useStore(std::make_unique<PreviewVariableStore>(*variables_, *operations_, environment_.now));
    }
    terminals_->useSignedSettings(isTeamSigned_);
}

void AppModel::forwardOwnerSignals() {
    // Before the owners' signals pass on, so a page that redraws for a failed read finds its
    // cause already published.
    connect(variables_.get(), &VariableCatalog::listStateChanged, this, &AppModel::lookForOpenDataFolder);
    connect(activity_.get(), &ActivityLog::recordingWarningChanged, this, &AppModel::lookForOpenDataFolder);
    connect(terminals_.get(), &TerminalApprovals::loadErrorChanged, this, &AppModel::lookForOpenDataFolder);
    connect(services_.get(), &SystemServices::isShellIntegrationInstalledChanged, this,
            &AppModel::lookForOpenDataFolder);
    connect(services_.get(), &SystemServices::canInstallShellIntegrationChanged, this,
            &AppModel::lookForOpenDataFolder);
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
    connect(management_.get(), &ManagementRequests::changeInProgressChanged, this,
            &AppModel::commandLineChangeInProgressChanged);
    connect(management_.get(), &ManagementRequests::folderSetupOfferChanged, this, &AppModel::folderSetupOfferChanged);
    const auto* services = services_.get();
    connect(services, &SystemServices::canInstallShellIntegrationChanged, this,
            &AppModel::canInstallShellIntegrationChanged);
    connect(services, &SystemServices::isShellIntegrationInstalledChanged, this,
            &AppModel::isShellIntegrationInstalledChanged);
    connect(services, &SystemServices::launchAtLoginStatusChanged, this, &AppModel::launchAtLoginStatusChanged);
    connect(services, &SystemServices::shouldOfferLaunchAtLoginChanged, this, &AppModel::shouldOfferLaunchAtLoginChanged);
    connect(services, &SystemServices::launchAtLoginErrorChanged, this, &AppModel::launchAtLoginErrorChanged);
    connect(services, &SystemServices::relocationStatusChanged, this, &AppModel::applicationRelocationStatusChanged);
    connect(services, &SystemServices::isRelocationInProgressChanged, this,
            &AppModel::isApplicationRelocationInProgressChanged);
    connect(services, &SystemServices::relocationErrorChanged, this, &AppModel::applicationRelocationErrorChanged);
    connect(services, &SystemServices::shouldPresentOnboardingChanged, this,
            &AppModel::shouldPresentFirstLaunchOnboardingChanged);
    connect(services, &SystemServices::accentChanged, this, &AppModel::accentStorageValueChanged);
    connect(services, &SystemServices::startupFileLearned, this, &AppModel::zshrcPathChanged);
    connect(services, &SystemServices::expirationBackfillDue, this, [this] { scheduleExpirationNotifications(false); });
}

// ---- Start-up ----

void AppModel::start() {
    if (services_->startOnboarding()) requestManagementRoute(ManagementRoute::variables);
    startStages.mark("onboarding read");

    // Code identities of the application and of the programs in its bundle.
    ApplicationCodeIdentities identities;
    if (environment_.readCodeIdentities) identities = environment_.readCodeIdentities();
    startStages.mark("code identities");
    expectedShellHelperIdentity_ = identities.shellHelper;
    expectedCommandIdentity_ = identities.command;
    chooseStores(ApplicationSigningPolicy::canUseProtectedApplicationStorage(identities.application,
                                                                             identities.hasSealedManifest));
    startStages.mark("stores chosen");
    services_->startShellIntegration(ApplicationSigningPolicy::canInstallShellIntegration(
        identities.application, identities.shellHelper, identities.command, identities.hasSealedManifest));
    startStages.mark("shell integration");
    services_->refreshLoginAndRelocationStatus();
    startStages.mark("login and relocation status");

    terminals_->load();
    startStages.mark("terminals loaded");
    reloadSecrets();
    startStages.mark("secrets loaded");

    if (activity_->isAvailable()) {
        activity_->showUnavailable(AppModelTexts::preparingActivity);
        activity_->prepare();
    } else {
        activity_->showUnavailable(activity_->unavailableMessage());
    }
    startStages.mark("activity asked");
    // The installation's state changed without a signal of its own.
    lookForOpenDataFolder();
}

void AppModel::markStartupUnsafe() {
    chooseStores(false);
    services_->showUnsafe();
    variables_->showUnsafe();
    publish(agentStatus_, std::string(AppModelTexts::couldNotStartSafely), &AppModel::agentStatusChanged);
    activity_->showUnavailable(AppModelTexts::couldNotStartSafely);
}

void AppModel::listUnavailable(const char* status) {
    stopLocalAgent();
    publish(agentStatus_, std::string(status), &AppModel::agentStatusChanged);
}

void AppModel::reloadSecrets() { variables_->store().reload(); }

void AppModel::refreshLoginAndRelocationStatus() { services_->refreshLoginAndRelocationStatus(); }

void AppModel::refreshLaunchAtLoginOffer() { services_->refreshLaunchAtLoginOffer(); }

// ---- Presentation ----

bool AppModel::canEditSecrets() const { return variables_->store().canEdit(); }

bool AppModel::isProtectionReady() const {
    const ProtectedServiceReadinessPolicy::State services = serviceReadiness();
    ProtectionPresentationReadinessPolicy::State state;
    state.protectedStorageAvailable = services.protectedStorageAvailable;
    state.shellIntegrationIdentityMatches = services.helperIdentityMatches;
    state.approvedTerminalSettingsHealthy = services.approvedTerminalSettingsHealthy;
    state.secretsLoaded = services.secretsLoaded;
    state.agentRunning = services.agentRunning;
    state.activityInitialized = isAuditLogReady();
    state.activityHealthDegraded = isAuditHealthDegraded();
    state.activityRecordingWarningPresent = auditRecordingWarning().has_value();
    // The model's own conditions on top: no older same-name variables to review, and no
    // readiness check of the activity log still running.
    return ProtectionPresentationReadinessPolicy::isReady(state) &&
           secretStoreCompatibilityState() == SecretStoreCompatibilityState::current &&
           !isAuditReadinessRefreshPending();
}

void AppModel::lookForOpenDataFolder() {
    // Only a read that failed is explained: a folder of the person's own below the support
    // folder, through which no store reads, is the cause of nothing shown.
    const bool readFailed =
        secretListState().kind() == SecretListState::Kind::failure ||
        (isTeamSigned_ && !isSecureKeyStorageAvailable()) || auditRecordingWarning().has_value() ||
        approvedTerminalsLoadError().has_value() ||
        (isTeamSigned_ && canInstallShellIntegration() && !shellIntegrationInstallationIsSafe());
    std::vector<FolderPermissions::OpenFolder> folders;
    if (readFailed) folders = DataFolderText::openFolders(environment_.layout.supportRootDirectory());
    // A folder of another account (or a link) where the application folder should be is
    // looked for as the tool looks for it: the same cause, named by the same sentence.
    std::string foreign;
    if (readFailed && folders.empty()) {
        const LocalAgentObstacle obstacle =
            LocalAgentObstacle::find(environment_.layout.applicationSupportDirectory(),
                                     {HushwardenPaths::agentSocketName, HushwardenPaths::managementSocketName});
        if (obstacle.kind == LocalAgentObstacle::Kind::folderNotPrivate) foreign = obstacle.path;
    }
    // One signal for both: the pages read the one sentence either sets.
    const bool foreignChanged = foreign != foreignDataFolder_;
    foreignDataFolder_ = std::move(foreign);
    if (foreignChanged && folders == openDataFolders_) emit openDataFolderChanged();
    const bool openChanged = folders != openDataFolders_;
    publish(openDataFolders_, std::move(folders), &AppModel::openDataFolderChanged);
    if (openChanged) followOpenDataFolders();
    // The agent kept off meanwhile is kept off by that folder, whatever stopped it first: its
    // status (printed for whoever started the application) says the cause, as the line does.
    if ((!openDataFolders_.empty() || !foreignDataFolder_.empty()) && !isAgentReady_ &&
        allowsProtectedInitialization_) {
        publish(agentStatus_, std::string(AppModelTexts::dataFolderPermissionsUnsafe), &AppModel::agentStatusChanged);
    }
}

void AppModel::followOpenDataFolders() {
    // The notifiers go before the descriptors they read.
    openFolderWakes_.clear();
    openFolderWatches_.clear();
    for (const FolderPermissions::OpenFolder& open : openDataFolders_) {
        const std::size_t slash = open.path.rfind('/');
        if (slash == std::string::npos || slash + 1 == open.path.size()) continue;
        // A chmod is an attribute change of the folder's entry in its parent.
        FolderEntryWatch watch = FolderEntryWatch::arm({slash == 0 ? std::string("/") : open.path.substr(0, slash)},
                                                       open.path.substr(slash + 1));
        if (!watch.descriptor().valid()) continue;
        auto wake = std::make_unique<QSocketNotifier>(watch.descriptor().get(), QSocketNotifier::Read);
        const std::size_t index = openFolderWatches_.size();
        connect(wake.get(), &QSocketNotifier::activated, this, [this, index] {
            // The sentence reads the folders as they are now: the pages only need to ask again.
            if (index < openFolderWatches_.size() && openFolderWatches_[index].takeEvents()) {
                emit openDataFolderChanged();
            }
        });
        openFolderWatches_.push_back(std::move(watch));
        openFolderWakes_.push_back(std::move(wake));
    }
}

std::optional<std::string> AppModel::failedTerminalsRead(const std::string& error) {
    // Only a folder others may use is published from here: any other failure of a request's
    // read may pass (a change under way), and the request alone is refused, as before.
    if (DataFolderText::openFolders(environment_.layout.supportRootDirectory()).empty()) return std::nullopt;
    // The list is not used any more, as at a start with the folder open; its failure names
    // the folders (lookForOpenDataFolder runs on it) and the services stop being ready.
    terminals_->forget(error);
    return openDataFolderSentence();
}

std::optional<std::string> AppModel::openDataFolderSentence() const {
    if (openDataFolders_.empty() && !foreignDataFolder_.empty()) {
        return DataFolderText::notOfThisAccount(
            UserPathPresentation::abbreviatedPath(foreignDataFolder_, environment_.layout.home()), modelSentence);
    }
    if (openDataFolders_.empty()) return std::nullopt;
    // Said as the folders are now: after the advised chmod, a shell or the window is told to
    // start Hushwarden again, not to run the command once more; one folder still open is named.
    const std::vector<FolderPermissions::OpenFolder> now =
        DataFolderText::openFolders(environment_.layout.supportRootDirectory());
    if (now.empty()) return DataFolderText::privateSinceStart(modelSentence);
    return DataFolderText::openToOthers(DataFolderText::shown(now, environment_.layout.home()), modelSentence);
}

ProtectionStatus AppModel::protectionStatus() const {
    // The cause before what it made fail (the device key too reads as missing from a folder
    // others may change); the line says only what is wrong, and the page says which folder
    // and what puts it right.
    if (!openDataFolders_.empty() || !foreignDataFolder_.empty()) {
        return ProtectionStatus::attention(AppModelTexts::dataFolderPermissionsUnsafe);
    }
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
    if (isProtectionReady()) {
        // The agent answers, yet a shell receives values only through the zsh integration
        // and only under an approved terminal: either one missing (onboarding skipped, the
        // last terminal disabled) is said, or the line would read ready while nothing is.
        const bool installed = isShellIntegrationInstalled();
        const bool approved = std::any_of(approvedTerminals().begin(), approvedTerminals().end(),
                                          [](const ApprovedTerminal& terminal) { return terminal.isEnabled; });
        if (!installed && !approved) return ProtectionStatus::notice(AppModelTexts::zshIntegrationNorTerminal);
        if (!installed) return ProtectionStatus::notice(AppModelTexts::zshIntegrationNotInstalled);
        if (!approved) return ProtectionStatus::notice(AppModelTexts::noTerminalApproved);
        return ProtectionStatus::ready();
    }
    if (isTeamSigned() && !canInstallShellIntegration()) {
        return ProtectionStatus::attention(AppModelTexts::signedToolsDoNotMatch);
    }
    if (isTeamSigned() && !shellIntegrationInstallationIsSafe()) {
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
    // The counts are plain ints: lupdate reads no template argument list inside a call.
    if (!expired.empty()) {
        const int count = static_cast<int>(expired.size());
        std::string sentence =
            count == 1 ? fill(QCoreApplication::translate("TrayMenu", "%1 has expired"), expired.front()->name)
                       : translate("TrayMenu", "%n protected variables have expired", nullptr, count);
        return ExpirationNotice{std::move(sentence), "exclamationmark.triangle.fill"};
    }
    if (!expiring.empty()) {
        std::string sentence;
        const int count = static_cast<int>(expiring.size());
        const int days = expiring.front().second.daysRemaining();
        if (count > 1) {
            sentence = translate("TrayMenu", "%n protected variables expire within 7 days", nullptr, count);
        } else if (expiring.front().second.kind() == SecretExpirationStatus::Kind::expiresToday) {
            sentence = fill(QCoreApplication::translate("TrayMenu", "%1 expires today"), expiring.front().first->name);
        } else {
            sentence = fill(QCoreApplication::translate("TrayMenu", "%1 expires in %n days", nullptr, days),
                            expiring.front().first->name);
        }
        return ExpirationNotice{std::move(sentence), "clock.badge.exclamationmark"};
    }
    return std::nullopt;
}

bool AppModel::canOfferApplicationRelocation() const { return services_->canOfferRelocation(); }

void AppModel::setAccentHex(std::string_view hex) { services_->setAccentHex(hex); }

void AppModel::scheduleExpirationNotifications(bool requestAuthorization) {
    services_->scheduleExpirationNotifications(secrets(), requestAuthorization);
}

void AppModel::acknowledgeManagementRouteRequest(const ManagementRouteRequest& request) {
    if (managementRouteRequest_ && managementRouteRequest_->id == request.id) {
        publish(managementRouteRequest_, std::optional<ManagementRouteRequest>{}, &AppModel::managementRouteRequestChanged);
    }
}

}  // namespace hushwarden
