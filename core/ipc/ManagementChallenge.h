#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>

#include "core/ipc/ManagementProtocol.h"
#include "core/model/Date.h"

namespace hushwarden {

// Whole milliseconds since 1970 of a wall-clock date; invalidMessage unless finite,
// positive and below 2^63.
[[nodiscard]] std::int64_t managementUnixMilliseconds(Date date);

// SHA-256 of the preflight's canonical encoding: each end hashes its own encoding of
// the value, never the bytes it received.
[[nodiscard]] std::vector<unsigned char> managementOperationDigest(const ManagementPreflightRequest& preflight);

// Different lengths are unequal; otherwise every byte is compared.
[[nodiscard]] bool managementConstantTimeEqual(std::span<const unsigned char> a, std::span<const unsigned char> b) noexcept;

// The application's challenges for one connection. A change runs only after the tool
// echoes a fresh challenge that binds the exact preflight, a random nonce and a short
// lifetime: a replayed, late, altered or foreign commit is refused, and whichever commit
// names a challenge uses it up.
//
// Owned by the one thread that serves its connection; no lock.
class ManagementChallengeStore {
public:
    static constexpr int maximumPendingLimit = 32;
    static constexpr std::int64_t maximumTTLMilliseconds = 120'000;

    // The source of nonces; the secure generator unless a test supplies another. It
    // returns a status, 0 for success (the system generator's convention).
    using RandomSource = std::function<int(std::span<unsigned char>)>;

    // limitExceeded unless 1 <= maximumPending <= 32 and the lifetime is finite and
    // between 1 ms and 120 s.
    ManagementChallengeStore(int maximumPending, double ttlSeconds, RandomSource random = {});

    // Draws a nonce (ioFailure with the source's status) and a challenge id, then
    // records and returns the challenge. Refuses status and list (invalidMessage).
    [[nodiscard]] ManagementChallengeMessage issue(const ManagementPreflightRequest& preflight, Date now);
    [[nodiscard]] ManagementChallengeMessage issue(const ManagementPreflightRequest& preflight, Date now,
                                                   Uuid challengeID, std::vector<unsigned char> nonce);

    // Removes the named challenge first, whatever follows, then returns the preflight
    // it was issued for: challengeUnknown, challengeExpired (at or after expiry) or
    // challengeMismatch (version, request id, nonce or digest differ).
    [[nodiscard]] ManagementPreflightRequest consume(const ManagementCommitRequest& commit, Date now);

    [[nodiscard]] std::size_t pendingCount() const noexcept { return pending_.size(); }
    [[nodiscard]] std::int64_t ttlMilliseconds() const noexcept { return ttlMilliseconds_; }

private:
    struct Pending {
        ManagementPreflightRequest preflight;
        ManagementChallengeMessage challenge;
    };

    int maximumPending_;
    std::int64_t ttlMilliseconds_;
    RandomSource random_;
    std::map<Uuid, Pending> pending_;
};

// The tool's checks of what the application sends back.
namespace ManagementClientValidation {

inline constexpr std::int64_t horizonMilliseconds = ManagementChallengeStore::maximumTTLMilliseconds;

// challengeMismatch unless the challenge answers this preflight (version, request id,
// digest of the tool's own encoding) and expires within (now, now + 120 s].
void validate(const ManagementChallengeMessage& challenge, const ManagementPreflightRequest& preflight, Date now);

// invalidMessage unless the response answers this preflight with the payload its
// operation calls for ("ok" status/list/none; any other code none).
void validate(const ManagementFinishedResponse& response, const ManagementPreflightRequest& preflight);

}  // namespace ManagementClientValidation

}  // namespace hushwarden
