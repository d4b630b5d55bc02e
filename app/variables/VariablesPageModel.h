#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "app/folders/DotEnvImporter.h"
#include "app/modelrules/AppModelState.h"
#include "core/model/ActivationRules.h"
#include "core/model/PresentationRules.h"
#include "core/model/VariableRecords.h"

namespace hushwarden {

// What the variables page needs of the application model, and nothing more: its published
// values and the operations behind the page's buttons. The application hands the page the
// adapter over AppModel; tests hand it a fake. Every member runs on the main thread, and
// each value read here has its own change signal, emitted after it changed.
class VariablesPageModel : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    [[nodiscard]] virtual const std::vector<SecretMetadata>& secrets() const = 0;
    [[nodiscard]] virtual SecretListState secretListState() const = 0;
    [[nodiscard]] virtual SecretStoreCompatibilityState secretStoreCompatibilityState() const = 0;
    [[nodiscard]] virtual std::optional<std::string> auditRecordingWarning() const = 0;
    [[nodiscard]] virtual std::optional<std::string> approvedTerminalsLoadError() const = 0;
    // A data folder others may change, when it is why something could not be read: the
    // sentence that names it and what puts it right (see AppModel::openDataFolder).
    [[nodiscard]] virtual std::optional<std::string> openDataFolderSentence() const = 0;
    [[nodiscard]] virtual bool isTeamSigned() const = 0;
    [[nodiscard]] virtual bool canInstallShellIntegration() const = 0;
    [[nodiscard]] virtual bool shellIntegrationInstallationIsSafe() const = 0;
    [[nodiscard]] virtual bool agentStartFailed() const = 0;
    // A failed start may be tried again (see AppModel); announced as agentStartFailedChanged.
    [[nodiscard]] virtual bool agentRetryOffered() const = 0;
    [[nodiscard]] virtual bool isUIOperationInProgress() const = 0;
    [[nodiscard]] virtual bool canEditSecrets() const = 0;
    [[nodiscard]] virtual bool isSecureKeyStorageAvailable() const = 0;
    [[nodiscard]] virtual bool shouldOfferLaunchAtLogin() const = 0;
    [[nodiscard]] virtual LaunchAtLoginServiceStatus launchAtLoginStatus() const = 0;
    [[nodiscard]] virtual std::optional<std::string> launchAtLoginError() const = 0;
    [[nodiscard]] virtual std::string accentStorageValue() const = 0;

    virtual void startLocalAgent() = 0;
    virtual void reloadSecrets() = 0;
    virtual void setSecretActive(const SecretMetadata& secret, bool isActive) = 0;
    virtual void switchActiveSecret(const SecretMetadata& target, const SecretMetadata& active) = 0;
    virtual void deleteSecret(const SecretMetadata& secret) = 0;
    // Calls `done` on the main thread with the value, or with nothing after a refusal
    // (which the model reports through its error message).
    virtual void revealSecretValue(const SecretMetadata& secret,
                                   std::function<void(std::optional<RevealedSecretValue>)> done) = 0;
    // Never fails by throwing: every outcome is a result.
    virtual void importDotEnvPlan(DotEnvImportPlan plan, std::function<void(DotEnvImportResult)> done) = 0;
    virtual void setOpenAtLogin(bool enabled) = 0;
    virtual void dismissOpenAtLoginOffer() = 0;
    virtual void openLoginItemsSettings() = 0;
    virtual void resolveManagementMutationPrompt(ManagementMutationPromptResult result) = 0;

    // The command-line request waiting for its sheet, if any. A model without a command
    // line never has one.
    [[nodiscard]] virtual std::optional<ManagementMutationPrompt> managementMutationPrompt() const {
        return std::nullopt;
    }
    // Builds the import plan of a folder through the model, which answers only the folder
    // chosen last; `done` gets the plan or the failure's sentence, on the main thread.
    // False: the model builds no plans, and the page builds its own.
    virtual bool planDotEnvImport(std::string folderPath,
                                  std::function<void(std::optional<DotEnvImportPlan>, std::string)> done) {
        (void)folderPath;
        (void)done;
        return false;
    }
    // The page left the folder it asked for: its late plan is dropped.
    virtual void discardDotEnvImportPlanning() {}

    using ChangeSignal = void (VariablesPageModel::*)();
    // Every change signal below, the list first.
    [[nodiscard]] static const std::vector<ChangeSignal>& changeSignals();

signals:
    void secretsChanged();
    void secretListStateChanged();
    void secretStoreCompatibilityStateChanged();
    void auditRecordingWarningChanged();
    void approvedTerminalsLoadErrorChanged();
    void openDataFolderChanged();
    void isTeamSignedChanged();
    void canInstallShellIntegrationChanged();
    void shellIntegrationInstallationIsSafeChanged();
    void agentStartFailedChanged();
    void isUIOperationInProgressChanged();
    void launchAtLoginStatusChanged();
    void shouldOfferLaunchAtLoginChanged();
    void launchAtLoginErrorChanged();
    void accentStorageValueChanged();
    void managementMutationPromptChanged();
};

}  // namespace hushwarden
