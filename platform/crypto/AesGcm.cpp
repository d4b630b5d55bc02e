/*
 * Encrypts and decrypts with AES-256-GCM through OpenSSL's EVP interface. A sealed message is one
 * buffer holding the nonce, the ciphertext and the tag in that order, and open takes it apart by
 * the same sizes. Sealing draws a random nonce and passes it to a function that also accepts a
 * given one. Both directions feed associated data before the message and end with the final call,
 * which completes the tag on sealing and checks it on opening. Failures are thrown as crypto
 * errors.
 */
#include "platform/crypto/AesGcm.h"

#include <algorithm>
#include <array>
#include <climits>

#include "platform/crypto/OpenSslHandles.h"
#include "platform/crypto/SecureRandom.h"

namespace hushwarden {

namespace {
using C = CryptoError::Code;

// EVP counts bytes in int.
void requireCipherSize(std::size_t size) {
    // Keeps the casts to int below from turning a large size into a negative or shortened one.
    if (size > static_cast<std::size_t>(INT_MAX)) throwCryptoError(C::invalidLength);
}

void requireKey(const SecretBytes& key) {
    if (key.size() != AesGcm::kKeySize) throwCryptoError(C::invalidKeySize);
}

CipherCtx newCipherContext() { return requireHandle(CipherCtx(EVP_CIPHER_CTX_new())); }
}  // namespace

namespace detail {

// The caller chooses the nonce and must not use one twice with the same key: a repeat in GCM
// reveals relations between the plaintexts and endangers the authentication of other messages.
std::vector<unsigned char> aesGcmSealWithNonce(const SecretBytes& key,
                                               std::span<const unsigned char, AesGcm::kNonceSize> nonce,
                                               std::span<const unsigned char> plaintext,
                                               std::span<const unsigned char> associatedData) {
    requireKey(key);
    requireCipherSize(plaintext.size());
    requireCipherSize(associatedData.size());

    // Sized once, so the pointers below stay valid. For 100 bytes of plaintext the ciphertext
    // starts at kNonceSize and the tag at kNonceSize + 100.
    std::vector<unsigned char> combined(AesGcm::kOverhead + plaintext.size());
    std::copy(nonce.begin(), nonce.end(), combined.begin());
    unsigned char* const ciphertext = combined.data() + AesGcm::kNonceSize;
    unsigned char* const tag = ciphertext + plaintext.size();

    CipherCtx context = newCipherContext();
    // The default GCM nonce length of EVP is 12 bytes, which is the form stored.
    requireOk(EVP_EncryptInit_ex2(context.get(), EVP_aes_256_gcm(), key.expose().data(), nonce.data(), nullptr),
              C::internalFailure);
    int written = 0;
    // An update with a null output feeds associated data; an empty one is skipped so
    // that a null pointer is never mistaken for either kind of input.
    if (!associatedData.empty()) {
        requireOk(EVP_EncryptUpdate(context.get(), nullptr, &written, associatedData.data(),
                                    static_cast<int>(associatedData.size())),
                  C::internalFailure);
    }
    // GCM takes all associated data before the first byte of the message, so this step must stay
    // after the one above. An empty plaintext is valid and gives a nonce followed directly by a
    // tag.
    if (!plaintext.empty()) {
        requireOk(EVP_EncryptUpdate(context.get(), ciphertext, &written, plaintext.data(),
                                    static_cast<int>(plaintext.size())),
                  C::internalFailure);
        if (static_cast<std::size_t>(written) != plaintext.size()) throwCryptoError(C::internalFailure);
    }
    // GCM has no padding, so the final call adds no ciphertext; it completes the tag, which can be
    // fetched only afterwards. The tag area serves here as a non-null output pointer.
    requireOk(EVP_EncryptFinal_ex(context.get(), tag, &written), C::internalFailure);
    if (written != 0) throwCryptoError(C::internalFailure);
    requireOk(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_GET_TAG, AesGcm::kTagSize, tag), C::internalFailure);
    return combined;
}

}  // namespace detail

std::vector<unsigned char> AesGcm::seal(const SecretBytes& key, std::span<const unsigned char> plaintext,
                                        std::span<const unsigned char> associatedData) {
    std::array<unsigned char, kNonceSize> nonce{};
    // A fresh nonce for each call, so sealing the same plaintext twice gives different results. It
    // needs no secrecy and travels at the front of the output.
    fillSecureRandom(nonce);
    return detail::aesGcmSealWithNonce(key, nonce, plaintext, associatedData);
}

SecretBytes AesGcm::open(const SecretBytes& key, std::span<const unsigned char> combined,
                         std::span<const unsigned char> associatedData) {
    requireKey(key);
    // Must come before the subtraction below, which would wrap for shorter input. Exactly
    // kOverhead bytes is allowed: an empty message whose tag still covers the associated data.
    if (combined.size() < kOverhead) throwCryptoError(C::invalidSealedBoxSize);
    requireCipherSize(combined.size());
    requireCipherSize(associatedData.size());

    const auto nonce = combined.first(kNonceSize);
    const auto ciphertext = combined.subspan(kNonceSize, combined.size() - kOverhead);
    std::array<unsigned char, kTagSize> tag{};
    // The control call below takes a pointer to mutable bytes, while combined is read-only, so the
    // tag is copied out.
    std::copy_n(combined.end() - kTagSize, kTagSize, tag.begin());

    CipherCtx context = newCipherContext();
    requireOk(EVP_DecryptInit_ex2(context.get(), EVP_aes_256_gcm(), key.expose().data(), nonce.data(), nullptr),
              C::internalFailure);
    // The expected tag has to be set before the final call, which compares against it.
    requireOk(EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag.data()), C::internalFailure);
    int written = 0;
    if (!associatedData.empty()) {
        requireOk(EVP_DecryptUpdate(context.get(), nullptr, &written, associatedData.data(),
                                    static_cast<int>(associatedData.size())),
                  C::internalFailure);
    }
    // GCM decrypts before it can judge the tag, so the candidate plaintext goes straight
    // into a SecretBytes: any throw below, the tag failure included, wipes it.
    SecretBytes plaintext(ciphertext.size());
    if (!ciphertext.empty()) {
        requireOk(EVP_DecryptUpdate(context.get(), plaintext.mutableBytes().data(), &written, ciphertext.data(),
                                    static_cast<int>(ciphertext.size())),
                  C::internalFailure);
        if (static_cast<std::size_t>(written) != ciphertext.size()) throwCryptoError(C::internalFailure);
    }
    unsigned char none[1];
    // A wrong key, a changed nonce, ciphertext or tag, and different associated data all end here
    // with the same error. Until this call succeeds the plaintext is unverified and must not leave
    // the function.
    if (EVP_DecryptFinal_ex(context.get(), none, &written) != 1) throwCryptoError(C::authenticationFailed);
    return plaintext;
}

}  // namespace hushwarden
