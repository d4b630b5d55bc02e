#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include "app/model/Published.h"
#include "app/model/ActivityLog.h"
#include "app/modelrules/AppModelState.h"
#include "app/modelrules/ReadinessPolicies.h"
#include "app/model/BundleCodeIdentities.h"
#include "app/model/ContinuousTimer.h"
#include "core/model/PresentationRules.h"
#include "platform/files/FolderEntryWatch.h"
#include "platform/files/FolderPermissions.h"
#include "app/model/ProtectedOperations.h"
#include "app/model/ManagementRequests.h"
#include "app/model/ShellRelease.h"
#include "app/model/SystemServices.h"
#include "app/model/TerminalApprovals.h"
#include "app/model/VariableCatalog.h"
#include "app/modelrules/WindowRoles.h"
#include "app/folders/DotEnvImporter.h"
#include "app/installer/ShellIntegrationInstalling.h"
#include "app/server/AgentServer.h"
#include "app/ports/AppWindowFocusing.h"
#include "app/ports/ApplicationRelocationServicing.h"
#include "app/ports/ExpirationNotificationCoordinating.h"
#include "app/ports/ReleaseNotificationCoordinating.h"
#include "app/ports/UserPreferences.h"
#include "app/server/ManagementServer.h"
#include "app/terminals/TerminalDiscovery.h"
#include "core/activity/SecureAuditLogStore.h"
#include "core/authorization/ApprovedTerminal.h"
#include "core/authorization/CodeSignatureVerifier.h"
#include "core/authorization/ShellAuthorizationPolicy.h"
#include "core/ipc/LocalAgentObstacle.h"
#include "core/model/ActivationRules.h"
#include "core/model/HushwardenPaths.h"
#include "core/model/Unicode.h"
#include "platform/auth/DeviceOwnerAuthenticator.h"
#include "platform/devicekeys/DeviceKeyBackend.h"
#include "platform/keychain/ItemStore.h"

namespace hushwarden {

// What the application object hands the model: the platform underneath the stores, the
// system services and the clocks. The platform pieces must outlive the model.
struct AppModelEnvironment {
    HushwardenPaths::Layout layout{HushwardenPaths::homeDirectory()};
    ItemStore* items = nullptr;
    DeviceKeyBackend* deviceKeys = nullptr;
    // Every device-owner prompt of the stores and the activity log goes through it; in the
    // application it is the PAM authenticator whose conversation is the application's dialog.
    DeviceOwnerAuthenticator* authenticator = nullptr;
    // Opens the support root, already walked and judged; called once per store.
    std::function<UniqueFd()> openSupportRoot;
    // The identities the build judges itself by (BundleCodeIdentities::read in the
    // application).
    std::function<ApplicationCodeIdentities()> readCodeIdentities;
    UserPreferences* preferences = nullptr;
    // Absent: no installation is consulted (as if none were installed).
    std::shared_ptr<installer::ShellIntegrationInstalling> shellIntegration;
    std::function<std::unique_ptr<ExpirationNotificationCoordinating>()> makeExpirationNotifications;
    std::function<std::unique_ptr<ReleaseNotificationCoordinating>()> makeReleaseNotifications;
    std::shared_ptr<AppWindowFocusing> windowFocus;
    // Brings the application in front of other programs without choosing a window (before
    // a device-owner prompt and for a command-line sheet). Absent: nothing is activated.
    std::function<void()> activateApplication;
    // Ends the application once the relocated copy was told to start. Absent: the model
    // only reports that it is relaunching.
    std::function<void()> terminateApplication;
    // How a socket peer is judged: whether the program at the other end carries this
    // build's identity, and which approved terminal and zsh stand above it (a claimed
    // shell pid of 0 means the peer's own parent, as for the management tool). Absent:
    // the code-signature verifier and the ancestry rules on /proc.
    std::function<bool(std::int32_t peerPID, std::string_view identifier)> verifyPeerIdentity;
    std::function<ShellAuthorizationOutcome(std::int32_t peerPID, std::int32_t claimedShellPID,
                                            std::string_view expectedProgramPath,
                                            const std::set<RequirementData>& approvedRequirements)>
        authorizeShell;
    // Asked before every change of the activity log's files. Absent: every change goes
    // through (tests close it to make a record fail).
    AuditFileChangeGate* auditFileChanges = nullptr;
    // Counts suspended time (BootTimeTimer in the application).
    std::shared_ptr<ContinuousTimer> continuousTimer;
    // Wall clock and calendar of the presentation and of reminder planning.
    std::function<Date()> now = [] { return Date::now(); };
    std::function<unicode::Calendar()> calendar = [] { return unicode::Calendar::current(); };
    // The terminals known on this system; the model discovers the installed ones.
    std::vector<KnownTerminal> knownTerminals = TerminalDiscovery::defaultKnownTerminals();
};

// The application's one state object. Lives on the Qt main thread ("the main actor"):
// every published property is read and written there, and every change of one emits its
// signal once, after the new value is stored (an assignment of an equal value is no change).
// Store calls that may prompt, and every call of the activity log, run on worker threads;
// their results come back to the main thread, and late results are dropped by request id
// or generation, never by timing.
//
// The face the pages, the servers and the services see. The work behind it belongs to the
// owners of its capabilities, each with its own store and threads: the variables
// (VariableCatalog, over the store chosen at the start), the shell release (ShellRelease),
// the activity log (ActivityLog), the approved terminals (TerminalApprovals), the
// management tool's requests (ManagementRequests) and the desktop services
// (SystemServices); every protected change of theirs runs through one pipeline
// (ProtectedOperations). The face keeps what spans them: the error message, the agent's
// status, the window's page requests and, once used, the two servers.
class AppModel final : public QObject {
    Q_OBJECT

public:
    AppModel(AppModelEnvironment environment, LaunchAtLoginServicing& launchAtLoginService,
             ApplicationRelocationServicing& applicationRelocationService, bool allowsProtectedInitialization,
             QObject* parent = nullptr);
    // Stops nothing by itself (the application stops the services at termination), but
    // drops posted work and ends its worker threads after their current job.
    ~AppModel() override;

