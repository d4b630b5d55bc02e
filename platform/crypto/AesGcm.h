#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "platform/base/SecretBytes.h"

namespace hushwarden {

// AES-256-GCM in the combined form: nonce (12) || ciphertext || tag (16).
class AesGcm final {
public:
    static constexpr std::size_t kKeySize = 32;
    static constexpr std::size_t kNonceSize = 12;
    static constexpr std::size_t kTagSize = 16;
    static constexpr std::size_t kOverhead = kNonceSize + kTagSize;

    AesGcm() = delete;

    // Seals under a fresh random nonce. The associated data is authenticated, not stored:
    // opening needs the same bytes.
    [[nodiscard]] static std::vector<unsigned char> seal(const SecretBytes& key,
                                                         std::span<const unsigned char> plaintext,
                                                         std::span<const unsigned char> associatedData);

    // Returns the plaintext only when the tag matches; otherwise throws
    // CryptoError::authenticationFailed and no byte of the plaintext survives.
    // A combined form shorter than 28 bytes throws CryptoError::invalidSealedBoxSize.
    [[nodiscard]] static SecretBytes open(const SecretBytes& key, std::span<const unsigned char> combined,
                                          std::span<const unsigned char> associatedData);
};

namespace detail {
// Sealing with a caller-chosen nonce exists only so that published vectors can be
// checked. A nonce used twice under one key gives away the authentication key and the
// XOR of the plaintexts: production code calls AesGcm::seal.
[[nodiscard]] std::vector<unsigned char> aesGcmSealWithNonce(const SecretBytes& key,
                                                             std::span<const unsigned char, AesGcm::kNonceSize> nonce,
                                                             std::span<const unsigned char> plaintext,
                                                             std::span<const unsigned char> associatedData);
}  // namespace detail

}  // namespace hushwarden
