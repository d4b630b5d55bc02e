#pragma once

#include <concepts>
#include <functional>
#include <span>

#include "platform/base/FixedMessageError.h"
#include "platform/base/SecretBytes.h"
#include "platform/crypto/P256.h"

// What sealing, signing and opening need of the activity keys, and nothing more. The
// log's keys live in the device-key backend, whose objects satisfy these through the
// adapters below; tests hand in plain P-256 keys the same way.
namespace hushwarden {

// The raw r || s ECDSA P-256 signature (SHA-256) of the given bytes by the activity
// signing key. Its failures (a locked session, a missing authentication) pass up unchanged.
using AuditSign = std::function<P256Signature(std::span<const unsigned char> message)>;

// ECDH of the activity encryption private key with a record's one-time public key: the
// 32-byte shared secret. Used only inside an authenticated unlock.
using AuditKeyAgreement = std::function<SecretBytes(const P256PublicKey& peer)>;

// Asked before each record of a long chain operation; true ends the operation with
// AuditCancelledError. An empty function never cancels.
using AuditCancellationCheck = std::function<bool()>;

// A long chain operation (opening or building a chain) stopped because its caller
// withdrew it: not a fault of the log, and never reported as one.
class AuditCancelledError final : public FixedMessageError {
public:
    AuditCancelledError() : FixedMessageError("The activity history operation was cancelled.") {}
};

template <class Key>
concept AuditSigningKey = requires(const Key& key, std::span<const unsigned char> message) {
    { key.signature(message) } -> std::same_as<P256Signature>;
};

template <class Key>
concept AuditAgreementKey = requires(const Key& key, const P256PublicKey& peer) {
    { key.sharedSecret(peer) } -> std::same_as<SecretBytes>;
};

// The returned functions borrow the key: it must outlive them.
template <AuditSigningKey Key>
[[nodiscard]] AuditSign auditSignWith(const Key& key) {
    return [&key](std::span<const unsigned char> message) { return key.signature(message); };
}

[[nodiscard]] inline AuditSign auditSignWith(const P256PrivateKey& key) {
    return [&key](std::span<const unsigned char> message) { return key.sign(message); };
}

template <AuditAgreementKey Key>
[[nodiscard]] AuditKeyAgreement auditKeyAgreementWith(const Key& key) {
    return [&key](const P256PublicKey& peer) { return key.sharedSecret(peer); };
}

}  // namespace hushwarden