    AppModel(const AppModel&) = delete;
    AppModel& operator=(const AppModel&) = delete;

    // ---- Published state ----
    [[nodiscard]] const std::vector<SecretMetadata>& secrets() const noexcept { return variables_->secrets(); }
    [[nodiscard]] const SecretListState& secretListState() const noexcept { return variables_->listState(); }
    [[nodiscard]] SecretReleaseProtectionLevel releaseProtectionLevel() const noexcept {
        return variables_->releaseProtectionLevel();
    }
    [[nodiscard]] SecretStoreCompatibilityState secretStoreCompatibilityState() const noexcept {
        return variables_->compatibilityState();
    }
    [[nodiscard]] const std::string& agentStatus() const noexcept { return agentStatus_; }
    [[nodiscard]] const std::optional<std::string>& errorMessage() const noexcept { return errorMessage_; }
    [[nodiscard]] const std::vector<ApprovedTerminal>& approvedTerminals() const noexcept {
        return terminals_->terminals();
    }
    [[nodiscard]] const std::optional<std::string>& approvedTerminalsLoadError() const noexcept {
        return terminals_->loadError();
    }
    [[nodiscard]] bool isTeamSigned() const noexcept { return isTeamSigned_; }
    [[nodiscard]] bool canInstallShellIntegration() const noexcept { return services_->canInstallShellIntegration(); }
    [[nodiscard]] bool isShellIntegrationInstalled() const noexcept { return services_->isShellIntegrationInstalled(); }
    [[nodiscard]] bool isAgentReady() const noexcept { return isAgentReady_; }
    [[nodiscard]] bool agentStartFailed() const noexcept { return agentStartFailed_; }
    // What stood in the way of the last failed start, as it was then (unknown while the
    // agent has not failed).
    [[nodiscard]] const LocalAgentObstacle& agentObstacle() const noexcept { return agentObstacle_; }
    // Whether a failed start may be tried again: at once when nothing in the way could be
    // seen, else once what stood in the way has changed (looked at every second), since
    // the same start would only fail the same way.
    [[nodiscard]] bool agentRetryOffered() const noexcept { return agentRetryOffered_; }
    [[nodiscard]] const AuditLogViewState& auditLogState() const noexcept { return activity_->state(); }
    [[nodiscard]] const std::optional<std::string>& auditRecordingWarning() const noexcept {
        return activity_->recordingWarning();
    }
    [[nodiscard]] bool isAuditReadinessRefreshPending() const noexcept { return activity_->isReadinessRefreshPending(); }
    // The folders Hushwarden reads that others may use (see DataFolderText::openFolders),
    // while something read through them failed: the list, the device key, the activity
    // log, the approved terminals (at the start or at a shell's or hush-warden's request)
    // or the installed shell integration. The stores refuse such a folder as they refuse a
    // damaged file, so each read fails in its own words; this is their one cause, which
    // the window, the helper's line and hush-warden name instead. Empty otherwise.
    [[nodiscard]] const std::vector<FolderPermissions::OpenFolder>& openDataFolders() const noexcept {
        return openDataFolders_;
    }
    // The sentence for openDataFolders(): each folder, what others can do in it and the
    // command that puts them right, the home written as "~".
    [[nodiscard]] std::optional<std::string> openDataFolderSentence() const;
    [[nodiscard]] bool isUIOperationInProgress() const noexcept { return operations_->isBusy(); }
    [[nodiscard]] const std::optional<ManagementRouteRequest>& managementRouteRequest() const noexcept {
        return managementRouteRequest_;
    }
    [[nodiscard]] const std::optional<ManagementMutationPrompt>& managementMutationPrompt() const noexcept {
        return management_->prompt();
    }
    // A change the command-line tool asked for is under way, from its sheet to its answer.
    [[nodiscard]] bool isCommandLineChangeInProgress() const noexcept { return management_->isChangeInProgress(); }
    // The folders of a folder-limited add from the command line, to set up; until taken.
    [[nodiscard]] const std::optional<FolderSetupOffer>& folderSetupOffer() const noexcept {
        return management_->folderSetupOffer();
    }
    void takeFolderSetupOffer() { management_->takeFolderSetupOffer(); }
    [[nodiscard]] LaunchAtLoginServiceStatus launchAtLoginStatus() const noexcept {
        return services_->launchAtLoginStatus();
    }
    [[nodiscard]] bool shouldOfferLaunchAtLogin() const noexcept { return services_->shouldOfferLaunchAtLogin(); }
    [[nodiscard]] const std::optional<std::string>& launchAtLoginError() const noexcept {
        return services_->launchAtLoginError();
    }
    [[nodiscard]] ApplicationRelocationStatus applicationRelocationStatus() const noexcept {
        return services_->relocationStatus();
    }
    [[nodiscard]] bool isApplicationRelocationInProgress() const noexcept { return services_->isRelocationInProgress(); }
    [[nodiscard]] const std::optional<std::string>& applicationRelocationError() const noexcept {
        return services_->relocationError();
    }
    [[nodiscard]] bool shouldPresentFirstLaunchOnboarding() const noexcept { return services_->shouldPresentOnboarding(); }
    [[nodiscard]] const std::string& accentStorageValue() const noexcept { return services_->accent(); }

