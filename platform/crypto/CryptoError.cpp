/*
 * Maps each error code to its fixed sentence and throws it. The constructor hands that sentence to
 * the base class as the message, so what() and sentence() give the same text for a code.
 */
#include "platform/crypto/CryptoError.h"

#include <string>

#include <openssl/err.h>

#include "platform/crypto/OpenSslHandles.h"

namespace hushwarden {

const char* sentence(CryptoError::Code code) noexcept {
    using C = CryptoError::Code;
    // There is no default label, so a compiler that warns about unhandled enumerators can point to
    // a new code without a sentence.
    switch (code) {
    case C::invalidKeySize: return "The encryption key has the wrong size.";
    case C::invalidPrivateKey: return "The private key is not a valid P-256 key.";
    case C::invalidPublicKey: return "The public key is not a valid P-256 point.";
    case C::invalidSignatureEncoding: return "The signature is not a 64-byte P-256 signature.";
    case C::invalidSealedBoxSize: return "The sealed data is too short to hold its nonce and tag.";
    case C::invalidLength: return "A cryptographic input or output length is out of range.";
    case C::authenticationFailed:
        return "The sealed data failed authentication: it was altered or belongs to another record.";
    case C::keyAgreementFailed: return "The key agreement failed.";
    case C::randomFailure: return "The secure random number generator failed.";
    case C::internalFailure: return "The cryptographic library reported an internal failure.";
    }
    // Reached only by a value outside the enumerators handled above.
    return "Unexpected error.";
}

CryptoError::CryptoError(Code code) : FixedMessageError(std::string(sentence(code))), code_(code) {}

void throwCryptoError(CryptoError::Code code) {
    // Must come before the throw, since nothing after it runs.
    ERR_clear_error();
    throw CryptoError(code);
}

}  // namespace hushwarden
