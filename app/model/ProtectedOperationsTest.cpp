// The gate and the pipeline of protected operations on a real activity log in a temporary
// home: one operation at a time, the start and end records around the change, the
// refusals before anything is recorded, and the gate given back on every way out.
#include <gtest/gtest.h>

#include <QSignalSpy>

#include <future>

#include "app/model/ActivityLog.h"
#include "app/model/ProtectedOperations.h"
#include "app/model/testing/Spin.h"
#include "core/activity/AuditLogFiles.h"
#include "core/model/HushwardenError.h"
#include "tests/testkit/Computer.h"

namespace hushwarden {
namespace {

using testing::spinUntil;

// Closes the activity log's files to every change while `closed` is set.
class SwitchableFileGate final : public AuditFileChangeGate {
public:
    // Atomic because a test sets it from inside a change, which may run off the test's own thread
    // while the log reads it elsewhere.
    std::atomic<bool> closed{false};
    void beforeChange(AuditFileChange) override {
        if (closed) throw std::runtime_error("The activity file could not be changed.");
    }
};

// The activity log and the pipeline over it, as the model makes them.
struct Pipeline {
    // `available` reaches the log as the second argument of setAvailability, and passing false is
    // how the refusal for missing protected storage is brought about.
    explicit Pipeline(bool available = true) {
        activity = std::make_unique<ActivityLog>(
            std::make_unique<SecureAuditLogStore>(computer.items, computer.deviceKeys, computer.authenticator,
                                                  computer.home.openSupportRoot(), SecureAuditLogStore::systemClock(),
                                                  SecureAuditLogStore::Options{{}, files}),
            background, [] { return Date::now(); });
        // The pipeline reports its sentences through this callback. It keeps the last one in
        // `error`, so a test can compare what would have been shown.
        operations = std::make_unique<ProtectedOperations>(
            *activity, background, [this](std::optional<std::string> message) { error = std::move(message); });
        activity->setAvailability(true, available);
    }
    ~Pipeline() {
        // The order matters: the background closes first, before the objects its work reports to
        // are destroyed. The operations go next, because they were given the log by reference and
        // must not outlive it.
        background.close();
        operations.reset();
        activity.reset();
    }

    // Prepares the log and waits until it answered.
    void prepare() {
        bool prepared = false;
        activity->prepare([&] { prepared = true; });
        EXPECT_TRUE(spinUntil([&] { return prepared; }));
    }

    // Runs `change` through the pipeline; the result once the gate was given back.
    std::optional<ProtectedOperations::Result> run(AuditedOperationKind kind, std::function<void()> change) {
        // An empty hold means another operation has the gate. The caller then gets no result,
        // which the tests catch by asserting has_value().
        auto gate = operations->take();
        if (!gate) return std::nullopt;
        std::optional<ProtectedOperations::Result> result;
        // The braces give the kind, no audit detail, the change, whether it runs on the main
        // thread (false here), and no step after the change.
        operations->run(std::move(*gate), {kind, std::nullopt, std::move(change), false, {}},
                        [&](ProtectedOperations::Result r, GateHold held) {
                            // Released before `result` is set. The wait below ends on `result`, so
                            // a caller may check isBusy() as soon as this method returns.
                            held.release();
                            result = r;
                        });
        EXPECT_TRUE(spinUntil([&] { return result.has_value(); }));
        return result;
    }

    // The kinds of the entries the history holds, oldest first, read by unlocking it.
    std::vector<AuditEventKind> recordedKinds() {
        computer.authenticator.willSucceed();
        activity->unlock();
        // Waits for any state other than unlocking, so an unlock that is refused ends the wait as
        // well and shows up as a mismatch in the kinds.
        EXPECT_TRUE(spinUntil([&] { return activity->state().kind() != AuditLogViewState::Kind::unlocking; }));
        std::vector<AuditEventKind> kinds;
        for (const auto& event : activity->state().events()) kinds.push_back(event.kind());
        std::reverse(kinds.begin(), kinds.end());  // the log lists newest first
        return kinds;
    }

