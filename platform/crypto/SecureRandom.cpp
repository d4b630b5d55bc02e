/*
 * Fills buffers from OpenSSL through one chunked loop, whose template argument picks the generator
 * at compile time: RAND_bytes for general bytes, RAND_priv_bytes for secrets.
 */
#include "platform/crypto/SecureRandom.h"

#include <algorithm>

#include <openssl/rand.h>

#include "platform/crypto/OpenSslHandles.h"

namespace hushwarden {

namespace {
// RAND_bytes takes an int count; larger requests are served in chunks.
template <int (*Draw)(unsigned char*, int)>
void fill(std::span<unsigned char> out) {
    // 1 MiB fits an int, so the cast below cannot overflow. A 2.5 MiB request takes three draws.
    constexpr std::size_t kChunk = 1u << 20;
    while (!out.empty()) {
        const std::size_t n = std::min(out.size(), kChunk);
        if (Draw(out.data(), static_cast<int>(n)) != 1) throwCryptoError(CryptoError::Code::randomFailure);
        out = out.subspan(n);
    }
}
}  // namespace

void fillSecureRandom(std::span<unsigned char> out) { fill<RAND_bytes>(out); }

std::vector<unsigned char> secureRandomBytes(std::size_t count) {
    std::vector<unsigned char> out(count);
    fill<RAND_bytes>(out);
    return out;
}

SecretBytes secureRandomSecret(std::size_t count) {
    SecretBytes out(count);
    fill<RAND_priv_bytes>(out.mutableBytes());
    return out;
}

}  // namespace hushwarden
