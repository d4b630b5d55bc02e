/*
 * Exercises the activity log and the protected-operation gate through the public face of AppModel,
 * with an AppModelWorld supplying a scripted authenticator, signing identities and storage. Each
 * test builds a world, takes a model from it, either fresh or already started, and drives it with
 * unlock, lock, refresh or operation calls. Results arrive later, so the tests wait with spinUntil
 * or waitForBackgroundWork before checking the state. Authenticator answers are scripted before
 * the call that prompts, and promises hold a prompt open where the order of events matters.
 */
#include <gtest/gtest.h>

#include <future>

#include "app/model/AppModel.h"
#include "app/model/testing/AppModelWorld.h"

namespace hushwarden {
namespace {

using testing::AppModelWorld;
using testing::spinUntil;

// Uses makeModel rather than startedModel, because the preparing state can be observed only before
// the background work has been waited for. Being ready does not open the history: the log ends up
// ready and locked at once.
TEST(AppModelActivityTest, TheStartPreparesTheLogAndLeavesTheHistoryLocked) {
    AppModelWorld world;
    const auto model = world.makeModel();
    EXPECT_EQ(model->auditLogState().message(), AppModelTexts::preparingActivity);
    EXPECT_FALSE(model->isAuditLogReady());

    ASSERT_TRUE(model->waitForBackgroundWork(std::chrono::seconds(20)));
    EXPECT_TRUE(model->isAuditLogReady());
    EXPECT_FALSE(model->isAuditHealthDegraded());
    EXPECT_FALSE(model->auditRecordingWarning().has_value());
    EXPECT_EQ(model->auditLogState().kind(), AuditLogViewState::Kind::locked);
}

TEST(AppModelActivityTest, UnlockShowsTheVerifiedHistoryAndLockClosesIt) {
    AppModelWorld world;
    const auto model = world.startedModel();

    world.authenticator().willSucceed();
    model->unlockActivity();
    EXPECT_EQ(model->auditLogState().kind(), AuditLogViewState::Kind::unlocking);
    ASSERT_TRUE(spinUntil([&] { return model->auditLogState().kind() != AuditLogViewState::Kind::unlocking; }));
    ASSERT_EQ(model->auditLogState().kind(), AuditLogViewState::Kind::unlocked);
    // This has to be an assertion that stops the test, since calling back() on an empty list is
    // undefined.
    ASSERT_FALSE(model->auditLogState().events().empty());
    EXPECT_EQ(model->auditLogState().events().back().kind(), AuditEventKind::auditTrailStarted);
    EXPECT_EQ(world.authenticator().reasons(), std::vector<std::string>{AppModelTexts::unlockReason});

    model->lockActivity();
    EXPECT_EQ(model->auditLogState().kind(), AuditLogViewState::Kind::locked);
}

// Locking while the prompt is open must win over whichever answer comes later. Both answers are
// tried, because an approval could wrongly open the history and a cancellation could wrongly
// signal another change.
TEST(AppModelActivityTest, AnUnlockSupersededByALockChangesNothingWhenItsAnswerArrives) {
    struct Case {
        const char* name;
        std::optional<DeviceOwnerAuthenticationError::Code> ownerAnswer;  // none: approves
    };
    for (const auto& c : {Case{"owner approves after the lock", std::nullopt},
                          Case{"owner cancels after the lock", DeviceOwnerAuthenticationError::Code::userCancel}}) {
        SCOPED_TRACE(c.name);
        AppModelWorld world;
        const auto model = world.startedModel();

        std::promise<void> shown;
        std::promise<void> answer;
        // The future is shared because the hook is stored as a copyable callable, and a plain
        // std::future can only be moved.
        auto answered = answer.get_future().share();
        world.authenticator().whilePrompting([&shown, answered](const AuthenticationPrompt&) {
            shown.set_value();
            answered.wait();
        });
        if (c.ownerAnswer) {
            world.authenticator().willFail(*c.ownerAnswer);
        } else {
            world.authenticator().willSucceed();
        }

        model->unlockActivity();
        // Without this wait the lock could come before the prompt, and the test would no longer
        // cover an answer that arrives late.
        shown.get_future().wait();  // the prompt is on screen

        // Attached after the unlock began, so the change to unlocking is not counted and the lock
        // accounts for the single expected signal.
        testing::SignalCounter changes(*model, &AppModel::auditLogStateChanged);
        model->lockActivity();
        EXPECT_EQ(model->auditLogState().kind(), AuditLogViewState::Kind::locked);
        EXPECT_EQ(changes.count(), 1);

        answer.set_value();
        // Waiting on the state would prove nothing here, as it is already locked. Draining the
        // background work gives the late answer its chance to do harm before the state and the
        // count are checked again.
        ASSERT_TRUE(model->waitForBackgroundWork(std::chrono::seconds(20)));
        EXPECT_EQ(model->auditLogState().kind(), AuditLogViewState::Kind::locked);
        EXPECT_EQ(changes.count(), 1);
        EXPECT_FALSE(model->isAuditHealthDegraded());

        // The next unlock is a new request and works.
        world.authenticator().whilePrompting({});
        // The hook had to be replaced first: running it again would call set_value on the already
        // satisfied shown promise, which throws std::future_error.
        world.authenticator().willSucceed();
        model->unlockActivity();
        ASSERT_TRUE(spinUntil([&] { return model->auditLogState().kind() != AuditLogViewState::Kind::unlocking; }));
        EXPECT_EQ(model->auditLogState().kind(), AuditLogViewState::Kind::unlocked);
    }
}

// A cancellation by the user or the system goes quietly back to locked, while a real failure gets
// its own state and a message ending in the sentence for its code. None of the four counts as
// degraded audit health.
TEST(AppModelActivityTest, AFailedAuthenticationShowsWhatHappened) {
    using Code = DeviceOwnerAuthenticationError::Code;
    struct Case {
        Code code;
        AuditLogViewState::Kind kind;
        bool showsSystemText;
    };
    for (const auto& c : {Case{Code::userCancel, AuditLogViewState::Kind::locked, false},
                          Case{Code::systemCancel, AuditLogViewState::Kind::locked, false},
                          Case{Code::authenticationFailed, AuditLogViewState::Kind::authenticationFailure, true},
                          Case{Code::notAvailable, AuditLogViewState::Kind::authenticationFailure, true}}) {
        SCOPED_TRACE(static_cast<int>(c.code));
        AppModelWorld world;
        const auto model = world.startedModel();
        world.authenticator().willFail(c.code);
        model->unlockActivity();
        ASSERT_TRUE(spinUntil([&] { return model->auditLogState().kind() != AuditLogViewState::Kind::unlocking; }));
        EXPECT_EQ(model->auditLogState().kind(), c.kind);
        if (c.showsSystemText) {
            EXPECT_EQ(model->auditLogState().message(),
                      "The system could not complete device-owner authentication: " + std::string(sentence(c.code)));
        }
        EXPECT_FALSE(model->isAuditHealthDegraded());
    }
}

TEST(AppModelActivityTest, ASecondUnlockWhileOneIsUnderWayDoesNothing) {
    AppModelWorld world;
    const auto model = world.startedModel();
    std::promise<void> answer;
    auto answered = answer.get_future().share();
    world.authenticator().whilePrompting([answered](const AuthenticationPrompt&) { answered.wait(); });
    world.authenticator().willSucceed();

    model->unlockActivity();
    // Counting starts once the first unlock is under way, so zero signals means the second call
    // left the state alone.
    testing::SignalCounter changes(*model, &AppModel::auditLogStateChanged);
    model->unlockActivity();
    EXPECT_EQ(changes.count(), 0);

    answer.set_value();
    ASSERT_TRUE(spinUntil([&] { return model->auditLogState().kind() == AuditLogViewState::Kind::unlocked; }));
    // One recorded reason for two calls shows that the second request was dropped, not queued
    // behind the first.
    EXPECT_EQ(world.authenticator().reasons().size(), 1u);
}

// The identities are emptied before the model is created, so it starts without any. Locking
// afterwards must not replace the explanation with the ordinary locked state.
TEST(AppModelActivityTest, RequestsForAnUnlockExplainWhereActivityIsUnavailable) {
    AppModelWorld world;
    world.identities = {};
    const auto model = world.startedModel();
    model->requestActivityUnlock();
    EXPECT_EQ(model->auditLogState().kind(), AuditLogViewState::Kind::unavailable);
    EXPECT_EQ(model->auditLogState().message(), AppModelTexts::activityNeedsTeamSignedBuild);
    model->lockActivity();
    EXPECT_EQ(model->auditLogState().message(), AppModelTexts::activityNeedsTeamSignedBuild);
}

TEST(AppModelActivityTest, ARequestBeforeTheLogIsReadyPreparesItAndThenUnlocks) {
    AppModelWorld world;
    const auto model = world.makeModel();
    // Scripted before the request, because the unlock follows by itself once the log is prepared
    // and the test gets no later moment to step in.
    world.authenticator().willSucceed();
    model->requestActivityUnlock();
    EXPECT_EQ(model->auditLogState().message(), AppModelTexts::preparingActivity);
    ASSERT_TRUE(spinUntil([&] { return model->auditLogState().kind() == AuditLogViewState::Kind::unlocked; }));
}

TEST(AppModelActivityTest, OverlappingRefreshesApplyOnlyTheNewestAnswer) {
    AppModelWorld world;
    const auto model = world.startedModel();

    int finished = 0;
    model->refreshAuditReadiness([&] { ++finished; });
    model->refreshAuditReadiness([&] { ++finished; });
    EXPECT_TRUE(model->isAuditReadinessRefreshPending());
    EXPECT_TRUE(model->isAuditHealthDegraded());
    EXPECT_EQ(model->protectionStatus().text(), AppModelTexts::activityStillPreparing);

    // The first answer arrives first and is dropped; the pending state lasts until the second.
    testing::SignalCounter pending(*model, &AppModel::isAuditReadinessRefreshPendingChanged);
    // Both completions run, including that of the superseded refresh, so a caller waiting on an
    // older request is not left hanging. The pending flag still changes just once, from true to
    // false.
    ASSERT_TRUE(spinUntil([&] { return finished == 2; }));
    EXPECT_EQ(pending.count(), 1);
    EXPECT_FALSE(model->isAuditReadinessRefreshPending());
    EXPECT_FALSE(model->isAuditHealthDegraded());
}

TEST(AppModelActivityTest, ALogThatNeedsVerificationHoldsOperationsBackUntilAnUnlock) {
    AppModelWorld world;
    {
        // A run that ended between an operation's start and its end leaves the log
        // demanding a full verification.
        SecureAuditLogStore log(world.items(), world.deviceKeys(), world.authenticator(), world.home().openSupportRoot());
        // The operation begun below is never ended, and the inner scope destroys this store before
        // the model opens the same items.
        log.ensureInitialized();
        (void)log.beginOperation(AuditedOperationKind::secretAdd, std::nullopt);
    }
    const auto model = world.startedModel();
    EXPECT_TRUE(model->isAuditLogReady());
    EXPECT_TRUE(model->isAuditHealthDegraded());
    EXPECT_EQ(model->auditRecordingWarning(), std::optional<std::string>(AppModelTexts::verificationWarning));
    EXPECT_EQ(model->auditLogState().kind(), AuditLogViewState::Kind::locked);
    EXPECT_EQ(model->protectionStatus().text(), AppModelTexts::verificationWarning);
    // The services run, but protection is not called ready while the log waits.
    model->startLocalAgent();
    ASSERT_TRUE(model->isAgentReady());
    EXPECT_FALSE(model->isProtectionReady());

    std::optional<bool> refused;
    // True here means that the gate was free, not that the operation was allowed; the refusal
    // comes through the completion as succeeded == false, which sets refused to true.
    ASSERT_TRUE(model->performProtectedOperation(AuditedOperationKind::secretAdd, std::nullopt,
                                                 AppWindowRole::management, [] {},
                                                 [&](bool succeeded) { refused = !succeeded; }));
    // Checked without spinning, so the refusal must be delivered before performProtectedOperation
    // returns. The optional tells a completion that never ran from one that reported success.
    ASSERT_TRUE(refused.has_value());
    EXPECT_TRUE(*refused);
    EXPECT_EQ(model->errorMessage(), std::optional<std::string>(AppModelTexts::unlockActivityFirst));

    world.authenticator().willSucceed();
    model->unlockActivity();
    ASSERT_TRUE(spinUntil([&] { return model->auditLogState().kind() != AuditLogViewState::Kind::unlocking; }));
    ASSERT_EQ(model->auditLogState().kind(), AuditLogViewState::Kind::unlocked) << model->auditLogState().message();
    EXPECT_FALSE(model->isAuditHealthDegraded());
    EXPECT_FALSE(model->auditRecordingWarning().has_value());
    EXPECT_TRUE(model->isProtectionReady());

    std::optional<bool> succeeded;
    ASSERT_TRUE(model->performProtectedOperation(AuditedOperationKind::secretAdd, std::nullopt,
                                                 AppWindowRole::management, [] {},
                                                 [&](bool result) { succeeded = result; }));
    // Unlike the refusal above, an accepted operation may finish after the call has returned, so
    // the test waits for its completion. Its success also shows that the refused attempt did not
    // keep the gate.
    ASSERT_TRUE(spinUntil([&] { return succeeded.has_value(); }));
    EXPECT_TRUE(*succeeded);
}

}  // namespace
}  // namespace hushwarden
