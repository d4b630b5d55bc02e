/*
 * Creates, restores and uses P-256 device keys whose private scalar is stored sealed under a
 * separate device key. wrapNew generates a key and builds its stored bytes, and unwrap checks such
 * bytes and rebuilds the same UnwrappedKey from them. Either result is then moved into
 * keyAgreementKey or signingKey, which return an object that owns the key material. Both kinds of
 * object share one gate, which consults the session lock and the authentication context again at
 * each use, so a key that restored without error can still refuse to work later.
 */
#include "platform/devicekeys/WrappedDeviceKeyFormat.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/crypto/CryptoError.h"

namespace hushwarden {

namespace {

using Format = WrappedDeviceKeyFormat;

// Positions in the stored bytes: three single-byte fields, then the public key from 3 up to
// kHeaderSize. wrapNew appends in this order without using these constants, so a change here needs
// the same change there.
constexpr std::size_t kVersionOffset = 0;
constexpr std::size_t kKindOffset = 1;
constexpr std::size_t kFlagsOffset = 2;
constexpr std::size_t kPublicKeyOffset = 3;

// Being noreturn lets unwrap end its catch handler with this call and no return value.
[[noreturn]] void refuseRepresentation() { throw DeviceKeyError(DeviceKeyError::Code::invalidRepresentation); }

// label || header: what the tag binds besides the scalar.
std::vector<unsigned char> associatedData(std::span<const unsigned char> header) {
    // Sized once and filled by copy: GCC 12's array-bounds check misfires on insert here
    // in optimized builds.
    std::vector<unsigned char> out(Format::kAssociatedDataLabel.size() + header.size());
    // copy returns the position after the label, which is where the header goes: 33 label bytes
    // and a 68-byte header give 101 bytes. The label must come first in both sealing and opening,
    // or the tag will not match.
    const auto afterLabel = std::copy(Format::kAssociatedDataLabel.begin(), Format::kAssociatedDataLabel.end(), out.begin());
    std::copy(header.begin(), header.end(), afterLabel);
    return out;
}

// Checked before every agreement and signature, not once at restore: the session may
// lock and the context may be invalidated while a key object is held.
class AccessGate {
public:
    // Keeps a reference and a raw pointer, not copies, so the lock state and any context must
    // outlive the key object holding this gate. A null context is accepted here and matters only
    // for keys that carry userPresence.
    AccessGate(DeviceKeyAccessFlags access, const SessionLockState& lockState,
               const AuthenticationContext* context) noexcept
        : access_(access), lockState_(lockState), context_(context) {}

    void requireUsableNow() const {
        // The lock first: a locked session refuses every use, and no context, however
        // fresh, reopens a key that is bound to the session being unlocked.
        if (hasAccessFlag(access_, DeviceKeyAccessFlags::whenUnlocked) && lockState_.isLocked()) {
            throw DeviceKeyError(DeviceKeyError::Code::sessionLocked);
        }
        // A missing context counts the same as an invalid one. A key with both flags in a locked
        // session never gets this far and reports sessionLocked; a key with neither flag passes
        // both checks.
        if (hasAccessFlag(access_, DeviceKeyAccessFlags::userPresence) &&
            (context_ == nullptr || !context_->isValid())) {
            throw DeviceKeyError(DeviceKeyError::Code::authenticationRequired);
        }
    }

    [[nodiscard]] DeviceKeyAccessFlags access() const noexcept { return access_; }

private:
    DeviceKeyAccessFlags access_;
    const SessionLockState& lockState_;
    const AuthenticationContext* context_;
};

class WrappedKeyAgreementKey final : public DeviceKeyAgreementKey {
public:
    // Takes the key by value and moves its parts out, so a caller that moves its key in leaves no
    // second usable copy behind. The access flags are a plain enum, still readable after the other
    // members have been moved from.
    WrappedKeyAgreementKey(Format::UnwrappedKey key, const SessionLockState& lockState,
                           const AuthenticationContext* context)
        : privateKey_(std::move(key.privateKey)),
          publicKey_(std::move(key.publicKey)),
          representation_(std::move(key.representation)),
          gate_(key.access, lockState, context) {}

