#pragma once

#include <optional>

#include "core/store/SecretEnvelope.h"
#include "platform/base/SecretBytes.h"
#include "platform/crypto/P256.h"
#include "platform/devicekeys/DeviceKeyBackend.h"

namespace hushwarden {

// Sealing and opening of one envelope: an ephemeral-static P-256 agreement, HKDF-SHA256
// and AES-256-GCM with the envelope's plain metadata as associated data. Pure: no item is
// read, the caller chooses the keys.
class EnvelopeSealer final {
public:
    EnvelopeSealer() = delete;

    // The one check of a value's bytes: no NUL (a variable's value ends at its first NUL,
    // so the rest would be lost without a word) and at most 65536 bytes. The operations
    // call it on their input, before any prompt, so a bad value is refused early; seal
    // calls it again, the one place every seal passes, so no way around the operations'
    // checks ever seals such a value.
    static void requireSealableValue(const SecretBytes& value);

    // Seals value for metadata into a version-3 envelope, encoded and digested. With a
    // copy key the envelope also carries the while-unlocked copy. The value's bytes are
    // checked here whatever the caller checked (requireSealableValue).
    [[nodiscard]] static StoredSecretEnvelope seal(const SecretMetadata& metadata, const SecretBytes& value,
                                                   const P256PublicKey& masterPublicKey,
                                                   const std::optional<P256PublicKey>& copyPublicKey);

    // Opens the primary sealed value with the master key (restored with an authenticated
    // context), or the while-unlocked copy with the while-unlocked key.
    [[nodiscard]] static SecretBytes openPrimary(const SecretEnvelope& envelope, const DeviceKeyAgreementKey& masterKey);
    [[nodiscard]] static SecretBytes openCopy(const SecretEnvelope& envelope,
                                              const DeviceKeyAgreementKey& whileUnlockedKey);
    // The same with the form's associated data already at hand (EnvelopeItems keeps it
    // per envelope); it must be what the envelope's own encoding gives for that form.
    [[nodiscard]] static SecretBytes openPrimary(const SecretEnvelope& envelope, const DeviceKeyAgreementKey& masterKey,
                                                 const std::vector<unsigned char>& associatedData);
    [[nodiscard]] static SecretBytes openCopy(const SecretEnvelope& envelope,
                                              const DeviceKeyAgreementKey& whileUnlockedKey,
                                              const std::vector<unsigned char>& associatedData);

    // Checks an opened plaintext against the envelope it came from and returns the value.
    [[nodiscard]] static SecretBytes decodePayload(const SecretBytes& plaintext, const SecretEnvelope& envelope);
};

}  // namespace hushwarden
