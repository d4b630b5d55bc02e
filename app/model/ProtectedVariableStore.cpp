/*
 * Carries out what the user asks of the protected variables: listing, adding, replacing, deleting,
 * switching, revealing, importing and setting the release protection. A change takes the gate from
 * the operations, is checked against the catalog, and then runs through the audited pipeline,
 * which calls the secure store. The outcome returns through a reload of the catalog, an error
 * sentence in its hooks and the caller's answer. The gate is held from the take until just before
 * the answer, so an answer may start the next operation. The catalog and the operations are kept
 * by reference and must outlive the work in progress.
 */
#include "app/model/ProtectedVariableStore.h"

#include "app/folders/ImportFolderWork.h"
#include "core/ipc/FolderWorker.h"
#include "app/modelrules/AuditDetails.h"
#include "app/translations/Translate.h"
#include "app/work/WorkerPool.h"
#include "core/model/ActivationRules.h"
#include "core/model/EnvironmentVariableName.h"
#include "core/model/HushwardenError.h"
#include "platform/auth/DeviceOwnerAuthenticationError.h"

namespace hushwarden {
namespace {

// Builds the audit detail from the names and the policy's scope. The audit types may throw on
// names or scopes they do not accept; that becomes an empty result, which callers must treat as a
// reason not to start.
std::optional<AuditEventDetail> variablesDetail(const std::vector<std::string>& names, const SecretAccessPolicy& policy) {
    try {
        return AuditEventDetail(AuditVariableGroup(names, AuditAccessScope::fromAccessPolicy(policy)));
    } catch (...) {
        return std::nullopt;
    }
}

// A validity check that throws counts as an invalid name, so callers get a plain yes or no and
// refuse the record.
bool hasValidName(const SecretMetadata& secret) {
    try {
        return EnvironmentVariableName::isValid(secret.name);
    } catch (...) {
        return false;
    }
}

// The owner chose the prompt's cancel button (Deny, Escape): nothing failed, and nothing is said.
bool ownerCancelled(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const DeviceOwnerAuthenticationError& error) {
        return error.code() == DeviceOwnerAuthenticationError::Code::userCancel;
    } catch (...) {
        return false;
    }
}

// The text lives in a static string because the pointer is returned: what() of the temporary error
// would dangle as soon as this function ended.
const char* conflictSentence() {
    static const std::string sentence = HushwardenError(HushwardenError::Code::conflictingSecretScope).what();
    return sentence.c_str();
}

// Brings the outcome of a reveal from the worker back to the callback. Either `value` or `failure`
// is set, so the callback must look at `failure` before it opens `value`.
struct RevealAnswer {
    std::optional<SecretBytes> value;
    std::exception_ptr failure;
};

}  // namespace

// The shared path for add, replace, remove and the two activation changes. It takes over a gate
// already held, and on each way out gives it back before answering.
void runVariableChange(VariableCatalog& catalog, ProtectedOperations& operations, GateHold gate,
                       VariableChange change, VariableStore::Answer answer) {
    // Built before anything starts, since an operation whose detail cannot be recorded must not
    // reach the store.
    auto detail = variablesDetail(change.names, change.accessPolicy);
    if (!detail) {
        // Said, not swallowed: the page would otherwise show a change that did nothing.
        catalog.hooks().reportError(AppModelTexts::changeNotRecordable);
        gate.release();
        return answer(false);
    }
    // `reloadAfterFailure` is copied out because `change` is taken apart below. After a success
    // the list is reloaded in any case; after a failure only when the flag is set, as switchActive
    // does, because otherwise the store is taken to be as it was.
    auto afterChange = [&catalog, reloadAfterFailure = change.reloadAfterFailure](const std::exception_ptr& failure) {
        catalog.hooks().focusManagementWindow();
        if (!failure || reloadAfterFailure) catalog.store().reload();
    };
    operations.run(std::move(gate), {change.kind, std::move(*detail), std::move(change.change), false, afterChange},
                   [&catalog, answer = std::move(answer), onSuccess = std::move(change.onSuccess)](
                       ProtectedOperations::Result result, GateHold held) {
                       // Three outcomes meet here. A real failure is reported, a prompt the owner
                       // cancelled stays silent, and a result with neither failure nor success was
                       // refused before its start, which the pipeline has already reported itself.
                       if (result.failure && !ownerCancelled(result.failure)) {
                           catalog.hooks().reportError(ProtectedOperations::messageOf(result.failure));
                       }
                       // Runs before the gate goes back, so the follow-up belongs to this
                       // operation and cannot overlap the next one.
                       if (result.succeeded() && onSuccess) onSuccess();
                       held.release();
                       answer(result.succeeded());
                   });
}