    [[nodiscard]] const P256PublicKey& publicKey() const noexcept override { return publicKey_; }
    [[nodiscard]] const std::vector<unsigned char>& dataRepresentation() const noexcept override {
        // A reference into this object, valid only while the key object lives; copy the bytes to
        // keep them longer.
        return representation_;
    }
    [[nodiscard]] DeviceKeyAccessFlags accessFlags() const noexcept override { return gate_.access(); }
    // Lets a caller test the access conditions without performing an agreement. A pass is no
    // promise for later, so sharedSecret runs the gate again.
    void requireUsableNow() const override { gate_.requireUsableNow(); }

    [[nodiscard]] SecretBytes sharedSecret(const P256PublicKey& peer) const override {
        // Must come before the private key is touched: the gate throws, so a refused use computes
        // no secret.
        gate_.requireUsableNow();
        return privateKey_.sharedSecret(peer);
    }

private:
    P256PrivateKey privateKey_;
    P256PublicKey publicKey_;
    std::vector<unsigned char> representation_;
    AccessGate gate_;
};

class WrappedSigningKey final : public DeviceSigningKey {
public:
    // Built like WrappedKeyAgreementKey, with the same lifetime demands on lockState and context.
    WrappedSigningKey(Format::UnwrappedKey key, const SessionLockState& lockState, const AuthenticationContext* context)
        : privateKey_(std::move(key.privateKey)),
          publicKey_(std::move(key.publicKey)),
          representation_(std::move(key.representation)),
          gate_(key.access, lockState, context) {}

    [[nodiscard]] const P256PublicKey& publicKey() const noexcept override { return publicKey_; }
    [[nodiscard]] const std::vector<unsigned char>& dataRepresentation() const noexcept override {
        return representation_;
    }
    [[nodiscard]] DeviceKeyAccessFlags accessFlags() const noexcept override { return gate_.access(); }
    void requireUsableNow() const override { gate_.requireUsableNow(); }

