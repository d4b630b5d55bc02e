/*
 * Compares two byte spans with CRYPTO_memcmp once their lengths agree.
 */
#include "platform/crypto/ConstantTime.h"

#include <openssl/crypto.h>

namespace hushwarden {

bool constantTimeEqual(std::span<const unsigned char> a, std::span<const unsigned char> b) noexcept {
    if (a.size() != b.size()) return false;
    // An empty span may hold a null pointer, so it is answered here.
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace hushwarden