// `notifications` may be null; its one use, in setReleaseProtectionLevel, checks for that.
ProtectedVariableStore::ProtectedVariableStore(VariableCatalog& catalog, ProtectedOperations& operations,
                                               bool secureKeyStorageAvailable,
                                               ReleaseNotificationCoordinating* notifications)
    : catalog_(catalog),
      operations_(operations),
      store_(catalog.secureStore()),
      secureKeyStorageAvailable_(secureKeyStorageAvailable),
      notifications_(notifications) {}

// `dated` is worked out by the caller while the request is still whole, because the closure runs
// after the request has been moved away. Without a date the closure does nothing.
std::function<void()> ProtectedVariableStore::replanIfDated(bool dated) {
    // A date may ask to notify: the reminders are planned again, asking for permission.
    return [this, dated] {
        if (dated) catalog_.hooks().planExpirations(true);
    };
}

// `gate` is null when the refusal comes before the take. When a hold is passed, it is released
// before the answer so that the caller can try again from inside it.
void ProtectedVariableStore::refuse(const char* sentence, const Answer& answer, std::optional<GateHold>* gate) {
    catalog_.hooks().reportError(std::string(sentence));
    if (gate != nullptr && *gate) (*gate)->release();
    answer(false);
}

// ---- The list ----

void ProtectedVariableStore::reload() {
    // Without key storage the store is not asked at all. The catalog gets an empty list, the level
    // that requires confirmation and its own list state, so nothing from an earlier load stays
    // visible.
    if (!secureKeyStorageAvailable_) {
        catalog_.setSecrets({});
        catalog_.setReleaseProtectionLevel(SecretReleaseProtectionLevel::requireConfirmation);
        catalog_.setCompatibilityState(SecretStoreCompatibilityState::current);
        catalog_.setListState(SecretListState::deviceKeyUnavailable());
        return;
    }
    catalog_.setListState(SecretListState::loading());
    try {
        // All three values are read before any is put in the catalog. If the second read throws,
        // the catalog does not end up with a new list beside an old protection level.
        auto list = store_.listSecrets();
        const auto level = store_.releaseProtectionLevel();
        const auto compatibility = store_.compatibilityState();
        catalog_.setSecrets(std::move(list));
        catalog_.setReleaseProtectionLevel(level);
        catalog_.setCompatibilityState(compatibility);
        catalog_.setListState(SecretListState::loaded());
        // False plans the reminders without asking for permission to notify. Asking is left to
        // replanIfDated, after a change that set a date.
        catalog_.hooks().planExpirations(false);
    } catch (const std::exception& error) {
        showLoadFailure(error.what());
    }
}

void ProtectedVariableStore::showLoadFailure(const std::string& message) {
    catalog_.setSecrets({});
    auto level = SecretReleaseProtectionLevel::requireConfirmation;
    try {
        // Read on its own even though the list failed: canSelectReleaseProtectionLevel lets the
        // user leave whileUnlocked in the failure state, and needs the true level for that. If
        // this read fails too, requireConfirmation is shown.
        level = store_.releaseProtectionLevel();
    } catch (...) {
    }
    catalog_.setReleaseProtectionLevel(level);
    catalog_.setCompatibilityState(SecretStoreCompatibilityState::current);
    catalog_.setListState(SecretListState::failure(message));
    catalog_.hooks().listUnavailable(AppModelTexts::protectedVariablesUnavailable);
}

bool ProtectedVariableStore::canEdit() const { return catalog_.listState().isLoaded() && secureKeyStorageAvailable_; }

// ---- Changes ----

