#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/auth/AuthenticationContext.h"
#include "platform/base/SecretBytes.h"
#include "platform/crypto/P256.h"
#include "platform/devicekeys/DeviceKeyError.h"
#include "platform/devicekeys/TpmAccess.h"

namespace hushwarden {

// The access control a key is created with. It is sealed into the key's representation,
// travels with it and is enforced by the backend at every use, never by the caller.
enum class DeviceKeyAccessFlags : std::uint8_t {
    none = 0,
    // The private key is usable only inside the backend. Required on every key: there is
    // no way to create a key whose private half the caller could take out.
    privateKeyUsage = 0x01,
    // Every agreement or signature needs an authentication context that is valid at the
    // time of the call. The backend never prompts; it refuses instead.
    userPresence = 0x02,
    // Refused while the user's session is locked.
    whenUnlocked = 0x04,
};

[[nodiscard]] constexpr DeviceKeyAccessFlags operator|(DeviceKeyAccessFlags a, DeviceKeyAccessFlags b) noexcept {
    return static_cast<DeviceKeyAccessFlags>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}

// True when every flag of `flag` is set in `flags`.
[[nodiscard]] constexpr bool hasAccessFlag(DeviceKeyAccessFlags flags, DeviceKeyAccessFlags flag) noexcept {
    return (static_cast<std::uint8_t>(flags) & static_cast<std::uint8_t>(flag)) == static_cast<std::uint8_t>(flag);
}

// An access control a backend accepts: private-key usage, plus only flags it knows. An
// unknown bit could be a restriction this code would silently fail to enforce.
[[nodiscard]] constexpr bool isValidAccessControl(DeviceKeyAccessFlags flags) noexcept {
    constexpr std::uint8_t known = static_cast<std::uint8_t>(DeviceKeyAccessFlags::privateKeyUsage) |
                                   static_cast<std::uint8_t>(DeviceKeyAccessFlags::userPresence) |
                                   static_cast<std::uint8_t>(DeviceKeyAccessFlags::whenUnlocked);
    return hasAccessFlag(flags, DeviceKeyAccessFlags::privateKeyUsage) &&
           (static_cast<std::uint8_t>(flags) & ~known) == 0;
}

// A P-256 key whose private half stays inside its backend. What leaves is the public key
// and the data representation: opaque, device-bound bytes that only the backend of this
// computer can turn back into the key, meant to be stored in an item.
class DeviceKey {
public:
    virtual ~DeviceKey() = default;
    DeviceKey(const DeviceKey&) = delete;
    DeviceKey& operator=(const DeviceKey&) = delete;

    [[nodiscard]] virtual const P256PublicKey& publicKey() const noexcept = 0;
    // The 65-byte X9.63 form: what digests of the key are taken over.
    [[nodiscard]] P256PublicKeyBytes publicKeyBytes() const { return publicKey().x963(); }
    [[nodiscard]] virtual const std::vector<unsigned char>& dataRepresentation() const noexcept = 0;
    [[nodiscard]] virtual DeviceKeyAccessFlags accessFlags() const noexcept = 0;
    // Whether the key's access control lets it be used at this moment, asked without using
    // it: throws exactly what an agreement or a signature would be refused with now
    // (DeviceKeyError sessionLocked or authenticationRequired), returns otherwise.
    virtual void requireUsableNow() const = 0;

protected:
    DeviceKey() = default;
};

class DeviceKeyAgreementKey : public DeviceKey {
public:
    // ECDH with the peer: the 32-byte x coordinate of the shared point. Throws
    // DeviceKeyError sessionLocked or authenticationRequired when the key's access control
    // refuses this use now, CryptoError when the agreement itself fails.
    [[nodiscard]] virtual SecretBytes sharedSecret(const P256PublicKey& peer) const = 0;
};

// How the device key under a backend is kept, as the user is told.
enum class DeviceKeyProtection {
    unknown,    // the backend does not say, or the key could not be looked at
    none,       // no device key yet: the first key created makes one
    file,       // an ordinary file of this user
    tpm,        // sealed by this computer's TPM
};

struct DeviceKeyStorageStatus {
    DeviceKeyProtection protection = DeviceKeyProtection::unknown;
    // The computer's TPM for this user now, whatever the key's protection: a TPM that is
    // there but not usable is worth a word to the user.
    TpmAvailability tpm = TpmAvailability::absent;
};

class DeviceSigningKey : public DeviceKey {
public:
    // ECDSA with SHA-256 of the message, raw r || s. Refused like sharedSecret.
    [[nodiscard]] virtual P256Signature signature(std::span<const unsigned char> message) const = 0;
};

// Creates and restores device keys: the computer's stand-in for a secure element.
//
// Access control is checked at use, in this order: whenUnlocked (refused while the
// session is locked, whatever context is held), then userPresence (the context given at
// restore must be valid at the moment of the call: evaluated, not invalidated, its request
// not cancelled). Restoring and reading the public key are never refused by the access
// control: a store seals to its keys' public halves without asking the user.
//
// A key object borrows the session lock state of its backend and the context it was
// restored with; both must outlive it. A key is meant to live no longer than the
// operation that restored it.
class DeviceKeyBackend {
public:
    virtual ~DeviceKeyBackend() = default;

    // Whether the backend can be opened now ("secure key storage available"). Never throws;
    // a backend that answers false throws DeviceKeyError unavailable from every call below.
    [[nodiscard]] virtual bool isAvailable() noexcept = 0;

    // Which device key the backend holds right now, as a number that changes whenever it
    // takes that key up anew (first read, or read again after a change, a loss or a
    // replacement). Restoring one representation twice under the same number gives the
    // same key, so a caller may keep a restored key while its representation and this
    // number both stay the same; ask after isAvailable(), which checks the held key
    // against its source. Nothing: no key is held, or the backend promises nothing.
    [[nodiscard]] virtual std::optional<std::uint64_t> heldKeyGeneration() noexcept { return std::nullopt; }

    // How the device key is kept, without opening it (a sealed key is not unsealed for
    // this). Never throws.
    [[nodiscard]] virtual DeviceKeyStorageStatus storageStatus() noexcept { return {}; }

    // A new key with the given access control, restored without a context (so a
    // user-presence key cannot be used until it is restored with one). Throws
    // DeviceKeyError invalidAccessControl or unavailable.
    [[nodiscard]] virtual std::unique_ptr<DeviceKeyAgreementKey> createKeyAgreementKey(DeviceKeyAccessFlags access) = 0;
    [[nodiscard]] virtual std::unique_ptr<DeviceSigningKey> createSigningKey(DeviceKeyAccessFlags access) = 0;

    // Restores a key from its data representation. `context` may be null; when given it
    // must outlive the key. A representation made by another device key, of the other
    // kind of key, truncated, extended or altered in any byte (its access flags included)
    // throws DeviceKeyError invalidRepresentation; a backend that cannot be opened throws
    // unavailable.
    [[nodiscard]] virtual std::unique_ptr<DeviceKeyAgreementKey> restoreKeyAgreementKey(
        std::span<const unsigned char> dataRepresentation, const AuthenticationContext* context) = 0;
    [[nodiscard]] virtual std::unique_ptr<DeviceSigningKey> restoreSigningKey(
        std::span<const unsigned char> dataRepresentation, const AuthenticationContext* context) = 0;

protected:
    DeviceKeyBackend() = default;
};

}  // namespace hushwarden
