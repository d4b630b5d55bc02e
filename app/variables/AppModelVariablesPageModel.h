/*
 * Declares the bridge between the variables page and the application model. The page sees only the
 * abstract base, so it can be driven by another implementation without knowing the application
 * model. State is pulled through const getters, changes are announced by signals inherited from
 * the base, and slow results come back through callbacks.
 */
#pragma once

#include "app/variables/VariablesPageModel.h"

namespace hushwarden {

// A forward declaration is enough because only a reference is stored here; the source file
// includes the full type for its calls and signal pointers.
class AppModel;

// The page model over the application model's public interface. Every button of the page
// reaches the model's own operation; the model decides between the store and the
// development preview's memory list, and publishes the reason of a refusal itself.
class AppModelVariablesPageModel final : public VariablesPageModel {
    Q_OBJECT

public:
    // The model is taken by reference, so there is no null case to check later. Only the QObject
    // parent takes part in ownership.
    explicit AppModelVariablesPageModel(AppModel& model, QObject* parent = nullptr);

    [[nodiscard]] const std::vector<SecretMetadata>& secrets() const override;
    [[nodiscard]] SecretListState secretListState() const override;
    [[nodiscard]] SecretStoreCompatibilityState secretStoreCompatibilityState() const override;
    [[nodiscard]] std::optional<std::string> auditRecordingWarning() const override;
    [[nodiscard]] std::optional<std::string> approvedTerminalsLoadError() const override;
    [[nodiscard]] std::optional<std::string> openDataFolderSentence() const override;
    [[nodiscard]] bool isTeamSigned() const override;
    [[nodiscard]] bool canInstallShellIntegration() const override;
    [[nodiscard]] bool shellIntegrationInstallationIsSafe() const override;
    [[nodiscard]] bool agentStartFailed() const override;
    [[nodiscard]] bool agentRetryOffered() const override;
    [[nodiscard]] bool isUIOperationInProgress() const override;
    [[nodiscard]] bool canEditSecrets() const override;
    [[nodiscard]] bool isSecureKeyStorageAvailable() const override;
    [[nodiscard]] bool shouldOfferLaunchAtLogin() const override;
    [[nodiscard]] LaunchAtLoginServiceStatus launchAtLoginStatus() const override;
    [[nodiscard]] std::optional<std::string> launchAtLoginError() const override;
    [[nodiscard]] std::string accentStorageValue() const override;

    void startLocalAgent() override;
    void reloadSecrets() override;
    void setSecretActive(const SecretMetadata& secret, bool isActive) override;
    void switchActiveSecret(const SecretMetadata& target, const SecretMetadata& active) override;
    void deleteSecret(const SecretMetadata& secret) override;
    // The callback takes the revealed value by value, so the receiver owns it and decides how long
    // it lives. An empty optional means that no value came.
    void revealSecretValue(const SecretMetadata& secret,
                           std::function<void(std::optional<RevealedSecretValue>)> done) override;
    void importDotEnvPlan(DotEnvImportPlan plan, std::function<void(DotEnvImportResult)> done) override;
    void setOpenAtLogin(bool enabled) override;
    void dismissOpenAtLoginOffer() override;
    void openLoginItemsSettings() override;
    void resolveManagementMutationPrompt(ManagementMutationPromptResult result) override;
    [[nodiscard]] std::optional<ManagementMutationPrompt> managementMutationPrompt() const override;
    // The result is not marked nodiscard, unlike the getters, and this implementation gives the
    // same answer each time.
    bool planDotEnvImport(std::string folderPath,
                          std::function<void(std::optional<DotEnvImportPlan>, std::string)> done) override;
    void discardDotEnvImportPlanning() override;

private:
    // Not owned and never rebound: it must stay valid for as long as a getter or command can be
    // called.
    AppModel& model_;
};

}  // namespace hushwarden
