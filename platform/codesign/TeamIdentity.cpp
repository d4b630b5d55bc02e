#include "platform/codesign/TeamIdentity.h"

#include "platform/codesign/CodeSigningError.h"
#include "platform/crypto/Sha256.h"

namespace hushwarden {

namespace {

constexpr std::size_t kMaximumSigningIdentifierLength = 512;

bool isUpperOrDigit(char c) noexcept { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool isIdentifierCharacter(char c) noexcept {
    return isUpperOrDigit(c) || (c >= 'a' && c <= 'z') || c == '.' || c == '_' || c == '-';
}

}  // namespace

bool isValidSigningIdentifier(std::string_view identifier) noexcept {
    if (identifier.empty() || identifier.size() > kMaximumSigningIdentifierLength) return false;
    for (char c : identifier) {
        if (!isIdentifierCharacter(c)) return false;
    }
    return true;
}

bool containsNonTeamIdentifierCharacter(std::string_view text) noexcept {
    for (char c : text) {
        if (!isUpperOrDigit(c)) return true;
    }
    return false;
}

bool isValidTeamIdentifier(std::string_view team) noexcept {
    return team.size() == kTeamIdentifierLength && !containsNonTeamIdentifierCharacter(team);
}

std::string teamIdentifierOf(const P256PublicKey& key) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    const P256PublicKeyBytes bytes = key.x963();
    const Sha256Digest digest = Sha256::hash(bytes);
    // Ten base32 characters take the first 50 bits of the digest.
    std::string team;
    unsigned buffer = 0;
    int bits = 0;
    std::size_t next = 0;
    while (team.size() < kTeamIdentifierLength) {
        if (bits < 5) {
            buffer = (buffer << 8) | digest[next++];
            bits += 8;
        }
        team.push_back(kAlphabet[(buffer >> (bits - 5)) & 0x1F]);
        bits -= 5;
    }
    return team;
}

TeamTrustAnchor::TeamTrustAnchor(P256PublicKey key)
    : key_(std::move(key)), keyBytes_(key_.x963()), teamIdentifier_(teamIdentifierOf(key_)) {}

TrustAnchors::TrustAnchors(std::vector<P256PublicKey> keys) {
    for (P256PublicKey& key : keys) {
        TeamTrustAnchor anchor(std::move(key));
        if (find(anchor.teamIdentifier()) != nullptr) throw CodeSigningError(CodeSigningError::Code::duplicateTeam);
        anchors_.push_back(std::move(anchor));
    }
}

const TeamTrustAnchor* TrustAnchors::find(std::string_view teamIdentifier) const noexcept {
    for (const TeamTrustAnchor& anchor : anchors_) {
        if (anchor.teamIdentifier() == teamIdentifier) return &anchor;
    }
    return nullptr;
}

}  // namespace hushwarden
