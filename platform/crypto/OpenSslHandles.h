#pragma once

#include <memory>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include "platform/crypto/CryptoError.h"

namespace hushwarden {

// One owner per OpenSSL object: a throw anywhere between creation and use frees it, and
// the free functions chosen here wipe what held key material (BN_clear_free,
// EC_POINT_clear_free; the EVP contexts cleanse their key schedules themselves).
template <class T, void (*Free)(T*)>
struct SslDeleter {
    void operator()(T* p) const noexcept { Free(p); }
};

using EvpPkey = std::unique_ptr<EVP_PKEY, SslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using EvpPkeyCtx = std::unique_ptr<EVP_PKEY_CTX, SslDeleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using EvpMdCtx = std::unique_ptr<EVP_MD_CTX, SslDeleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, SslDeleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using EvpKdf = std::unique_ptr<EVP_KDF, SslDeleter<EVP_KDF, EVP_KDF_free>>;
using EvpKdfCtx = std::unique_ptr<EVP_KDF_CTX, SslDeleter<EVP_KDF_CTX, EVP_KDF_CTX_free>>;
using EcdsaSig = std::unique_ptr<ECDSA_SIG, SslDeleter<ECDSA_SIG, ECDSA_SIG_free>>;
using BigNum = std::unique_ptr<BIGNUM, SslDeleter<BIGNUM, BN_free>>;
using SecretBigNum = std::unique_ptr<BIGNUM, SslDeleter<BIGNUM, BN_clear_free>>;
using BigNumCtx = std::unique_ptr<BN_CTX, SslDeleter<BN_CTX, BN_CTX_free>>;
using EcGroup = std::unique_ptr<EC_GROUP, SslDeleter<EC_GROUP, EC_GROUP_free>>;
using EcPoint = std::unique_ptr<EC_POINT, SslDeleter<EC_POINT, EC_POINT_clear_free>>;
using ParamBuilder = std::unique_ptr<OSSL_PARAM_BLD, SslDeleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamList = std::unique_ptr<OSSL_PARAM, SslDeleter<OSSL_PARAM, OSSL_PARAM_free>>;

// Throws the given case after emptying this thread's OpenSSL error queue, so a stale
// entry cannot be mistaken later for the cause of an unrelated failure.
[[noreturn]] void throwCryptoError(CryptoError::Code code);

// Checks the result of an OpenSSL call that returns 1 on success.
inline void requireOk(int result, CryptoError::Code code) {
    if (result != 1) throwCryptoError(code);
}

template <class Handle>
Handle requireHandle(Handle handle, CryptoError::Code code = CryptoError::Code::internalFailure) {
    if (!handle) throwCryptoError(code);
    return handle;
}

}  // namespace hushwarden
