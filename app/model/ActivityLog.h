#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "app/model/Published.h"
#include "app/modelrules/AppModelState.h"
#include "app/modelrules/AuditCoordinators.h"
#include "app/work/BackgroundWork.h"
#include "app/work/SerialThreadExecutor.h"
#include "core/activity/AuditEvent.h"
#include "core/activity/SecureAuditLogStore.h"

namespace hushwarden {

// The activity log as the model keeps it: its store and the two threads that call it (the
// log's actor, and the unlock's thread whose prompt must not hold up the actor), whether
// the log is ready to record, the unlock and lock of the history with its retention, and
// the state the activity page observes. Main thread only; every answer of the log comes
// back there, and a late one is dropped by generation or request id, never by timing.
class ActivityLog final : public QObject {
    Q_OBJECT

public:
    ActivityLog(std::unique_ptr<SecureAuditLogStore> log, BackgroundWork& background, std::function<Date()> now,
                QObject* parent = nullptr);
    // Withdraws a running unlock's prompt, then ends the threads after their current job.
    ~ActivityLog() override;

    // ---- Published ----
    [[nodiscard]] const AuditLogViewState& state() const noexcept { return state_; }
    [[nodiscard]] const std::optional<std::string>& recordingWarning() const noexcept { return recordingWarning_; }
    [[nodiscard]] bool isReadinessRefreshPending() const noexcept { return isReadinessRefreshPending_; }

    // ---- Plain state ----
    [[nodiscard]] bool isReady() const noexcept { return isReady_; }
    [[nodiscard]] bool isHealthDegraded() const noexcept { return isHealthDegraded_; }
    // Whether a protected operation may open its audited start now.
    [[nodiscard]] bool canRecord() const noexcept {
        return isReady_ && !isHealthDegraded_ && !isReadinessRefreshPending_;
    }

    // Whether the log may be used at all: a build that may use protected storage, with a
    // device key. The start says it once it knows; before that the log stays unavailable.
    void setAvailability(bool secureKeyStorageAvailable, bool protectedStorageAllowed);
    [[nodiscard]] bool isAvailable() const noexcept { return secureKeyStorage_ && protectedStorage_; }
    [[nodiscard]] std::string unavailableMessage() const;
    // The state shown when the start could not run safely.
    void showUnavailable(std::string message);

    // ---- Readiness ----
    void prepare(std::function<void()> completion = {});
    void refreshReadiness(std::function<void()> completion = {});
    void markReady();
    // Something that must be recorded was not: nothing protected runs until the history
    // has been unlocked and verified.
    void markDegraded(std::optional<std::string> warning);
    // What the log said about its health before a release: it needs verifying, it is
    // sound, or it could not say (`failure` becomes the warning).
    void applyVerificationAnswer(std::optional<bool> required, std::string failure);

    // ---- Unlock and lock ----
    void unlock();
    void lock();
    void requestUnlock();

    // ---- Records ----
    // The audited start; `completion` gets the token, or the log's sentence.
    void beginOperation(AuditedOperationKind kind, std::optional<AuditEventDetail> detail,
                        std::function<void(std::optional<AuditOperationToken>, std::string failure)> completion);
    // The audited end; `completion` gets whether it was written. A failed end record leaves
    // the warning that blocks further operations.
    void finishOperation(const AuditOperationToken& token, bool succeeded, std::function<void(bool)> completion);
    // Whether a release needs the history verified first; nothing when the log cannot say.
    void askVerificationRequired(std::function<void(std::optional<bool>, std::string failure)> completion);
    // A name, never a value. `completion` gets whether it was written; once written, the
    // readiness is what the record found at its end, as a refresh would have found it then.
    void recordReveal(std::string name, SecretAccessPolicy policy, std::function<void(bool)> completion);

    // ---- From the operation worker ----
    // A release runs its steps on the operation worker and waits there for the log's
    // thread instead of coming back to the main thread between them; when the log's thread
    // has nothing queued or running, the step runs right there on the worker, in the same
    // place in the log's order. Each answer is applied on the main thread as the
    // asynchronous forms above apply theirs, posted before the wait ends, so before
    // anything the worker posts afterwards. Never on the main thread. A log thread that has
    // ended answers as a failure.
    struct VerificationAnswer {
        std::optional<bool> required;
        std::string failure;
    };
    [[nodiscard]] VerificationAnswer askVerificationRequiredAndWait();
    // The record of a release: names and folders only, never a value. True when it was
    // written; once written, the readiness is what the record found at its end.
    [[nodiscard]] bool recordReleaseAndWait(AuditAccessScope scope, std::vector<std::string> names);

signals:
    void stateChanged();
    void recordingWarningChanged();
    void readinessRefreshPendingChanged();

private:
    template <class T>
    void publish(T& field, T value, void (ActivityLog::*signal)()) {
        publishValue(this, field, std::move(value), signal);
    }

    void setWarning(std::optional<std::string> warning);
    void applyPrepared(std::optional<bool> verificationRequired, std::string failure);
    // A readiness answer: it needs verifying, it is sound, or it could not say (`failure`
    // becomes the warning). Nothing is pending afterwards.
    void applyReadiness(std::optional<bool> required, std::string failure);
    // Runs one record on the log's thread and applies the readiness it answered.
    void recordEntry(std::function<AuditReadiness()> record, std::function<void(bool)> completion);
    // What a record's answer makes of the readiness (main thread).
    void applyRecorded(const std::optional<AuditReadiness>& readiness);
    struct UnlockOutcome;
    void applyUnlock(UnlockOutcome outcome);

    std::unique_ptr<SecureAuditLogStore> log_;
    BackgroundWork& background_;
    std::function<Date()> now_;

    AuditLogViewState state_ = AuditLogViewState::locked();
    std::optional<std::string> recordingWarning_;
    bool isReadinessRefreshPending_ = false;

    bool secureKeyStorage_ = true;
    bool protectedStorage_ = false;
    bool isReady_ = false;
    bool isHealthDegraded_ = false;
    AuditUnlockCoordinator unlockCoordinator_;
    // The running unlock's cancellation; set by the lock, read by the log between steps.
    std::shared_ptr<std::atomic<bool>> unlockCancellation_;
    AuditReadinessRefreshCoordinator refreshCoordinator_;

    // Last, so they end before the log they call.
    std::unique_ptr<SerialThreadExecutor> actor_;
    std::unique_ptr<SerialThreadExecutor> unlockWorker_;
};

}  // namespace hushwarden
