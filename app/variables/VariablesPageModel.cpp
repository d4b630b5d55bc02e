#include "app/variables/VariablesPageModel.h"

#include "app/model/AppModel.h"
#include "platform/base/SecretMemory.h"

namespace hushwarden {

AppModelVariablesPageModel::AppModelVariablesPageModel(AppModel& model, QObject* parent)
    : VariablesPageModel(parent), model_(model) {
    // One page signal for every value the page reads: the page redraws as a whole.
    for (const auto signal :
         {&AppModel::secretsChanged, &AppModel::secretListStateChanged, &AppModel::secretStoreCompatibilityStateChanged,
          &AppModel::auditRecordingWarningChanged, &AppModel::approvedTerminalsLoadErrorChanged,
          &AppModel::isTeamSignedChanged, &AppModel::canInstallShellIntegrationChanged,
          &AppModel::isShellIntegrationInstalledChanged, &AppModel::agentStartFailedChanged,
          &AppModel::isUIOperationInProgressChanged, &AppModel::launchAtLoginStatusChanged,
          &AppModel::shouldOfferLaunchAtLoginChanged, &AppModel::launchAtLoginErrorChanged,
          &AppModel::accentStorageValueChanged}) {
        connect(&model_, signal, this, &VariablesPageModel::changed);
    }
}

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
bool AppModelVariablesPageModel::isTeamSigned() const { return model_.isTeamSigned(); }
bool AppModelVariablesPageModel::canInstallShellIntegration() const { return model_.canInstallShellIntegration(); }
bool AppModelVariablesPageModel::shellIntegrationInstallationIsSafe() const {
    return model_.shellIntegrationInstallationIsSafe();
}
bool AppModelVariablesPageModel::agentStartFailed() const { return model_.agentStartFailed(); }
bool AppModelVariablesPageModel::isUIOperationInProgress() const { return model_.isUIOperationInProgress(); }
bool AppModelVariablesPageModel::canEditSecrets() const { return model_.canEditSecrets(); }
bool AppModelVariablesPageModel::isSecureKeyStorageAvailable() const { return model_.isSecureKeyStorageAvailable(); }
bool AppModelVariablesPageModel::shouldOfferLaunchAtLogin() const { return model_.shouldOfferLaunchAtLogin(); }
LaunchAtLoginServiceStatus AppModelVariablesPageModel::launchAtLoginStatus() const {
    return model_.launchAtLoginStatus();
}
std::optional<std::string> AppModelVariablesPageModel::launchAtLoginError() const { return model_.launchAtLoginError(); }
std::string AppModelVariablesPageModel::accentStorageValue() const { return model_.accentStorageValue(); }

void AppModelVariablesPageModel::startLocalAgent() { model_.startLocalAgent(); }
void AppModelVariablesPageModel::reloadSecrets() { model_.reloadSecrets(); }

void AppModelVariablesPageModel::setSecretActive(const SecretMetadata& secret, bool isActive) {
    if (!model_.isTeamSigned()) (void)model_.previewSetSecretActive(secret, isActive);
}

void AppModelVariablesPageModel::switchActiveSecret(const SecretMetadata& target, const SecretMetadata& active) {
    if (!model_.isTeamSigned()) (void)model_.previewSwitchActiveSecret(target, active);
}

void AppModelVariablesPageModel::deleteSecret(const SecretMetadata&) {}

void AppModelVariablesPageModel::revealSecretValue(const SecretMetadata&,
                                                   std::function<void(std::optional<RevealedSecretValue>)> done) {
    if (done) done(std::nullopt);
}

void AppModelVariablesPageModel::importDotEnvPlan(DotEnvImportPlan, std::function<void(DotEnvImportResult)> done) {
    if (done) done(DotEnvImportResult{DotEnvImportResult::Kind::failed, 0, "This copy cannot import yet."});
}

void AppModelVariablesPageModel::setOpenAtLogin(bool) {}
void AppModelVariablesPageModel::dismissOpenAtLoginOffer() {}
void AppModelVariablesPageModel::openLoginItemsSettings() {}
// The value arrives in wiped memory of its own and is wiped when it goes out of scope here.
void AppModelVariablesPageModel::resolveManagementMutationPrompt(ManagementMutationPromptResult) {}

}  // namespace hushwarden
