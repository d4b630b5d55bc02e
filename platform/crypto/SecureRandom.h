#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "platform/base/SecretBytes.h"

namespace hushwarden {

// Bytes from OpenSSL's CSPRNG (seeded by the kernel). A failure throws
// CryptoError::randomFailure: nothing falls back to a weaker source.
void fillSecureRandom(std::span<unsigned char> out);
[[nodiscard]] std::vector<unsigned char> secureRandomBytes(std::size_t count);
// For values that stay secret (keys, fill of padded plaintexts): drawn from OpenSSL's
// separate private generator, so public nonces never come from the same stream.
[[nodiscard]] SecretBytes secureRandomSecret(std::size_t count);

}  // namespace hushwarden
