#include "platform/crypto/P256.h"

#include <algorithm>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>

namespace hushwarden {

namespace {
using C = CryptoError::Code;

constexpr std::size_t kCoordinateSize = 32;
// A DER ECDSA-Sig-Value for P-256 is at most 72 bytes.
constexpr std::size_t kMaximumDerSignatureSize = 80;
const char kGroupName[] = SN_X9_62_prime256v1;


// Some EVP calls treat a null buffer as "absent" even with a zero length.
const unsigned char* nonNull(std::span<const unsigned char> bytes) noexcept {
    static const unsigned char kNone = 0;
    return bytes.empty() ? &kNone : bytes.data();
}

EvpPkey keyFromData(OSSL_PARAM* params, int selection, C refusal) {
    EvpPkeyCtx context = requireHandle(EvpPkeyCtx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)));
    requireOk(EVP_PKEY_fromdata_init(context.get()), C::internalFailure);
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_fromdata(context.get(), &raw, selection, params) != 1) {
        EVP_PKEY_free(raw);
        throwCryptoError(refusal);
    }
    return requireHandle(EvpPkey(raw), refusal);
}

P256PublicKeyBytes encodedPublicKey(EVP_PKEY* key) {
    P256PublicKeyBytes out{};
    std::size_t length = 0;
    requireOk(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &length),
              C::internalFailure);
    if (length != out.size() || out[0] != 0x04) throwCryptoError(C::internalFailure);
    return out;
}

// OpenSSL emits DER; the stored form is the fixed-width r || s. BN_bn2binpad writes
// every byte of the padded width, so the output length never depends on the values.
P256Signature rawFromDer(const unsigned char* der, std::size_t length) {
    const unsigned char* cursor = der;
    EcdsaSig signature = requireHandle(EcdsaSig(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(length))));
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(signature.get(), &r, &s);
    P256Signature out{};
    if (BN_bn2binpad(r, out.data(), kCoordinateSize) != static_cast<int>(kCoordinateSize) ||
        BN_bn2binpad(s, out.data() + kCoordinateSize, kCoordinateSize) != static_cast<int>(kCoordinateSize)) {
        throwCryptoError(C::internalFailure);
    }
    return out;
}

// Any 64 bytes become a well-formed DER value: the range of r and s is left to the
// verifier, which rejects zero and values not below the order as invalid signatures.
std::vector<unsigned char> derFromRaw(std::span<const unsigned char> raw) {
    if (raw.size() != kP256SignatureSize) throwCryptoError(C::invalidSignatureEncoding);
    BigNum r = requireHandle(BigNum(BN_bin2bn(raw.data(), kCoordinateSize, nullptr)));
    BigNum s = requireHandle(BigNum(BN_bin2bn(raw.data() + kCoordinateSize, kCoordinateSize, nullptr)));
    EcdsaSig signature = requireHandle(EcdsaSig(ECDSA_SIG_new()));
    requireOk(ECDSA_SIG_set0(signature.get(), r.get(), s.get()), C::internalFailure);
    (void)r.release();
    (void)s.release();
    const int length = i2d_ECDSA_SIG(signature.get(), nullptr);
    if (length <= 0) throwCryptoError(C::internalFailure);
    std::vector<unsigned char> der(static_cast<std::size_t>(length));
    unsigned char* cursor = der.data();
    if (i2d_ECDSA_SIG(signature.get(), &cursor) != length) throwCryptoError(C::internalFailure);
    return der;
}

// The curve, made once per process: building P-256's group (its Montgomery constants
// among other things) costs more than decoding a point, and every key decoded or restored
// needs it. Both objects are only ever read after they are made, which OpenSSL allows
// from any thread.
const EC_GROUP& curveGroup() {
    static const EcGroup group = [] {
        EcGroup made(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
        if (!made) throwCryptoError(C::internalFailure);
        return made;
    }();
    return *group;
}

// A key object holding only the curve's parameters: new public keys copy them instead of
// building the group from its name.
EVP_PKEY* curveParameters() {
    static const EvpPkey parameters = [] {
        EvpPkeyCtx context = requireHandle(EvpPkeyCtx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr)));
        requireOk(EVP_PKEY_paramgen_init(context.get()), C::internalFailure);
        requireOk(EVP_PKEY_CTX_set_group_name(context.get(), kGroupName), C::internalFailure);
        EVP_PKEY* raw = nullptr;
        if (EVP_PKEY_paramgen(context.get(), &raw) != 1) {
            EVP_PKEY_free(raw);
            throwCryptoError(C::internalFailure);
        }
        return requireHandle(EvpPkey(raw));
    }();
    return parameters.get();
}

