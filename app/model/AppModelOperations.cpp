// The operations the pages start: the variables' (handed to the store the start chose),
// the shell integration, open at login and relocation, and the approved terminals.
#include <unistd.h>

#include <algorithm>

#include <QPointer>

#include "app/model/AppModel.h"

namespace hushwarden {

void AppModel::publishError(std::optional<std::string> message) {
    publish(errorMessage_, std::move(message), &AppModel::errorMessageChanged);
}

void AppModel::focusManagementWindow() {
    if (environment_.activateApplication) environment_.activateApplication();
    if (environment_.windowFocus) environment_.windowFocus->requestAppWindowFocus(AppWindowRole::management);
}

// ---- Variables ----

namespace {

// The pages may pass no completion; the owners always answer.
template <class... Arguments>
std::function<void(Arguments...)> orNothing(std::function<void(Arguments...)> completion) {
    if (completion) return completion;
    return [](Arguments...) {};
}

}  // namespace

void AppModel::addSecret(SecretCreationRequest request, std::function<void(bool)> completion) {
    variables_->store().add(std::move(request), orNothing(std::move(completion)));
}

void AppModel::replaceSecret(VariableStore::Replacement replacement, std::function<void(bool)> completion) {
    variables_->store().replace(std::move(replacement), orNothing(std::move(completion)));
}

void AppModel::deleteSecret(SecretMetadata secret, std::function<void()> completion) {
    variables_->store().remove(std::move(secret), [completion = std::move(completion)](bool) {
        if (completion) completion();
    });
}

void AppModel::revealSecretValue(SecretMetadata secret,
                                 std::function<void(std::optional<RevealedSecretValue>)> completion) {
    variables_->store().reveal(std::move(secret), std::move(completion));
}

void AppModel::setSecretActive(SecretMetadata secret, bool isActive, std::function<void(bool)> completion) {
    variables_->store().setActive(std::move(secret), isActive, orNothing(std::move(completion)));
}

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
    variables_->planImport(std::move(folderPath), environment_.layout.home(), std::move(completion));
}

void AppModel::discardDotEnvImportPlanning() { variables_->discardPlanning(); }

void AppModel::importDotEnvPlan(DotEnvImportPlan plan, std::function<void(DotEnvImportResult)> completion) {
    variables_->store().importPlan(std::move(plan), std::move(completion));
}

// ---- Shell integration ----

bool AppModel::installShellIntegration() {
    publishError(std::nullopt);
    if (!canInstallShellIntegration_) {
        publishError(AppModelTexts::shellIntegrationNeedsSameTeam);
        return false;
    }
    auto gate = operations_->take();
    if (!gate) return false;
    try {
        if (!environment_.shellIntegration) throw HushwardenError(HushwardenError::Code::missingBundledHelper);
        environment_.shellIntegration->install();
    } catch (const std::exception& error) {
        publishError(error.what());
        gate->release();
        return false;
    }
    shellIntegrationInstallationIsSafe_ = true;
    publish(isShellIntegrationInstalled_, true, &AppModel::isShellIntegrationInstalledChanged);
    publish(agentStartFailed_, false, &AppModel::agentStartFailedChanged);
    publish(agentStatus_, std::string(AppModelTexts::shellIntegrationInstalled), &AppModel::agentStatusChanged);
    if (!isAgentReady_) startLocalAgent();
    gate->release();
    return true;
}

// ---- Open at login and relocation ----

namespace {
constexpr const char* choiceRecordedKey = "launchAtLogin.choiceRecorded";
constexpr const char* reopenSettingsKey = "applicationRelocation.reopenSettings";
}  // namespace