    // ---- Plain state the application delegate and the tests read ----
    [[nodiscard]] bool allowsProtectedInitialization() const noexcept { return allowsProtectedInitialization_; }
    // The home the data folders are in, which messages write as "~".
    [[nodiscard]] const std::string& homeDirectory() const noexcept { return environment_.layout.home(); }
    // The delegate sets it once a late retry took the single-instance lock, then calls start().
    void setAllowsProtectedInitialization(bool allowed) noexcept { allowsProtectedInitialization_ = allowed; }
    [[nodiscard]] bool shellIntegrationInstallationIsSafe() const noexcept {
        return services_->isShellIntegrationInstallationSafe();
    }
    [[nodiscard]] bool isAuditLogReady() const noexcept { return activity_->isReady(); }
    [[nodiscard]] bool isAuditHealthDegraded() const noexcept { return activity_->isHealthDegraded(); }
    [[nodiscard]] const std::optional<ApprovedTerminalSettingsSnapshot>& approvedTerminalSnapshot() const noexcept {
        return terminals_->snapshot();
    }
    [[nodiscard]] const std::optional<CodeSignatureIdentity>& expectedCommandIdentity() const noexcept {
        return expectedCommandIdentity_;
    }
    [[nodiscard]] std::uint64_t expirationNotificationRequestGeneration() const noexcept {
        return services_->expirationRequestGeneration();
    }
    // Whether the device-key backend can be opened ("secure key storage available"), as the
    // protected start found it. The development preview and a model that has not started
    // never open the backend (opening it creates the device key) and count it as present.
    [[nodiscard]] bool isSecureKeyStorageAvailable() const noexcept { return secureKeyStorageAvailable_.value_or(true); }

