#pragma once

#include <functional>

#include "app/model/ProtectedOperations.h"
#include "app/model/VariableCatalog.h"
#include "app/model/VariableStore.h"

namespace hushwarden {

// The development preview's variables: a list in memory, filled with the fixed samples,
// that takes only the placeholder value. Nothing is saved and nothing protected is read;
// what needs the protected store (a replacement, a reveal, the level of release
// protection) is refused with its sentence. A delete goes to the gate like everywhere
// else, and the gate refuses it, since the preview has no activity log.
class PreviewVariableStore final : public VariableStore {
public:
    // `now` dates the records the preview adds.
    PreviewVariableStore(VariableCatalog& catalog, ProtectedOperations& operations, std::function<Date()> now);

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
    // Publishes `list` and clears the error, or says why the list stays as it was.
    bool apply(const std::function<std::vector<SecretMetadata>()>& change);

    VariableCatalog& catalog_;
    ProtectedOperations& operations_;
    std::function<Date()> now_;
};

}  // namespace hushwarden
