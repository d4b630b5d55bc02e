/*
 * Exercises the challenge store, the tool's validation and the small helpers they share, with
 * times counted from one fixed instant so that expiry can be tested a millisecond either side of
 * its edge. Most tests build a preflight, have a store issue a challenge for it, then consume an
 * echoed commit and look at both the error code and the number of entries left. The commit
 * alterations run as one parameterised test. The tool's checks are fed challenges and responses
 * built by hand, which lets a test vary one property at a time.
 */
#include "core/ipc/ManagementChallenge.h"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include "core/ipc/ManagementCodec.h"

#include "tests/testkit/Errors.h"

namespace hushwarden {
namespace {

using Code = ManagementProtocolError::Code;

// An empty result means that nothing was thrown, so the tests can state acceptance and refusal in
// the same form.
std::optional<Code> thrownCode(const std::function<void()>& action) {
    return testing::thrownCode<ManagementProtocolError>(action);
}

// Takes whole milliseconds, so an expiry edge can be written as an integer offset from kNow.
Date atMilliseconds(std::int64_t milliseconds) {
    return Date::fromSecondsSince1970(static_cast<double>(milliseconds) / 1000.0);
}

// A time whose milliseconds are exact in a double, so expiry edges land on the millisecond.
constexpr std::int64_t kNow = 1'700'000'000'000;

// Each call draws a new request id, so two calls make two different requests even for the same
// folder. A test that needs the same request twice has to keep the value.
ManagementPreflightRequest addPreflight(const std::string& folder = "/home/alice/src") {
    return ManagementPreflightRequest::make(
        Uuid::random(), ManagementOperation::add("API_TOKEN", ManagementRequestedScope::exactFolders({folder})));
}

// A second kind of change, used where a test needs a request that competes with the add.
ManagementPreflightRequest deletePreflight() {
    return ManagementPreflightRequest::make(Uuid::random(), ManagementOperation::remove(ManagementRecordReference("abc")));
}

TEST(ManagementChallengeStoreTest, SettingsAreBounded) {
    struct Setting {
        int limit;
        double ttl;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // The limits 0 and 33 lie just outside 1 to 32. A lifetime of 0.0005 s is positive but
    // truncates to 0 ms, and 121 s is past the 120 s maximum.
    for (const Setting setting : {Setting{0, 30}, Setting{33, 30}, Setting{1, 0}, Setting{1, 0.0005}, Setting{1, 121},
                                  Setting{1, infinity}, Setting{1, nan}, Setting{1, -1}}) {
        EXPECT_EQ(thrownCode([&] { ManagementChallengeStore(setting.limit, setting.ttl); }), Code::limitExceeded)
            << setting.limit << " " << setting.ttl;
    }
    // The two ends of the accepted range, where an off-by-one in either bound would show.
    EXPECT_EQ(ManagementChallengeStore(32, 120).ttlMilliseconds(), 120'000);
    EXPECT_EQ(ManagementChallengeStore(1, 0.001).ttlMilliseconds(), 1);
}

TEST(ManagementChallengeStoreTest, ReadsAreNeverChallenged) {
    int draws = 0;
    // Counts its calls and returns 0 for success through the comma operator; the nonce keeps the
    // zeros it was created with.
    ManagementChallengeStore store(1, 30, [&](std::span<unsigned char>) { return ++draws, 0; });
    const auto status = ManagementPreflightRequest::make(Uuid::random(), ManagementOperation::status());
    EXPECT_EQ(thrownCode([&] { (void)store.issue(status, atMilliseconds(kNow)); }), Code::invalidMessage);
    // One draw, not none: the overload without a nonce draws it first, and the operation is judged
    // only in the overload it calls.
    EXPECT_EQ(draws, 1);
    EXPECT_EQ(store.pendingCount(), 0u);
}

TEST(ManagementChallengeStoreTest, RandomFailureIsAnIoFailureWithItsStatus) {
    // 7 is an arbitrary failure status; any value but 0 would do.
    ManagementChallengeStore store(1, 30, [](std::span<unsigned char>) { return 7; });
    try {
        (void)store.issue(addPreflight(), atMilliseconds(kNow));
        FAIL() << "issued without randomness";
    } catch (const ManagementProtocolError& error) {
        // Compares the whole error, since the code alone would not show that the status 7 was
        // carried through.
        EXPECT_EQ(error, ManagementProtocolError::ioFailure(7));
    }
}

TEST(ManagementChallengeStoreTest, IssuedChallengeBindsThePreflight) {
    ManagementChallengeStore store(1, 30);
    const auto preflight = addPreflight();
    const auto challenge = store.issue(preflight, atMilliseconds(kNow));
    EXPECT_EQ(challenge.requestID, preflight.requestID);
    // 30 s of lifetime is 30,000 ms, added to the time given to issue.
    EXPECT_EQ(challenge.expiresAtUnixMilliseconds, kNow + 30'000);
    EXPECT_EQ(challenge.operationDigest, managementOperationDigest(preflight));
    // The length is written out here, so a change to the nonceBytes constant fails this test.
    EXPECT_EQ(challenge.nonce.size(), 32u);
    EXPECT_NO_THROW(ManagementClientValidation::validate(challenge, preflight, atMilliseconds(kNow)));
    // Consuming returns the preflight as it was issued, which the caller relies on, since the
    // commit carries only a digest of it.
    EXPECT_EQ(store.consume(ManagementCommitRequest::echoing(challenge), atMilliseconds(kNow + 1)), preflight);
    EXPECT_EQ(store.pendingCount(), 0u);
}

TEST(ManagementChallengeStoreTest, OnePendingAtATimeUntilItExpires) {
    ManagementChallengeStore store(1, 30);
    (void)store.issue(addPreflight(), atMilliseconds(kNow));
    // One millisecond before the first entry expires it still fills the only place.
    EXPECT_EQ(thrownCode([&] { (void)store.issue(deletePreflight(), atMilliseconds(kNow + 29'999)); }),
              Code::tooManyChallenges);
    // Expired entries are swept by the next issue.
    EXPECT_NO_THROW((void)store.issue(deletePreflight(), atMilliseconds(kNow + 30'000)));
    // One entry, not two: the first was swept and the second took its place.
    EXPECT_EQ(store.pendingCount(), 1u);

    // Room for four, so the duplicate checks are reached; with one place the capacity check would
    // refuse first.
    ManagementChallengeStore wide(4, 30);
    const auto preflight = addPreflight();
    (void)wide.issue(preflight, atMilliseconds(kNow));
    // The same request id under a newly drawn challenge id: the scan over the pending entries
    // finds it.
    EXPECT_EQ(thrownCode([&] { (void)wide.issue(preflight, atMilliseconds(kNow)); }), Code::challengeAlreadyPending);
    const auto other = deletePreflight();
    const Uuid id = Uuid::random();
    (void)wide.issue(other, atMilliseconds(kNow), id, std::vector<unsigned char>(32, 1));
    // Now the request is new and the challenge id is the repeated one. The differing nonce does
    // not matter, because the id is checked before it.
    EXPECT_EQ(thrownCode([&] { (void)wide.issue(addPreflight(), atMilliseconds(kNow), id, std::vector<unsigned char>(32, 2)); }),
              Code::challengeMismatch);
}

TEST(ManagementChallengeStoreTest, ExpiryIsExactToTheMillisecond) {
    // Each pair is an offset from issue and the expected error: 29,999 ms is still in time, 30,000
    // ms is already expired.
    for (const auto& [offset, expected] : {std::pair{29'999, std::optional<Code>()}, std::pair{30'000, std::optional(Code::challengeExpired)}}) {
        ManagementChallengeStore store(1, 30);
        const auto challenge = store.issue(addPreflight(), atMilliseconds(kNow));
        // Copied into the lambda: clang 14 cannot capture a structured binding.
        EXPECT_EQ(thrownCode([&, late = offset] {
                      (void)store.consume(ManagementCommitRequest::echoing(challenge), atMilliseconds(kNow + late));
                  }),
                  expected);
        // Empty in both rounds: an expired challenge is removed just as an accepted one is.
        EXPECT_EQ(store.pendingCount(), 0u);
    }
}

// One way to spoil a correct commit. The label becomes the test's name, so it must be unique and
// hold only characters GoogleTest allows there; `alter` edits the echoed commit in place, and
// `error` is the refusal expected.
struct AlterationCase {
    const char* label;
    std::function<void(ManagementCommitRequest&)> alter;
    Code error;
};

class CommitAlteration : public ::testing::TestWithParam<AlterationCase> {};

// Whatever was altered, the challenge is used up: the correct commit that follows is
// refused too, so a wrong guess cannot be retried.
TEST_P(CommitAlteration, IsRefusedAndUsesTheChallengeUp) {
    ManagementChallengeStore store(1, 30);
    const auto challenge = store.issue(addPreflight(), atMilliseconds(kNow));
    // Starts from a correct echo, so the alteration is the only reason for a refusal.
    ManagementCommitRequest commit = ManagementCommitRequest::echoing(challenge);
    GetParam().alter(commit);
    EXPECT_EQ(thrownCode([&] { (void)store.consume(commit, atMilliseconds(kNow + 1)); }), GetParam().error);
    // An id that was never issued finds no entry to remove, so the real challenge stays pending
    // and the count is 1.
    const bool wasRemoved = GetParam().error != Code::challengeUnknown;
    EXPECT_EQ(store.pendingCount(), wasRemoved ? 0u : 1u);
    if (wasRemoved) {
        // This commit is correct and well within its 30 s, so challengeUnknown can only mean that
        // the first attempt removed the entry.
        EXPECT_EQ(thrownCode([&] { (void)store.consume(ManagementCommitRequest::echoing(challenge), atMilliseconds(kNow + 2)); }),
                  Code::challengeUnknown);
    }
}

// The nonce case flips the lowest bit of the last byte and the digest case the highest bit of the
// first, so a comparison that skipped either end would fail here. The short nonce takes the length
// check instead. The version case needs a protocol version other than 2; it would stop altering
// anything if the version became 2.
INSTANTIATE_TEST_SUITE_P(
    Commits, CommitAlteration,
    ::testing::Values(
        AlterationCase{"NonceByte", [](auto& c) { c.nonce[31] ^= 1; }, Code::challengeMismatch},
        AlterationCase{"ShortNonce", [](auto& c) { c.nonce.pop_back(); }, Code::challengeMismatch},
        AlterationCase{"DigestByte", [](auto& c) { c.operationDigest[0] ^= 0x80; }, Code::challengeMismatch},
        AlterationCase{"RequestID", [](auto& c) { c.requestID = Uuid::random(); }, Code::challengeMismatch},
        AlterationCase{"Version", [](auto& c) { c.version = 2; }, Code::challengeMismatch},
        AlterationCase{"NeverIssued", [](auto& c) { c.challengeID = Uuid::random(); }, Code::challengeUnknown}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

TEST(ManagementClientValidationTest, ChallengeMustCoverOurPreflightAndExpireSoon) {
    const auto preflight = addPreflight();
    // Builds a challenge that is right for `p` in request id and digest, so a test decides what is
    // wrong by its choice of `p` and expiry.
    const auto challengeFor = [](const ManagementPreflightRequest& p, std::int64_t expiry) {
        return ManagementChallengeMessage::make(p.requestID, Uuid::random(), std::vector<unsigned char>(32, 9),
                                                managementOperationDigest(p), expiry);
    };
    const auto check = [&](const ManagementChallengeMessage& challenge) {
        return thrownCode([&] { ManagementClientValidation::validate(challenge, preflight, atMilliseconds(kNow)); });
    };
    // The next four lines walk the window (now, now + 120 s]: its last millisecond and its first
    // are accepted, one past the end and the present moment itself are refused.
    EXPECT_EQ(check(challengeFor(preflight, kNow + 120'000)), std::nullopt);
    EXPECT_EQ(check(challengeFor(preflight, kNow + 1)), std::nullopt);
    EXPECT_EQ(check(challengeFor(preflight, kNow + 120'001)), Code::challengeMismatch);
    EXPECT_EQ(check(challengeFor(preflight, kNow)), Code::challengeMismatch);

    // A challenge for another folder, or another request, would approve something else.
    ManagementPreflightRequest otherFolder = addPreflight("/home/alice/other");
    // With the request id made equal, the folder is the only difference left, so the refusal must
    // come from the digest.
    otherFolder.requestID = preflight.requestID;
    EXPECT_EQ(check(challengeFor(otherFolder, kNow + 1000)), Code::challengeMismatch);
    ManagementPreflightRequest otherRequest = preflight;
    // The request id is part of what is hashed, so this changes both the id and the digest; the id
    // is put back below to test the digest alone.
    otherRequest.requestID = Uuid::random();
    auto foreign = challengeFor(otherRequest, kNow + 1000);
    EXPECT_EQ(check(foreign), Code::challengeMismatch);
    foreign.requestID = preflight.requestID;  // the right id cannot rescue the wrong digest
    EXPECT_EQ(check(foreign), Code::challengeMismatch);
}

TEST(ManagementClientValidationTest, FinishedResponseMustFitTheOperation) {
    const auto list = ManagementPreflightRequest::make(Uuid::random(), ManagementOperation::list());
    const auto status = ManagementPreflightRequest::make(Uuid::random(), ManagementOperation::status());
    const auto remove = deletePreflight();
    const auto ok = [](const ManagementPreflightRequest& p, ManagementFinishedPayload payload) {
        return ManagementFinishedResponse::make(p.requestID, ManagementResponseCode::ok, std::move(payload));
    };
    // Takes the preflight apart from the response, so that an answer to one request can be checked
    // against another.
    const auto check = [](const ManagementFinishedResponse& r, const ManagementPreflightRequest& p) {
        return thrownCode([&] { ManagementClientValidation::validate(r, p); });
    };
    // An empty list is still a list payload: "no records" and "no payload" are different answers,
    // as the next check shows.
    EXPECT_EQ(check(ok(list, ManagementFinishedPayload::list({})), list), std::nullopt);
    EXPECT_EQ(check(ok(list, ManagementFinishedPayload::none()), list), Code::invalidMessage);
    EXPECT_EQ(check(ok(status, ManagementFinishedPayload::status({true, 3})), status), std::nullopt);
    EXPECT_EQ(check(ok(status, ManagementFinishedPayload::list({})), status), Code::invalidMessage);
    EXPECT_EQ(check(ok(remove, ManagementFinishedPayload::none()), remove), std::nullopt);
    EXPECT_EQ(check(ok(remove, ManagementFinishedPayload::none()), list), Code::invalidMessage);  // another request
    // The payload suits a status request, but the code is not ok, so the only payload accepted is
    // none.
    ManagementFinishedResponse busy{.requestID = status.requestID, .code = ManagementResponseCode::busy,
                                    .payload = ManagementFinishedPayload::status({true, 3})};
    EXPECT_EQ(check(busy, status), Code::invalidMessage);
    // The same code without a payload is a valid answer: validation judges the form of a response,
    // not whether the operation succeeded.
    EXPECT_EQ(check(ManagementFinishedResponse::make(status.requestID, ManagementResponseCode::busy, ManagementFinishedPayload::none()), status),
              std::nullopt);
}

TEST(ManagementChallengeTest, UnixMillisecondsRefuseImpossibleDates) {
    EXPECT_EQ(managementUnixMilliseconds(atMilliseconds(kNow)), kNow);
    // Zero and -1 fail the test for a positive value. 1e17 s is finite but makes 1e20 ms, above
    // 2^63 (about 9.2e18), so it has to be refused before the cast.
    for (const double seconds : {0.0, -1.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(), 1e17}) {
        EXPECT_EQ(thrownCode([&] { (void)managementUnixMilliseconds(Date::fromSecondsSince1970(seconds)); }), Code::invalidMessage)
            << seconds;
    }
    // Equal bytes, then a longer second span whose first bytes agree, then a difference in the
    // last byte only.
    EXPECT_TRUE(managementConstantTimeEqual(std::vector<unsigned char>{1, 2}, std::vector<unsigned char>{1, 2}));
    EXPECT_FALSE(managementConstantTimeEqual(std::vector<unsigned char>{1, 2}, std::vector<unsigned char>{1, 2, 3}));
    EXPECT_FALSE(managementConstantTimeEqual(std::vector<unsigned char>{1, 2}, std::vector<unsigned char>{1, 3}));
}

}  // namespace
}  // namespace hushwarden