void ProtectedVariableStore::add(SecretCreationRequest request, Answer answer) {
    // Comes before the take, so no gate is passed to refuse here; the later refusals pass it so
    // that it is given back.
    if (!secureKeyStorageAvailable_) return refuse(AppModelTexts::storingNeedsTeamSignedBuild, answer);
    auto gate = operations_.take();
    if (!gate) return refuse(AppModelTexts::anotherOperationInProgress, answer);
    // Before the audited start: a change the store would refuse leaves no record.
    if (SecretScopeConflictPolicy::hasActiveConflict(request.name, true, std::nullopt, catalog_.secrets())) {
        return refuse(conflictSentence(), answer, &gate);
    }
    // Read now, because `request` is moved into the shared pointer two steps further down. The
    // names and the policy are copied into `change` for the same reason.
    const auto expires = request.expiresAt.has_value();
    VariableChange change{AuditedOperationKind::secretAdd, {request.name}, request.accessPolicy, {}, {}, false};
    // A std::function must be copyable, and copying it copies what it captures. The shared pointer
    // lets all copies point to one request, so the secret value is not duplicated with them.
    auto shared = std::make_shared<SecretCreationRequest>(std::move(request));
    change.change = [&store = store_, shared] {
        (void)store.create(*shared, AppModelTexts::addReason, {});
    };
    change.onSuccess = replanIfDated(expires);
    runVariableChange(catalog_, operations_, std::move(*gate), std::move(change), std::move(answer));
}

void ProtectedVariableStore::replace(Replacement replacement, Answer answer) {
    if (!secureKeyStorageAvailable_) return refuse(AppModelTexts::storingNeedsTeamSignedBuild, answer);
    auto gate = operations_.take();
    // Unlike add, a busy gate here answers false without a sentence. The same holds for remove,
    // setActive, switchActive, reveal and the protection level.
    if (!gate) return answer(false);
    const auto* current = catalog_.find(replacement.edited.id);
    const auto& edited = replacement.edited;
    // The editor may have been open for a while. If it was opened on revision 4 and the catalog
    // now holds revision 5, saving would overwrite a change the user never saw, so it is refused.
    // A record that is gone or renamed is refused too.
    if (current == nullptr || current->name != edited.name || current->recordRevision != edited.recordRevision) {
        return refuse(AppModelTexts::variableChangedCloseEditor, answer, &gate);
    }
    // Passes the record's own id along with its name, so that the record being replaced is not
    // taken for its own conflict.
    if (SecretScopeConflictPolicy::hasActiveConflict(current->name, current->isActive, current->id, catalog_.secrets())) {
        return refuse(conflictSentence(), answer, &gate);
    }
    const auto expires = replacement.expiresAt.has_value();
    VariableChange change{AuditedOperationKind::secretReplace, {edited.name}, replacement.accessPolicy, {}, {}, false};
    // `edited` refers into `replacement`, so it must not be used after this move. That is why
    // `change` takes its name first.
    auto shared = std::make_shared<Replacement>(std::move(replacement));
    change.change = [&store = store_, shared] {
        (void)store.update(*shared, AppModelTexts::replaceReason, {});
    };
    change.onSuccess = replanIfDated(expires);
    runVariableChange(catalog_, operations_, std::move(*gate), std::move(change), std::move(answer));
}

// Works from the caller's copy of the record, without looking it up in the catalog, and captures
// it by value because the change runs after this method has returned.
void ProtectedVariableStore::remove(SecretMetadata secret, Answer answer) {
    auto gate = operations_.take();
    if (!gate) return answer(false);
    VariableChange change{AuditedOperationKind::secretDelete, {secret.name}, secret.accessPolicy, {}, {}, false};
    change.change = [&store = store_, secret] { store.deleteSecret(secret, AppModelTexts::deleteReason, {}); };
    runVariableChange(catalog_, operations_, std::move(*gate), std::move(change), std::move(answer));
}