    testing::RealDiskComputer computer;
    SwitchableFileGate files;
    BackgroundWork background;
    std::unique_ptr<ActivityLog> activity;
    std::unique_ptr<ProtectedOperations> operations;
    std::optional<std::string> error;
};

// The first change blocks on a promise, which keeps the gate taken for as long as the test needs.
// The second take is therefore refused every time, not just when the timing happens to suit.
TEST(ProtectedOperationsTest, ASecondOperationIsRefusedWhileOneRunsAndOnlyTheFirstIsRecorded) {
    Pipeline pipeline;
    pipeline.prepare();
    QSignalSpy busy(pipeline.operations.get(), &ProtectedOperations::busyChanged);

    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> changing{false};
    std::optional<ProtectedOperations::Result> first;
    auto gate = pipeline.operations->take();
    ASSERT_TRUE(gate);
    pipeline.operations->run(std::move(*gate),
                             {AuditedOperationKind::secretAdd, std::nullopt,
                              [&] {
                                  changing = true;
                                  released.wait();
                              },
                              false, {}},
                             [&](ProtectedOperations::Result result, GateHold) { first = result; });
    // `changing` is set inside the change itself, so the take below meets an operation that is
    // under way, not one still waiting to start.
    ASSERT_TRUE(spinUntil([&] { return changing.load(); }));
    EXPECT_TRUE(pipeline.operations->isBusy());
    EXPECT_FALSE(pipeline.operations->take().has_value());  // a second is refused, never queued

    release.set_value();
    ASSERT_TRUE(spinUntil([&] { return first.has_value(); }));
    EXPECT_TRUE(first->succeeded());
    EXPECT_FALSE(pipeline.operations->isBusy());  // the hold went back when the answer dropped it
    // The spy was attached before the first take, so a count of 2 also shows that the refused take
    // in between did not signal a change.
    EXPECT_EQ(busy.count(), 2);                   // taken once, given back once
    // Three entries: the one that opens the trail, then one start and one end. A refused operation
    // that had been recorded would add a fourth.
    EXPECT_EQ(pipeline.recordedKinds(),
              (std::vector<AuditEventKind>{AuditEventKind::auditTrailStarted, AuditEventKind::secretAddStarted,
                                           AuditEventKind::secretAddSucceeded}));
}

// An exception is how a change reports failure. The pipeline catches it, writes a failed end
// record in place of a succeeded one and hands the exception on in the result.
TEST(ProtectedOperationsTest, AFailedChangeIsRecordedAsFailedAndCarriesItsSentence) {
    Pipeline pipeline;
    pipeline.prepare();
    const auto result = pipeline.run(AuditedOperationKind::secretReplace,
                                     [] { throw HushwardenError(HushwardenError::Code::staleSecretState); });
    ASSERT_TRUE(result.has_value());
    // `started` stays true for a failed change, which tells it apart from an operation refused
    // before its start record.
    EXPECT_TRUE(result->started);
    EXPECT_EQ(ProtectedOperations::messageOf(result->failure),
              HushwardenError(HushwardenError::Code::staleSecretState).what());
    EXPECT_FALSE(pipeline.operations->isBusy());
    EXPECT_EQ(pipeline.recordedKinds(),
              (std::vector<AuditEventKind>{AuditEventKind::auditTrailStarted, AuditEventKind::secretReplaceStarted,
                                           AuditEventKind::secretReplaceFailed}));
}

// Each case leaves out one condition: the first prepares a log without protected storage, the
// second has the storage but skips prepare(). Both must be refused with their own sentence.
TEST(ProtectedOperationsTest, TheGateRefusesBeforeRecordingWithItsSentence) {
    struct Case {
        const char* name;
        bool available;
        bool prepared;
        const char* sentence;
    };
    const Case cases[] = {
        {"no protected storage", false, true, AppModelTexts::teamSignedBuildRequired},
        {"log still preparing", true, false, AppModelTexts::activityStillPreparing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pipeline pipeline(c.available);
        if (c.prepared) pipeline.prepare();
        bool changed = false;
        auto gate = pipeline.operations->take();
        ASSERT_TRUE(gate);
        std::optional<ProtectedOperations::Result> result;
        pipeline.operations->run(std::move(*gate),
                                 {AuditedOperationKind::secretAdd, std::nullopt, [&] { changed = true; }, false, {}},
                                 [&](ProtectedOperations::Result r, GateHold) { result = r; });
        // No waiting here: a refusal answers inside run(), so the result is already set when run()
        // returns.
        ASSERT_TRUE(result.has_value());  // refused at once, before anything was recorded
        EXPECT_FALSE(result->started);
        EXPECT_FALSE(changed);
        EXPECT_EQ(pipeline.error, std::optional<std::string>(c.sentence));
        EXPECT_FALSE(pipeline.operations->isBusy());
    }
}

TEST(ProtectedOperationsTest, AStartRecordLocksAnUnlockedHistoryAndTheChangeMayRunOnTheMainThread) {
    Pipeline pipeline;
    pipeline.prepare();
    pipeline.computer.authenticator.willSucceed();
    pipeline.activity->unlock();
    // The history must be open before the operation begins, or the locked state checked at the end
    // would prove nothing.
    ASSERT_TRUE(spinUntil([&] { return pipeline.activity->state().kind() == AuditLogViewState::Kind::unlocked; }));

    const auto mainThread = std::this_thread::get_id();
    std::optional<std::thread::id> ranOn;
    auto gate = pipeline.operations->take();
    ASSERT_TRUE(gate);
    std::optional<ProtectedOperations::Result> result;
    // The fourth field is true this time, which asks for the change to run on the main thread. The
    // thread id stored by the change is compared with the test's own.
    pipeline.operations->run(std::move(*gate),
                             {AuditedOperationKind::terminalChange, std::nullopt,
                              [&] { ranOn = std::this_thread::get_id(); }, true, {}},
                             [&](ProtectedOperations::Result r, GateHold) { result = r; });
    ASSERT_TRUE(spinUntil([&] { return result.has_value(); }));
    EXPECT_TRUE(result->succeeded());
    EXPECT_EQ(ranOn, std::optional<std::thread::id>(mainThread));
    // Nothing in the test locks the history again, so the lock comes from the operation and its
    // recording.
    EXPECT_EQ(pipeline.activity->state().kind(), AuditLogViewState::Kind::locked);
}

// Closing the files from inside the change lets the start record through and makes just the end
// record fail. Closing them earlier would test a refused start instead.
TEST(ProtectedOperationsTest, AnEndRecordThatCannotBeWrittenLeavesTheWarningAndGivesTheGateBack) {
    Pipeline pipeline;
    pipeline.prepare();
    // The log's files close while the change runs, after the start was recorded.
    const auto result = pipeline.run(AuditedOperationKind::secretDelete, [&] { pipeline.files.closed = true; });
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->succeeded());  // the change stands; what is missing is its record
    EXPECT_FALSE(pipeline.operations->isBusy());
    // The missing end record is reported through the log's health and warning, not through the
    // result, which still says succeeded.
    EXPECT_TRUE(pipeline.activity->isHealthDegraded());
    EXPECT_EQ(pipeline.activity->recordingWarning(),
              std::optional<std::string>(AppModelTexts::finalRecordNotCommitted));
}

}  // namespace
}  // namespace hushwarden
