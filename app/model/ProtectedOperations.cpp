/*
 * Lets one protected operation through at a time and runs audited changes step by step. take sets
 * the busy flag and wraps it in a GateHold; run moves that hold into a Run, which keeps it until
 * finish passes it to the caller's `done`. Each callback between the steps holds a shared pointer
 * to the Run, which keeps it alive while it waits. The flag drops when the hold is released or
 * destroyed, or through end after a tryBegin by hand.
 */
#include "app/model/ProtectedOperations.h"

#include "app/translations/Translatable.h"
#include "core/model/PresentationRules.h"

namespace hushwarden {

GateHold& GateHold::operator=(GateHold&& other) noexcept {
    // Without this check, assigning a hold to itself would give the gate back.
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
    }
    return *this;
}

void GateHold::release() {
    // Null once given back, or once the owner is destroyed; either way there is nothing to do. The
    // pointer is cleared before end(), whose signal may lead back to this hold.
    if (auto* owner = owner_.data()) {
        owner_ = nullptr;
        owner->end();
    }
}

// One audited change on its way through the pipeline: each step below starts the next,
// and every way out ends in `finish`.
class ProtectedOperations::Run final : public std::enable_shared_from_this<Run> {
public:
    Run(ProtectedOperations& owner, GateHold gate, Change change, Done done)
        : owner_(owner), gate_(std::move(gate)), change_(std::move(change)), done_(std::move(done)) {}

    // 1. The gate's checks, then the audited start record.
    void openAuditedStart() {
        auto& activity = owner_.activity_;
        // The first check that fails decides the sentence: a log neither available nor ready
        // reports only the missing build.
        if (!activity.isAvailable()) return refuse(AppModelTexts::teamSignedBuildRequired);
        if (!activity.isReady()) return refuse(AppModelTexts::activityStillPreparing);
        if (activity.isHealthDegraded() || activity.isReadinessRefreshPending()) {
            return refuse(AppModelTexts::unlockActivityFirst);
        }
        activity.beginOperation(change_.kind, change_.detail,
                                [self = shared_from_this()](std::optional<AuditOperationToken> token, std::string) {
                                    // No start record, no change: `started` stays false.
                                    if (!token) return self->refuse(AppModelTexts::operationPausedUnrecorded);
                                    self->token_ = std::move(token);
                                    self->runChange();
                                });
    }

private:
    // 2. The change, off the main thread unless it changes the main thread's settings.
    void runChange() {
        // Moved into the attempt, so the worker thread touches no member of this Run. Whatever it
        // throws comes back as a pointer for the main thread.
        auto change = std::move(change_.change);
        auto attempt = [change]() -> std::exception_ptr {
            try {
                change();
                return nullptr;
            } catch (...) {
                return std::current_exception();
            }
        };
        if (change_.onMainThread) return afterChange(attempt());
        owner_.background_.run<std::exception_ptr>(
            *owner_.worker_, attempt,
            [self = shared_from_this()](std::exception_ptr failure) { self->afterChange(std::move(failure)); });
    }

    // 3. The caller's own work on the main thread, before the end record.
    void afterChange(std::exception_ptr failure) {
        // Set only after the change was tried, which tells a failed change from a refused one.
        result_.started = true;
        result_.failure = std::move(failure);
        if (change_.afterChange) change_.afterChange(result_.failure);
        recordEnd();
    }

    // 4. The end record; 5. the readiness refresh once it was written.
    void recordEnd() {
        owner_.activity_.finishOperation(*token_, result_.succeeded(), [self = shared_from_this()](bool written) {
            // The change is already over, so a missing end record skips the refresh but leaves the
            // result as it is.
            if (!written) return self->finish();
            self->owner_.activity_.refreshReadiness([self] { self->finish(); });
        });
    }

    void refuse(const char* sentence) {
        owner_.reportError_(std::string(sentence));
        finish();
    }

    // 6. The answer, with the gate.
    void finish() { done_(result_, std::move(gate_)); }

    ProtectedOperations& owner_;
    // Held through all steps; if the Run is dropped before `finish`, its destruction gives the
    // gate back.
    GateHold gate_;
    Change change_;
    Done done_;
    std::optional<AuditOperationToken> token_;
    Result result_;
};

ProtectedOperations::ProtectedOperations(ActivityLog& activity, BackgroundWork& background,
                                         std::function<void(std::optional<std::string>)> reportError, QObject* parent)
    : QObject(parent),
      activity_(activity),
      background_(background),
      reportError_(std::move(reportError)),
      worker_(std::make_unique<SerialThreadExecutor>()) {}

ProtectedOperations::~ProtectedOperations() { worker_.reset(); }

bool ProtectedOperations::tryBegin() {
    if (!coordinator_.begin()) return false;
    setBusy(true);
    return true;
}

void ProtectedOperations::end() {
    // Coordinator and description are reset before the signal, so a listener can take the gate
    // again at once and finds no old holder.
    coordinator_.finish();
    holder_.clear();
    setBusy(false);
}

void GateHold::describe(std::string holder) {
    if (auto* owner = owner_.data()) owner->holder_ = std::move(holder);
}

std::optional<GateHold> ProtectedOperations::take() {
    if (!tryBegin()) return std::nullopt;
    return GateHold(this);
}

void ProtectedOperations::setBusy(bool busy) {
    // Signals only a real change of the flag.
    if (isBusy_ == busy) return;
    isBusy_ = busy;
    emit busyChanged();
}

void ProtectedOperations::run(GateHold gate, Change change, Done done) {
    std::make_shared<Run>(*this, std::move(gate), std::move(change), std::move(done))->openAuditedStart();
}

std::string ProtectedOperations::messageOf(const std::exception_ptr& failure) {
    // Throws the failure again to learn its type, so `failure` must not be null.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return translatable("AppModel", "The protected operation failed.");
    }
}

}  // namespace hushwarden