    [[nodiscard]] P256Signature signature(std::span<const unsigned char> message) const override {
        // The same gate as for agreement, run for each message: holding the object across a
        // session lock does not keep a whenUnlocked key usable.
        gate_.requireUsableNow();
        return privateKey_.sign(message);
    }

private:
    P256PrivateKey privateKey_;
    P256PublicKey publicKey_;
    std::vector<unsigned char> representation_;
    AccessGate gate_;
};

}  // namespace

Format::UnwrappedKey WrappedDeviceKeyFormat::wrapNew(Kind kind, DeviceKeyAccessFlags access,
                                                     const SecretBytes& deviceKey) {
    // Checked before generation, so refused flags cost no key. unwrap applies the same test, so
    // flags let through here would otherwise yield a representation that could not be restored.
    if (!isValidAccessControl(access)) throw DeviceKeyError(DeviceKeyError::Code::invalidAccessControl);

    P256PrivateKey privateKey = P256PrivateKey::generate();
    P256PublicKey publicKey = privateKey.publicKey();
    const P256PublicKeyBytes publicBytes = publicKey.x963();

    std::vector<unsigned char> representation;
    representation.reserve(kRepresentationSize);
    representation.push_back(kFormatVersion);
    representation.push_back(static_cast<unsigned char>(kind));
    representation.push_back(static_cast<unsigned char>(access));
    // Completes the header: 3 + 65 = 68 bytes. It has to be whole before sealing, because the seal
    // binds whatever representation holds at that moment.
    representation.insert(representation.end(), publicBytes.begin(), publicBytes.end());

    const SecretBytes scalar = privateKey.exportScalar();
    const std::vector<unsigned char> sealed =
        AesGcm::seal(deviceKey, scalar.expose(), associatedData(representation));
    // Appended only after sealing. unwrap authenticates just the first kHeaderSize bytes, so
    // sealed data must not be part of what was bound.
    representation.insert(representation.end(), sealed.begin(), sealed.end());
    // 68 header bytes plus 60 sealed ones (28 of overhead, 32 of scalar) make 128. Any other
    // length would be refused by unwrap, so it fails here, before the caller can store a key that
    // cannot be restored.
    if (representation.size() != kRepresentationSize) throw CryptoError(CryptoError::Code::internalFailure);

    return UnwrappedKey{std::move(privateKey), std::move(publicKey), std::move(representation), access};
}

Format::UnwrappedKey WrappedDeviceKeyFormat::unwrap(Kind kind, std::span<const unsigned char> representation,
                                                    const SecretBytes& deviceKey) {
    // Every refusal is the same case: which check caught a foreign or damaged
    // representation tells its holder nothing they need.
    if (representation.size() != kRepresentationSize) refuseRepresentation();
    // The exact size test above makes this and the later indexing and subspans stay in bounds, so
    // it has to remain first.
    if (representation[kVersionOffset] != kFormatVersion) refuseRepresentation();
    if (representation[kKindOffset] != static_cast<unsigned char>(kind)) refuseRepresentation();
    // The cast accepts any byte value, so the validity check must follow before the flags are
    // used. The byte is still unauthenticated here; opening the seal below confirms it.
    const auto access = static_cast<DeviceKeyAccessFlags>(representation[kFlagsOffset]);
    if (!isValidAccessControl(access)) refuseRepresentation();

    const std::span<const unsigned char> header = representation.first(kHeaderSize);
    try {
        const std::span<const unsigned char> storedPublicKey =
            representation.subspan(kPublicKeyOffset, kP256PublicKeySize);
        // Another device key, or any edited byte of header or sealed scalar, fails here.
        const SecretBytes scalar =
            AesGcm::open(deviceKey, representation.subspan(kHeaderSize), associatedData(header));
        P256PrivateKey privateKey = P256PrivateKey::fromScalar(scalar);
        P256PublicKey publicKey = privateKey.publicKey();
        // The key's own encoding is a checked point in the one form a stored key may take,
        // so equal bytes also prove the stored key sound, with no second point to decode.
        if (!std::equal(storedPublicKey.begin(), storedPublicKey.end(), publicKey.x963().begin(),
                        publicKey.x963().end())) {
            refuseRepresentation();
        }
        // Copies the input bytes, since the span belongs to the caller and the key object must own
        // its representation.
        return UnwrappedKey{std::move(privateKey), std::move(publicKey),
                            std::vector<unsigned char>(representation.begin(), representation.end()), access};
    } catch (const CryptoError& error) {
        // These two codes report trouble in the crypto layer, not in the stored bytes. They pass
        // through unchanged, so that a passing failure does not make a good key look damaged.
        if (error.code() == CryptoError::Code::randomFailure || error.code() == CryptoError::Code::internalFailure) {
            throw;
        }
        refuseRepresentation();
    }
}

// UnwrappedKey does not record its kind, so nothing here can catch a mix-up: pass only a key made
// or unwrapped as Kind::keyAgreement.
std::unique_ptr<DeviceKeyAgreementKey> WrappedDeviceKeyFormat::keyAgreementKey(UnwrappedKey key,
                                                                               const SessionLockState& lockState,
                                                                               const AuthenticationContext* context) {
    return std::make_unique<WrappedKeyAgreementKey>(std::move(key), lockState, context);
}

// Likewise only for a key made or unwrapped as Kind::signing. No access check happens at this
// point; the first one comes with use.
std::unique_ptr<DeviceSigningKey> WrappedDeviceKeyFormat::signingKey(UnwrappedKey key,
                                                                     const SessionLockState& lockState,
                                                                     const AuthenticationContext* context) {
    return std::make_unique<WrappedSigningKey>(std::move(key), lockState, context);
}

}  // namespace hushwarden
