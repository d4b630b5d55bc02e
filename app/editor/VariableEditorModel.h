#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/model/Date.h"
#include "core/model/VariableRecords.h"
#include "core/model/VariableRequests.h"
#include "platform/base/SecretBytes.h"

namespace hushwarden {

// What the variable editor needs of the application model. The application wires this to
// its model; the editor's tests use a stand-in. Every call comes from the UI thread, and
// each completion must be called exactly once, on the UI thread, possibly before the call
// returns. Refusals and failures are reported by completing with false; the model shows
// its own message.
class VariableEditorModel {
public:
    using Completion = std::function<void(bool saved)>;

    // The request goes to the store as it is.
    using AddRequest = SecretCreationRequest;
    using ReplaceRequest = SecretReplacementRequest;

    virtual ~VariableEditorModel() = default;

    // False in a development preview: additions are memory-only samples.
    [[nodiscard]] virtual bool isTeamSigned() const = 0;
    // Every stored variable, as last published.
    [[nodiscard]] virtual std::vector<SecretMetadata> secrets() const = 0;

    virtual void addSecret(AddRequest request, Completion done) = 0;
    virtual void replaceSecret(ReplaceRequest request, Completion done) = 0;
};

}  // namespace hushwarden
