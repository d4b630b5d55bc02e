/*
 * Computes SHA-256 through OpenSSL's EVP interface, either step by step in a context the object
 * owns or in one call without it. The constructor prepares the context, finish prepares it again
 * after taking the digest, and branch duplicates it mid-message, so update can follow each of
 * them. Both routes share one fetched algorithm.
 */
#include "platform/crypto/Sha256.h"

namespace hushwarden {

namespace {
using C = CryptoError::Code;

std::span<const unsigned char> bytesOf(std::string_view text) noexcept {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// Fetched once per process: EVP_sha256() alone makes every digest look the algorithm up by
// name again. A fetched algorithm is immutable and may be shared by every thread.
const EVP_MD* sha256() {
    // If the fetch throws, the static stays uninitialised and the next call tries again.
    static const std::unique_ptr<EVP_MD, SslDeleter<EVP_MD, EVP_MD_free>> md = [] {
        std::unique_ptr<EVP_MD, SslDeleter<EVP_MD, EVP_MD_free>> fetched(EVP_MD_fetch(nullptr, "SHA2-256", nullptr));
        if (!fetched) throwCryptoError(C::internalFailure);
        return fetched;
    }();
    return md.get();
}
}  // namespace

Sha256::Sha256() : context_(requireHandle(EvpMdCtx(EVP_MD_CTX_new()))) {
    requireOk(EVP_DigestInit_ex2(context_.get(), sha256(), nullptr), C::internalFailure);
}

void Sha256::update(std::span<const unsigned char> bytes) {
    if (bytes.empty()) return;
    requireOk(EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()), C::internalFailure);
}

void Sha256::update(std::string_view text) { update(bytesOf(text)); }

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    requireOk(EVP_DigestFinal_ex(context_.get(), digest.data(), &length), C::internalFailure);
    if (length != digest.size()) throwCryptoError(C::internalFailure);
    // A finalised context accepts no more data until it is initialised again.
    requireOk(EVP_DigestInit_ex2(context_.get(), sha256(), nullptr), C::internalFailure);
    return digest;
}

Sha256 Sha256::branch() const {
    EvpMdCtx copy = requireHandle(EvpMdCtx(EVP_MD_CTX_new()));
    // Copies the whole running state, including a partly filled block, and leaves the source
    // unchanged.
    requireOk(EVP_MD_CTX_copy_ex(copy.get(), context_.get()), C::internalFailure);
    return Sha256(std::move(copy));
}

Sha256Digest Sha256::hash(std::span<const unsigned char> bytes) {
    Sha256Digest digest{};
    unsigned int length = 0;
    // An empty span may carry a null pointer, so a real address is passed instead; with size 0 it
    // is not read.
    const unsigned char none = 0;
    requireOk(EVP_Digest(bytes.empty() ? &none : bytes.data(), bytes.size(), digest.data(), &length,
                         sha256(), nullptr),
              C::internalFailure);
    if (length != digest.size()) throwCryptoError(C::internalFailure);
    return digest;
}

Sha256Digest Sha256::hash(std::string_view text) { return hash(bytesOf(text)); }

}  // namespace hushwarden