void ProtectedVariableStore::setActive(SecretMetadata secret, bool isActive, Answer answer) {
    if (!secureKeyStorageAvailable_) return refuse(AppModelTexts::changingNeedsTeamSignedBuild, answer);
    auto gate = operations_.take();
    if (!gate) return answer(false);
    // The whole record is compared, not just its id, so a stale row cannot switch a record that
    // has changed since. Asking for the state it already has is refused as well: activating an
    // active variable gets the refresh sentence and leaves no record.
    const auto* current = catalog_.find(secret.id);
    if (current == nullptr || !(*current == secret) || current->isActive == isActive || current->isLegacy ||
        !hasValidName(*current)) {
        return refuse(AppModelTexts::variableChangedRefresh, answer, &gate);
    }
    // A copy, because `current` points into the catalog's list, which a reload replaces while the
    // closures below may still need the record.
    const SecretMetadata record = *current;
    if (SecretScopeConflictPolicy::hasActiveConflict(record.name, isActive, record.id, catalog_.secrets())) {
        return refuse(conflictSentence(), answer, &gate);
    }
    // Shown only in the authentication prompt: whole sentences in the user's language, the
    // name filled in.
    const std::string reason =
        isActive ? fill(QCoreApplication::translate("AppModel", "activate %1 for future authorized shell requests"),
                        record.name)
                 : fill(QCoreApplication::translate("AppModel",
                                                    "deactivate %1 so future shell requests do not receive it"),
                        record.name);
    // There is no separate audit kind in use here for switching a variable on or off: the history
    // shows it as a replacement under the variable's name.
    VariableChange change{AuditedOperationKind::secretReplace, {record.name}, record.accessPolicy, {}, {}, false};
    change.change = [&store = store_, record, isActive, reason] { (void)store.setActive(record, isActive, reason, {}); };
    runVariableChange(catalog_, operations_, std::move(*gate), std::move(change), std::move(answer));
}

void ProtectedVariableStore::switchActive(SecretMetadata to, SecretMetadata from, Answer answer) {
    if (!secureKeyStorageAvailable_) return refuse(AppModelTexts::changingNeedsTeamSignedBuild, answer);
    auto gate = operations_.take();
    if (!gate) return answer(false);
    const auto* target = catalog_.find(to.id);
    const auto* other = catalog_.find(from.id);
    // The pair must match the catalog exactly: `to` inactive, `from` active, both with the same
    // name and neither legacy. Since the names are equal, checking one of them for validity covers
    // both.
    if (target == nullptr || other == nullptr || !(*target == to) || !(*other == from) || target->isActive ||
        !other->isActive || target->name != other->name || target->isLegacy || other->isLegacy ||
        !hasValidName(*target)) {
        return refuse(AppModelTexts::variablesChangedRefresh, answer, &gate);
    }
    // Copied for the same reason as in setActive: the pointers do not survive a reload of the
    // catalog.
    const SecretMetadata activate = *target;
    const SecretMetadata deactivate = *other;
    // A failed switch may have left the name with no active record: the list is reloaded
    // either way.
    VariableChange change{AuditedOperationKind::secretReplace, {activate.name}, activate.accessPolicy, {}, {}, true};
    const std::string reason = fill(
        QCoreApplication::translate("AppModel", "activate %1 and deactivate its currently active alternative"),
        activate.name);
    // Both records go to the store in one call and share one prompt and one pair of audit records,
    // instead of a deactivation followed by a separate activation.
    change.change = [&store = store_, activate, deactivate, reason] {
        (void)store.switchActiveAlternative(activate, deactivate, reason, {});
    };
    runVariableChange(catalog_, operations_, std::move(*gate), std::move(change), std::move(answer));
}

// ---- Reveal ----

