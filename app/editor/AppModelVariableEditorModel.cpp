#include "app/editor/AppModelVariableEditorModel.h"

#include "app/model/AppModel.h"

namespace hushwarden {

namespace {

// The model answers once; a missing completion is still answered, so the editor's
// "saving" state always ends.
std::function<void(bool)> once(VariableEditorModel::Completion done) {
    return [done = std::move(done)](bool saved) {
        if (done) done(saved);
    };
}

}  // namespace

bool AppModelVariableEditorModel::isTeamSigned() const { return model_.isTeamSigned(); }

std::vector<SecretMetadata> AppModelVariableEditorModel::secrets() const { return model_.secrets(); }

void AppModelVariableEditorModel::addSecret(AddRequest request, Completion done) {
    // The value moves into the model's wiped memory; nothing of it stays in the request.
    model_.addSecret(std::move(request), once(std::move(done)));
}

void AppModelVariableEditorModel::replaceSecret(ReplaceRequest request, Completion done) {
    model_.replaceSecret(std::move(request), once(std::move(done)));
}

}  // namespace hushwarden
