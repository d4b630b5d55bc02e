#include "platform/crypto/Hkdf.h"

#include <openssl/core_names.h>

#include "platform/crypto/OpenSslHandles.h"

namespace hushwarden {

namespace {
using C = CryptoError::Code;

// OpenSSL reads a NULL octet-string parameter as "not given"; an empty salt or info is
// passed as a zero-length string at a valid address instead.
OSSL_PARAM octets(const char* name, std::span<const unsigned char> bytes) {
    static const unsigned char kNone = 0;
    return OSSL_PARAM_construct_octet_string(
        name, const_cast<unsigned char*>(bytes.empty() ? &kNone : bytes.data()), bytes.size());
}
}  // namespace

SecretBytes hkdfSha256(std::span<const unsigned char> salt, const SecretBytes& inputKeyMaterial,
                       std::span<const unsigned char> info, std::size_t length) {
    if (length == 0 || length > kHkdfSha256MaximumLength) throwCryptoError(C::invalidLength);

    // Fetched once per process: a fetch looks the algorithm up by name under a lock, and a
    // fetched algorithm is immutable and may be shared by every thread.
    static const EvpKdf kdf = requireHandle(EvpKdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr)));
    EvpKdfCtx context = requireHandle(EvpKdfCtx(EVP_KDF_CTX_new(kdf.get())));

    // The context keeps its own copy of the key material and wipes it when freed.
    char digest[] = OSSL_DIGEST_NAME_SHA2_256;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        octets(OSSL_KDF_PARAM_KEY, inputKeyMaterial.expose()),
        octets(OSSL_KDF_PARAM_SALT, salt),
        octets(OSSL_KDF_PARAM_INFO, info),
        OSSL_PARAM_construct_end(),
    };
    SecretBytes output(length);
    requireOk(EVP_KDF_derive(context.get(), output.mutableBytes().data(), length, params), C::internalFailure);
    return output;
}

}  // namespace hushwarden
