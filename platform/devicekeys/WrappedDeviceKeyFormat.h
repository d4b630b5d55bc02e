#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "platform/auth/AuthenticationContext.h"
#include "platform/base/SecretBytes.h"
#include "platform/crypto/AesGcm.h"
#include "platform/crypto/P256.h"
#include "platform/devicekeys/DeviceKeyBackend.h"
#include "platform/session/SessionLockState.h"

namespace hushwarden {

// The representation of a key wrapped under a 32-byte device key, shared by the backends
// that hold the private scalar in this process (WrappedDeviceKeyBackend, the test backend).
// Version 1, always 128 bytes:
//
//   [0]        format version (1)
//   [1]        kind: 1 key agreement, 2 signing
//   [2]        access flags
//   [3, 68)    public key, X9.63
//   [68, 128)  AES-256-GCM under the device key of the 32-byte scalar: nonce || ciphertext || tag,
//              associated data = kAssociatedDataLabel || bytes [0, 68)
//
// The header is authenticated, so neither the flags nor the kind can be edited: dropping
// user presence from a master key's representation makes it fail to restore. The scalar
// must also give back the stored public key, so a header can never name a key it does
// not wrap.
class WrappedDeviceKeyFormat final {
public:
    WrappedDeviceKeyFormat() = delete;

    enum class Kind : unsigned char { keyAgreement = 1, signing = 2 };

    static constexpr unsigned char kFormatVersion = 1;
    static constexpr std::size_t kDeviceKeySize = 32;
    static constexpr std::size_t kHeaderSize = 3 + kP256PublicKeySize;
    static constexpr std::size_t kRepresentationSize = kHeaderSize + AesGcm::kOverhead + kP256PrivateKeySize;
    // Fixed for the life of every stored representation: a changed label orphans them all.
    static constexpr std::string_view kAssociatedDataLabel = "Hushwarden device key wrapping v1";

    // A key as a backend holds it between unwrapping and handing out the key object.
    struct UnwrappedKey {
        P256PrivateKey privateKey;
        P256PublicKey publicKey;
        std::vector<unsigned char> representation;
        DeviceKeyAccessFlags access;
    };

    // A new random key wrapped under deviceKey. Throws invalidAccessControl.
    [[nodiscard]] static UnwrappedKey wrapNew(Kind kind, DeviceKeyAccessFlags access, const SecretBytes& deviceKey);
    // Throws invalidRepresentation for anything but a representation of this kind that
    // deviceKey made.
    [[nodiscard]] static UnwrappedKey unwrap(Kind kind, std::span<const unsigned char> representation,
                                             const SecretBytes& deviceKey);

    // Key objects that enforce the access flags against lockState and context at each use.
    [[nodiscard]] static std::unique_ptr<DeviceKeyAgreementKey> keyAgreementKey(
        UnwrappedKey key, const SessionLockState& lockState, const AuthenticationContext* context);
    [[nodiscard]] static std::unique_ptr<DeviceSigningKey> signingKey(UnwrappedKey key,
                                                                     const SessionLockState& lockState,
                                                                     const AuthenticationContext* context);
};

}  // namespace hushwarden
