// The protected operations the pages start: variable changes, reveal, the level of
// release protection, the dotenv import, the shell integration, open at login and
// relocation, and the approved terminals.
#include <unistd.h>

#include <algorithm>

#include <QPointer>

#include "app/model/AppModel.h"
#include "app/model/AuditDetails.h"
#include "core/model/EnvironmentVariableName.h"
#include "platform/base/SecretMemory.h"

namespace hushwarden {
namespace {

std::optional<AuditEventDetail> variablesDetail(const std::vector<std::string>& names, const SecretAccessPolicy& policy) {
    try {
        return AuditEventDetail(AuditVariableGroup(names, AuditAccessScope::fromAccessPolicy(policy)));
    } catch (...) {
        return std::nullopt;
    }
}

const SecretMetadata* findByID(const std::vector<SecretMetadata>& secrets, const Uuid& id) {
    const auto found = std::find_if(secrets.begin(), secrets.end(), [&](const auto& s) { return s.id == id; });
    return found == secrets.end() ? nullptr : &*found;
}

bool hasValidName(const SecretMetadata& secret) {
    try {
        return EnvironmentVariableName::isValid(secret.name);
    } catch (...) {
        return false;
    }
}

bool sameTerminalIdentity(const ApprovedTerminal& a, const ApprovedTerminal& b) {
    return a.displayName == b.displayName && a.path == b.path && a.bundleIdentifier == b.bundleIdentifier &&
           a.teamIdentifier == b.teamIdentifier && a.signerKind == b.signerKind &&
           a.designatedRequirement == b.designatedRequirement;
}

struct RevealAnswer {
    std::optional<SecretBytes> value;
    std::exception_ptr failure;
};

struct PlanAnswer {
    std::optional<DotEnvImportPlan> plan;
    std::string failure;
};

}  // namespace

void AppModel::publishError(std::optional<std::string> message) {
    publish(errorMessage_, std::move(message), &AppModel::errorMessageChanged);
}

void AppModel::focusManagementWindow() {
    if (environment_.activateApplication) environment_.activateApplication();
    if (environment_.windowFocus) environment_.windowFocus->requestAppWindowFocus(AppWindowRole::management);
}

// ---- Variables ----

void AppModel::runVariableChange(GateHold gate, AuditedOperationKind kind, const std::vector<std::string>& names,
                                 const SecretAccessPolicy& policy, std::function<void()> change,
                                 std::function<void(bool)> answer, std::function<void()> onSuccess,
                                 bool reloadAfterFailure) {
    auto detail = variablesDetail(names, policy);
    if (!detail) {
        // Said, not swallowed: the page would otherwise show a change that did nothing.
        publishError(HushwardenError(HushwardenError::Code::auditLogIntegrityFailure).what());
        gate.release();
        return answer(false);
    }
    auto afterChange = [this, reloadAfterFailure](const std::exception_ptr& failure) {
        focusManagementWindow();
        if (!failure || reloadAfterFailure) reloadSecrets();
    };
    operations_->run(std::move(gate), {kind, std::move(*detail), std::move(change), false, afterChange},
                     [this, answer = std::move(answer), onSuccess = std::move(onSuccess)](
                         ProtectedOperations::Result result, GateHold held) {
                         if (result.failure) publishError(ProtectedOperations::ProtectedOperations::messageOf(result.failure));
                         if (result.succeeded() && onSuccess) onSuccess();
                         held.release();
                         answer(result.succeeded());
                     });
}

void AppModel::addSecret(std::string name, SecretBytes value, std::optional<std::string> note,
                         SecretAccessPolicy accessPolicy, std::optional<Date> expiresAt,
                         std::function<void(bool)> completion) {
    auto answer = [completion](bool result) {
        if (completion) completion(result);
    };
    if (!isTeamSigned_) {
        try {
            DevelopmentPreviewSecretPolicy::Request request{name, std::string(value.exposeText()), note, accessPolicy,
                                                            expiresAt, true, Uuid::random(), environment_.now()};
            // The preview refuses any value but its placeholder by throwing: a real value
            // typed here is wiped on that way out too.
            const auto wipeValue = [&request] { wipeSecretMemory(request.value.data(), request.value.size()); };
            std::optional<SecretMetadata> previewed;
            try {
                previewed = DevelopmentPreviewSecretPolicy::previewRecord(request, secrets_);
            } catch (...) {
                wipeValue();
                throw;
            }
            wipeValue();
            auto record = std::move(*previewed);
            auto list = secrets_;
            list.push_back(std::move(record));
            publish(secrets_, std::move(list), &AppModel::secretsChanged);
        } catch (const std::exception& error) {
            publishError(error.what());
            return answer(false);
        }
        publishError(std::nullopt);
        return answer(true);
    }
    if (!isSecureKeyStorageAvailable()) {
        publishError(AppModelTexts::storingNeedsTeamSignedBuild);
        return answer(false);
    }
    auto gate = operations_->take();
    if (!gate) {
        publishError(AppModelTexts::anotherOperationInProgress);
        return answer(false);
    }
    if (SecretScopeConflictPolicy::hasActiveConflict(name, true, std::nullopt, secrets_)) {
        publishError(HushwardenError(HushwardenError::Code::conflictingSecretScope).what());
        gate->release();
        return answer(false);
    }
    auto* store = store_.get();
    auto secretValue = std::make_shared<SecretBytes>(std::move(value));
    runVariableChange(
        std::move(*gate), AuditedOperationKind::secretAdd, {name}, accessPolicy,
        [store, name, secretValue, note, accessPolicy, expiresAt] {
            (void)store->create(name, *secretValue, note, accessPolicy, expiresAt, AppModelTexts::addReason, {});
        },
        answer, [this, expiresAt] {
            if (expiresAt) scheduleExpirationNotifications(true);
        });
}

void AppModel::replaceSecret(SecretMetadata record, std::optional<SecretBytes> value, std::optional<std::string> note,
                             SecretAccessPolicy accessPolicy, std::optional<Date> expiresAt,
                             std::function<void(bool)> completion) {
    auto answer = [completion](bool result) {
        if (completion) completion(result);
    };
    if (!isSecureKeyStorageAvailable() || !isTeamSigned_) {
        publishError(AppModelTexts::storingNeedsTeamSignedBuild);
        return answer(false);
    }
    auto gate = operations_->take();
    if (!gate) return answer(false);
    const auto refuse = [&](const char* sentence) {
        publishError(sentence);
        gate->release();
        answer(false);
    };
    const auto* current = findByID(secrets_, record.id);
    if (current == nullptr || current->name != record.name || current->recordRevision != record.recordRevision) {
        return refuse(AppModelTexts::variableChangedCloseEditor);
    }
    if (SecretScopeConflictPolicy::hasActiveConflict(current->name, current->isActive, current->id, secrets_)) {
        return refuse(HushwardenError(HushwardenError::Code::conflictingSecretScope).what());
    }
    auto* store = store_.get();
    auto newValue = std::make_shared<std::optional<SecretBytes>>(std::move(value));
    runVariableChange(
        std::move(*gate), AuditedOperationKind::secretReplace, {record.name}, accessPolicy,
        [store, record, newValue, note, accessPolicy, expiresAt] {
            (void)store->update(record, *newValue, note, accessPolicy, expiresAt, AppModelTexts::replaceReason, {});
        },
        answer, [this, expiresAt] {
            if (expiresAt) scheduleExpirationNotifications(true);
        });
}

void AppModel::deleteSecret(SecretMetadata secret, std::function<void()> completion) {
    auto answer = [completion](bool) {
        if (completion) completion();
    };
    auto gate = operations_->take();
    if (!gate) return answer(false);
    auto* store = store_.get();
    runVariableChange(
        std::move(*gate), AuditedOperationKind::secretDelete, {secret.name}, secret.accessPolicy,
        [store, secret] { store->deleteSecret(secret, AppModelTexts::deleteReason, {}); }, answer);
}

void AppModel::revealSecretValue(SecretMetadata secret,
                                 std::function<void(std::optional<RevealedSecretValue>)> completion) {
    if (!isSecureKeyStorageAvailable() || !isTeamSigned_) {
        publishError(AppModelTexts::viewingNeedsTeamSignedBuild);
        return completion(std::nullopt);
    }
    auto gate = operations_->take();
    if (!gate) return completion(std::nullopt);
    auto refuse = [this, &completion, &gate](const char* sentence) {
        publishError(sentence);
        gate->release();
        completion(std::nullopt);
    };
    if (!activity_->canRecord()) return refuse(AppModelTexts::unlockBeforeReveal);
    const auto* current = findByID(secrets_, secret.id);
    if (current == nullptr || !(*current == secret) || current->isLegacy || !hasValidName(*current)) {
        return refuse(AppModelTexts::variableChangedRefresh);
    }
    const SecretMetadata record = *current;
    auto* store = store_.get();
    background_.run<RevealAnswer>(
        operations_->worker(),
        [store, record]() {
            RevealAnswer answer;
            try {
                answer.value = store->reveal(record, "view the raw value of " + record.name);
            } catch (...) {
                answer.failure = std::current_exception();
            }
            return answer;
        },
        [this, record, completion, gate = std::make_shared<GateHold>(std::move(*gate))](RevealAnswer revealed) {
            focusManagementWindow();
            if (revealed.failure) {
                publishError(ProtectedOperations::messageOf(revealed.failure));
                gate->release();
                return completion(std::nullopt);
            }
            recordReveal(record, std::move(*revealed.value), std::move(*gate), completion);
        });
}

void AppModel::recordReveal(SecretMetadata record, SecretBytes value, GateHold gate,
                            std::function<void(std::optional<RevealedSecretValue>)> completion) {
    auto revealed = std::make_shared<RevealedSecretValue>(RevealedSecretValue{record, std::move(value)});
    auto held = std::make_shared<GateHold>(std::move(gate));
    // The value never goes to the log's thread: only the name and the folders do.
    activity_->recordReveal(record.name, record.accessPolicy, [this, revealed, held, completion](bool recorded) {
        if (!recorded) {
            activity_->markDegraded(std::string(AppModelTexts::revealNotRecorded));
            publishError(AppModelTexts::revealNotRecorded);
            held->release();
            return completion(std::nullopt);
        }
        activity_->refreshReadiness([revealed, held, completion] {
            held->release();
            completion(std::move(*revealed));
        });
    });
}

void AppModel::setSecretActive(SecretMetadata secret, bool isActive, std::function<void(bool)> completion) {
    auto answer = [completion](bool result) {
        if (completion) completion(result);
    };
    if (!isTeamSigned_) return answer(previewSetSecretActive(secret, isActive));
    if (!isSecureKeyStorageAvailable()) {
        publishError(AppModelTexts::changingNeedsTeamSignedBuild);
        return answer(false);
    }
    auto gate = operations_->take();
    if (!gate) return answer(false);
    const auto refuse = [&](const char* sentence) {
        publishError(sentence);
        gate->release();
        answer(false);
    };
    const auto* current = findByID(secrets_, secret.id);
    if (current == nullptr || !(*current == secret) || current->isActive == isActive || current->isLegacy ||
        !hasValidName(*current)) {
        return refuse(AppModelTexts::variableChangedRefresh);
    }
    const SecretMetadata record = *current;
    if (SecretScopeConflictPolicy::hasActiveConflict(record.name, isActive, record.id, secrets_)) {
        return refuse(HushwardenError(HushwardenError::Code::conflictingSecretScope).what());
    }
    const std::string reason = isActive ? "activate " + record.name + " for future authorized shell requests"
                                        : "deactivate " + record.name + " so future shell requests do not receive it";
    auto* store = store_.get();
    runVariableChange(
        std::move(*gate), AuditedOperationKind::secretReplace, {record.name}, record.accessPolicy,
        [store, record, isActive, reason] { (void)store->setActive(record, isActive, reason, {}); }, answer);
}

void AppModel::switchActiveSecret(SecretMetadata to, SecretMetadata from, std::function<void(bool)> completion) {
    auto answer = [completion](bool result) {
        if (completion) completion(result);
    };
    if (!isTeamSigned_) return answer(previewSwitchActiveSecret(to, from));
    if (!isSecureKeyStorageAvailable()) {
        publishError(AppModelTexts::changingNeedsTeamSignedBuild);
        return answer(false);
    }
    auto gate = operations_->take();
    if (!gate) return answer(false);
    const auto* target = findByID(secrets_, to.id);
    const auto* other = findByID(secrets_, from.id);
    if (target == nullptr || other == nullptr || !(*target == to) || !(*other == from) || target->isActive ||
        !other->isActive || target->name != other->name || target->isLegacy || other->isLegacy ||
        !hasValidName(*target)) {
        publishError(AppModelTexts::variablesChangedRefresh);
        gate->release();
        return answer(false);
    }
    const SecretMetadata activate = *target;
    const SecretMetadata deactivate = *other;
    auto* store = store_.get();
    // A failed switch may have left the name with no active record: the list is reloaded
    // either way.
    runVariableChange(
        std::move(*gate), AuditedOperationKind::secretReplace, {activate.name}, activate.accessPolicy,
        [store, activate, deactivate] {
            (void)store->switchActiveAlternative(
                activate, deactivate, "activate " + activate.name + " and deactivate its currently active alternative",
                {});
        },
        answer, {}, /*reloadAfterFailure=*/true);
}

// ---- Release protection ----

bool AppModel::canSelectReleaseProtectionLevel(SecretReleaseProtectionLevel level) const {
    if (isUIOperationInProgress() || !isSecureKeyStorageAvailable() || !isTeamSigned_) return false;
    if (level == SecretReleaseProtectionLevel::whileUnlocked) {
        return secretListState_.isLoaded() && secretStoreCompatibilityState_ == SecretStoreCompatibilityState::current;
    }
    if (secretListState_.isLoaded()) return true;
    return secretListState_.kind() == SecretListState::Kind::failure &&
           releaseProtectionLevel_ == SecretReleaseProtectionLevel::whileUnlocked;
}

void AppModel::setReleaseProtectionLevel(SecretReleaseProtectionLevel level, std::function<void(bool)> completion) {
    auto answer = [completion](bool result) {
        if (completion) completion(result);
    };
    if (!isSecureKeyStorageAvailable() || !isTeamSigned_ ||
        (!secretListState_.isLoaded() && level == SecretReleaseProtectionLevel::whileUnlocked)) {
        publishError(AppModelTexts::releaseProtectionNeedsVariables);
        return answer(false);
    }
    auto gate = operations_->take();
    if (!gate) return answer(false);
    if (releaseProtectionLevel_ == level) {
        gate->release();
        return answer(true);
    }
    const AuditEventDetail detail(AuditReleaseProtectionChangeDetail(auditReleaseProtectionLevel(releaseProtectionLevel_),
                                                                     auditReleaseProtectionLevel(level)));
    const char* reason = level == SecretReleaseProtectionLevel::whileUnlocked ? AppModelTexts::allowWhileUnlockedReason
                                                                              : AppModelTexts::requireConfirmationReason;
    auto* store = store_.get();
    auto afterChange = [this](const std::exception_ptr& failure) {
        if (environment_.windowFocus) environment_.windowFocus->requestAppWindowFocus(AppWindowRole::settings);
        if (failure) publishError(ProtectedOperations::messageOf(failure));
        reloadSecrets();
    };
    operations_->run(
        std::move(*gate),
        {AuditedOperationKind::releaseProtectionChange, detail,
         [store, level, reason] { store->setReleaseProtection(level, reason); }, false, afterChange},
        [this, answer, level](ProtectedOperations::Result result, GateHold held) {
            const bool inForce = result.succeeded() && releaseProtectionLevel_ == level && secretListState_.isLoaded();
            if (inForce && level == SecretReleaseProtectionLevel::whileUnlocked && whileUnlockedReleaseNotifications_) {
                whileUnlockedReleaseNotifications_->requestAuthorizationIfNeeded();
            }
            held.release();
            answer(inForce);
        });
}

// ---- Dotenv import ----

void AppModel::planDotEnvImport(std::string folderPath,
                                std::function<void(std::optional<DotEnvImportPlan>, std::string)> completion) {
    const auto generation = ++dotEnvPlanGeneration_;
    background_.run<PlanAnswer>(
        *fileWorker_,
        [folderPath = std::move(folderPath), home = environment_.layout.home()]() {
            PlanAnswer answer;
            try {
                answer.plan = DotEnvImporter::plan(folderPath, home);
            } catch (const std::exception& error) {
                answer.failure = error.what();
            }
            return answer;
        },
        [this, generation, completion](PlanAnswer answer) {
            // The plan of a folder the user has since left must never reach the review:
            // confirming it would delete the files of a folder no longer on screen.
            if (generation != dotEnvPlanGeneration_) return;
            completion(std::move(answer.plan), std::move(answer.failure));
        });
}

void AppModel::discardDotEnvImportPlanning() { ++dotEnvPlanGeneration_; }

void AppModel::importDotEnvPlan(DotEnvImportPlan plan, std::function<void(DotEnvImportResult)> completion) {
    const auto failed = [](std::string message) {
        return DotEnvImportResult{DotEnvImportResult::Kind::failed, 0, std::move(message)};
    };
    std::vector<ScopedDirectory> folders;
    auto canonicalFolder = [&]() -> std::optional<std::string> {
        try {
            folders = SecretAccessPolicy::canonicalDirectories({plan.directory});
            return std::nullopt;
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
    };
    if (!isTeamSigned_) {
        if (auto error = canonicalFolder()) return completion(failed(*error));
        auto list = secrets_;
        try {
            for (const auto& variable : plan.variables) {
                const bool active = !SecretScopeConflictPolicy::activeRecord(variable.name, std::nullopt, list);
                DevelopmentPreviewSecretPolicy::Request request{
                    variable.name, std::string(DevelopmentPreviewSecretPolicy::placeholderValue),
                    std::string(AppModelTexts::importedPreviewNote), SecretAccessPolicy::exactDirectories(folders),
                    std::nullopt, active, Uuid::random(), environment_.now()};
                list.push_back(DevelopmentPreviewSecretPolicy::previewRecord(request, list));
            }
        } catch (const std::exception& error) {
            return completion(failed(error.what()));
        }
        publish(secrets_, std::move(list), &AppModel::secretsChanged);
        publishError(std::nullopt);
        return completion(DotEnvImportResult{DotEnvImportResult::Kind::previewed, plan.variables.size(), {}});
    }
    if (!isSecureKeyStorageAvailable()) return completion(failed(AppModelTexts::storingNeedsTeamSignedBuild));
    auto gate = operations_->take();
    if (!gate) return completion(failed(AppModelTexts::anotherOperationInProgress));
    auto fail = [&completion, &failed, &gate](std::string message) {
        gate->release();
        completion(failed(std::move(message)));
    };
    if (auto error = canonicalFolder()) return fail(*error);
    const auto policy = SecretAccessPolicy::exactDirectories(folders);
    std::vector<std::string> names;
    for (const auto& variable : plan.variables) {
        if (SecretScopeConflictPolicy::hasActiveConflict(variable.name, true, std::nullopt, secrets_)) {
            return fail(HushwardenError(HushwardenError::Code::conflictingSecretScope).what());
        }
        names.push_back(variable.name);
    }
    // A fixed sentence: whatever errorMessage holds now was said about something else.
    auto detail = variablesDetail(names, policy);
    if (!detail) return fail(AppModelTexts::activityNotReadyForChange);
    std::vector<SecretCreationRequest> requests;
    try {
        requests = plan.creationRequests();
    } catch (const std::exception& error) {
        return fail(error.what());
    }
    storeImport(std::move(*gate), std::move(plan), std::move(requests), std::move(*detail), std::move(completion));
}

void AppModel::storeImport(GateHold gate, DotEnvImportPlan plan, std::vector<SecretCreationRequest> requests,
                           AuditEventDetail detail, std::function<void(DotEnvImportResult)> completion) {
    auto sharedPlan = std::make_shared<DotEnvImportPlan>(std::move(plan));
    auto sharedRequests = std::make_shared<std::vector<SecretCreationRequest>>(std::move(requests));
    auto* store = store_.get();
    auto change = [store, sharedPlan, sharedRequests] {
        (void)store->batchImport(*sharedRequests, AppModelTexts::importReason,
                                 [sharedPlan] { DotEnvImporter::revalidate(*sharedPlan); });
    };
    auto afterChange = [this, sharedRequests](const std::exception_ptr&) {
        sharedRequests->clear();  // the values are stored or refused; their copies go now
        focusManagementWindow();
        reloadSecrets();
    };
    operations_->run(
        std::move(gate), {AuditedOperationKind::secretAdd, std::move(detail), change, false, afterChange},
        [this, sharedPlan, completion](ProtectedOperations::Result result, GateHold held) {
            if (result.succeeded()) return cleanUpImportSources(std::move(held), sharedPlan, completion);
            held.release();
            // A fixed sentence when nothing started: errorMessage was said about the refusal.
            completion(DotEnvImportResult{DotEnvImportResult::Kind::failed, 0,
                                          result.failure ? ProtectedOperations::messageOf(result.failure)
                                                         : errorMessage_.value_or(AppModelTexts::activityNotReadyForChange)});
        });
}

void AppModel::cleanUpImportSources(GateHold gate, std::shared_ptr<DotEnvImportPlan> plan,
                                    std::function<void(DotEnvImportResult)> completion) {
    // Every value is stored: only now is the plaintext touched, off the main thread, with
    // the gate still held so nothing else changes the folder.
    const std::size_t count = plan->variables.size();
    background_.run<std::optional<std::string>>(
        *fileWorker_,
        [plan]() -> std::optional<std::string> {
            try {
                const DotEnvImporter importer;
                importer.installSelector(*plan);
                (void)importer.deleteSources(*plan);
                return std::nullopt;
            } catch (const std::exception& error) {
                return std::string(error.what());
            }
        },
        [completion, count, held = std::make_shared<GateHold>(std::move(gate))](std::optional<std::string> failure) {
            held->release();
            if (failure) {
                return completion(
                    DotEnvImportResult{DotEnvImportResult::Kind::protectedButCleanupIncomplete, count, *failure});
            }
            completion(DotEnvImportResult{DotEnvImportResult::Kind::completed, count, {}});
        });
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