    // ---- Start-up ----

    // The protected start: onboarding, code identities, shell integration, login and
    // relocation status, terminals, the list and the activity log's preparation. Never
    // throws; what fails is published. Starts no server.
    void start();
    // Reads the list, the level and the compatibility state again; a failure stops the
    // local services.
    void reloadSecrets();
    void refreshLoginAndRelocationStatus();

    // ---- Local services ----

    // Starts the agent and then the management server, only when every condition of a safe
    // release holds; each failing condition publishes its own status line.
    void startLocalAgent();
    // Management server first, then the agent; both socket files removed.
    void stopLocalAgent();
    // Made on first use.
    AgentServer& server();
    ManagementServer& managementServer();
    [[nodiscard]] bool isReadyForRelease() const;

    // ---- The protected-operation gate ----

    // The busy flag: taken by every protected operation, release and management request;
    // a second is refused, never queued. Both return whether the flag changed.
    [[nodiscard]] bool tryBeginProtectedWork();
    void endProtectedWork();

    // One audited protected change from start to end: the busy flag, the gate, `change`
    // on a worker thread (a throw is a failed change; its sentence goes to errorMessage),
    // the window of `role` brought forward, the end record, the readiness refresh, the flag
    // released. Returns false at once, recording nothing, when another protected operation
    // runs ("Another protected operation is in progress."). `completion` gets whether the
    // change succeeded.
    bool performProtectedOperation(AuditedOperationKind kind, std::optional<AuditEventDetail> detail,
                                   AppWindowRole role, std::function<void()> change,
                                   std::function<void(bool)> completion = {});

    // ---- Activity readiness, unlock and lock ----
    void refreshAuditReadiness(std::function<void()> completion = {});
    void unlockActivity();
    void lockActivity();
    void requestActivityUnlock();

    // ---- Presentation ----
    [[nodiscard]] bool canEditSecrets() const;
    [[nodiscard]] bool isProtectionReady() const;
    [[nodiscard]] ProtectionStatus protectionStatus() const;
    [[nodiscard]] std::optional<ExpirationNotice> expirationNotice(Date referenceDate) const;
    [[nodiscard]] bool canOfferApplicationRelocation() const;
    // Stores and publishes exactly six hexadecimal digits; anything else is ignored.
    void setAccentHex(std::string_view hex);
    // Clears the route request only while it is still the one the window acted on.
    void acknowledgeManagementRouteRequest(const ManagementRouteRequest& request);

    // ---- Socket peers (main thread) ----

    // One request of the zsh helper: the ordered checks, the release prepared by the store
    // (with its prompt and its re-check of the shell), the activity record, the readiness
    // refresh and the delivery check, then the answer. Never throws; every refusal is a
    // sentence.
    void handleAgentRequest(AgentRequest request, const LocalPeer& peer, AgentReply reply);
    [[nodiscard]] std::optional<ManagementConnectionAuthorization> authorizeManagementPeer(const LocalPeer& peer);
    void handleManagementRequest(ManagementPreflightRequest preflight, ManagementConnectionAuthorization authorization,
                                 ManagementConnectionLiveness liveness, ManagementReply reply);

    // ---- The command-line sheet ----

    // The one pending sheet gets `result`; a late or second answer does nothing.
    void resolveManagementMutationPrompt(ManagementMutationPromptResult result);
    static constexpr std::chrono::seconds managementPromptTimeout = ManagementRequests::promptTimeout;

    // ---- Protected operations of the pages ----
    // Each answers once through its completion on the main thread and never throws; the
    // reason of a refusal or failure is published in errorMessage unless said otherwise.

    // The request goes to the store as it is: its value moves, never copied on the way.
    void addSecret(SecretCreationRequest request, std::function<void(bool)> completion = {});
    // A replacement without a value keeps the stored value.
    void replaceSecret(VariableStore::Replacement replacement, std::function<void(bool)> completion = {});
    void deleteSecret(SecretMetadata secret, std::function<void()> completion = {});
    // The value only after its reveal was recorded; nothing while another operation runs.
    void revealSecretValue(SecretMetadata secret, std::function<void(std::optional<RevealedSecretValue>)> completion);
    void setSecretActive(SecretMetadata secret, bool isActive, std::function<void(bool)> completion = {});
    void switchActiveSecret(SecretMetadata to, SecretMetadata from, std::function<void(bool)> completion = {});
    void setReleaseProtectionLevel(SecretReleaseProtectionLevel level, std::function<void(bool)> completion = {});
    [[nodiscard]] bool canSelectReleaseProtectionLevel(SecretReleaseProtectionLevel level) const;

