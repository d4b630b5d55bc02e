/*
 * Both ends of the handshake that guards a change. On the serving end, issue stores a copy of the
 * preflight beside the challenge built from it, and consume later takes that entry out of the same
 * map and hands the stored preflight back, so the caller gets what was recorded at issue, not
 * something rebuilt from the commit. On the tool's end, one validate judges the challenge and the
 * other the finished response, each against the tool's own preflight. Both ends use the same
 * digest, millisecond conversion and byte comparison. The caller passes the time in.
 */
#include "core/ipc/ManagementChallenge.h"

#include <cmath>
#include <limits>

#include "core/ipc/ManagementCodec.h"
#include "platform/crypto/SecureRandom.h"
#include "platform/crypto/Sha256.h"

namespace hushwarden {

using Code = ManagementProtocolError::Code;

std::int64_t managementUnixMilliseconds(Date date) {
    const double milliseconds = date.secondsSince1970() * 1000.0;
    // 2^63 as a double; a value at or above it has no signed 64-bit form.
    if (!std::isfinite(milliseconds) || milliseconds <= 0.0 || milliseconds >= 9223372036854775808.0) {
        // NaN is caught by isfinite alone: both range comparisons are false for it.
        throw ManagementProtocolError(Code::invalidMessage);
    }
    // The cast drops the fraction, so 1.0019 s gives 1001. The range test has to come first,
    // because converting a double that does not fit the integer type is undefined behaviour.
    return static_cast<std::int64_t>(milliseconds);
}

std::vector<unsigned char> managementOperationDigest(const ManagementPreflightRequest& preflight) {
    // The two ends agree only while equal values encode to equal bytes; a codec change at one end
    // alone turns commits into challengeMismatch.
    const Sha256Digest digest = Sha256::hash(ManagementJSONCodec::encode(preflight));
    return {digest.begin(), digest.end()};
}

bool managementConstantTimeEqual(std::span<const unsigned char> a, std::span<const unsigned char> b) noexcept {
    if (a.size() != b.size()) return false;
    unsigned char accumulator = 0;
    // OR keeps any differing bit, with no early exit: {1, 2} against {1, 3} gives 0, then 2 ^ 3 =
    // 1, so the result is not zero.
    for (std::size_t i = 0; i < a.size(); ++i) accumulator |= static_cast<unsigned char>(a[i] ^ b[i]);
    return accumulator == 0;
}

namespace {

// Turns the generator's exception into a status, so the default source reports failure the way a
// supplied one does; issue passes the -1 on in ioFailure.
int systemRandom(std::span<unsigned char> out) noexcept {
    try {
        fillSecureRandom(out);
        return 0;
    } catch (...) {
        return -1;
    }
}

// Subtracts instead of adding, because signed overflow is undefined. `add` must not be negative,
// or the subtraction itself could overflow; the callers pass a lifetime or the horizon, both
// positive.
bool wouldOverflow(std::int64_t now, std::int64_t add) noexcept {
    return now > std::numeric_limits<std::int64_t>::max() - add;
}

}  // namespace

ManagementChallengeStore::ManagementChallengeStore(int maximumPending, double ttlSeconds, RandomSource random)
    : maximumPending_(maximumPending), ttlMilliseconds_(0), random_(random ? std::move(random) : RandomSource(systemRandom)) {
    if (maximumPending < 1 || maximumPending > maximumPendingLimit) throw ManagementProtocolError(Code::limitExceeded);
    if (!std::isfinite(ttlSeconds)) throw ManagementProtocolError(Code::limitExceeded);
    // Truncated before the range test, so the test sees the value that is stored: 0.0005 s becomes
    // 0 ms and is refused, 0.001 s becomes 1 ms and is accepted.
    const double milliseconds = std::trunc(ttlSeconds * 1000.0);
    if (milliseconds < 1.0 || milliseconds > static_cast<double>(maximumTTLMilliseconds)) {
        throw ManagementProtocolError(Code::limitExceeded);
    }
    ttlMilliseconds_ = static_cast<std::int64_t>(milliseconds);
}

ManagementChallengeMessage ManagementChallengeStore::issue(const ManagementPreflightRequest& preflight, Date now) {
    std::vector<unsigned char> nonce(ManagementChallengeMessage::nonceBytes);
    // The nonce is drawn before the other overload checks anything, so a refused preflight still
    // costs a draw. A failed draw leaves the pending entries as they were.
    if (const int status = random_(nonce); status != 0) throw ManagementProtocolError::ioFailure(status);
    return issue(preflight, now, Uuid::random(), std::move(nonce));
}

ManagementChallengeMessage ManagementChallengeStore::issue(const ManagementPreflightRequest& preflight, Date now,
                                                           Uuid challengeID, std::vector<unsigned char> nonce) {
    // Reads change nothing and need no proof of freshness.
    if (!preflight.operation.requiresCommit()) throw ManagementProtocolError(Code::invalidMessage);
    const std::int64_t nowMilliseconds = managementUnixMilliseconds(now);
    // Swept before the checks below, so an expired entry neither takes a place nor blocks its
    // request id. The boundary matches consume: an entry that expires at this very millisecond is
    // gone.
    std::erase_if(pending_, [&](const auto& entry) { return entry.second.challenge.expiresAtUnixMilliseconds <= nowMilliseconds; });
    if (pending_.size() >= static_cast<std::size_t>(maximumPending_)) throw ManagementProtocolError(Code::tooManyChallenges);
    // Without this, insert_or_assign below would silently replace the other request's entry.
    if (pending_.contains(challengeID)) throw ManagementProtocolError(Code::challengeMismatch);
    // The map is keyed by challenge id, so finding a request id takes a scan, over at most 32
    // entries.
    for (const auto& [id, entry] : pending_) {
        if (entry.preflight.requestID == preflight.requestID) throw ManagementProtocolError(Code::challengeAlreadyPending);
    }
    if (nonce.size() != ManagementChallengeMessage::nonceBytes) throw ManagementProtocolError(Code::invalidMessage);
    if (wouldOverflow(nowMilliseconds, ttlMilliseconds_)) throw ManagementProtocolError(Code::invalidMessage);
    ManagementChallengeMessage challenge =
        ManagementChallengeMessage::make(preflight.requestID, challengeID, std::move(nonce),
                                         managementOperationDigest(preflight), nowMilliseconds + ttlMilliseconds_);
    // The last step, after each check and after the digest is made: a refusal stores nothing.
    pending_.insert_or_assign(challengeID, Pending{preflight, challenge});
    return challenge;
}

ManagementPreflightRequest ManagementChallengeStore::consume(const ManagementCommitRequest& commit, Date now) {
    // Removed before anything is judged: a wrong guess uses the challenge up, so it
    // cannot be probed twice.
    const auto found = pending_.find(commit.challengeID);
    if (found == pending_.end()) throw ManagementProtocolError(Code::challengeUnknown);
    // Moved out before the erase, which invalidates `found`.
    const Pending entry = std::move(found->second);
    pending_.erase(found);

    // A date that cannot be converted throws here, with the entry already gone.
    const std::int64_t nowMilliseconds = managementUnixMilliseconds(now);
    if (nowMilliseconds >= entry.challenge.expiresAtUnixMilliseconds) throw ManagementProtocolError(Code::challengeExpired);
    // Every comparison runs, so the time taken does not tell which field was wrong.
    bool matches = commit.version == entry.challenge.version;
    matches &= commit.requestID == entry.challenge.requestID;
    matches &= managementConstantTimeEqual(commit.nonce, entry.challenge.nonce);
    matches &= managementConstantTimeEqual(commit.operationDigest, entry.challenge.operationDigest);
    if (!matches) throw ManagementProtocolError(Code::challengeMismatch);
    return entry.preflight;
}

void ManagementClientValidation::validate(const ManagementChallengeMessage& challenge,
                                          const ManagementPreflightRequest& preflight, Date now) {
    const std::int64_t nowMilliseconds = managementUnixMilliseconds(now);
    // Guards the sum in the horizon comparison below.
    if (wouldOverflow(nowMilliseconds, horizonMilliseconds)) throw ManagementProtocolError(Code::challengeMismatch);
    const std::vector<unsigned char> digest = managementOperationDigest(preflight);
    bool matches = challenge.version == preflight.version;
    matches &= challenge.requestID == preflight.requestID;
    matches &= managementConstantTimeEqual(challenge.operationDigest, digest);
    // A challenge that claims to live longer than any the application issues did not
    // come from it, or came from a clock we do not share.
    matches &= challenge.expiresAtUnixMilliseconds > nowMilliseconds;
    // The horizon is the longest lifetime a store allows, not the one in use. A tool clock 10 s
    // behind sees a 30 s challenge as 40 s and accepts it, but a 120 s one as 130 s and refuses
    // it.
    matches &= challenge.expiresAtUnixMilliseconds <= nowMilliseconds + horizonMilliseconds;
    if (!matches) throw ManagementProtocolError(Code::challengeMismatch);
}

void ManagementClientValidation::validate(const ManagementFinishedResponse& response,
                                          const ManagementPreflightRequest& preflight) {
    if (response.version != preflight.version || response.requestID != preflight.requestID) {
        throw ManagementProtocolError(Code::invalidMessage);
    }
    using Payload = ManagementFinishedPayload::Kind;
    // Stays none for a change that succeeded and for any code but ok, so an unexpected payload is
    // refused just as a missing one is.
    Payload expected = Payload::none;
    if (response.code == ManagementResponseCode::ok) {
        if (preflight.operation.kind() == ManagementOperation::Kind::status) expected = Payload::status;
        if (preflight.operation.kind() == ManagementOperation::Kind::list) expected = Payload::list;
    }
    if (response.payload.kind() != expected) throw ManagementProtocolError(Code::invalidMessage);
}

}  // namespace hushwarden
