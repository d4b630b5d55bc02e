// The protected-operation gate and the activity log's readiness, unlock and lock.
#include <QCoreApplication>
#include <QElapsedTimer>

#include "app/model/AppModel.h"
#include "app/model/AppModelBackground.h"
#include "core/model/HushwardenError.h"

namespace hushwarden {
namespace {

// One answer of the activity log, or the sentence of its failure.
struct LogAnswer {
    std::optional<bool> answer;
    std::string error;
};

struct BegunOperation {
    std::optional<AuditOperationToken> token;
    std::string error;
};

struct PreparedLog {
    bool prepared = false;
    std::optional<bool> verificationRequired;
    std::string error;
};

struct UnlockOutcome {
    enum class Kind {
        unlocked,
        // The person, the system or the application withdrew the prompt.
        cancelled,
        // The lock abandoned the unlock: nothing of it applies any more.
        abandoned,
        // Authentication did not work for another reason; message is the system's.
        authenticationError,
        // The log refused the authentication it got (withdrawn after it was shown).
        authenticationNotCompleted,
        failed,
    };
    Kind kind = Kind::failed;
    std::optional<AuditUnlockResult> result;
    std::string message;
};

std::string sentenceOf(const std::exception& error) { return error.what(); }

}  // namespace

// ---- The busy flag ----

bool AppModel::tryBeginProtectedWork() {
    if (!protectedOperationCoordinator_.begin()) return false;
    setBusy(true);
    return true;
}

void AppModel::endProtectedWork() {
    protectedOperationCoordinator_.finish();
    setBusy(false);
}

void AppModel::setBusy(bool busy) {
    publish(isUIOperationInProgress_, busy, &AppModel::isUIOperationInProgressChanged);
}

// ---- The gate ----

void AppModel::beginProtectedOperation(AuditedOperationKind kind, std::optional<AuditEventDetail> detail,
                                       std::function<void(std::optional<AuditOperationToken>)> completion) {
    auto refuse = [&](const char* sentence) {
        publish(errorMessage_, std::optional<std::string>(sentence), &AppModel::errorMessageChanged);
        completion(std::nullopt);
    };
    if (!isSecureKeyStorageAvailable() || !isTeamSigned_) return refuse(AppModelTexts::teamSignedBuildRequired);
    if (!isAuditLogReady_) return refuse(AppModelTexts::activityStillPreparing);
    if (isAuditHealthDegraded_ || isAuditReadinessRefreshPending_) return refuse(AppModelTexts::unlockActivityFirst);

    auto* log = auditLog_.get();
    inBackground<BegunOperation>(
        *auditActor_,
        [log, kind, detail = std::move(detail)]() {
            try {
                return BegunOperation{log->beginOperation(kind, detail), {}};
            } catch (const std::exception& error) {
                return BegunOperation{std::nullopt, sentenceOf(error)};
            }
        },
        [this, completion = std::move(completion)](BegunOperation begun) {
            if (begun.token) {
                markAuditLogReady();
                publish(auditRecordingWarning_, std::optional<std::string>{}, &AppModel::auditRecordingWarningChanged);
                completion(begun.token);
                return;
            }
            isAuditHealthDegraded_ = true;
            publish(auditRecordingWarning_, std::optional<std::string>(begun.error),
                    &AppModel::auditRecordingWarningChanged);
            publish(errorMessage_, std::optional<std::string>(AppModelTexts::operationPausedUnrecorded),
                    &AppModel::errorMessageChanged);
            completion(std::nullopt);
        });
}

void AppModel::finishProtectedOperation(const AuditOperationToken& token, bool succeeded,
                                        std::function<void()> completion) {
    auto* log = auditLog_.get();
    inBackground<LogAnswer>(
        *auditActor_,
        [log, token, succeeded]() {
            try {
                log->finishOperation(token, succeeded);
                return LogAnswer{true, {}};
            } catch (const std::exception& error) {
                return LogAnswer{std::nullopt, sentenceOf(error)};
            }
        },
        [this, completion = std::move(completion)](LogAnswer answer) {
            if (!answer.answer) {
                // The change stands; what is missing is its record. Nothing else runs until
                // the history has been unlocked and verified.
                isAuditHealthDegraded_ = true;
                publish(auditRecordingWarning_, std::optional<std::string>(AppModelTexts::finalRecordNotCommitted),
                        &AppModel::auditRecordingWarningChanged);
                if (completion) completion();
                return;
            }
            refreshAuditReadiness(completion);
        });
}

bool AppModel::performProtectedOperation(AuditedOperationKind kind, std::optional<AuditEventDetail> detail,
                                         AppWindowRole role, std::function<void()> change,
                                         std::function<void(bool)> completion) {
    if (!tryBeginProtectedWork()) {
        publish(errorMessage_, std::optional<std::string>(AppModelTexts::anotherOperationInProgress),
                &AppModel::errorMessageChanged);
        return false;
    }
    beginProtectedOperation(
        kind, std::move(detail),
        [this, role, change = std::move(change), completion](std::optional<AuditOperationToken> token) mutable {
            if (!token) {
                endProtectedWork();
                if (completion) completion(false);
                return;
            }
            inBackground<std::optional<std::string>>(
                *operationWorker_,
                [change]() -> std::optional<std::string> {
                    try {
                        change();
                        return std::nullopt;
                    } catch (const std::exception& error) {
                        return sentenceOf(error);
                    } catch (...) {
                        return std::string("The protected operation failed.");
                    }
                },
                [this, token = *token, role, completion](std::optional<std::string> failure) {
                    if (environment_.windowFocus) environment_.windowFocus->requestAppWindowFocus(role);
                    finishProtectedOperation(token, !failure, [this, failure, completion] {
                        if (failure) {
                            publish(errorMessage_, failure, &AppModel::errorMessageChanged);
                        }
                        endProtectedWork();
                        if (completion) completion(!failure);
                    });
                });
        });
    return true;
}

// ---- Readiness ----

void AppModel::prepareActivityLog(std::function<void()> completion) {
    auditReadinessRefreshCoordinator_.invalidate();
    publish(isAuditReadinessRefreshPending_, false, &AppModel::isAuditReadinessRefreshPendingChanged);
    auto* log = auditLog_.get();
    inBackground<PreparedLog>(
        *auditActor_,
        [log]() {
            PreparedLog prepared;
            try {
                log->ensureInitialized();
                prepared.prepared = true;
                prepared.verificationRequired = log->requiresActivityVerification();
            } catch (const std::exception& error) {
                prepared.error = sentenceOf(error);
            }
            return prepared;
        },
        [this, completion = std::move(completion)](PreparedLog prepared) {
            if (prepared.verificationRequired) {
                isAuditLogReady_ = true;
                isAuditHealthDegraded_ = *prepared.verificationRequired;
                publish(auditRecordingWarning_,
                        *prepared.verificationRequired ? std::optional<std::string>(AppModelTexts::verificationWarning)
                                                       : std::nullopt,
                        &AppModel::auditRecordingWarningChanged);
                if (auditLogState_.kind() == AuditLogViewState::Kind::unavailable) {
                    publish(auditLogState_, AuditLogViewState::locked(), &AppModel::auditLogStateChanged);
                }
            } else {
                isAuditLogReady_ = false;
                isAuditHealthDegraded_ = true;
                publish(auditRecordingWarning_, std::optional<std::string>(prepared.error),
                        &AppModel::auditRecordingWarningChanged);
                publish(auditLogState_, AuditLogViewState::failure(prepared.error), &AppModel::auditLogStateChanged);
            }
            if (completion) completion();
        });
}

void AppModel::refreshAuditReadiness(std::function<void()> completion) {
    markAuditLogReady();
    const auto generation = auditReadinessRefreshCoordinator_.begin();
    publish(isAuditReadinessRefreshPending_, true, &AppModel::isAuditReadinessRefreshPendingChanged);
    isAuditHealthDegraded_ = true;
    auto* log = auditLog_.get();
    inBackground<LogAnswer>(
        *auditActor_,
        [log]() {
            try {
                return LogAnswer{log->requiresActivityVerification(), {}};
            } catch (const std::exception& error) {
                return LogAnswer{std::nullopt, sentenceOf(error)};
            }
        },
        [this, generation, completion = std::move(completion)](LogAnswer answer) {
            // A newer refresh, an unlock or a preparation has taken over: this answer is old.
            if (auditReadinessRefreshCoordinator_.finish(generation)) {
                publish(isAuditReadinessRefreshPending_, false, &AppModel::isAuditReadinessRefreshPendingChanged);
                if (answer.answer) {
                    isAuditHealthDegraded_ = *answer.answer;
                    publish(auditRecordingWarning_,
                            *answer.answer ? std::optional<std::string>(AppModelTexts::verificationWarning)
                                           : std::nullopt,
                            &AppModel::auditRecordingWarningChanged);
                } else {
                    isAuditHealthDegraded_ = true;
                    publish(auditRecordingWarning_, std::optional<std::string>(answer.error),
                            &AppModel::auditRecordingWarningChanged);
                }
            }
            if (completion) completion();
        });
}

void AppModel::markAuditLogReady() {
    isAuditLogReady_ = true;
    switch (auditLogState_.kind()) {
    case AuditLogViewState::Kind::unlocked:
    case AuditLogViewState::Kind::unlocking: lockActivity(); break;
    case AuditLogViewState::Kind::failure:
    case AuditLogViewState::Kind::authenticationFailure:
    case AuditLogViewState::Kind::unavailable:
        publish(auditLogState_, AuditLogViewState::locked(), &AppModel::auditLogStateChanged);
        break;
    case AuditLogViewState::Kind::locked: break;
    }
}

std::string AppModel::activityUnavailableMessage() const {
    return isSecureKeyStorageAvailable() ? AppModelTexts::activityNeedsTeamSignedBuild
                                         : AppModelTexts::activityNeedsSecureKeyStorage;
}

// ---- Unlock and lock ----

void AppModel::unlockActivity() {
    if (!isSecureKeyStorageAvailable() || !isTeamSigned_ || !isAuditLogReady_) return;
    const auto requestID = auditUnlockCoordinator_.begin();
    if (!requestID) return;  // one is already under way
    publish(auditLogState_, AuditLogViewState::unlocking(), &AppModel::auditLogStateChanged);

    auto cancellation = std::make_shared<std::atomic<bool>>(false);
    auditUnlockCancellation_ = cancellation;
    auto* log = auditLog_.get();
    const Uuid id = *requestID;
    inBackground<UnlockOutcome>(
        *unlockWorker_,
        [log, id, cancellation]() {
            UnlockOutcome outcome;
            try {
                outcome.result = log->unlock(AppModelTexts::unlockReason, id, [cancellation] { return cancellation->load(); });
                outcome.kind = UnlockOutcome::Kind::unlocked;
            } catch (const DeviceOwnerAuthenticationError& error) {
                switch (error.code()) {
                case DeviceOwnerAuthenticationError::Code::userCancel:
                case DeviceOwnerAuthenticationError::Code::systemCancel:
                case DeviceOwnerAuthenticationError::Code::appCancel: outcome.kind = UnlockOutcome::Kind::cancelled; break;
                default:
                    outcome.kind = UnlockOutcome::Kind::authenticationError;
                    outcome.message = std::string(AppModelTexts::authenticationErrorPrefix) + error.what();
                    break;
                }
            } catch (const AuditCancelledError&) {
                outcome.kind = UnlockOutcome::Kind::abandoned;
            } catch (const HushwardenError& error) {
                if (error.code() == HushwardenError::Code::authenticationFailed) {
                    outcome.kind = UnlockOutcome::Kind::authenticationNotCompleted;
                } else {
                    outcome.kind = UnlockOutcome::Kind::failed;
                    outcome.message = sentenceOf(error);
                }
            } catch (const std::exception& error) {
                outcome.kind = UnlockOutcome::Kind::failed;
                outcome.message = sentenceOf(error);
            }
            return outcome;
        },
        [this, id](UnlockOutcome outcome) {
            // A request the lock took away, or that a later one replaced, changes nothing.
            if (!auditUnlockCoordinator_.finish(id)) return;
            auditUnlockCancellation_.reset();
            switch (outcome.kind) {
            case UnlockOutcome::Kind::unlocked:
                auditReadinessRefreshCoordinator_.invalidate();
                publish(isAuditReadinessRefreshPending_, false, &AppModel::isAuditReadinessRefreshPendingChanged);
                isAuditHealthDegraded_ = false;
                publish(auditRecordingWarning_, std::optional<std::string>{}, &AppModel::auditRecordingWarningChanged);
                publish(auditLogState_,
                        AuditLogViewState::unlocked(std::move(outcome.result->events), environment_.now(),
                                                    outcome.result->retentionStatus),
                        &AppModel::auditLogStateChanged);
                break;
            case UnlockOutcome::Kind::cancelled:
                publish(auditLogState_, AuditLogViewState::locked(), &AppModel::auditLogStateChanged);
                break;
            case UnlockOutcome::Kind::abandoned: break;
            case UnlockOutcome::Kind::authenticationError:
                publish(auditLogState_, AuditLogViewState::authenticationFailure(outcome.message),
                        &AppModel::auditLogStateChanged);
                break;
            case UnlockOutcome::Kind::authenticationNotCompleted:
                publish(auditLogState_, AuditLogViewState::authenticationFailure(AppModelTexts::authenticationNotCompleted),
                        &AppModel::auditLogStateChanged);
                break;
            case UnlockOutcome::Kind::failed:
                isAuditHealthDegraded_ = true;
                publish(auditRecordingWarning_, std::optional<std::string>(AppModelTexts::verificationWarning),
                        &AppModel::auditRecordingWarningChanged);
                publish(auditLogState_, AuditLogViewState::failure(outcome.message), &AppModel::auditLogStateChanged);
                break;
            }
        });
}

void AppModel::lockActivity() {
    const auto requestID = auditUnlockCoordinator_.lock();
    if (auditUnlockCancellation_) {
        *auditUnlockCancellation_ = true;
        auditUnlockCancellation_.reset();
    }
    // Closes the prompt of that request; never waits for the log.
    if (requestID) auditLog_->cancelUnlock(*requestID);

    const bool available = isSecureKeyStorageAvailable() && isTeamSigned_;
    if (available && isAuditLogReady_) {
        publish(auditLogState_, AuditLogViewState::locked(), &AppModel::auditLogStateChanged);
        return;
    }
    const auto kind = auditLogState_.kind();
    if (kind == AuditLogViewState::Kind::failure || kind == AuditLogViewState::Kind::authenticationFailure) return;
    publish(auditLogState_,
            AuditLogViewState::unavailable(available ? std::string(AppModelTexts::preparingActivity)
                                                     : activityUnavailableMessage()),
            &AppModel::auditLogStateChanged);
}

void AppModel::requestActivityUnlock() {
    if (!isSecureKeyStorageAvailable() || !isTeamSigned_) {
        publish(auditLogState_, AuditLogViewState::unavailable(activityUnavailableMessage()),
                &AppModel::auditLogStateChanged);
        return;
    }
    if (isAuditLogReady_) {
        unlockActivity();
        return;
    }
    publish(auditLogState_, AuditLogViewState::unavailable(AppModelTexts::preparingActivity),
            &AppModel::auditLogStateChanged);
    QPointer<AppModel> self(this);
    prepareActivityLog([self] {
        if (self && self->isAuditLogReady_) self->unlockActivity();
    });
}

// ---- Waiting for the workers ----

bool AppModel::waitForBackgroundWork(std::chrono::milliseconds timeout) {
    QElapsedTimer elapsed;
    elapsed.start();
    // A result may hand out further work (an end record starts a refresh): the count
    // covers that too, since the next job is counted before the current one is settled.
    while (outstandingBackgroundWork_ > 0) {
        if (elapsed.hasExpired(timeout.count())) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    return true;
}

}  // namespace hushwarden
