/*
 * Builds the anchor set once, on the first call, from the compiled-in public key; an empty key
 * gives an empty set, not an error.
 */
#include "platform/codesign/CompiledTrustAnchor.h"

#include <vector>

namespace hushwarden {

const TrustAnchors& compiledTrustAnchors() {
    static const TrustAnchors anchors = [] {
        const std::span<const unsigned char> key = generated::compiledTeamPublicKey();
        if (key.empty()) return TrustAnchors();
        std::vector<P256PublicKey> keys;
        keys.push_back(P256PublicKey::fromX963(key));
        return TrustAnchors(std::move(keys));
    }();
    return anchors;
}

}  // namespace hushwarden
