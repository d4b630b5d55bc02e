#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/folders/DotEnvImporter.h"
#include "app/modelrules/AppModelState.h"
#include "core/store/SecretStoreOperations.h"

namespace hushwarden {

// Where the variables live, as the model's operations see them. Two kinds, chosen once,
// when the start knows what the build may use: the protected store on this computer
// (ProtectedVariableStore), and the development preview's list in memory with its
// placeholder values (PreviewVariableStore). Each answers once, on the main thread,
// never throws, and puts the reason of a refusal or failure into the model's error
// message unless said otherwise.
class VariableStore {
public:
    using Answer = std::function<void(bool)>;

    using Replacement = SecretReplacementRequest;

    virtual ~VariableStore() = default;

    // Reads the list, the level and the compatibility state again.
    virtual void reload() = 0;
    [[nodiscard]] virtual bool canEdit() const = 0;

    virtual void add(SecretCreationRequest request, Answer answer) = 0;
    virtual void replace(Replacement replacement, Answer answer) = 0;
    virtual void remove(SecretMetadata secret, Answer answer) = 0;
    // The value only after its reveal was recorded.
    virtual void reveal(SecretMetadata secret, std::function<void(std::optional<RevealedSecretValue>)> answer) = 0;
    virtual void setActive(SecretMetadata secret, bool isActive, Answer answer) = 0;
    virtual void switchActive(SecretMetadata to, SecretMetadata from, Answer answer) = 0;

    [[nodiscard]] virtual bool canSelectReleaseProtectionLevel(SecretReleaseProtectionLevel level) const = 0;
    virtual void setReleaseProtectionLevel(SecretReleaseProtectionLevel level, Answer answer) = 0;

    // Stores the reviewed plan; the protected store then writes the selector and deletes
    // the sources.
    virtual void importPlan(DotEnvImportPlan plan, std::function<void(DotEnvImportResult)> answer) = 0;
};

}  // namespace hushwarden