void AppModel::setOpenAtLogin(bool enabled) {
    publish(launchAtLoginError_, std::optional<std::string>{}, &AppModel::launchAtLoginErrorChanged);
    publish(applicationRelocationStatus_, applicationRelocationService_.status(),
            &AppModel::applicationRelocationStatusChanged);
    if (!isTeamSigned()) {
        publish(launchAtLoginStatus_, LaunchAtLoginServiceStatus::unavailable, &AppModel::launchAtLoginStatusChanged);
        publish(launchAtLoginError_, std::optional<std::string>(AppModelTexts::openAtLoginNeedsTeamSignedBuild),
                &AppModel::launchAtLoginErrorChanged);
        return;
    }
    std::optional<LaunchAtLoginServiceStatus> result;
    std::string failure;
    try {
        result = LaunchAtLoginServiceController::setEnabled(
            enabled, launchAtLoginService_, applicationRelocationStatus_ == ApplicationRelocationStatus::installed);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    refreshLoginAndRelocationStatus();
    if (!result) {
        publish(launchAtLoginError_, std::optional<std::string>(AppModelTexts::openAtLoginNotChangedPrefix + failure),
                &AppModel::launchAtLoginErrorChanged);
        refreshLaunchAtLoginOffer();
        return;
    }
    if (!enabled) return;
    if (*result != LaunchAtLoginServiceStatus::enabled && *result != LaunchAtLoginServiceStatus::requiresApproval) {
        publish(launchAtLoginError_, std::optional<std::string>(AppModelTexts::openAtLoginNotEnabled),
                &AppModel::launchAtLoginErrorChanged);
        refreshLaunchAtLoginOffer();
        return;
    }
    if (environment_.preferences != nullptr) environment_.preferences->setBoolean(choiceRecordedKey, true);
    publish(shouldOfferLaunchAtLogin_, false, &AppModel::shouldOfferLaunchAtLoginChanged);
}

void AppModel::dismissOpenAtLoginOffer() {
    publish(launchAtLoginError_, std::optional<std::string>{}, &AppModel::launchAtLoginErrorChanged);
    if (environment_.preferences != nullptr) environment_.preferences->setBoolean(choiceRecordedKey, true);
    publish(shouldOfferLaunchAtLogin_, false, &AppModel::shouldOfferLaunchAtLoginChanged);
}

void AppModel::openLoginItemsSettings() {
    if (environment_.preferences != nullptr) environment_.preferences->setBoolean(choiceRecordedKey, true);
    publish(shouldOfferLaunchAtLogin_, false, &AppModel::shouldOfferLaunchAtLoginChanged);
    launchAtLoginService_.openSystemSettingsLoginItems();
}

void AppModel::relocateToApplications(bool allowReplacement) {
    publish(applicationRelocationError_, std::optional<std::string>{}, &AppModel::applicationRelocationErrorChanged);
    publish(applicationRelocationStatus_, applicationRelocationService_.status(),
            &AppModel::applicationRelocationStatusChanged);
    if (!canOfferApplicationRelocation() || isApplicationRelocationInProgress_) return;
    publish(isApplicationRelocationInProgress_, true, &AppModel::isApplicationRelocationInProgressChanged);
    struct Installed {
        std::optional<std::string> path;
        std::string failure;
    };
    auto* service = &applicationRelocationService_;
    background_.run<Installed>(
        *fileWorker_,
        [service, allowReplacement]() {
            Installed installed;
            try {
                installed.path = service->install(allowReplacement);
            } catch (const std::exception& error) {
                installed.failure = error.what();
            }
            return installed;
        },
        [this](Installed installed) {
            auto fail = [this](std::string message) {
                publish(isApplicationRelocationInProgress_, false, &AppModel::isApplicationRelocationInProgressChanged);
                publish(applicationRelocationStatus_, applicationRelocationService_.status(),
                        &AppModel::applicationRelocationStatusChanged);
                if (message.empty()) {
                    message = ApplicationRelocationError::sentence(ApplicationRelocationError::Code::installationFailed);
                }
                publish(applicationRelocationError_, std::optional<std::string>(std::move(message)),
                        &AppModel::applicationRelocationErrorChanged);
            };
            if (!installed.path) return fail(installed.failure);
            if (environment_.preferences != nullptr) environment_.preferences->setBoolean(reopenSettingsKey, true);
            try {
                applicationRelocationService_.relaunch(*installed.path, static_cast<std::int32_t>(::getpid()));
            } catch (const std::exception& error) {
                if (environment_.preferences != nullptr) environment_.preferences->setBoolean(reopenSettingsKey, false);
                return fail(error.what());
            }
            if (environment_.terminateApplication) environment_.terminateApplication();
        });
}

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
