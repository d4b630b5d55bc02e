#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/P256.h"

namespace hushwarden {

// A signing identifier: 1 to 512 bytes of A-Z, a-z, 0-9, ".", "_" and "-". The rule keeps
// the double quote and the backslash out, so requirement texts need no escaping.
[[nodiscard]] bool isValidSigningIdentifier(std::string_view identifier) noexcept;

// True when the text holds any byte outside A-Z and 0-9; false for the empty text.
// Callers check the length first.
[[nodiscard]] bool containsNonTeamIdentifierCharacter(std::string_view text) noexcept;

// A team identifier: exactly 10 characters of A-Z and 0-9.
[[nodiscard]] bool isValidTeamIdentifier(std::string_view team) noexcept;

inline constexpr std::size_t kTeamIdentifierLength = 10;

// The team identifier of a team key: the first 10 characters of the upper-case base32
// (RFC 4648) of the SHA-256 of the 65-byte public key. It always passes the team rule.
[[nodiscard]] std::string teamIdentifierOf(const P256PublicKey& key);
// The same from the SHA-256 of the key's 65 bytes, for callers that hash elsewhere.
[[nodiscard]] std::string teamIdentifierOfKeyDigest(const Sha256Digest& digest);

// One team whose signatures this program accepts: the full public key, and the team
// identifier derived from it (never taken from anywhere else).
class TeamTrustAnchor final {
public:
    explicit TeamTrustAnchor(P256PublicKey key);

    [[nodiscard]] const std::string& teamIdentifier() const noexcept { return teamIdentifier_; }
    [[nodiscard]] const P256PublicKey& publicKey() const noexcept { return key_; }
    [[nodiscard]] const P256PublicKeyBytes& publicKeyBytes() const noexcept { return keyBytes_; }

private:
    P256PublicKey key_;
    P256PublicKeyBytes keyBytes_;
    std::string teamIdentifier_;
};

// The teams a verifier trusts. Shipped programs hold exactly the team compiled into them;
// tests build their own sets. Ten characters of identifier are only 50 bits, so two keys
// may share one: such a set is refused (CodeSigningError::duplicateTeam), and a signature
// is always checked against the full key found under its team.
class TrustAnchors final {
public:
    TrustAnchors() = default;
    explicit TrustAnchors(std::vector<P256PublicKey> keys);

    [[nodiscard]] const TeamTrustAnchor* find(std::string_view teamIdentifier) const noexcept;
    [[nodiscard]] bool empty() const noexcept { return anchors_.empty(); }
    [[nodiscard]] const std::vector<TeamTrustAnchor>& anchors() const noexcept { return anchors_; }

private:
    std::vector<TeamTrustAnchor> anchors_;
};

}  // namespace hushwarden
