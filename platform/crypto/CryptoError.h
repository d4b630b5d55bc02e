#pragma once

#include "platform/base/FixedMessageError.h"

namespace hushwarden {

// The error of every cryptographic operation. Callers such as the secret store pass it
// on unchanged, so each case names one distinct fault in a sentence fit to show; none
// carries a byte of the data, key or plaintext involved.
class CryptoError final : public FixedMessageError {
public:
    enum class Code {
        invalidKeySize,            // a symmetric key that is not 32 bytes
        invalidPrivateKey,         // a P-256 scalar of the wrong length, zero or not below the order
        invalidPublicKey,          // not a 65-byte uncompressed point on P-256
        invalidSignatureEncoding,  // a raw signature that is not 64 bytes
        invalidSealedBoxSize,      // a combined AES-GCM form shorter than nonce and tag
        invalidLength,             // a derived-key length or an input size out of range
        authenticationFailed,      // the AES-GCM tag did not match
        keyAgreementFailed,        // ECDH refused the key pair
        randomFailure,             // the secure random generator failed
        internalFailure,           // any other refusal of the cryptographic library
    };

    explicit CryptoError(Code code);

    [[nodiscard]] Code code() const noexcept { return code_; }

private:
    Code code_;
};

const char* sentence(CryptoError::Code code) noexcept;

}  // namespace hushwarden
