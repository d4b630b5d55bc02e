// The operations the pages start: the variables' (handed to the store the start chose),
// the shell integration, open at login and relocation, and the approved terminals.
#include <unistd.h>

#include <algorithm>

#include <QPointer>

#include "app/model/AppModel.h"
#include "app/model/AuditDetails.h"

namespace hushwarden {
namespace {

bool sameTerminalIdentity(const ApprovedTerminal& a, const ApprovedTerminal& b) {
    return a.displayName == b.displayName && a.path == b.path && a.bundleIdentifier == b.bundleIdentifier &&
           a.teamIdentifier == b.teamIdentifier && a.signerKind == b.signerKind &&
           a.designatedRequirement == b.designatedRequirement;
}

}  // namespace

void AppModel::publishError(std::optional<std::string> message) {
    publish(errorMessage_, std::move(message), &AppModel::errorMessageChanged);
}

void AppModel::focusManagementWindow() {
    if (environment_.activateApplication) environment_.activateApplication();
    if (environment_.windowFocus) environment_.windowFocus->requestAppWindowFocus(AppWindowRole::management);
}

// ---- Variables ----

namespace {

// The pages may pass no completion; the stores always answer.
std::function<void(bool)> orNothing(std::function<void(bool)> completion) {
    if (completion) return completion;
    return [](bool) {};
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
    if (!isTeamSigned_) {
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

void AppModel::reloadApprovedTerminals() {
    if (isUIOperationInProgress()) return;
    auto discovered = terminalDiscovery_->installedTerminals();
    if (!isTeamSigned_) {
        for (auto& terminal : discovered) {
            const bool known = std::any_of(approvedTerminals_.begin(), approvedTerminals_.end(), [&](const auto& t) {
                return t.designatedRequirement == terminal.designatedRequirement;
            });
            if (!known) {
                auto list = approvedTerminals_;
                list.push_back(terminal);
                publish(approvedTerminals_, std::move(list), &AppModel::approvedTerminalsChanged);
            }
        }
        return;
    }
    try {
        applyApprovedTerminalSnapshot(approvedTerminalSnapshot_ ? settingsStore_->refreshApprovedTerminals(discovered)
                                                                : settingsStore_->initializeApprovedTerminals(discovered));
    } catch (const std::exception& error) {
        publish(approvedTerminalsLoadError_, std::optional<std::string>(error.what()),
                &AppModel::approvedTerminalsLoadErrorChanged);
        stopLocalAgent();
        publish(agentStatus_, std::string(AppModelTexts::approvedTerminalsUnavailable), &AppModel::agentStatusChanged);
        return;
    }
    startLocalAgent();
}

void AppModel::approvePreviewTerminal(ApprovedTerminal terminal) {
    terminal.isEnabled = true;
    auto list = approvedTerminals_;
    const auto same = std::find_if(list.begin(), list.end(), [&](const auto& t) {
        return t.designatedRequirement == terminal.designatedRequirement;
    });
    if (same != list.end()) {
        const bool manual = same->wasManuallyAdded || terminal.wasManuallyAdded;
        const Uuid id = same->id;
        *same = terminal;
        same->id = id;
        same->wasManuallyAdded = manual;
    } else {
        list.push_back(terminal);
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.displayName < b.displayName; });
    publish(approvedTerminals_, std::move(list), &AppModel::approvedTerminalsChanged);
}

void AppModel::performTerminalChange(GateHold gate, ApprovedTerminalSettingsMutation mutation,
                                     AuditTerminalDetail detail, std::function<void()> done) {
    auto* settings = settingsStore_.get();
    auto changed = std::make_shared<std::optional<ApprovedTerminalSettingsSnapshot>>();
    // The settings are the main thread's own: the change runs there.
    auto change = [settings, mutation = std::move(mutation), changed] {
        *changed = settings->applyApprovedTerminalMutation(mutation);
    };
    auto afterChange = [this, changed](const std::exception_ptr&) {
        if (*changed) applyApprovedTerminalSnapshot(**changed);
    };
    operations_->run(std::move(gate),
                     {AuditedOperationKind::terminalChange, AuditEventDetail(std::move(detail)), change, true, afterChange},
                     [this, done](ProtectedOperations::Result result, GateHold held) {
                         if (result.started && result.failure) {
                             reloadTerminalsAfterFailure();
                             publishError(ProtectedOperations::messageOf(result.failure));
                         }
                         held.release();
                         done();
                     });
}

void AppModel::reloadTerminalsAfterFailure() {
    try {
        applyApprovedTerminalSnapshot(settingsStore_->loadApprovedTerminalSnapshot());
    } catch (const std::exception& error) {
        approvedTerminalSnapshot_.reset();
        publish(approvedTerminals_, std::vector<ApprovedTerminal>{}, &AppModel::approvedTerminalsChanged);
        publish(approvedTerminalsLoadError_, std::optional<std::string>(error.what()),
                &AppModel::approvedTerminalsLoadErrorChanged);
        stopLocalAgent();
        publish(agentStatus_, std::string(AppModelTexts::approvedTerminalsUnavailable), &AppModel::agentStatusChanged);
    }
}

void AppModel::approveTerminal(ApprovedTerminal reviewed, std::function<void()> completion) {
    auto answer = [completion] {
        if (completion) completion();
    };
    auto gate = operations_->take();
    if (!gate) return answer();
    auto end = [&gate, answer] {
        gate->release();
        answer();
    };
    std::optional<ApprovedTerminal> current;
    try {
        current = terminalDiscovery_->approvedTerminal(reviewed.path, reviewed.wasManuallyAdded);
    } catch (const std::exception& error) {
        publishError(error.what());
        return end();
    }
    if (!sameTerminalIdentity(reviewed, *current)) {
        publishError(AppModelTexts::terminalChangedDuringReview);
        return end();
    }
    if (!isTeamSigned_) {
        approvePreviewTerminal(*current);
        return end();
    }
    if (!approvedTerminalSnapshot_) {
        publishError(sentence(ProtectedSettingsError::Code::migrationRequired));
        return end();
    }
    const bool known = std::any_of(approvedTerminals_.begin(), approvedTerminals_.end(), [&](const auto& t) {
        return t.designatedRequirement == current->designatedRequirement;
    });
    std::optional<AuditTerminalDetail> detail;
    try {
        detail = auditTerminalDetail(known ? AuditTerminalAction::enabled : AuditTerminalAction::added, *current);
    } catch (...) {
        publishError(HushwardenError(HushwardenError::Code::auditLogIntegrityFailure).what());
        return end();
    }
    performTerminalChange(
        std::move(*gate),
        ApprovedTerminalSettingsMutation{ApprovedTerminalSettingsMutation::Approve{*current, approvedTerminalSnapshot_->revision}},
        std::move(*detail), answer);
}

void AppModel::changeKnownTerminal(const ApprovedTerminal& terminal, AuditTerminalAction action,
                                   const std::function<void(std::vector<ApprovedTerminal>&)>& previewChange,
                                   const std::function<ApprovedTerminalSettingsMutation(const ApprovedTerminal&,
                                                                                        std::uint64_t)>& mutationFor,
                                   std::function<void()> completion) {
    auto answer = [completion] {
        if (completion) completion();
    };
    auto gate = operations_->take();
    if (!gate) return answer();
    auto end = [&gate, answer] {
        gate->release();
        answer();
    };
    const auto found = std::find_if(approvedTerminals_.begin(), approvedTerminals_.end(),
                                    [&](const auto& t) { return t.id == terminal.id; });
    if (found == approvedTerminals_.end()) return end();
    const ApprovedTerminal record = *found;
    if (!isTeamSigned_) {
        auto list = approvedTerminals_;
        previewChange(list);
        publish(approvedTerminals_, std::move(list), &AppModel::approvedTerminalsChanged);
        return end();
    }
    if (!approvedTerminalSnapshot_) {
        publishError(sentence(ProtectedSettingsError::Code::migrationRequired));
        return end();
    }
    std::optional<AuditTerminalDetail> detail;
    try {
        detail = auditTerminalDetail(action, record);
    } catch (...) {
        publishError(HushwardenError(HushwardenError::Code::auditLogIntegrityFailure).what());
        return end();
    }
    performTerminalChange(std::move(*gate), mutationFor(record, approvedTerminalSnapshot_->revision),
                          std::move(*detail), answer);
}

void AppModel::disableTerminal(ApprovedTerminal terminal, std::function<void()> completion) {
    changeKnownTerminal(
        terminal, AuditTerminalAction::disabled,
        [&](std::vector<ApprovedTerminal>& list) {
            for (auto& t : list) {
                if (t.id == terminal.id) t.isEnabled = false;
            }
        },
        [](const ApprovedTerminal& record, std::uint64_t revision) {
            return ApprovedTerminalSettingsMutation{ApprovedTerminalSettingsMutation::SetEnabled{
                record.id, record.designatedRequirement, false, revision}};
        },
        std::move(completion));
}

void AppModel::removeTerminal(ApprovedTerminal terminal, std::function<void()> completion) {
    changeKnownTerminal(
        terminal, AuditTerminalAction::removed,
        [&](std::vector<ApprovedTerminal>& list) { std::erase_if(list, [&](const auto& t) { return t.id == terminal.id; }); },
        [](const ApprovedTerminal& record, std::uint64_t revision) {
            return ApprovedTerminalSettingsMutation{
                ApprovedTerminalSettingsMutation::Remove{record.id, record.designatedRequirement, revision}};
        },
        std::move(completion));
}

}  // namespace hushwarden