EvpPkeyCtx contextFor(EVP_PKEY* key) {
    return requireHandle(EvpPkeyCtx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr)));
}

// A refused signature is an answer, not a fault; its queued OpenSSL errors are dropped.
bool verdict(int result) {
    ERR_clear_error();
    return result == 1;
}
}  // namespace

// ---- P256PublicKey

P256PublicKey P256PublicKey::fromX963(std::span<const unsigned char> bytes) {
    // Checked before OpenSSL sees the bytes: it would also decode the one-byte point at
    // infinity and the compressed and hybrid forms.
    if (bytes.size() != kP256PublicKeySize || bytes[0] != 0x04) throwCryptoError(C::invalidPublicKey);
    EvpPkey key = requireHandle(EvpPkey(EVP_PKEY_new()));
    requireOk(EVP_PKEY_copy_parameters(key.get(), curveParameters()), C::internalFailure);
    // Decoding the point checks that it lies on the curve; the check below repeats it on
    // the finished key, so no path depends on the decoder alone.
    if (EVP_PKEY_set1_encoded_public_key(key.get(), bytes.data(), bytes.size()) != 1) {
        ERR_clear_error();
        throwCryptoError(C::invalidPublicKey);
    }
    // On curve and not infinity. P-256 has cofactor 1, so that already places the point
    // in the prime-order group and the full check's extra multiplication by n adds nothing.
    EvpPkeyCtx check = contextFor(key.get());
    requireOk(EVP_PKEY_public_check_quick(check.get()), C::invalidPublicKey);
    P256PublicKeyBytes encoded{};
    std::copy(bytes.begin(), bytes.end(), encoded.begin());
    return P256PublicKey(std::move(key), encoded);
}

P256PublicKey::P256PublicKey(const P256PublicKey& other) : key_(nullptr), encoded_(other.encoded_) {
    requireOk(EVP_PKEY_up_ref(other.key_.get()), C::internalFailure);
    key_.reset(other.key_.get());
}

P256PublicKey& P256PublicKey::operator=(const P256PublicKey& other) {
    if (this != &other) *this = P256PublicKey(other);
    return *this;
}

bool P256PublicKey::verify(std::span<const unsigned char> message, std::span<const unsigned char> signature) const {
    const std::vector<unsigned char> der = derFromRaw(signature);
    EvpMdCtx context = requireHandle(EvpMdCtx(EVP_MD_CTX_new()));
    requireOk(EVP_DigestVerifyInit_ex(context.get(), nullptr, OSSL_DIGEST_NAME_SHA2_256, nullptr, nullptr,
                                      key_.get(), nullptr),
              C::internalFailure);
    return verdict(EVP_DigestVerify(context.get(), der.data(), der.size(), nonNull(message), message.size()));
}

bool P256PublicKey::verifyDigest(const Sha256Digest& digest, std::span<const unsigned char> signature) const {
    const std::vector<unsigned char> der = derFromRaw(signature);
    EvpPkeyCtx context = contextFor(key_.get());
    requireOk(EVP_PKEY_verify_init(context.get()), C::internalFailure);
    requireOk(EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()), C::internalFailure);
    return verdict(EVP_PKEY_verify(context.get(), der.data(), der.size(), digest.data(), digest.size()));
}

bool operator==(const P256PublicKey& a, const P256PublicKey& b) { return a.x963() == b.x963(); }

// ---- P256PrivateKey

P256PrivateKey P256PrivateKey::generate() {
    // From the process's curve parameters, not from the curve's name.
    EvpPkeyCtx context = contextFor(curveParameters());
    requireOk(EVP_PKEY_keygen_init(context.get()), C::internalFailure);
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_keygen(context.get(), &raw) != 1) {
        EVP_PKEY_free(raw);
        throwCryptoError(C::internalFailure);
    }
    return P256PrivateKey(requireHandle(EvpPkey(raw)));
}

