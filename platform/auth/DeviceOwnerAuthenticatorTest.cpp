/*
 * Checks the contract callers of the authenticator rely on: what a prompt's outcome turns into,
 * how long the returned context stays valid, and how a cancel beats an answer. A scripted
 * authenticator stands in for the dialog, taking one queued outcome per prompt and recording the
 * reason, cancel title and requester it was shown with. Cancellation is tested from both ends,
 * through requests that carry it and directly through its subscriptions, including a race between
 * two threads.
 */
#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/auth/ScriptedDeviceOwnerAuthenticator.h"

#include "tests/testkit/Errors.h"

namespace hushwarden {
namespace {

using Code = DeviceOwnerAuthenticationError::Code;
using Source = AuthenticationCancellation::Source;
using ::testing::ElementsAre;
using hushwarden::testing::ScriptedDeviceOwnerAuthenticator;

// Kept by hand: a code added to the enum is covered by the sentence test only once it is listed
// here too.
constexpr Code kAllCodes[] = {Code::userCancel, Code::systemCancel, Code::appCancel, Code::authenticationFailed,
                              Code::notAvailable};

// Turns the thrown error into its code, so that a test can compare failures with EXPECT_EQ. Inside
// this namespace a plain testing:: means hushwarden::testing, which is why GoogleTest's own names
// are written with a leading ::.
template <class F>
std::optional<Code> failureOf(F&& f) {
    return testing::requireThrownCode<DeviceOwnerAuthenticationError>(std::forward<F>(f));
}

// A null cancellation is allowed and gives a request that nobody can withdraw.
AuthenticationRequest requestWith(std::shared_ptr<AuthenticationCancellation> cancellation,
                                  std::string reason = "delete SERVICE_API_TOKEN") {
    AuthenticationRequest request;
    request.reason = std::move(reason);
    request.cancellation = std::move(cancellation);
    return request;
}

// The set drops duplicates, so two codes sharing one sentence would leave 4 entries against the 5
// codes and fail the size check.
TEST(DeviceOwnerAuthenticationError, EveryCaseHasItsOwnFixedSentence) {
    std::set<std::string> seen;
    for (const Code code : kAllCodes) {
        const DeviceOwnerAuthenticationError error(code);
        EXPECT_EQ(error.code(), code);
        EXPECT_STREQ(error.what(), sentence(code));
        EXPECT_STRNE(error.what(), "Unexpected error.");
        seen.insert(error.what());
    }
    EXPECT_EQ(seen.size(), std::size(kAllCodes));
}

TEST(ScriptedDeviceOwnerAuthenticator, AnswersInScriptOrderAndRecordsEveryPrompt) {
    ScriptedDeviceOwnerAuthenticator authenticator({std::nullopt, Code::userCancel});
    // These append to the two outcomes given to the constructor, so the script reads success
    // (nullopt), userCancel, authenticationFailed, success.
    authenticator.willFail(Code::authenticationFailed);
    authenticator.willSucceed();

    const AuthenticationContext first = authenticator.authenticate("reveal SERVICE_API_TOKEN");
    EXPECT_EQ(failureOf([&] { (void)authenticator.authenticate("update SERVICE_API_TOKEN"); }), Code::userCancel);
    AuthenticationRequest keepLocked = requestWith(nullptr, "view the retained history");
    keepLocked.cancelTitle = "Keep Locked";
    EXPECT_EQ(failureOf([&] { (void)authenticator.authenticate(keepLocked); }), Code::authenticationFailed);
    const AuthenticationContext last = authenticator.authenticate("delete SERVICE_API_TOKEN");

    EXPECT_TRUE(first.isValid());
    EXPECT_TRUE(last.isValid());
    // Zero is the id of a context that has been moved from, so an evaluated one must have another.
    EXPECT_NE(first.id(), 0u);
    EXPECT_NE(first.id(), last.id()) << "two operations never share one context";
    // Refused prompts are recorded as well: the second and third reasons belong to calls that
    // threw.
    EXPECT_THAT(authenticator.reasons(), ElementsAre("reveal SERVICE_API_TOKEN", "update SERVICE_API_TOKEN",
                                                     "view the retained history", "delete SERVICE_API_TOKEN"));
    EXPECT_THAT(authenticator.cancelTitles(), ElementsAre("Deny", "Deny", "Keep Locked", "Deny"));
    EXPECT_EQ(authenticator.remainingOutcomes(), 0u);
    // An exhausted script throws logic_error rather than an authentication error, so a prompt the
    // test did not expect cannot pass for a refusal.
    EXPECT_THROW((void)authenticator.authenticate("one more"), std::logic_error);
}

TEST(OutsideProgramRequest, MarksThePromptsOfItsOwnThreadWhileItIsHeld) {
    using Requester = PromptRequester;
    ScriptedDeviceOwnerAuthenticator authenticator;
    // One outcome for each ask below: before, outer, nested, after nested, other thread, after.
    authenticator.willSucceed(6);
    const auto ask = [&] { (void)authenticator.authenticate("release"); };

    ask();
    {
        const OutsideProgramRequest outside;
        ask();
        {
            const OutsideProgramRequest nested;
            ask();
        }
        ask();  // the inner one's end leaves the outer one held
        std::thread other(ask);
        // Joined while the outer request is still held, so the fifth entry, application, shows
        // that the mark belongs to a thread and is not merely over. It also fixes the order of the
        // recorded prompts.
        other.join();
    }
    ask();
    EXPECT_THAT(authenticator.requesters(),
                ElementsAre(Requester::application, Requester::outsideProgram, Requester::outsideProgram,
                            Requester::outsideProgram, Requester::application, Requester::application));
}

// Evaluated and valid are separate states: invalidating ends validity but keeps the context
// evaluated, while moving from it clears both and its id.
TEST(AuthenticationContext, InvalidationIsFinalAndTravelsWithTheContext) {
    ScriptedDeviceOwnerAuthenticator authenticator;
    authenticator.willSucceed(2);
    AuthenticationContext context = authenticator.authenticate("reveal SERVICE_API_TOKEN");
    const std::uint64_t id = context.id();

    AuthenticationContext moved = std::move(context);
    EXPECT_FALSE(context.isEvaluated());  // NOLINT(bugprone-use-after-move): the point of the test
    EXPECT_FALSE(context.isValid());
    EXPECT_EQ(context.id(), 0u);
    EXPECT_TRUE(moved.isValid());
    EXPECT_EQ(moved.id(), id);

    moved.invalidate();
    EXPECT_TRUE(moved.isEvaluated());
    EXPECT_FALSE(moved.isValid());
    AuthenticationContext other = authenticator.authenticate("reveal SERVICE_API_TOKEN");
    // The target was valid with an id of its own; the assignment must replace both, or an
    // invalidated context would come back to life.
    other = std::move(moved);
    EXPECT_FALSE(other.isValid()) << "moving must not revive an invalidated context";
    EXPECT_EQ(other.id(), id);
}

// The link between request and context outlasts authenticate(): a cancel after success still
// reaches the context already handed out.
TEST(AuthenticationContext, CancellingTheRequestLaterInvalidatesItsContext) {
    ScriptedDeviceOwnerAuthenticator authenticator;
    authenticator.willSucceed();
    auto cancellation = std::make_shared<AuthenticationCancellation>();
    const AuthenticationContext context = authenticator.authenticate(requestWith(cancellation));
    ASSERT_TRUE(context.isValid());

    cancellation->cancel(Source::application);
    EXPECT_FALSE(context.isValid());
    EXPECT_TRUE(context.isEvaluated());
}

struct CancelCase {
    const char* label;
    Source source;
    Code expected;
};

class RequestCancellation : public ::testing::TestWithParam<CancelCase> {};

TEST_P(RequestCancellation, BeforeTheRequestStartsNoPromptIsShown) {
    ScriptedDeviceOwnerAuthenticator authenticator;
    // A success is queued so that the failure can come only from the cancel; it must still be
    // unused at the end.
    authenticator.willSucceed();
    auto cancellation = std::make_shared<AuthenticationCancellation>();
    cancellation->cancel(GetParam().source);

    EXPECT_EQ(failureOf([&] { (void)authenticator.authenticate(requestWith(cancellation)); }), GetParam().expected);
    EXPECT_TRUE(authenticator.reasons().empty());
    EXPECT_EQ(authenticator.remainingOutcomes(), 1u);
}

// Both a success and the owner's own refusal are tried, since the cancel has to replace a returned
// result and a thrown userCancel alike.
TEST_P(RequestCancellation, WhilePromptingItWinsOverWhateverTheDialogAnswered) {
    // The owner's answer and the cancel can cross; the caller has moved on either way.
    for (const ScriptedDeviceOwnerAuthenticator::Outcome answer :
         {ScriptedDeviceOwnerAuthenticator::Outcome{}, ScriptedDeviceOwnerAuthenticator::Outcome{Code::userCancel}}) {
        ScriptedDeviceOwnerAuthenticator authenticator({answer});
        // Cancels from inside the prompt, before the scripted answer takes effect, which makes the
        // crossing repeatable without a second thread.
        authenticator.whilePrompting(
            [source = GetParam().source](const AuthenticationPrompt& prompt) { prompt.cancellation.cancel(source); });
        EXPECT_EQ(failureOf([&] {
                      (void)authenticator.authenticate(requestWith(std::make_shared<AuthenticationCancellation>()));
                  }),
                  GetParam().expected);
    }
}

// The label becomes the end of the test's name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Sources, RequestCancellation,
                         ::testing::Values(CancelCase{"Application", Source::application, Code::appCancel},
                                           CancelCase{"System", Source::system, Code::systemCancel}),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

TEST(AuthenticationCancellation, FirstSourceWinsAndEachSubscriberRunsOnce) {
    AuthenticationCancellation cancellation;
    int early = 0;
    int ended = 0;
    auto earlySubscription = cancellation.subscribe([&] { ++early; });
    auto endedSubscription = cancellation.subscribe([&] { ++ended; });
    endedSubscription.reset();

    cancellation.cancel(Source::system);
    // The second cancel must change nothing: the source stays system and the early subscriber's
    // count stays at 1.
    cancellation.cancel(Source::application);
    EXPECT_EQ(cancellation.source(), Source::system);
    EXPECT_EQ(early, 1);
    EXPECT_EQ(ended, 0) << "an ended subscription must never be called: its dialog may be gone";

    int late = 0;
    // Subscribing after the cancel runs the callback before subscribe() returns, so the count can
    // be checked on the next line.
    auto lateSubscription = cancellation.subscribe([&] { ++late; });
    EXPECT_EQ(late, 1) << "a dialog opened after the cancel must close at once";
}

// Whichever thread gets there first, one call is due: cancel() makes it if the subscription came
// earlier, subscribe() if it came later. Many rounds give both orders a chance to occur, and the
// counter is atomic because either thread may run the callback.
TEST(AuthenticationCancellation, SubscribeRacingCancelCallsExactlyOnce) {
    for (int round = 0; round < 300; ++round) {
        AuthenticationCancellation cancellation;
        std::atomic<int> calls{0};
        std::thread canceller([&] { cancellation.cancel(Source::application); });
        {
            auto subscription = cancellation.subscribe([&] { calls.fetch_add(1); });
            // Joining inside the scope keeps the subscription alive until cancel() has finished;
            // ended sooner, it could rightly be called zero times.
            canceller.join();
        }
        ASSERT_EQ(calls.load(), 1) << "round " << round;
    }
}

}  // namespace
}  // namespace hushwarden
