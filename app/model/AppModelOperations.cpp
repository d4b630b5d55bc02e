// The operations the pages start: the variables' (handed to the store the start chose),
// the shell integration, open at login and relocation, and the approved terminals.
#include <unistd.h>

#include <algorithm>

#include <QPointer>

#include "app/model/AppModel.h"

namespace hushwarden {

// Passing std::nullopt leaves no error message. Going through publish ties the new value to
// errorMessageChanged, which a direct assignment to errorMessage_ would not emit.
void AppModel::publishError(std::optional<std::string> message) {
    publish(errorMessage_, std::move(message), &AppModel::errorMessageChanged);
}

// Activates the application first and then asks for the management window. Either hook may be
// unset in the environment, and its step is then skipped.
void AppModel::focusManagementWindow() {
    if (environment_.activateApplication) environment_.activateApplication();
    if (environment_.windowFocus) environment_.windowFocus->requestAppWindowFocus(AppWindowRole::management);
}

// ---- Variables ----

namespace {

// The pages may pass no completion; the owners always answer.
template <class... Arguments>
std::function<void(Arguments...)> orNothing(std::function<void(Arguments...)> completion) {
    // Calling an empty std::function throws std::bad_function_call, so an empty one is swapped for
    // a lambda that takes the same arguments and does nothing. The argument types are deduced:
    // std::function<void(bool)> gives a no-op taking a bool, std::function<void()> one taking
    // nothing.
    if (completion) return completion;
    return [](Arguments...) {};
}

}  // namespace

// The store is fetched through variables_ on each call and not kept here, as in the other
// operations on variables.
void AppModel::addSecret(SecretCreationRequest request, std::function<void(bool)> completion) {
    variables_->store().add(std::move(request), orNothing(std::move(completion)));
}

void AppModel::replaceSecret(VariableStore::Replacement replacement, std::function<void(bool)> completion) {
    variables_->store().replace(std::move(replacement), orNothing(std::move(completion)));
}

void AppModel::deleteSecret(SecretMetadata secret, std::function<void()> completion) {
    // The store reports a bool but the page's completion takes none, so this lambda drops it and
    // does orNothing's empty check itself. The completion therefore runs after a failed removal
    // too and must not be read as success.
    variables_->store().remove(std::move(secret), [completion = std::move(completion)](bool) {
        if (completion) completion();
    });
}

void AppModel::revealSecretValue(SecretMetadata secret,
                                 std::function<void(std::optional<RevealedSecretValue>)> completion) {
    // The completion goes on as given, without orNothing, so pass a real one. It receives
    // std::nullopt when no value was revealed.
    variables_->store().reveal(std::move(secret), std::move(completion));
}

void AppModel::setSecretActive(SecretMetadata secret, bool isActive, std::function<void(bool)> completion) {
    variables_->store().setActive(std::move(secret), isActive, orNothing(std::move(completion)));
}

// Both parameters have the same type, so swapped arguments would still compile: the variable to
// activate comes first, the one it replaces second.
void AppModel::switchActiveSecret(SecretMetadata to, SecretMetadata from, std::function<void(bool)> completion) {
    variables_->store().switchActive(std::move(to), std::move(from),
                                     orNothing(std::move(completion)));
}

bool AppModel::canSelectReleaseProtectionLevel(SecretReleaseProtectionLevel level) const {
    return variables_->store().canSelectReleaseProtectionLevel(level);
}

void AppModel::setReleaseProtectionLevel(SecretReleaseProtectionLevel level, std::function<void(bool)> completion) {
    variables_->store().setReleaseProtectionLevel(level, orNothing(std::move(completion)));
}

void AppModel::planDotEnvImport(std::string folderPath,
                                std::function<void(std::optional<DotEnvImportPlan>, std::string)> completion) {
    // The home folder comes from the environment's layout, not from the caller, so a world with
    // another layout plans against its own home.
    variables_->planImport(std::move(folderPath), environment_.layout.home(), std::move(completion));
}

void AppModel::discardDotEnvImportPlanning() { variables_->discardPlanning(); }

void AppModel::importDotEnvPlan(DotEnvImportPlan plan, std::function<void(DotEnvImportResult)> completion) {
    variables_->store().importPlan(std::move(plan), std::move(completion));
}

// ---- Shell integration ----

bool AppModel::installShellIntegration(std::function<void(bool)> finished) {
    // There are two results: the bool returned to the caller at once, and the one handed to
    // finished.
    return services_->installShellIntegration(std::move(finished));
}

void AppModel::setOpenAtLogin(bool enabled) { services_->setOpenAtLogin(enabled); }

void AppModel::dismissOpenAtLoginOffer() { services_->dismissOpenAtLoginOffer(); }

void AppModel::openLoginItemsSettings() { services_->openLoginItemsSettings(); }

void AppModel::relocateToApplications(bool allowReplacement) { services_->relocate(allowReplacement); }

// ---- Approved terminals ----

void AppModel::reloadApprovedTerminals() { terminals_->refresh(); }

void AppModel::approveTerminal(ApprovedTerminal reviewed, std::function<void()> completion) {
    terminals_->approve(std::move(reviewed), orNothing(std::move(completion)));
}

void AppModel::disableTerminal(ApprovedTerminal terminal, std::function<void()> completion) {
    terminals_->disable(std::move(terminal), orNothing(std::move(completion)));
}

void AppModel::removeTerminal(ApprovedTerminal terminal, std::function<void()> completion) {
    terminals_->remove(std::move(terminal), orNothing(std::move(completion)));
}

}  // namespace hushwarden
