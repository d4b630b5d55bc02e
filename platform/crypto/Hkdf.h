#pragma once

#include <cstddef>
#include <span>

#include "platform/base/SecretBytes.h"

namespace hushwarden {

inline constexpr std::size_t kHkdfSha256MaximumLength = 255 * 32;

// HKDF with SHA-256 (RFC 5869, extract then expand). The salt and info are public
// labels; the input keying material and the output are secrets. A length of 0 or above
// 255 * 32 bytes throws CryptoError::invalidLength.
[[nodiscard]] SecretBytes hkdfSha256(std::span<const unsigned char> salt, const SecretBytes& inputKeyMaterial,
                                     std::span<const unsigned char> info, std::size_t length);

}  // namespace hushwarden
