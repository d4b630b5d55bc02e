#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "platform/base/SecretBytes.h"
#include "platform/crypto/OpenSslHandles.h"
#include "platform/crypto/Sha256.h"

namespace hushwarden {

inline constexpr std::size_t kP256PublicKeySize = 65;    // X9.63 uncompressed: 0x04 || X || Y
inline constexpr std::size_t kP256PrivateKeySize = 32;   // the scalar, big-endian
inline constexpr std::size_t kP256SharedSecretSize = 32; // the x coordinate of the shared point
inline constexpr std::size_t kP256SignatureSize = 64;    // r || s, 32 bytes each, big-endian

using P256PublicKeyBytes = std::array<unsigned char, kP256PublicKeySize>;
using P256Signature = std::array<unsigned char, kP256SignatureSize>;

// A P-256 public key that is known to be a point of the curve's group: every way in
// checks it, so key agreement and verification never see an invalid point.
class P256PublicKey final {
public:
    // Accepts only the 65-byte uncompressed form of a point on the curve; the point at
    // infinity, compressed and hybrid forms, coordinates not on the curve and every
    // other length throw CryptoError::invalidPublicKey. Such points are how an
    // invalid-curve attack extracts a private key through key agreement.
    [[nodiscard]] static P256PublicKey fromX963(std::span<const unsigned char> bytes);

    // The bytes the key was made from: kept with it, so asking costs no encoding.
    [[nodiscard]] const P256PublicKeyBytes& x963() const noexcept { return encoded_; }

    // ECDSA with SHA-256 of the message. The signature is the raw r || s form: any
    // other length throws CryptoError::invalidSignatureEncoding. Every 64-byte input is
    // judged by the curve: r or s zero or not below the group order simply does not
    // verify. Both s and n - s verify, as ECDSA defines (OpenSSL and the platform keys
    // emit either); callers that need one canonical signature compare signed content,
    // never signature bytes.
    [[nodiscard]] bool verify(std::span<const unsigned char> message, std::span<const unsigned char> signature) const;
    // The same over a SHA-256 digest computed by the caller.
    [[nodiscard]] bool verifyDigest(const Sha256Digest& digest, std::span<const unsigned char> signature) const;

    // Public keys are shared, not secret: a copy takes another reference to the same
    // immutable OpenSSL key.
    P256PublicKey(const P256PublicKey& other);
    P256PublicKey& operator=(const P256PublicKey& other);
    P256PublicKey(P256PublicKey&&) noexcept = default;
    P256PublicKey& operator=(P256PublicKey&&) noexcept = default;
    ~P256PublicKey() = default;

    friend bool operator==(const P256PublicKey& a, const P256PublicKey& b);

private:
    P256PublicKey(EvpPkey key, const P256PublicKeyBytes& encoded) noexcept : key_(std::move(key)), encoded_(encoded) {}
    friend class P256PrivateKey;

    EvpPkey key_;
    P256PublicKeyBytes encoded_{};
};

// A P-256 private key held by OpenSSL. It leaves the object only as the 32-byte scalar
// inside SecretBytes, for a backend that wraps it under a device key.
class P256PrivateKey final {
public:
    [[nodiscard]] static P256PrivateKey generate();
    // The big-endian scalar d with 1 <= d < n; anything else throws
    // CryptoError::invalidPrivateKey.
    [[nodiscard]] static P256PrivateKey fromScalar(const SecretBytes& scalar);

    [[nodiscard]] SecretBytes exportScalar() const;
    [[nodiscard]] P256PublicKey publicKey() const;
    // publicKey().x963() without making and checking a key object from the bytes.
    [[nodiscard]] P256PublicKeyBytes publicKeyX963() const;

    // ECDH: the 32-byte x coordinate of d * peer.
    [[nodiscard]] SecretBytes sharedSecret(const P256PublicKey& peer) const;

    // ECDSA over SHA-256 of the message, in raw r || s form.
    [[nodiscard]] P256Signature sign(std::span<const unsigned char> message) const;
    [[nodiscard]] P256Signature signDigest(const Sha256Digest& digest) const;

private:
    explicit P256PrivateKey(EvpPkey key) noexcept : key_(std::move(key)) {}

    EvpPkey key_;
};

}  // namespace hushwarden
