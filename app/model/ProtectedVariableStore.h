#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/model/ProtectedOperations.h"
#include "app/model/VariableCatalog.h"
#include "app/model/VariableStore.h"
#include "app/ports/ReleaseNotificationCoordinating.h"

namespace hushwarden {

// The audited change of variables every editing operation makes once it holds the gate:
// its activity detail (an error said, never swallowed, when it cannot be made), the
// change through the pipeline, the window brought forward and the list reloaded after
// success (and after a failure too with `reloadAfterFailure`), the failure's message,
// `onSuccess`, the gate given back, then `answer` with whether the change happened.
struct VariableChange {
    AuditedOperationKind kind = AuditedOperationKind::secretReplace;
    std::vector<std::string> names;
    SecretAccessPolicy accessPolicy = SecretAccessPolicy::global();
    std::function<void()> change;
    std::function<void()> onSuccess;
    bool reloadAfterFailure = false;
};
void runVariableChange(VariableCatalog& catalog, ProtectedOperations& operations, GateHold gate,
                       VariableChange change, VariableStore::Answer answer);

// The variables in the protected store on this computer: every change is a protected
// operation through the pipeline, and the list is read back after it.
class ProtectedVariableStore final : public VariableStore {
public:
    // `secureKeyStorageAvailable`: whether the device key could be opened at the start.
    // `notifications` may be null.
    ProtectedVariableStore(VariableCatalog& catalog, ProtectedOperations& operations, bool secureKeyStorageAvailable,
                           ReleaseNotificationCoordinating* notifications);

    void reload() override;
    [[nodiscard]] bool canEdit() const override;
    void add(SecretCreationRequest request, Answer answer) override;
    void replace(Replacement replacement, Answer answer) override;
    void remove(SecretMetadata secret, Answer answer) override;
    void reveal(SecretMetadata secret, std::function<void(std::optional<RevealedSecretValue>)> answer) override;
    void setActive(SecretMetadata secret, bool isActive, Answer answer) override;
    void switchActive(SecretMetadata to, SecretMetadata from, Answer answer) override;
    [[nodiscard]] bool canSelectReleaseProtectionLevel(SecretReleaseProtectionLevel level) const override;
    void setReleaseProtectionLevel(SecretReleaseProtectionLevel level, Answer answer) override;
    void importPlan(DotEnvImportPlan plan, std::function<void(DotEnvImportResult)> answer) override;

private:
    void showLoadFailure(const std::string& message);
    void recordReveal(SecretMetadata record, SecretBytes value, GateHold gate,
                      std::function<void(std::optional<RevealedSecretValue>)> answer);
    void storeImport(GateHold gate, DotEnvImportPlan plan, AuditEventDetail detail,
                     std::function<void(DotEnvImportResult)> answer);
    void cleanUpImportSources(GateHold gate, std::shared_ptr<DotEnvImportPlan> plan,
                              std::function<void(DotEnvImportResult)> answer);
    // Says `sentence`, gives the gate back when one is held, then answers.
    void refuse(const char* sentence, const Answer& answer, std::optional<GateHold>* gate = nullptr);
    [[nodiscard]] std::function<void()> replanIfDated(bool dated);

    VariableCatalog& catalog_;
    ProtectedOperations& operations_;
    SecureSecretStore& store_;
    bool secureKeyStorageAvailable_;
    ReleaseNotificationCoordinating* notifications_;
};

}  // namespace hushwarden