void ProtectedVariableStore::reveal(SecretMetadata secret,
                                    std::function<void(std::optional<RevealedSecretValue>)> answer) {
    // A reveal does not use the pipeline's start and end records. The value is read first, then
    // one record is written, and the caller gets the value only once that record stands.
    if (!secureKeyStorageAvailable_) {
        catalog_.hooks().reportError(std::string(AppModelTexts::viewingNeedsTeamSignedBuild));
        return answer(std::nullopt);
    }
    auto gate = operations_.take();
    if (!gate) return answer(std::nullopt);
    // Captures by reference, which works because it is called only before this method returns and
    // before the gate is moved into the callback.
    auto refuseReveal = [&](const char* sentence) {
        catalog_.hooks().reportError(std::string(sentence));
        gate->release();
        answer(std::nullopt);
    };
    // Asked before the prompt appears: a value that could not be recorded would be withheld at the
    // end, and the user would have authenticated for nothing.
    if (!operations_.activity().canRecord()) return refuseReveal(AppModelTexts::unlockBeforeReveal);
    const auto* current = catalog_.find(secret.id);
    if (current == nullptr || !(*current == secret) || current->isLegacy || !hasValidName(*current)) {
        return refuseReveal(AppModelTexts::variableChangedRefresh);
    }
    const SecretMetadata record = *current;
    std::string reason = fill(QCoreApplication::translate("AppModel", "view the raw value of %1"), record.name);
    // The read runs on the operations' worker, so the window keeps answering while it waits. An
    // exception is caught there and carried back as data, to be reported in the callback.
    operations_.background().run<RevealAnswer>(
        operations_.worker(),
        [&store = store_, record, reason = std::move(reason)]() {
            RevealAnswer revealed;
            try {
                revealed.value = store.reveal(record, reason);
            } catch (...) {
                revealed.failure = std::current_exception();
            }
            return revealed;
        },
        [this, record, answer, held = std::make_shared<GateHold>(std::move(*gate))](RevealAnswer revealed) {
            catalog_.hooks().focusManagementWindow();
            if (revealed.failure) {
                catalog_.hooks().reportError(ProtectedOperations::messageOf(revealed.failure));
                held->release();
                return answer(std::nullopt);
            }
            // `value` is set here, because the worker leaves it empty only when it stored a
            // failure. The gate moves on with it and stays held until the record is answered.
            recordReveal(record, std::move(*revealed.value), std::move(*held), answer);
        });
}

// The reveal's record (which also answers the log's readiness), then the value. The value
// never goes to the log's thread: only the name and the folders do.
void ProtectedVariableStore::recordReveal(SecretMetadata record, SecretBytes value, GateHold gate,
                                          std::function<void(std::optional<RevealedSecretValue>)> answer) {
    // The value waits in this shared object while the log writes. If the record fails, no one
    // receives it and it goes away with the closure.
    auto revealed = std::make_shared<RevealedSecretValue>(RevealedSecretValue{record, std::move(value)});
    auto held = std::make_shared<GateHold>(std::move(gate));
    auto& activity = operations_.activity();
    activity.recordReveal(record.name, record.accessPolicy, [this, &activity, revealed, held, answer](bool recorded) {
        if (!recorded) {
            // Both the log and the user are told: the log is marked as degraded, the window shows
            // the sentence, and the caller gets nothing although the store did hand out the value.
            activity.markDegraded(std::string(AppModelTexts::revealNotRecorded));
            catalog_.hooks().reportError(std::string(AppModelTexts::revealNotRecorded));
            held->release();
            return answer(std::nullopt);
        }
        held->release();
        answer(std::move(*revealed));
    });
}

// ---- Release protection ----

bool ProtectedVariableStore::canSelectReleaseProtectionLevel(SecretReleaseProtectionLevel level) const {
    if (operations_.isBusy() || !secureKeyStorageAvailable_) return false;
    const auto& state = catalog_.listState();
    // Loosening the protection needs a loaded list and a store in the current format.
    if (level == SecretReleaseProtectionLevel::whileUnlocked) {
        return state.isLoaded() && catalog_.compatibilityState() == SecretStoreCompatibilityState::current;
    }
    // Tightening it is allowed more widely. With a list that failed to load, requireConfirmation
    // can still be chosen if whileUnlocked is in force, so a broken list does not trap the user in
    // the looser level. While loading, neither level can be chosen.
    if (state.isLoaded()) return true;
    return state.kind() == SecretListState::Kind::failure &&
           catalog_.releaseProtectionLevel() == SecretReleaseProtectionLevel::whileUnlocked;
}