    // Reads and parses a folder's dotenv files off the main thread. Only the newest request
    // is answered: a plan that finishes after another folder was chosen (or after
    // discardDotEnvImportPlanning) is dropped, so it can never replace the plan under review.
    void planDotEnvImport(std::string folderPath,
                          std::function<void(std::optional<DotEnvImportPlan> plan, std::string failure)> completion);
    void discardDotEnvImportPlanning();
    // Stores the reviewed plan in one authenticated batch, and only then writes the
    // selector and deletes the sources, off the main thread, still holding the busy flag.
    void importDotEnvPlan(DotEnvImportPlan plan, std::function<void(DotEnvImportResult)> completion);

    // Installs the shell integration from this bundle and starts the local services when
    // they were waiting for it: once zsh, asked anew off the main thread, has said where a
    // terminal's reads its startup files (the gate held meanwhile). False: refused or failed
    // at once; `finished` is told the outcome on the main thread.
    bool installShellIntegration(std::function<void(bool)> finished = {});

    void setOpenAtLogin(bool enabled);
    void dismissOpenAtLoginOffer();
    void openLoginItemsSettings();
    // Starts the install into ~/Applications off the main thread and returns at once.
    void relocateToApplications(bool allowReplacement);

    void reloadApprovedTerminals();
    void approveTerminal(ApprovedTerminal reviewed, std::function<void()> completion = {});
    void disableTerminal(ApprovedTerminal terminal, std::function<void()> completion = {});
    void removeTerminal(ApprovedTerminal terminal, std::function<void()> completion = {});

    // ---- What the window and its pages ask for besides the protected operations ----

    // The user saw the message (the alert closed); the next failure publishes anew.
    void clearErrorMessage();
    // Posts a page request for the window (a fresh identifier, replacing a pending one).
    void requestManagementRoute(ManagementRoute route);
    // Stores the completed onboarding version and stops presenting onboarding.
    void completeFirstLaunchOnboarding();
    // The candidate for a program file the user chose, marked as manually added.
    // Throws TerminalDiscoveryError.
    [[nodiscard]] ApprovedTerminal terminalCandidate(std::string_view path) const;
    // The startup file the shell integration is added to, the one a zsh of the person's reads
    // (also where only ~/.zshenv sets ZDOTDIR, which a start from the menu never reads), as a
    // person reads it: under the home from "~", as every other path the window shows.
    [[nodiscard]] std::string zshrcPath() const;

    // Waits, running the main thread's events, until the work handed to the worker threads
    // before this call has finished and its results have been applied. For an orderly
    // shutdown and for tests. False when the time ran out.
    bool waitForBackgroundWork(std::chrono::milliseconds timeout);

signals:
    void secretsChanged();
    void secretListStateChanged();
    void releaseProtectionLevelChanged();
    void secretStoreCompatibilityStateChanged();
    void agentStatusChanged();
    void errorMessageChanged();
    void approvedTerminalsChanged();
    void approvedTerminalsLoadErrorChanged();
    void isTeamSignedChanged();
    void canInstallShellIntegrationChanged();
    void isShellIntegrationInstalledChanged();
    void isAgentReadyChanged();
    void agentStartFailedChanged();
    void agentObstacleChanged();
    void agentRetryOfferedChanged();
    void auditLogStateChanged();
    void auditRecordingWarningChanged();
    void openDataFolderChanged();
    void isAuditReadinessRefreshPendingChanged();
    void isUIOperationInProgressChanged();
    void managementRouteRequestChanged();
    void managementMutationPromptChanged();
    void commandLineChangeInProgressChanged();
    void folderSetupOfferChanged();
    void launchAtLoginStatusChanged();
    void shouldOfferLaunchAtLoginChanged();
    void launchAtLoginErrorChanged();
    void applicationRelocationStatusChanged();
    void isApplicationRelocationInProgressChanged();
    void applicationRelocationErrorChanged();
    void shouldPresentFirstLaunchOnboardingChanged();
    void accentStorageValueChanged();
    // zsh said where the person's zsh reads its startup files: zshrcPath may read otherwise.
    void zshrcPathChanged();

private:

