#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "app/model/Published.h"
#include "app/modelrules/AppModelState.h"
#include "app/work/BackgroundWork.h"
#include "app/model/VariableStore.h"
#include "app/modelrules/WindowRoles.h"
#include "core/store/SecureSecretStore.h"

namespace hushwarden {

class Cancellation;

// The variables as the model keeps them: the list the pages observe with its state, the
// level of release protection and the store's compatibility, the store they come from
// (chosen once, see useStore), the protected secret store underneath, and the reading of
// folders for an import plan. Main thread only.
class VariableCatalog final : public QObject {
    Q_OBJECT

public:
    // What the variables ask of the model around them.
    struct Hooks {
        // Publishes, and reads, the model's error message.
        std::function<void(std::optional<std::string>)> reportError;
        std::function<std::optional<std::string>()> currentError;
        // Brings the application and its management window forward after a change.
        std::function<void()> focusManagementWindow;
        // Brings the window of `role` forward.
        std::function<void(AppWindowRole)> requestWindowFocus;
        // The reminders of expiring variables are planned again (asking for permission
        // first when `requestAuthorization`).
        std::function<void(bool requestAuthorization)> planExpirations;
        // The list could not be read: the local services stop, with `status` as their line.
        std::function<void(const char* status)> listUnavailable;
    };

    VariableCatalog(std::unique_ptr<SecureSecretStore> secureStore, BackgroundWork& background, Hooks hooks,
                    QObject* parent = nullptr);
    ~VariableCatalog() override;

    // ---- Published ----
    [[nodiscard]] const std::vector<SecretMetadata>& secrets() const noexcept { return secrets_; }
    [[nodiscard]] const SecretListState& listState() const noexcept { return listState_; }
    [[nodiscard]] SecretReleaseProtectionLevel releaseProtectionLevel() const noexcept { return level_; }
    [[nodiscard]] SecretStoreCompatibilityState compatibilityState() const noexcept { return compatibility_; }

    // The store the operations use; the development preview's until useStore chose another.
    [[nodiscard]] VariableStore& store() noexcept { return *store_; }
    [[nodiscard]] const VariableStore& store() const noexcept { return *store_; }
    void useStore(std::unique_ptr<VariableStore> store);
    [[nodiscard]] SecureSecretStore& secureStore() noexcept { return *secureStore_; }
    [[nodiscard]] const Hooks& hooks() const noexcept { return hooks_; }

    // ---- For the stores and the command-line requests ----
    void setSecrets(std::vector<SecretMetadata> secrets);
    void setListState(SecretListState state);
    void setReleaseProtectionLevel(SecretReleaseProtectionLevel level);
    void setCompatibilityState(SecretStoreCompatibilityState state);
    // The blocked state of a copy that could not start safely.
    void showUnsafe();
    [[nodiscard]] const SecretMetadata* find(const Uuid& id) const;

    // ---- Import planning ----
    // Reads and parses a folder's dotenv files on the file pool (fileWorkPool), apart from
    // the model's other background work: a folder on a mount that stopped answering holds
    // up neither a later folder nor the model's end, which never waits for a plan. Only the
    // newest request is answered: a plan that finishes after another folder was chosen (or
    // after discardPlanning) is dropped, so it can never replace the plan under review.
    void planImport(std::string folderPath, std::string home,
                    std::function<void(std::optional<DotEnvImportPlan>, std::string)> completion);
    void discardPlanning();
    [[nodiscard]] BackgroundWork& background() noexcept { return background_; }

signals:
    void secretsChanged();
    void listStateChanged();
    void releaseProtectionLevelChanged();
    void compatibilityStateChanged();

private:
    template <class T>
    void publish(T& field, T value, void (VariableCatalog::*signal)()) {
        publishValue(this, field, std::move(value), signal);
    }

    BackgroundWork& background_;
    Hooks hooks_;
    std::vector<SecretMetadata> secrets_;
    SecretListState listState_ = SecretListState::loading();
    SecretReleaseProtectionLevel level_ = SecretReleaseProtectionLevel::requireConfirmation;
    SecretStoreCompatibilityState compatibility_ = SecretStoreCompatibilityState::current;
    std::uint64_t planGeneration_ = 0;
    // Ends the wait of the newest plan's worker, so that a plan left in a folder that does
    // not answer holds no thread of the file pool.
    std::shared_ptr<Cancellation> planCancel_;

    // The plans' own: a plan still waiting is dropped with the catalog, never waited for.
    BackgroundWork planning_;

    std::unique_ptr<SecureSecretStore> secureStore_;
    std::unique_ptr<VariableStore> store_;
};

}  // namespace hushwarden