void ProtectedVariableStore::setReleaseProtectionLevel(SecretReleaseProtectionLevel level, Answer answer) {
    if (!secureKeyStorageAvailable_ ||
        (!catalog_.listState().isLoaded() && level == SecretReleaseProtectionLevel::whileUnlocked)) {
        return refuse(AppModelTexts::releaseProtectionNeedsVariables, answer);
    }
    auto gate = operations_.take();
    if (!gate) return answer(false);
    const auto current = catalog_.releaseProtectionLevel();
    // Choosing the level already in force counts as a success, with no prompt, no audit record and
    // no reload.
    if (current == level) {
        gate->release();
        return answer(true);
    }
    // Holds the old and the new level, so it has to be built from the catalog before the change
    // and its reload replace the old one.
    const AuditEventDetail detail(
        AuditReleaseProtectionChangeDetail(auditReleaseProtectionLevel(current), auditReleaseProtectionLevel(level)));
    const char* reason = level == SecretReleaseProtectionLevel::whileUnlocked ? AppModelTexts::allowWhileUnlockedReason
                                                                              : AppModelTexts::requireConfirmationReason;
    // Failures are reported here, so the completion below says nothing more. The reload runs after
    // a failure too, which puts the level the store really holds back on the page.
    auto afterChange = [this](const std::exception_ptr& failure) {
        catalog_.hooks().requestWindowFocus(AppWindowRole::settings);
        if (failure) catalog_.hooks().reportError(ProtectedOperations::messageOf(failure));
        reload();
    };
    operations_.run(
        std::move(*gate),
        {AuditedOperationKind::releaseProtectionChange, detail,
         [&store = store_, level, reason] { store.setReleaseProtection(level, reason); }, false, afterChange},
        [this, answer, level](ProtectedOperations::Result result, GateHold held) {
            // Success is judged by the reloaded catalog, not by the call alone. If the store
            // accepted whileUnlocked but the list then failed to load, the answer is false.
            const bool inForce = result.succeeded() && catalog_.releaseProtectionLevel() == level &&
                                 catalog_.listState().isLoaded();
            if (inForce && level == SecretReleaseProtectionLevel::whileUnlocked && notifications_ != nullptr) {
                notifications_->requestAuthorizationIfNeeded();
            }
            held.release();
            answer(inForce);
        });
}

// ---- Dotenv import ----

void ProtectedVariableStore::importPlan(DotEnvImportPlan plan, std::function<void(DotEnvImportResult)> answer) {
    // Borrows `answer` by reference, so it may be used only in this method and only until `answer`
    // is moved into storeImport at the end.
    auto fail = [&answer](std::string message) {
        answer(DotEnvImportResult{DotEnvImportResult::Kind::failed, 0, std::move(message)});
    };
    if (!secureKeyStorageAvailable_) return fail(AppModelTexts::storingNeedsTeamSignedBuild);
    auto gate = operations_.take();
    if (!gate) return fail(AppModelTexts::anotherOperationInProgress);
    std::optional<SecretAccessPolicy> policy;
    std::vector<std::string> names;
    std::vector<DotEnvImportResult::ActiveElsewhere> activeElsewhere;
    try {
        // The import applies to exactly one folder, in its canonical form, and the same policy
        // then describes the import in the audit detail.
        policy = SecretAccessPolicy::exactDirectories(SecretAccessPolicy::canonicalDirectories({plan.directory}));
        for (const auto& variable : plan.variables) {
            // Every such name, not only the first: the page names each and where it is active.
            if (auto active = SecretScopeConflictPolicy::activeRecord(variable.name, std::nullopt, catalog_.secrets())) {
                activeElsewhere.push_back({variable.name, std::move(active->accessPolicy)});
            }
            names.push_back(variable.name);
        }
    } catch (const std::exception& error) {
        gate->release();
        return fail(error.what());
    }
    // One conflict stops the whole import. With three variables of which one is already active
    // elsewhere, nothing is stored and the result names that one with its policy.
    if (!activeElsewhere.empty()) {
        gate->release();
        return answer(DotEnvImportResult{DotEnvImportResult::Kind::failed, 0, conflictSentence(),
                                         std::move(activeElsewhere)});
    }
    // A fixed sentence: whatever errorMessage holds now was said about something else.
    auto detail = variablesDetail(names, *policy);
    if (!detail) {
        gate->release();
        return fail(AppModelTexts::activityNotReadyForChange);
    }
    storeImport(std::move(*gate), std::move(plan), std::move(*detail), std::move(answer));
}

