// The face of the protected-operation gate and of the activity log.
#include "app/model/AppModel.h"

namespace hushwarden {

bool AppModel::tryBeginProtectedWork() { return operations_->tryBegin(); }

void AppModel::endProtectedWork() { operations_->end(); }

// The return value says only whether the operation got the gate. On false the error is already
// published and neither change nor completion is called. On true the outcome reaches completion,
// which can run before this call returns, as it does when the log demands an unlock first, so
// callers must have its captured state ready beforehand.
bool AppModel::performProtectedOperation(AuditedOperationKind kind, std::optional<AuditEventDetail> detail,
                                         AppWindowRole role, std::function<void()> change,
                                         std::function<void(bool)> completion) {
    auto gate = operations_->take();
    if (!gate) {
        publishError(AppModelTexts::anotherOperationInProgress);
        return false;
    }
    ProtectedOperations::Change step{kind, std::move(detail), std::move(change), false,
                                     [this, role](const std::exception_ptr&) {
                                         if (environment_.windowFocus) environment_.windowFocus->requestAppWindowFocus(role);
                                     }};
    operations_->run(std::move(*gate), std::move(step),
                     [this, completion = std::move(completion)](ProtectedOperations::Result result, GateHold hold) {
                         if (result.failure) publishError(ProtectedOperations::messageOf(result.failure));
                         // The hold is given up before completion runs, so that a completion which
                         // starts another protected operation does not find the gate still taken
                         // by this one. The error is published earlier still, so completion
                         // already sees it.
                         hold.release();
                         if (completion) completion(result.succeeded());
                     });
    return true;
}

void AppModel::refreshAuditReadiness(std::function<void()> completion) {
    activity_->refreshReadiness(std::move(completion));
}

void AppModel::unlockActivity() { activity_->unlock(); }

void AppModel::lockActivity() { activity_->lock(); }

void AppModel::requestActivityUnlock() { activity_->requestUnlock(); }

bool AppModel::waitForBackgroundWork(std::chrono::milliseconds timeout) { return background_.waitUntilIdle(timeout); }

}  // namespace hushwarden
