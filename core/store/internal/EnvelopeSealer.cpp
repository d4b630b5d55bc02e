// Sealing and opening of envelopes: an ephemeral-static P-256 agreement, HKDF-SHA256 and
// AES-256-GCM with the envelope's plain metadata as associated data.

#include <string>

#include "core/model/HushwardenError.h"
#include "core/store/SecretStoreOperations.h"
#include "core/store/internal/EnvelopeSealer.h"
#include "platform/crypto/AesGcm.h"
#include "platform/crypto/Hkdf.h"

namespace hushwarden {

namespace {

using Code = HushwardenError::Code;

[[noreturn]] void malformed() { throw HushwardenError(Code::malformedKeychainItem); }

// HKDF salts, one per sealed form, so a key derived for one form never opens the other.
// Fixed for the life of the stored data: changing either makes every stored value
// unreadable.
constexpr std::string_view kEnvelopeDomainLabel = "hushwarden.store.envelope.primary.v03";
constexpr std::string_view kWhileUnlockedDomainLabel = "hushwarden.store.envelope.while-unlocked-copy.key.v3";
static_assert(kEnvelopeDomainLabel.size() == 37);
static_assert(kWhileUnlockedDomainLabel.size() == 52);

std::span<const unsigned char> bytesOf(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// The key of one sealed form: bound to the form by its label and to the variable by its
// id, so a sealed value copied into another record's envelope derives another key.
SecretBytes derivedKey(const SecretBytes& sharedSecret, std::string_view label, const Uuid& secretID) {
    const std::string info = secretID.uuidString();
    return hkdfSha256(bytesOf(label), sharedSecret, bytesOf(info), AesGcm::kKeySize);
}

struct SealedForm {
    std::vector<unsigned char> ephemeralPublicKey;
    std::vector<unsigned char> sealedValue;
};

// One sealed form for `recipient`. The associated data is computed from a provisional
// envelope that already holds this form's ephemeral public key, exactly as opening
// rebuilds it from the stored envelope.
template <class AssociatedDataFor>
SealedForm sealForm(const P256PublicKey& recipient, std::string_view label, const Uuid& secretID,
                    const SecretBytes& plaintext, AssociatedDataFor associatedDataFor) {
    const P256PrivateKey ephemeral = P256PrivateKey::generate();
    const SecretBytes shared = ephemeral.sharedSecret(recipient);
    const P256PublicKeyBytes publicKey = ephemeral.publicKey().x963();
    std::vector<unsigned char> ephemeralPublicKey(publicKey.begin(), publicKey.end());
    const SecretBytes key = derivedKey(shared, label, secretID);
    const std::vector<unsigned char> associatedData = associatedDataFor(ephemeralPublicKey);
    return {std::move(ephemeralPublicKey), AesGcm::seal(key, plaintext.expose(), associatedData)};
}

SecretBytes openForm(const SecretEnvelope& envelope, const DeviceKeyAgreementKey& key,
                     std::span<const unsigned char> ephemeralPublicKey, std::span<const unsigned char> sealedValue,
                     std::string_view label, const std::vector<unsigned char>& associatedData) {
    const P256PublicKey peer = P256PublicKey::fromX963(ephemeralPublicKey);
    const SecretBytes shared = key.sharedSecret(peer);
    const SecretBytes derived = derivedKey(shared, label, envelope.metadata.id);
    const SecretBytes plaintext = AesGcm::open(derived, sealedValue, associatedData);
    return EnvelopeSealer::decodePayload(plaintext, envelope);
}

}  // namespace

void EnvelopeSealer::requireSealableValue(const SecretBytes& value) {
    const std::string_view text = value.exposeText();
    // The NUL test comes first: a value that is both too long and holds a NUL is refused
    // for the NUL, which says more about where it came from.
    if (text.find('\0') != std::string_view::npos) throw HushwardenError(Code::valueContainsNullByte);
    if (text.size() > SecretStoreLimits::maximumValueByteCount) throw HushwardenError(Code::valueTooLarge);
}

StoredSecretEnvelope EnvelopeSealer::seal(const SecretMetadata& metadata, const SecretBytes& value,
                                          const P256PublicKey& masterPublicKey,
                                          const std::optional<P256PublicKey>& whileUnlockedPublicKey) {
    requireSealableValue(value);

    SecretPayloadV3 payload;
    payload.value = value.clone();
    payload.accessPolicy = metadata.accessPolicy;
    payload.recordRevision = metadata.recordRevision;
    const SecretBytes plaintext = payload.canonicalEncoding();

    SecretEnvelope envelope;
    envelope.version = SecretEnvelope::currentVersion;
    envelope.metadata = metadata;
    SealedForm primary = sealForm(masterPublicKey, kEnvelopeDomainLabel, metadata.id, plaintext,
                                  [&](const std::vector<unsigned char>& ephemeralPublicKey) {
                                      SecretEnvelope provisional;
                                      provisional.version = SecretEnvelope::currentVersion;
                                      provisional.metadata = metadata;
                                      provisional.ephemeralPublicKey = ephemeralPublicKey;
                                      return provisional.associatedDataEncoding();
                                  });
    envelope.ephemeralPublicKey = std::move(primary.ephemeralPublicKey);
    envelope.sealedValue = std::move(primary.sealedValue);

    if (whileUnlockedPublicKey) {
        SealedForm copy = sealForm(*whileUnlockedPublicKey, kWhileUnlockedDomainLabel, metadata.id, plaintext,
                                   [&](const std::vector<unsigned char>& ephemeralPublicKey) {
                                       SecretEnvelope provisional = envelope;
                                       provisional.unlockedEphemeralPublicKey = ephemeralPublicKey;
                                       provisional.unlockedSealedValue = std::vector<unsigned char>();
                                       return provisional.unlockedAssociatedDataEncoding();
                                   });
        envelope.unlockedEphemeralPublicKey = std::move(copy.ephemeralPublicKey);
        envelope.unlockedSealedValue = std::move(copy.sealedValue);
    }
    return StoredSecretEnvelope::encoding(std::move(envelope));
}

SecretBytes EnvelopeSealer::openPrimary(const SecretEnvelope& envelope, const DeviceKeyAgreementKey& masterKey) {
    return openPrimary(envelope, masterKey, envelope.associatedDataEncoding());
}

SecretBytes EnvelopeSealer::openPrimary(const SecretEnvelope& envelope, const DeviceKeyAgreementKey& masterKey,
                                        const std::vector<unsigned char>& associatedData) {
    return openForm(envelope, masterKey, envelope.ephemeralPublicKey, envelope.sealedValue, kEnvelopeDomainLabel,
                    associatedData);
}

SecretBytes EnvelopeSealer::openCopy(const SecretEnvelope& envelope, const DeviceKeyAgreementKey& whileUnlockedKey) {
    if (!envelope.hasUnlockedCopy()) throw HushwardenError(Code::releaseProtectionUnavailable);
    return openCopy(envelope, whileUnlockedKey, envelope.unlockedAssociatedDataEncoding());
}

SecretBytes EnvelopeSealer::openCopy(const SecretEnvelope& envelope, const DeviceKeyAgreementKey& whileUnlockedKey,
                                     const std::vector<unsigned char>& associatedData) {
    if (!envelope.hasUnlockedCopy()) throw HushwardenError(Code::releaseProtectionUnavailable);
    return openForm(envelope, whileUnlockedKey, *envelope.unlockedEphemeralPublicKey, *envelope.unlockedSealedValue,
                    kWhileUnlockedDomainLabel, associatedData);
}

SecretBytes EnvelopeSealer::decodePayload(const SecretBytes& plaintext, const SecretEnvelope& envelope) {
    SecretPayloadV3 payload = SecretPayloadV3::decode(plaintext.expose());
    if (payload.formatVersion != SecretPayloadV3::currentFormatVersion) malformed();
    // The plaintext repeats what it was sealed for: a value moved under other metadata,
    // or an older value replayed under a newer revision, does not open.
    if (!(payload.accessPolicy == envelope.metadata.accessPolicy)) malformed();
    if (payload.recordRevision != envelope.metadata.recordRevision) malformed();
    const std::string_view value = payload.value.exposeText();
    if (value.find('\0') != std::string_view::npos || value.size() > SecretStoreLimits::maximumValueByteCount) {
        malformed();
    }
    return std::move(payload.value);
}

}  // namespace hushwarden
