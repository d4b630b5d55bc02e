/*
 * Keeps the application's picture of the activity log in step with the log itself. Each question
 * or record is a job on one worker thread, and the unlock of the history runs on a second one; a
 * job catches what the log throws and returns a plain answer, and a main-thread step turns that
 * answer into published state, warning and health. Unlocks carry a request id and refreshes a
 * generation, so an answer that has been overtaken changes nothing. An unlock does nothing until
 * the log is both available and ready, and the two waiting calls at the end serve a worker that
 * must not go on before the log has answered.
 */
#include "app/model/ActivityLog.h"

#include <future>

#include "app/translations/Translate.h"
#include "core/model/HushwardenError.h"
#include "platform/auth/DeviceOwnerAuthenticationError.h"

namespace hushwarden {
namespace {

// One answer of the log, or the sentence of its failure.
struct LogAnswer {
    // Empty when the call threw. False is a real answer, so test for presence before looking at
    // the value.
    std::optional<bool> answer;
    std::string error;
};

// Holds either a token with an empty error, or no token and the text of the exception.
struct BegunOperation {
    std::optional<AuditOperationToken> token;
    std::string error;
};

}  // namespace

// Filled on the unlock's thread and read on the main thread, so it carries everything by value.
struct ActivityLog::UnlockOutcome {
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
    // Matched against the coordinator in applyUnlock, which ignores an outcome whose request is no
    // longer current.
    Uuid id;
    Kind kind = Kind::failed;
    // Set only together with Kind::unlocked, the one case in which applyUnlock dereferences it.
    std::optional<AuditUnlockResult> result;
    // Filled for authenticationError and failed; the other kinds leave it empty.
    std::string message;
};

namespace {

// The unlock's outcome from what the log threw.
template <class Outcome>
void classifyUnlockFailure(Outcome& outcome) {
    using Kind = typename Outcome::Kind;
    // Rethrows the exception being handled, so this may only be called from inside a catch block;
    // a bare throw anywhere else ends the process. The std::exception handler has to stay last,
    // because it would take every type derived from it. The function is a template because
    // UnlockOutcome is private to ActivityLog and cannot be named here.
    try {
        throw;
    } catch (const DeviceOwnerAuthenticationError& error) {
        switch (error.code()) {
        case DeviceOwnerAuthenticationError::Code::userCancel:
        case DeviceOwnerAuthenticationError::Code::systemCancel:
        case DeviceOwnerAuthenticationError::Code::appCancel: outcome.kind = Kind::cancelled; break;
        default:
            outcome.kind = Kind::authenticationError;
            outcome.message = fill(QCoreApplication::translate("AppModel", AppModelTexts::authenticationError),
                                   std::string_view(error.what()));
            break;
        }
    } catch (const AuditCancelledError&) {
        outcome.kind = Kind::abandoned;
    } catch (const HushwardenError& error) {
        outcome.kind = error.code() == HushwardenError::Code::authenticationFailed ? Kind::authenticationNotCompleted
                                                                                  : Kind::failed;
        // The not-completed case needs no message: applyUnlock shows a fixed sentence for it.
        if (outcome.kind == Kind::failed) outcome.message = error.what();
    } catch (const std::exception& error) {
        outcome.kind = Kind::failed;
        outcome.message = error.what();
    }
}

}  // namespace

ActivityLog::ActivityLog(std::unique_ptr<SecureAuditLogStore> log, BackgroundWork& background,
                         std::function<Date()> now, QObject* parent)
    : QObject(parent),
      log_(std::move(log)),
      background_(background),
      now_(std::move(now)),
      actor_(std::make_unique<SerialThreadExecutor>()),
      unlockWorker_(std::make_unique<SerialThreadExecutor>()) {}

ActivityLog::~ActivityLog() {
    // A prompt of the unlock would keep its thread (and so this destructor) waiting.
    if (const auto active = unlockCoordinator_.lock()) log_->cancelUnlock(*active);
    if (unlockCancellation_) *unlockCancellation_ = true;
    // Jobs on both threads hold a raw pointer to the log, so both threads must be gone before log_
    // is. The withdrawal above comes first, since ending a thread waits for its current job.
    unlockWorker_.reset();
    actor_.reset();
}

// Only stores the two answers and publishes nothing; a caller that wants the page to follow calls
// showUnavailable or prepare afterwards.
void ActivityLog::setAvailability(bool secureKeyStorageAvailable, bool protectedStorageAllowed) {
    secureKeyStorage_ = secureKeyStorageAvailable;
    protectedStorage_ = protectedStorageAllowed;
}

// Meaningful only while isAvailable() is false. Missing key storage is named first, even when
// protected storage is not allowed either.
std::string ActivityLog::unavailableMessage() const {
    return secureKeyStorage_ ? AppModelTexts::activityNeedsTeamSignedBuild
                             : AppModelTexts::activityNeedsSecureKeyStorage;
}

void ActivityLog::showUnavailable(std::string message) {
    publish(state_, AuditLogViewState::unavailable(std::move(message)), &ActivityLog::stateChanged);
}

void ActivityLog::setWarning(std::optional<std::string> warning) {
    publish(recordingWarning_, std::move(warning), &ActivityLog::recordingWarningChanged);
}

// Leaves isReady_ and the shown state alone; canRecord() turns false through the health flag.
// Passing no warning clears the current one while the health stays degraded.
void ActivityLog::markDegraded(std::optional<std::string> warning) {
    isHealthDegraded_ = true;
    setWarning(std::move(warning));
}

// Unlike applyReadiness, an answer here changes only the health: the warning and the pending flag
// stay as they are.
void ActivityLog::applyVerificationAnswer(std::optional<bool> required, std::string failure) {
    if (!required) return markDegraded(std::move(failure));
    isHealthDegraded_ = *required;
}

// ---- Readiness ----

void ActivityLog::prepare(std::function<void()> completion) {
    // A refresh under way can no longer finish after this, so its applyReadiness will not run and
    // the pending flag has to be cleared here.
    refreshCoordinator_.invalidate();
    publish(isReadinessRefreshPending_, false, &ActivityLog::readinessRefreshPendingChanged);
    auto* log = log_.get();
    background_.run<LogAnswer>(
        *actor_,
        [log]() {
            try {
                // Both calls share one job, so no other job of this thread can come between the
                // initialization and the question.
                log->ensureInitialized();
                return LogAnswer{log->requiresActivityVerification(), {}};
            } catch (const std::exception& error) {
                return LogAnswer{std::nullopt, error.what()};
            }
        },
        [this, completion = std::move(completion)](LogAnswer prepared) {
            // Applied before the completion runs, because requestUnlock reads isReady_ there.
            applyPrepared(prepared.answer, std::move(prepared.error));
            if (completion) completion();
        });
}

void ActivityLog::applyPrepared(std::optional<bool> verificationRequired, std::string failure) {
    if (!verificationRequired) {
        isReady_ = false;
        isHealthDegraded_ = true;
        setWarning(failure);
        publish(state_, AuditLogViewState::failure(failure), &ActivityLog::stateChanged);
        return;
    }
    isReady_ = true;
    isHealthDegraded_ = *verificationRequired;
    setWarning(*verificationRequired ? std::optional<std::string>(AppModelTexts::verificationWarning) : std::nullopt);
    // Only the unavailable state gives way to locked. A failure already on show stays until
    // markReady, lock or an unlock replaces it.
    if (state_.kind() == AuditLogViewState::Kind::unavailable) {
        publish(state_, AuditLogViewState::locked(), &ActivityLog::stateChanged);
    }
}

void ActivityLog::refreshReadiness(std::function<void()> completion) {
    markReady();
    const auto generation = refreshCoordinator_.begin();
    publish(isReadinessRefreshPending_, true, &ActivityLog::readinessRefreshPendingChanged);
    // Assume the worst until the log answers. If this refresh is overtaken, whatever overtook it
    // sets the health from its own answer, so the flag is not left hanging.
    isHealthDegraded_ = true;
    askVerificationRequired([this, generation, completion = std::move(completion)](std::optional<bool> required,
                                                                                  std::string failure) {
        // A newer refresh, an unlock or a preparation has taken over: this answer is old.
        if (refreshCoordinator_.finish(generation)) applyReadiness(required, std::move(failure));
        // Runs even when the answer was dropped, so a completion should read the current state and
        // not assume this refresh decided it.
        if (completion) completion();
    });
}

void ActivityLog::applyReadiness(std::optional<bool> required, std::string failure) {
    publish(isReadinessRefreshPending_, false, &ActivityLog::readinessRefreshPendingChanged);
    // No answer counts as degraded: nothing gives true, true gives true, and only false gives
    // false.
    isHealthDegraded_ = !required || *required;
    if (!required) {
        setWarning(std::move(failure));
    } else {
        setWarning(*required ? std::optional<std::string>(AppModelTexts::verificationWarning) : std::nullopt);
    }
}

void ActivityLog::markReady() {
    // Must be set before lock() below, which publishes the locked state only when the log is
    // ready. Through this method a started operation, a written record or a refresh also closes a
    // history that is open or being unlocked.
    isReady_ = true;
    switch (state_.kind()) {
    case AuditLogViewState::Kind::unlocked:
    case AuditLogViewState::Kind::unlocking: lock(); break;
    case AuditLogViewState::Kind::failure:
    case AuditLogViewState::Kind::authenticationFailure:
    case AuditLogViewState::Kind::unavailable:
        publish(state_, AuditLogViewState::locked(), &ActivityLog::stateChanged);
        break;
    case AuditLogViewState::Kind::locked: break;
    }
}

// ---- Unlock and lock ----

void ActivityLog::unlock() {
    if (!isAvailable() || !isReady_) return;
    const auto requestID = unlockCoordinator_.begin();
    if (!requestID) return;  // one is already under way
    publish(state_, AuditLogViewState::unlocking(), &ActivityLog::stateChanged);

    // Shared, because lock() lets go of the member at once while the job may still be polling the
    // flag.
    auto cancellation = std::make_shared<std::atomic<bool>>(false);
    unlockCancellation_ = cancellation;
    auto* log = log_.get();
    background_.run<UnlockOutcome>(
        *unlockWorker_,
        [log, id = *requestID, cancellation]() {
            UnlockOutcome outcome;
            outcome.id = id;
            try {
                // The log gets the same id as the coordinator, so cancelUnlock can name exactly
                // this request.
                outcome.result =
                    log->unlock(AppModelTexts::unlockReason, id, [cancellation] { return cancellation->load(); });
                outcome.kind = UnlockOutcome::Kind::unlocked;
            } catch (...) {
                classifyUnlockFailure(outcome);
            }
            return outcome;
        },
        [this](UnlockOutcome outcome) { applyUnlock(std::move(outcome)); });
}

void ActivityLog::applyUnlock(UnlockOutcome outcome) {
    // A request the lock took away, or that a later one replaced, changes nothing.
    if (!unlockCoordinator_.finish(outcome.id)) return;
    // Only after finish has accepted the id: a dropped old outcome must not clear the flag of a
    // newer unlock.
    unlockCancellation_.reset();
    switch (outcome.kind) {
    case UnlockOutcome::Kind::unlocked:
        // The unlock settles the health itself, so a refresh still on its way is dropped and its
        // pending flag cleared, as in prepare.
        refreshCoordinator_.invalidate();
        publish(isReadinessRefreshPending_, false, &ActivityLog::readinessRefreshPendingChanged);
        isHealthDegraded_ = false;
        setWarning(std::nullopt);
        // Only the events are moved from, so reading retentionStatus in the same call does not
        // depend on the order of the arguments.
        publish(state_,
                AuditLogViewState::unlocked(std::move(outcome.result->events), now_(),
                                            outcome.result->retentionStatus),
                &ActivityLog::stateChanged);
        break;
    case UnlockOutcome::Kind::cancelled:
        publish(state_, AuditLogViewState::locked(), &ActivityLog::stateChanged);
        break;
    case UnlockOutcome::Kind::abandoned: break;
    // Failing to authenticate says nothing about the log, so neither the health nor the warning
    // changes.
    case UnlockOutcome::Kind::authenticationError:
        publish(state_, AuditLogViewState::authenticationFailure(outcome.message), &ActivityLog::stateChanged);
        break;
    case UnlockOutcome::Kind::authenticationNotCompleted:
        publish(state_, AuditLogViewState::authenticationFailure(AppModelTexts::authenticationNotCompleted),
                &ActivityLog::stateChanged);
        break;
    case UnlockOutcome::Kind::failed:
        // The banner gets the general verification warning, while the page state carries the
        // specific message.
        markDegraded(std::string(AppModelTexts::verificationWarning));
        publish(state_, AuditLogViewState::failure(outcome.message), &ActivityLog::stateChanged);
        break;
    }
}

void ActivityLog::lock() {
    // Takes the request from the coordinator first, so an outcome that arrives later fails finish
    // in applyUnlock and cannot reopen the history.
    const auto requestID = unlockCoordinator_.lock();
    // The flag stops the log between its steps; cancelUnlock below reaches a prompt that is
    // already waiting.
    if (unlockCancellation_) {
        *unlockCancellation_ = true;
        unlockCancellation_.reset();
    }
    // Closes the prompt of that request; never waits for the log.
    if (requestID) log_->cancelUnlock(*requestID);

    if (isAvailable() && isReady_) {
        publish(state_, AuditLogViewState::locked(), &ActivityLog::stateChanged);
        return;
    }
    const auto kind = state_.kind();
    // The failure says more than a general unavailable sentence would, so it stays on show.
    if (kind == AuditLogViewState::Kind::failure || kind == AuditLogViewState::Kind::authenticationFailure) return;
    showUnavailable(isAvailable() ? std::string(AppModelTexts::preparingActivity) : unavailableMessage());
}

void ActivityLog::requestUnlock() {
    if (!isAvailable()) return showUnavailable(unavailableMessage());
    if (isReady_) return unlock();
    showUnavailable(AppModelTexts::preparingActivity);
    // The first request while not ready goes unavailable, then prepare, then unlocking. If the
    // preparation fails, isReady_ is false and the failure that applyPrepared published stays.
    prepare([this] {
        if (isReady_) unlock();
    });
}

// ---- Records ----

void ActivityLog::beginOperation(AuditedOperationKind kind, std::optional<AuditEventDetail> detail,
                                 std::function<void(std::optional<AuditOperationToken>, std::string)> completion) {
    auto* log = log_.get();
    background_.run<BegunOperation>(
        *actor_,
        [log, kind, detail = std::move(detail)]() {
            try {
                return BegunOperation{log->beginOperation(kind, detail), {}};
            } catch (const std::exception& error) {
                return BegunOperation{std::nullopt, error.what()};
            }
        },
        [this, completion = std::move(completion)](BegunOperation begun) {
            // A token proves that the log can record, so it counts as ready. Only the warning is
            // cleared with it; the health flag keeps its value.
            if (begun.token) {
                markReady();
                setWarning(std::nullopt);
            } else {
                markDegraded(begun.error);
            }
            // Called after the state is updated, and without a check for an empty function, so
            // callers must pass a callable one; the same holds for the other record methods.
            completion(begun.token, std::move(begun.error));
        });
}

void ActivityLog::finishOperation(const AuditOperationToken& token, bool succeeded,
                                  std::function<void(bool)> completion) {
    auto* log = log_.get();
    background_.run<bool>(
        *actor_,
        [log, token, succeeded]() {
            try {
                log->finishOperation(token, succeeded);
                return true;
            } catch (...) {
                // The reason is dropped: the caller learns only that the end was not written, and
                // the warning is a fixed sentence.
                return false;
            }
        },
        [this, completion = std::move(completion)](bool written) {
            // The change stands; what is missing is its record.
            if (!written) markDegraded(std::string(AppModelTexts::finalRecordNotCommitted));
            completion(written);
        });
}

// Changes nothing in this object; the caller decides what the answer means, as refreshReadiness
// does with its generation check.
void ActivityLog::askVerificationRequired(std::function<void(std::optional<bool>, std::string)> completion) {
    auto* log = log_.get();
    background_.run<LogAnswer>(
        *actor_,
        [log]() {
            try {
                return LogAnswer{log->requiresActivityVerification(), {}};
            } catch (const std::exception& error) {
                return LogAnswer{std::nullopt, error.what()};
            }
        },
        [completion = std::move(completion)](LogAnswer answer) { completion(answer.answer, std::move(answer.error)); });
}

void ActivityLog::recordReveal(std::string name, SecretAccessPolicy policy, std::function<void(bool)> completion) {
    auto* log = log_.get();
    // The name is moved out when the job runs, so this closure is good for one call, which is all
    // recordEntry makes.
    recordEntry([log, name = std::move(name), policy = std::move(policy)]() mutable {
        return log->recordSecretValueRevealed(std::move(name), policy);
    }, std::move(completion));
}

void ActivityLog::recordEntry(std::function<AuditReadiness()> record, std::function<void(bool)> completion) {
    background_.run<std::optional<AuditReadiness>>(
        *actor_,
        [record = std::move(record)]() -> std::optional<AuditReadiness> {
            try {
                return record();
            } catch (...) {
                return std::nullopt;
            }
        },
        [this, completion = std::move(completion)](std::optional<AuditReadiness> readiness) {
            applyRecorded(readiness);
            // Says whether the record call returned, not whether the log is healthy: a readiness
            // that carries a failure still gives true here, and applyRecorded turns that failure
            // into a warning.
            completion(readiness.has_value());
        });
}

void ActivityLog::applyRecorded(const std::optional<AuditReadiness>& readiness) {
    // A record that threw brought no readiness, so the current one stands and only the completion
    // hears of it.
    if (!readiness) return;
    // The record's own answer is newer than any refresh still on its way.
    markReady();
    // Drops the older refresh; applyReadiness below then clears its pending flag in either branch.
    refreshCoordinator_.invalidate();
    if (readiness->failure) {
        applyReadiness(std::nullopt, HushwardenError(*readiness->failure).what());
    } else {
        applyReadiness(readiness->requiresVerification, {});
    }
}

namespace {

// Runs `job` as the next task of `thread` and waits for its result here; `ifEnded` when
// the thread ended before it ran. With nothing queued or running there, it runs right
// here instead: in the same place in the log's order, without waking the log's thread and
// being woken by it again.
template <class Result>
Result runAndWaitOn(SerialThreadExecutor& thread, std::function<Result()> job, Result ifEnded) {
    // Optional, so Result needs no default value, and an empty one shows that the job did not run.
    std::optional<Result> here;
    if (thread.runHereIfIdle([&] { here.emplace(job()); })) return here ? std::move(*here) : ifEnded;
    auto promise = std::make_shared<std::promise<Result>>();
    std::future<Result> result = promise->get_future();
    // The job is moved only here, after runHereIfIdle has declined it, so it is still whole. The
    // lambda then holds the only promise once the local one is reset.
    thread.post([job = std::move(job), promise] { promise->set_value(job()); });
    // Dropping the job unrun destroys the last promise: the wait ends with broken_promise.
    promise.reset();
    // Blocks the caller. Called from a job of the same thread it would never end, since the new
    // job would queue behind the one waiting for it.
    try {
        return result.get();
    } catch (const std::future_error&) {
        return ifEnded;
    }
}

}  // namespace

ActivityLog::VerificationAnswer ActivityLog::askVerificationRequiredAndWait() {
    auto* log = log_.get();
    const auto mainThread = background_.mainThread();
    return runAndWaitOn<VerificationAnswer>(
        *actor_,
        [this, log, mainThread] {
            VerificationAnswer answer;
            try {
                answer.required = log->requiresActivityVerification();
            } catch (const std::exception& error) {
                answer.failure = error.what();
            }
            // The main thread gets its own copy to apply, so the waiting worker can act on the
            // returned answer without waiting for the main thread too.
            mainThread->post([this, answer] { applyVerificationAnswer(answer.required, answer.failure); });
            return answer;
        },
        VerificationAnswer{std::nullopt, std::string(MainThreadExecutor::shuttingDownMessage)});
}

bool ActivityLog::recordReleaseAndWait(AuditAccessScope scope, std::vector<std::string> names) {
    auto* log = log_.get();
    const auto mainThread = background_.mainThread();
    return runAndWaitOn<bool>(
        *actor_,
        [this, log, mainThread, scope = std::move(scope), names = std::move(names)]() mutable {
            std::optional<AuditReadiness> readiness;
            try {
                readiness = log->recordEnvironmentRelease(scope, std::move(names));
            } catch (...) {
            }
            // Posted even when the record threw; applyRecorded then does nothing.
            mainThread->post([this, readiness] { applyRecorded(readiness); });
            // A record that threw and a thread that had already ended both come back as false, so
            // the caller cannot tell them apart.
            return readiness.has_value();
        },
        false);
}

}  // namespace hushwarden