    template <class T>
    void publish(T& field, T value, void (AppModel::*signal)()) {
        publishValue(this, field, std::move(value), signal);
    }

    void publishError(std::optional<std::string> message);
    // The owners' own change signals become the face's.
    void forwardOwnerSignals();
    [[nodiscard]] VariableCatalog::Hooks variableHooks();
    [[nodiscard]] TerminalApprovals::Hooks terminalHooks();
    [[nodiscard]] ManagementRequests::Hooks managementHooks();
    [[nodiscard]] SystemServices::Hooks servicesHooks();
    // The one place the stores are chosen: the protected variable store and the signed
    // terminal settings for a build that may use protected storage, the development
    // preview's lists in memory otherwise.
    void chooseStores(bool protectedStorage);
    [[nodiscard]] std::unique_ptr<SecureAuditLogStore> makeAuditLogStore() const;
    void makeOwners(LaunchAtLoginServicing& launchAtLogin, ApplicationRelocationServicing& relocation);
    void focusManagementWindow();
    // The blocked state of a copy that could not take the single-instance lock.
    void markStartupUnsafe();
    // A list the release depends on could not be read: the local services stop and the
    // agent's status says which list.
    void listUnavailable(const char* status);
    void refreshLaunchAtLoginOffer();
    // The published state as the readiness rules read it.
    [[nodiscard]] ProtectedServiceReadinessPolicy::State serviceReadiness() const;
    void scheduleExpirationNotifications(bool requestAuthorization);
    // A command-line sheet still waiting is answered as cancelled.
    void cancelManagementMutationPrompt();
    // The agent is running, stopped on purpose or being started again: no failure to tell.
    void clearAgentStartFailure();
    // While a failed start waits for what stood in the way to change.
    void watchAgentObstacle();
    // Publishes openDataFolders again after something read through the data folders changed.
    void lookForOpenDataFolder();
    // A shell's or hush-warden's read of the approved terminals failed (see
    // ShellRelease::Hooks::failedTerminalsRead).
    std::optional<std::string> failedTerminalsRead(const std::string& error);
    // Watches the permissions of the data folders found open to others, so that a chmod while
    // the application runs changes what openDataFolderSentence() says on screen at once.
    void followOpenDataFolders();

    AppModelEnvironment environment_;

    // Published state, in declaration order, with its values before the start.
    std::string agentStatus_ = AppModelTexts::startingLocalAgent;
    std::optional<std::string> errorMessage_;
    bool isTeamSigned_ = false;
    bool isAgentReady_ = false;
    // The agent was asked to start (by the host, the delegate or a retry): a later find of the
    // installation may start it.
    bool agentStartAsked_ = false;
    bool agentStartFailed_ = false;
    LocalAgentObstacle agentObstacle_;
    bool agentRetryOffered_ = false;
    std::vector<FolderPermissions::OpenFolder> openDataFolders_;
    // The application folder (or one above it) found not to be a private folder of this
    // account after a read failed; empty when none is.
    std::string foreignDataFolder_;
    std::optional<ManagementRouteRequest> managementRouteRequest_;

    // Owned objects, built in this order.
    BackgroundWork background_;
    std::unique_ptr<ActivityLog> activity_;
    std::unique_ptr<ProtectedOperations> operations_;
    std::unique_ptr<VariableCatalog> variables_;
    std::unique_ptr<TerminalApprovals> terminals_;
    std::unique_ptr<ManagementRequests> management_;
    std::unique_ptr<SystemServices> services_;

    // Given by the creator.
    bool allowsProtectedInitialization_;

    // Plain state.
    std::optional<bool> secureKeyStorageAvailable_;
    std::optional<CodeSignatureIdentity> expectedShellHelperIdentity_;
    std::optional<CodeSignatureIdentity> expectedCommandIdentity_;
    std::unique_ptr<AgentServer> server_;
    // One per open data folder, each on its parent for the folder's own name.
    std::vector<FolderEntryWatch> openFolderWatches_;
    std::vector<std::unique_ptr<QSocketNotifier>> openFolderWakes_;
    std::unique_ptr<ManagementServer> managementServer_;
    std::unique_ptr<QTimer> agentObstacleWatch_;

    std::unique_ptr<ShellRelease> release_;
};

}  // namespace hushwarden