P256PrivateKey P256PrivateKey::fromScalar(const SecretBytes& scalar) {
    if (scalar.size() != kP256PrivateKeySize) throwCryptoError(C::invalidPrivateKey);

    const EC_GROUP* group = &curveGroup();
    SecretBigNum d = requireHandle(SecretBigNum(BN_secure_new()));
    if (BN_bin2bn(scalar.expose().data(), static_cast<int>(scalar.size()), d.get()) == nullptr) {
        throwCryptoError(C::internalFailure);
    }
    if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(group)) >= 0) {
        throwCryptoError(C::invalidPrivateKey);
    }

    // OpenSSL 3.0 does not derive the public point when a key is imported from its
    // scalar alone, and a key without it cannot be checked or exported; compute Q = d * G.
    BigNumCtx bnContext = requireHandle(BigNumCtx(BN_CTX_secure_new()));
    EcPoint q = requireHandle(EcPoint(EC_POINT_new(group)));
    requireOk(EC_POINT_mul(group, q.get(), d.get(), nullptr, nullptr, bnContext.get()), C::internalFailure);
    P256PublicKeyBytes publicBytes{};
    if (EC_POINT_point2oct(group, q.get(), POINT_CONVERSION_UNCOMPRESSED, publicBytes.data(),
                           publicBytes.size(), bnContext.get()) != publicBytes.size()) {
        throwCryptoError(C::internalFailure);
    }

    ParamBuilder builder = requireHandle(ParamBuilder(OSSL_PARAM_BLD_new()));
    requireOk(OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, kGroupName, 0),
              C::internalFailure);
    requireOk(OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get()), C::internalFailure);
    requireOk(OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, publicBytes.data(),
                                               publicBytes.size()),
              C::internalFailure);
    // The list copies d into a block that OSSL_PARAM_free wipes.
    ParamList params = requireHandle(ParamList(OSSL_PARAM_BLD_to_param(builder.get())));
    return P256PrivateKey(keyFromData(params.get(), EVP_PKEY_KEYPAIR, C::invalidPrivateKey));
}

SecretBytes P256PrivateKey::exportScalar() const {
    BIGNUM* raw = nullptr;
    requireOk(EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw), C::internalFailure);
    SecretBigNum d(raw);
    SecretBytes out(kP256PrivateKeySize);
    if (BN_bn2binpad(d.get(), out.mutableBytes().data(), static_cast<int>(out.size())) !=
        static_cast<int>(out.size())) {
        throwCryptoError(C::internalFailure);
    }
    return out;
}

// Rebuilt from the encoded point so that the public key never shares the OpenSSL
// object that holds the private scalar.
P256PublicKey P256PrivateKey::publicKey() const { return P256PublicKey::fromX963(encodedPublicKey(key_.get())); }

P256PublicKeyBytes P256PrivateKey::publicKeyX963() const { return encodedPublicKey(key_.get()); }

SecretBytes P256PrivateKey::sharedSecret(const P256PublicKey& peer) const {
    EvpPkeyCtx context = contextFor(key_.get());
    requireOk(EVP_PKEY_derive_init(context.get()), C::keyAgreementFailed);
    // Every P256PublicKey was checked when it was made; a second check per agreement
    // would only repeat that work.
    requireOk(EVP_PKEY_derive_set_peer_ex(context.get(), peer.key_.get(), 0), C::keyAgreementFailed);
    std::size_t length = 0;
    requireOk(EVP_PKEY_derive(context.get(), nullptr, &length), C::keyAgreementFailed);
    if (length != kP256SharedSecretSize) throwCryptoError(C::keyAgreementFailed);
    SecretBytes shared(kP256SharedSecretSize);
    requireOk(EVP_PKEY_derive(context.get(), shared.mutableBytes().data(), &length), C::keyAgreementFailed);
    if (length != kP256SharedSecretSize) throwCryptoError(C::keyAgreementFailed);
    return shared;
}

P256Signature P256PrivateKey::sign(std::span<const unsigned char> message) const {
    EvpMdCtx context = requireHandle(EvpMdCtx(EVP_MD_CTX_new()));
    requireOk(EVP_DigestSignInit_ex(context.get(), nullptr, OSSL_DIGEST_NAME_SHA2_256, nullptr, nullptr, key_.get(),
                                    nullptr),
              C::internalFailure);
    std::array<unsigned char, kMaximumDerSignatureSize> der{};
    std::size_t length = der.size();
    requireOk(EVP_DigestSign(context.get(), der.data(), &length, nonNull(message), message.size()),
              C::internalFailure);
    return rawFromDer(der.data(), length);
}

P256Signature P256PrivateKey::signDigest(const Sha256Digest& digest) const {
    EvpPkeyCtx context = contextFor(key_.get());
    requireOk(EVP_PKEY_sign_init(context.get()), C::internalFailure);
    requireOk(EVP_PKEY_CTX_set_signature_md(context.get(), EVP_sha256()), C::internalFailure);
    std::array<unsigned char, kMaximumDerSignatureSize> der{};
    std::size_t length = der.size();
    requireOk(EVP_PKEY_sign(context.get(), der.data(), &length, digest.data(), digest.size()), C::internalFailure);
    return rawFromDer(der.data(), length);
}

}  // namespace hushwarden
