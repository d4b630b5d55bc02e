/*
 * Adapts the application model to the interface the variables page reads, keeping no state beyond
 * a reference to that model. Reads go straight through to the model at the time of the call, so
 * nothing here can go stale. News travels the other way: the constructor ties the model's change
 * signals to those of the base class, and a listener then calls the matching getter again.
 * Commands are passed on as they come, and the three operations that give a result later take a
 * callback for it.
 */
#include "app/variables/AppModelVariablesPageModel.h"

#include "app/model/AppModel.h"
#include "platform/base/SecretMemory.h"

namespace hushwarden {

// The parent may own this object, but the model is only borrowed and has to outlive it. A new
// change signal on the base class needs a row in this table too, or listeners are never told of
// that change through this adapter.
AppModelVariablesPageModel::AppModelVariablesPageModel(AppModel& model, QObject* parent)
    : VariablesPageModel(parent), model_(model) {
    // Each value's own signal passes on, so the page redraws only what a change touches.
    // Whether installing is safe follows what is installed.
    const std::pair<void (AppModel::*)(), ChangeSignal> relays[] = {
        {&AppModel::secretsChanged, &VariablesPageModel::secretsChanged},
        {&AppModel::secretListStateChanged, &VariablesPageModel::secretListStateChanged},
        {&AppModel::secretStoreCompatibilityStateChanged, &VariablesPageModel::secretStoreCompatibilityStateChanged},
        {&AppModel::auditRecordingWarningChanged, &VariablesPageModel::auditRecordingWarningChanged},
        {&AppModel::approvedTerminalsLoadErrorChanged, &VariablesPageModel::approvedTerminalsLoadErrorChanged},
        {&AppModel::openDataFolderChanged, &VariablesPageModel::openDataFolderChanged},
        {&AppModel::isTeamSignedChanged, &VariablesPageModel::isTeamSignedChanged},
        {&AppModel::canInstallShellIntegrationChanged, &VariablesPageModel::canInstallShellIntegrationChanged},
        {&AppModel::isShellIntegrationInstalledChanged, &VariablesPageModel::shellIntegrationInstallationIsSafeChanged},
        {&AppModel::agentStartFailedChanged, &VariablesPageModel::agentStartFailedChanged},
        {&AppModel::agentRetryOfferedChanged, &VariablesPageModel::agentStartFailedChanged},
        {&AppModel::isUIOperationInProgressChanged, &VariablesPageModel::isUIOperationInProgressChanged},
        {&AppModel::launchAtLoginStatusChanged, &VariablesPageModel::launchAtLoginStatusChanged},
        {&AppModel::shouldOfferLaunchAtLoginChanged, &VariablesPageModel::shouldOfferLaunchAtLoginChanged},
        {&AppModel::launchAtLoginErrorChanged, &VariablesPageModel::launchAtLoginErrorChanged},
        {&AppModel::accentStorageValueChanged, &VariablesPageModel::accentStorageValueChanged},
        {&AppModel::managementMutationPromptChanged, &VariablesPageModel::managementMutationPromptChanged},
    };
    // Signal is connected to signal, so no slot is needed in between. Two rows may share a target:
    // a change of agentRetryOffered alone still emits agentStartFailedChanged. With this object as
    // the receiver, Qt drops the connections when it is destroyed, even if the model lives on.
    for (const auto& [from, to] : relays) connect(&model_, from, this, to);
}

// Hands on the model's own reference without a copy, so how long it stays valid is up to the
// model. Read it again after secretsChanged rather than keeping it.
const std::vector<SecretMetadata>& AppModelVariablesPageModel::secrets() const { return model_.secrets(); }
SecretListState AppModelVariablesPageModel::secretListState() const { return model_.secretListState(); }
SecretStoreCompatibilityState AppModelVariablesPageModel::secretStoreCompatibilityState() const {
    return model_.secretStoreCompatibilityState();
}
std::optional<std::string> AppModelVariablesPageModel::auditRecordingWarning() const {
    return model_.auditRecordingWarning();
}
std::optional<std::string> AppModelVariablesPageModel::approvedTerminalsLoadError() const {
    return model_.approvedTerminalsLoadError();
}
// The signal that goes with this value is openDataFolderChanged.
std::optional<std::string> AppModelVariablesPageModel::openDataFolderSentence() const {
    return model_.openDataFolderSentence();
}
bool AppModelVariablesPageModel::isTeamSigned() const { return model_.isTeamSigned(); }
bool AppModelVariablesPageModel::canInstallShellIntegration() const { return model_.canInstallShellIntegration(); }
// Has no signal of the same name on the model's side: the relay fires when the installed state
// changes, and the answer is then read from here.
bool AppModelVariablesPageModel::shellIntegrationInstallationIsSafe() const {
    return model_.shellIntegrationInstallationIsSafe();
}
bool AppModelVariablesPageModel::agentStartFailed() const { return model_.agentStartFailed(); }
// Shares agentStartFailedChanged with the getter above, so a listener to that signal has to read
// both values.
bool AppModelVariablesPageModel::agentRetryOffered() const { return model_.agentRetryOffered(); }
bool AppModelVariablesPageModel::isUIOperationInProgress() const { return model_.isUIOperationInProgress(); }
bool AppModelVariablesPageModel::canEditSecrets() const { return model_.canEditSecrets(); }
bool AppModelVariablesPageModel::isSecureKeyStorageAvailable() const { return model_.isSecureKeyStorageAvailable(); }
bool AppModelVariablesPageModel::shouldOfferLaunchAtLogin() const { return model_.shouldOfferLaunchAtLogin(); }
LaunchAtLoginServiceStatus AppModelVariablesPageModel::launchAtLoginStatus() const {
    return model_.launchAtLoginStatus();
}
std::optional<std::string> AppModelVariablesPageModel::launchAtLoginError() const { return model_.launchAtLoginError(); }
std::string AppModelVariablesPageModel::accentStorageValue() const { return model_.accentStorageValue(); }

// Neither this nor the other void commands report success to the caller; what they change shows in
// the getters and relayed signals.
void AppModelVariablesPageModel::startLocalAgent() { model_.startLocalAgent(); }
void AppModelVariablesPageModel::reloadSecrets() { model_.reloadSecrets(); }

// Every completion below may run after the page went: the page guards its own callbacks,
// and these adapters hold nothing of the page.

void AppModelVariablesPageModel::setSecretActive(const SecretMetadata& secret, bool isActive) {
    model_.setSecretActive(secret, isActive);
}

void AppModelVariablesPageModel::switchActiveSecret(const SecretMetadata& target, const SecretMetadata& active) {
    // Both parameters have the same type, so swapping them would compile: the secret to switch to
    // comes first, the one now active second.
    model_.switchActiveSecret(target, active);
}

void AppModelVariablesPageModel::deleteSecret(const SecretMetadata& secret) { model_.deleteSecret(secret); }

void AppModelVariablesPageModel::revealSecretValue(const SecretMetadata& secret,
                                                   std::function<void(std::optional<RevealedSecretValue>)> done) {
    // The lambda owns the callback and captures neither this nor the model, so it can outlive the
    // adapter. An empty optional is passed on like a value, leaving the taker to handle both.
    model_.revealSecretValue(secret, [done = std::move(done)](std::optional<RevealedSecretValue> revealed) {
        // Without a taker the value is wiped here, when `revealed` goes.
        if (done) done(std::move(revealed));
    });
}

void AppModelVariablesPageModel::importDotEnvPlan(DotEnvImportPlan plan, std::function<void(DotEnvImportResult)> done) {
    // The plan is moved, so the caller's own copy is the only one left if it still needs it. The
    // wrapper lets a caller pass an empty callback, which a bare std::function call would answer
    // with an exception.
    model_.importDotEnvPlan(std::move(plan), [done = std::move(done)](DotEnvImportResult result) {
        if (done) done(std::move(result));
    });
}

bool AppModelVariablesPageModel::planDotEnvImport(
    std::string folderPath, std::function<void(std::optional<DotEnvImportPlan>, std::string)> done) {
    // Here the callback goes on without a wrapper, so the model receives exactly what the caller
    // gave.
    model_.planDotEnvImport(std::move(folderPath), std::move(done));
    // True on every call, whatever becomes of the folder: the plan or the message comes through
    // the callback alone.
    return true;
}

void AppModelVariablesPageModel::discardDotEnvImportPlanning() { model_.discardDotEnvImportPlanning(); }

void AppModelVariablesPageModel::setOpenAtLogin(bool enabled) { model_.setOpenAtLogin(enabled); }
void AppModelVariablesPageModel::dismissOpenAtLoginOffer() { model_.dismissOpenAtLoginOffer(); }
void AppModelVariablesPageModel::openLoginItemsSettings() { model_.openLoginItemsSettings(); }

std::optional<ManagementMutationPrompt> AppModelVariablesPageModel::managementMutationPrompt() const {
    return model_.managementMutationPrompt();
}

// The value arrives in wiped memory of its own and moves on to the model's waiting request.
void AppModelVariablesPageModel::resolveManagementMutationPrompt(ManagementMutationPromptResult result) {
    model_.resolveManagementMutationPrompt(std::move(result));
}

}  // namespace hushwarden
