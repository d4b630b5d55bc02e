/*
 * Derives a team's identifier from the SHA-256 of its public key and gathers trusted keys into a
 * set searched by that identifier.
 */
#include "platform/codesign/TeamIdentity.h"

#include "platform/codesign/CodeSigningError.h"
#include "platform/crypto/Sha256.h"

namespace hushwarden {

std::string teamIdentifierOf(const P256PublicKey& key) {
    return teamIdentifierOfKeyDigest(Sha256::hash(key.x963()));
}

// The later members are computed from key_, not from the moved-from parameter, so key_ must stay
// declared first.
TeamTrustAnchor::TeamTrustAnchor(P256PublicKey key)
    : key_(std::move(key)), keyBytes_(key_.x963()), teamIdentifier_(teamIdentifierOf(key_)) {}

TrustAnchors::TrustAnchors(std::vector<P256PublicKey> keys) {
    for (P256PublicKey& key : keys) {
        TeamTrustAnchor anchor(std::move(key));
        // The search covers the anchors added so far, so giving the same key twice is refused as
        // well.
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
