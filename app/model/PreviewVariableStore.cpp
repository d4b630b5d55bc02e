/*
 * Edits the preview's variables as a list the catalog holds: a change copies the list, works on
 * the copy and publishes it whole, so a rule that throws leaves the published list as it was. add,
 * setActive and switchActive do this through apply, which also reports or clears the error;
 * importPlan takes the same steps itself, since it answers with a result instead of a bool. remove
 * takes the gate and leaves the answer to the audited pipeline, while replace, reveal and the
 * protection level only publish a sentence and refuse. reload must come first, since it fills the
 * list and opens editing.
 */
#include "app/model/PreviewVariableStore.h"

#include "app/model/DevelopmentPreviewSecrets.h"
#include "app/model/ProtectedVariableStore.h"
#include "core/model/ActivationRules.h"
#include "platform/base/SecretMemory.h"

namespace hushwarden {
namespace {

std::optional<std::size_t> indexOf(const std::vector<SecretMetadata>& secrets, const Uuid& id) {
    for (std::size_t i = 0; i < secrets.size(); ++i) {
        if (secrets[i].id == id) return i;
    }
    return std::nullopt;
}

}  // namespace

PreviewVariableStore::PreviewVariableStore(VariableCatalog& catalog, ProtectedOperations& operations,
                                           std::function<Date()> now)
    : catalog_(catalog), operations_(operations), now_(std::move(now)) {}

// The list is published only after `change` has returned. Only a std::exception becomes a false
// answer; anything else passes on to the caller, which then gives no answer.
bool PreviewVariableStore::apply(const std::function<std::vector<SecretMetadata>()>& change) {
    std::vector<SecretMetadata> list;
    try {
        list = change();
    } catch (const std::exception& error) {
        catalog_.hooks().reportError(std::string(error.what()));
        return false;
    }
    catalog_.setSecrets(std::move(list));
    catalog_.hooks().reportError(std::nullopt);
    return true;
}

void PreviewVariableStore::reload() {
    // Changes made during the preview survive a reload: only an empty list is refilled.
    if (catalog_.secrets().empty()) catalog_.setSecrets(developmentPreviewSecrets());
    catalog_.setReleaseProtectionLevel(SecretReleaseProtectionLevel::requireConfirmation);
    catalog_.setCompatibilityState(SecretStoreCompatibilityState::current);
    // canEdit reads this state, so editing opens here, once the list is in place.
    catalog_.setListState(SecretListState::loaded());
}

bool PreviewVariableStore::canEdit() const { return catalog_.listState().isLoaded(); }

void PreviewVariableStore::add(SecretCreationRequest request, Answer answer) {
    answer(apply([&] {
        // Makes a plain copy of the typed value, which has to be wiped by hand. The `true` asks
        // for an active record.
        DevelopmentPreviewSecretPolicy::Request preview{request.name,       std::string(request.value.exposeText()),
                                                        request.note,       request.accessPolicy,
                                                        request.expiresAt, true,
                                                        Uuid::random(),     now_()};
        // The preview refuses any value but its placeholder by throwing: a real value
        // typed here is wiped on that way out too.
        const auto wipeValue = [&preview] { wipeSecretMemory(preview.value.data(), preview.value.size()); };
        auto list = catalog_.secrets();
        try {
            list.push_back(DevelopmentPreviewSecretPolicy::previewRecord(preview, list));
        } catch (...) {
            wipeValue();
            throw;
        }
        wipeValue();
        return list;
    }));
}

void PreviewVariableStore::replace(Replacement, Answer answer) {
    catalog_.hooks().reportError(std::string(AppModelTexts::storingNeedsTeamSignedBuild));
    answer(false);
}

void PreviewVariableStore::remove(SecretMetadata secret, Answer answer) {
    auto gate = operations_.take();
    // Another operation holds the gate: refused without a sentence.
    if (!gate) return answer(false);
    // Never runs: without an activity log the gate refuses with its sentence.
    VariableChange change{AuditedOperationKind::secretDelete, {secret.name}, secret.accessPolicy, [] {}, {}, false};
    runVariableChange(catalog_, operations_, std::move(*gate), std::move(change), std::move(answer));
}

void PreviewVariableStore::reveal(SecretMetadata, std::function<void(std::optional<RevealedSecretValue>)> answer) {
    catalog_.hooks().reportError(std::string(AppModelTexts::viewingNeedsTeamSignedBuild));
    answer(std::nullopt);
}

void PreviewVariableStore::setActive(SecretMetadata secret, bool isActive, Answer answer) {
    const auto& secrets = catalog_.secrets();
    const auto index = indexOf(secrets, secret.id);
    // The whole record is compared, not only its id, so a caller holding an outdated copy is
    // refused. Asking for the state the record already has also answers false.
    if (!index || !(secrets[*index] == secret) || secrets[*index].isActive == isActive) return answer(false);
    // `index` stays right inside the change, because apply replaces the catalog's list only after
    // the change returns.
    answer(apply([&] {
        auto list = secrets;
        list[*index] = SecretActivationPolicy::validateActivationChange(list[*index], isActive, secrets);
        return list;
    }));
}

void PreviewVariableStore::switchActive(SecretMetadata to, SecretMetadata from, Answer answer) {
    const auto& secrets = catalog_.secrets();
    const auto fromIndex = indexOf(secrets, from.id);
    const auto toIndex = indexOf(secrets, to.id);
    if (!fromIndex || !toIndex) return answer(false);
    if (!(secrets[*fromIndex] == from) || !(secrets[*toIndex] == to)) return answer(false);
    // `from` must be active and `to` inactive, so passing the same record twice is refused here
    // too.
    if (!from.isActive || to.isActive || from.name != to.name) return answer(false);
    answer(apply([&] {
        auto list = secrets;
        // The old record goes off first, so the second check sees a list where it is already
        // inactive. Both edits are published together; if the second throws, the first is dropped
        // with the copy.
        list[*fromIndex] = SecretActivationPolicy::validateActivationChange(list[*fromIndex], false, list);
        list[*toIndex] = SecretActivationPolicy::validateActivationChange(list[*toIndex], true, list);
        return list;
    }));
}

bool PreviewVariableStore::canSelectReleaseProtectionLevel(SecretReleaseProtectionLevel) const { return false; }

void PreviewVariableStore::setReleaseProtectionLevel(SecretReleaseProtectionLevel, Answer answer) {
    catalog_.hooks().reportError(std::string(AppModelTexts::releaseProtectionNeedsVariables));
    answer(false);
}

// All or nothing: if the second of three variables is refused, the answer is failed with 0 and the
// first is dropped with the local list.
void PreviewVariableStore::importPlan(DotEnvImportPlan plan, std::function<void(DotEnvImportResult)> answer) {
    auto list = catalog_.secrets();
    try {
        const auto folders = SecretAccessPolicy::canonicalDirectories({plan.directory});
        for (const auto& variable : plan.variables) {
            // Looks through the growing list, so variables imported earlier in the same plan count
            // as well.
            const bool active = !SecretScopeConflictPolicy::activeRecord(variable.name, std::nullopt, list);
            DevelopmentPreviewSecretPolicy::Request request{
                variable.name, std::string(DevelopmentPreviewSecretPolicy::placeholderValue),
                std::string(AppModelTexts::importedPreviewNote), SecretAccessPolicy::exactDirectories(folders),
                std::nullopt, active, Uuid::random(), now_()};
            list.push_back(DevelopmentPreviewSecretPolicy::previewRecord(request, list));
        }
    } catch (const std::exception& error) {
        // The message travels in the result; unlike apply, the error hook is not called.
        return answer(DotEnvImportResult{DotEnvImportResult::Kind::failed, 0, error.what()});
    }
    catalog_.setSecrets(std::move(list));
    catalog_.hooks().reportError(std::nullopt);
    answer(DotEnvImportResult{DotEnvImportResult::Kind::previewed, plan.variables.size(), {}});
}

}  // namespace hushwarden
