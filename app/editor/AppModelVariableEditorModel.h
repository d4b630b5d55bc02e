#pragma once

#include "app/editor/VariableEditorModel.h"

namespace hushwarden {

class AppModel;

// The editor over the application model: a save is the model's own add or replace, which
// runs the audited change, publishes the reason of a refusal and reloads the list. The
// model must outlive the adapter.
class AppModelVariableEditorModel final : public VariableEditorModel {
public:
    explicit AppModelVariableEditorModel(AppModel& model) : model_(model) {}

    [[nodiscard]] bool isTeamSigned() const override;
    [[nodiscard]] std::vector<SecretMetadata> secrets() const override;
    void addSecret(AddRequest request, Completion done) override;
    void replaceSecret(ReplaceRequest request, Completion done) override;

private:
    AppModel& model_;
};

}  // namespace hushwarden