void ProtectedVariableStore::storeImport(GateHold gate, DotEnvImportPlan plan, AuditEventDetail detail,
                                         std::function<void(DotEnvImportResult)> answer) {
    // The requests are made before the operation starts, so a plan that cannot produce them is
    // refused without an audit record. They are shared so that the change and the step after it
    // work on the same list.
    auto requests = std::make_shared<std::vector<SecretCreationRequest>>();
    try {
        *requests = plan.creationRequests();
    } catch (const std::exception& error) {
        gate.release();
        return answer(DotEnvImportResult{DotEnvImportResult::Kind::failed, 0, error.what()});
    }
    // Moved only after the requests were taken from it. The plan is still needed later, by the
    // folder check and by the clean-up.
    auto sharedPlan = std::make_shared<DotEnvImportPlan>(std::move(plan));
    auto change = [&store = store_, sharedPlan, requests] {
        // The folder is checked after the password and before each commit, on this operation's
        // thread with the gate held, never on the window's: a folder worker reads it, and one
        // that has not answered within the bound stops the import before anything is stored,
        // while the window goes on answering.
        const SecureSecretStore::Revalidation folderUnchanged(
            [sharedPlan] { ImportFolderWork::revalidate(*sharedPlan, FolderWorkers::answerBound); }, {});
        (void)store.batchImport(*requests, AppModelTexts::importReason, folderUnchanged);
    };
    auto afterChange = [this, requests](const std::exception_ptr&) {
        requests->clear();  // the values are stored or refused; their copies go now
        catalog_.hooks().focusManagementWindow();
        reload();
    };
    // The whole import is one operation: one secretAdd start and end whose detail names all the
    // variables, however many there are.
    operations_.run(
        std::move(gate), {AuditedOperationKind::secretAdd, std::move(detail), change, false, afterChange},
        [this, sharedPlan, answer](ProtectedOperations::Result result, GateHold held) {
            // The gate is handed on instead of released, and the answer now comes from the
            // clean-up.
            if (result.succeeded()) return cleanUpImportSources(std::move(held), sharedPlan, answer);
            held.release();
            // Nothing started: the refusal was said in errorMessage already.
            answer(DotEnvImportResult{DotEnvImportResult::Kind::failed, 0,
                                      result.failure ? ProtectedOperations::messageOf(result.failure)
                                                     : catalog_.hooks().currentError().value_or(
                                                           AppModelTexts::activityNotReadyForChange),
                                      {}, result.failure && ownerCancelled(result.failure)});
        });
}

// Every value is stored: only now is the plaintext touched, off the main thread, with the
// gate still held so nothing else changes the folder. The gate holds every release too, so
// the clean-up lets it go at the folders' bound: a folder that has not answered by then is
// left as it is, and the result says what is left to do there.
void ProtectedVariableStore::cleanUpImportSources(GateHold gate, std::shared_ptr<DotEnvImportPlan> plan,
                                                  std::function<void(DotEnvImportResult)> answer) {
    // Taken now because both outcomes below report it. If five values were stored and the clean-up
    // failed, the result is protectedButCleanupIncomplete with 5, not a failed import.
    const std::size_t count = plan->variables.size();
    operations_.background().run<std::optional<std::string>>(
        fileWorkPool(),
        // In a folder worker: a write that waits in a share that stopped answering holds that
        // process, never this one and its locks.
        [plan]() -> std::optional<std::string> { return ImportFolderWork::cleanUp(*plan, FolderWorkers::answerBound); },
        [answer, count, held = std::make_shared<GateHold>(std::move(gate))](std::optional<std::string> failure) {
            // Given back whether or not the clean-up worked, and before the answer, as everywhere
            // else in these operations.
            held->release();
            if (failure) {
                return answer(
                    DotEnvImportResult{DotEnvImportResult::Kind::protectedButCleanupIncomplete, count, *failure});
            }
            answer(DotEnvImportResult{DotEnvImportResult::Kind::completed, count, {}});
        });
}

}  // namespace hushwarden
