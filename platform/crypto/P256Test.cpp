/*
 * Checks P-256 signing, verification, key agreement and key import against published vectors and
 * by round trips between fresh keys. Hex constants and small byte helpers build the inputs. The
 * parameterised suites take a BytesCase row, hand its bytes to the call under test and expect one
 * CryptoError code. For signatures, two outcomes are kept apart: a wrong length must throw, while
 * a well-formed signature that does not match must return false. The tests share constants but no
 * mutable state, so they can run in any order.
 */
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto/CryptoError.h"
#include "platform/crypto/CryptoTestSupport.h"
#include "platform/crypto/P256.h"

namespace hushwarden {
namespace {

using crypto_test::bytes;
using crypto_test::expectCryptoError;
using crypto_test::secret;
using C = CryptoError::Code;

std::vector<unsigned char> text(std::string_view s) { return {s.begin(), s.end()}; }

// Copies a fixed-size array into a vector, so that EXPECT_EQ can compare it with the vector
// bytes() returns.
template <std::size_t N>
std::vector<unsigned char> vec(const std::array<unsigned char, N>& a) {
    return {a.begin(), a.end()};
}

// RFC 6979, appendix A.2.5: the P-256 key and its ECDSA signatures with SHA-256.
constexpr const char* kRfcScalar = "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721";
// 65 bytes: the 04 prefix, then X and Y on a line each. Y ends in 99 and is therefore odd, which
// the compressed and hybrid import cases rely on.
constexpr const char* kRfcPublic =
    "04 60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6"
    "   7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299";
constexpr const char* kRfcSampleSignature =
    "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716"
    "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8";
constexpr const char* kRfcTestSignature =
    "F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367"
    "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083";
// The group order n, big-endian. Its last byte is 0x51, so n - 1 needs no borrow.
constexpr const char* kOrder = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";

TEST(P256Ecdsa, VerifiesTheRfc6979Signatures) {
    const P256PrivateKey key = P256PrivateKey::fromScalar(secret(kRfcScalar));
    // The public point is derived from the scalar here, which ties the two RFC constants together
    // before either is used alone.
    EXPECT_EQ(vec(key.publicKey().x963()), bytes(kRfcPublic));

    const P256PublicKey publicKey = P256PublicKey::fromX963(bytes(kRfcPublic));
    EXPECT_TRUE(publicKey.verify(text("sample"), bytes(kRfcSampleSignature)));
    EXPECT_TRUE(publicKey.verify(text("test"), bytes(kRfcTestSignature)));
    EXPECT_TRUE(publicKey.verifyDigest(Sha256::hash("sample"), bytes(kRfcSampleSignature)));
    // Swapped messages, a changed message and a changed signature byte all fail.
    EXPECT_FALSE(publicKey.verify(text("test"), bytes(kRfcSampleSignature)));
    EXPECT_FALSE(publicKey.verify(text("samplE"), bytes(kRfcSampleSignature)));
    std::vector<unsigned char> altered = bytes(kRfcSampleSignature);
    // Index 40 lies in s, which fills bytes 32 to 63. D4 becomes D5, so the length stays 64 and s
    // stays below n: the signature reaches the curve check and fails there.
    altered[40] ^= 0x01;
    EXPECT_FALSE(publicKey.verify(text("sample"), altered));
}

// The documented choice: ECDSA's own malleability is accepted. (r, n - s) is as valid
// as (r, s); the published "sample" signature has the high s.
TEST(P256Ecdsa, AcceptsEitherHalfOfS) {
    const P256PublicKey publicKey = P256PublicKey::fromX963(bytes(kRfcPublic));
    const std::vector<unsigned char> signature = bytes(kRfcSampleSignature);
    const std::vector<unsigned char> order = bytes(kOrder);
    std::vector<unsigned char> negated = signature;
    int borrow = 0;
    // Schoolbook subtraction n - s from the last byte to the first, as both are big-endian; r in
    // bytes 0 to 31 stays as copied. At i = 31, 0x51 - 0xA8 is -87, so a borrow is taken and -87 +
    // 256 = 0xA9 is stored. At i = 30, 0x25 - 0xCD - 1 is -169, which stores 0x57 and borrows
    // again.
    for (int i = 31; i >= 0; --i) {
        int d = order[i] - signature[32 + i] - borrow;
        borrow = d < 0 ? 1 : 0;
        negated[32 + i] = static_cast<unsigned char>(d + (borrow ? 256 : 0));
    }
    // A borrow left over would mean s exceeds n, and the bytes would hold a wrapped value instead
    // of n - s.
    ASSERT_EQ(borrow, 0);
    EXPECT_TRUE(publicKey.verify(text("sample"), negated));
}

// One row of a parameterised suite: a label for the case and the raw input. Labels must be unique
// within a suite if they serve as test names, because GoogleTest rejects duplicates.
struct BytesCase {
    const char* label;
    std::vector<unsigned char> bytes;
};

class MalformedSignature : public testing::TestWithParam<BytesCase> {};

// Only the 64-byte raw form is a signature; DER, truncated or padded input is an
// encoding error, never a verdict.
TEST_P(MalformedSignature, IsAnEncodingError) {
    // The key is a valid one, imported outside the checked lambdas, so the expected error can only
    // come from the signature.
    const P256PublicKey publicKey = P256PublicKey::fromX963(bytes(kRfcPublic));
    expectCryptoError(C::invalidSignatureEncoding,
                      [&] { (void)publicKey.verify(text("sample"), GetParam().bytes); });
    expectCryptoError(C::invalidSignatureEncoding,
                      [&] { (void)publicKey.verifyDigest(Sha256::hash("sample"), GetParam().bytes); });
}

// Takes its vector by value, so the caller's data is untouched. The vector must not be empty,
// since pop_back on an empty one is undefined.
std::vector<unsigned char> withoutLast(std::vector<unsigned char> v) {
    v.pop_back();
    return v;
}

std::vector<unsigned char> withoutFirst(std::vector<unsigned char> v) {
    v.erase(v.begin());
    return v;
}

std::vector<unsigned char> withSuffix(std::vector<unsigned char> v, unsigned char b) {
    v.push_back(b);
    return v;
}

// The Der row holds the same r and s as the good signature, so only its form is wrong. Each
// integer takes 33 bytes (0x21), because EF and F7 have the top bit set and need a leading 00. The
// content is 2 + 33 + 2 + 33 = 70 bytes (0x46), and 72 with the outer header.
INSTANTIATE_TEST_SUITE_P(
    Lengths, MalformedSignature,
    testing::Values(BytesCase{"Empty", {}},
                    BytesCase{"OneShort", withoutLast(bytes(kRfcSampleSignature))},
                    BytesCase{"OneLong", withSuffix(bytes(kRfcSampleSignature), 0)},
                    BytesCase{"Der", bytes("3046022100EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716"
                                               "022100F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8")}),
    crypto_test::byLabel);

// 64 bytes whose r or s lies outside [1, n - 1] are well-formed but invalid.
TEST(P256Ecdsa, OutOfRangeComponentsDoNotVerify) {
    const P256PublicKey publicKey = P256PublicKey::fromX963(bytes(kRfcPublic));
    const std::vector<unsigned char> good = bytes(kRfcSampleSignature);
    const std::vector<unsigned char> zero(32, 0);
    const std::vector<unsigned char> order = bytes(kOrder);
    auto join = [](std::vector<unsigned char> r, const std::vector<unsigned char>& s) {
        r.insert(r.end(), s.begin(), s.end());
        return r;
    };
    const std::vector<unsigned char> r(good.begin(), good.begin() + 32);
    const std::vector<unsigned char> s(good.begin() + 32, good.end());
    // Each of the next four checks replaces one half and keeps the other from a valid signature,
    // so the replaced half alone explains the refusal. Zero and n are the values just outside the
    // range at either end.
    EXPECT_FALSE(publicKey.verify(text("sample"), join(zero, s)));
    EXPECT_FALSE(publicKey.verify(text("sample"), join(r, zero)));
    EXPECT_FALSE(publicKey.verify(text("sample"), join(order, s)));
    EXPECT_FALSE(publicKey.verify(text("sample"), join(r, order)));
    // Both halves exceed n here, whose fifth byte is already 00.
    EXPECT_FALSE(publicKey.verify(text("sample"), std::vector<unsigned char>(64, 0xff)));
}

// Crosses the message and digest forms in both directions: what one signs, the other must verify.
// Signatures are judged by verifying and not compared byte for byte, since ECDSA allows many valid
// signatures of one message.
TEST(P256Ecdsa, SignsWhatTheOtherFormVerifies) {
    const P256PrivateKey key = P256PrivateKey::generate();
    const P256PublicKey publicKey = key.publicKey();
    const std::vector<unsigned char> message = text("catalog content");

    const P256Signature signature = key.sign(message);
    EXPECT_TRUE(publicKey.verify(message, signature));
    EXPECT_TRUE(publicKey.verifyDigest(Sha256::hash(message), signature));
    const P256Signature digestSignature = key.signDigest(Sha256::hash(message));
    EXPECT_TRUE(publicKey.verify(message, digestSignature));
    // An empty span is a message like any other and has to sign and verify.
    EXPECT_TRUE(publicKey.verify({}, key.sign({})));

    const P256PublicKey stranger = P256PrivateKey::generate().publicKey();
    EXPECT_FALSE(stranger.verify(message, signature));
}

class PublicKeyImport : public testing::TestWithParam<BytesCase> {};

// Each of these would let a peer steer key agreement onto a weak or foreign group.
TEST_P(PublicKeyImport, RefusesWhatIsNotAnUncompressedCurvePoint) {
    expectCryptoError(C::invalidPublicKey, [&] { (void)P256PublicKey::fromX963(GetParam().bytes); });
}

// Flips the mask's bits in one byte. The index is not checked and must lie inside v; a zero mask
// would change nothing.
std::vector<unsigned char> changed(std::vector<unsigned char> v, std::size_t index, unsigned char mask) {
    v[index] ^= mask;
    return v;
}

std::vector<unsigned char> withPrefix(unsigned char prefix, std::vector<unsigned char> v) {
    v[0] = prefix;
    return v;
}

// Some rows have a wrong length: 64 bytes without the prefix, 66 with a trailing byte, 33
// compressed. The others of 65 bytes can only be refused by looking at the content. OffCurve turns
// the last byte of Y from 99 into 98, and OffCurveX the first byte of X from 60 into E0, which is
// still below the field prime. Prefixes 03 and 07 are the ones that match an odd Y, so those rows
// must fail for their form and not for a wrong parity.
INSTANTIATE_TEST_SUITE_P(
    Points, PublicKeyImport,
    testing::Values(
        BytesCase{"Empty", {}},
        BytesCase{"Infinity", {0x00}},
        BytesCase{"ZeroPoint", withPrefix(0x04, std::vector<unsigned char>(65, 0))},
        BytesCase{"OffCurve", changed(bytes(kRfcPublic), 64, 0x01)},
        BytesCase{"OffCurveX", changed(bytes(kRfcPublic), 1, 0x80)},
        BytesCase{"RawWithoutPrefix", withoutFirst(bytes(kRfcPublic))},
        BytesCase{"TrailingByte", withSuffix(bytes(kRfcPublic), 0)},
        BytesCase{"Compressed", bytes("0360FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6")},
        BytesCase{"CompressedPrefixFullLength", withPrefix(0x03, bytes(kRfcPublic))},
        BytesCase{"Hybrid", withPrefix(0x07, bytes(kRfcPublic))}),
    crypto_test::byLabel);

TEST(P256PublicKey, RoundTripsAndCompares) {
    const P256PublicKey key = P256PublicKey::fromX963(bytes(kRfcPublic));
    EXPECT_EQ(vec(key.x963()), bytes(kRfcPublic));
    const P256PublicKey copy = key;
    EXPECT_EQ(copy, key);
    EXPECT_FALSE(P256PrivateKey::generate().publicKey() == key);
}

// NIST CAVS 14.1, ECC CDH primitive, P-256, COUNT = 0.
TEST(P256Ecdh, MatchesTheNistKnownAnswer) {
    const P256PrivateKey ours =
        P256PrivateKey::fromScalar(secret("7d74731637e3607b5b2b60f644a1e269a0ba56721408ab40f1b36e2b68aadbf3"));
    // Checks the derived public key first, so a failure in reading the scalar shows up apart from
    // one in the agreement itself.
    EXPECT_EQ(vec(ours.publicKey().x963()),
              bytes("04 ead218590119e8876b29146ff89ca61770c4edbbf97d38ce385ed281d8a6b230"
                    "   28af61281fd35e2fa7002523acc85a429cb06ee6648325389f59edfce1405141"));
    const P256PublicKey theirs =
        P256PublicKey::fromX963(bytes("04 700c48f77f56584c5cc632ca65640db91b6bacce3a4df6b42ce7cc838833d287"
                                      "   db71e509e3fd9b060ddb20ba5c51dcc5948d46fbf640dfe0441782cab85fa4ac"));
    EXPECT_EQ(ours.sharedSecret(theirs), secret("46f4ca4b4ff70744f0e5b8be760008effe4ebeb70649ad6b2374e789910098f3"));
}

TEST(P256Ecdh, BothSidesAgreeAndStrangersDoNot) {
    const P256PrivateKey alice = P256PrivateKey::generate();
    const P256PrivateKey bob = P256PrivateKey::generate();
    const SecretBytes shared = alice.sharedSecret(bob.publicKey());
    EXPECT_EQ(shared.size(), kP256SharedSecretSize);
    EXPECT_EQ(shared, bob.sharedSecret(alice.publicKey()));
    // A third key paired with bob's public key must reach another secret, which shows that the
    // result depends on the private side too.
    EXPECT_FALSE(shared == P256PrivateKey::generate().sharedSecret(bob.publicKey()));
}

TEST(P256PrivateKey, ExportedScalarRestoresTheSameKey) {
    const P256PrivateKey original = P256PrivateKey::generate();
    const SecretBytes scalar = original.exportScalar();
    ASSERT_EQ(scalar.size(), kP256PrivateKeySize);
    const P256PrivateKey restored = P256PrivateKey::fromScalar(scalar);
    EXPECT_EQ(restored.publicKey(), original.publicKey());
    // Signing with the restored key and verifying with the original's public key proves that the
    // private halves match in use, not just in their encoding.
    EXPECT_TRUE(original.publicKey().verify(text("m"), restored.sign(text("m"))));
    EXPECT_EQ(restored.exportScalar(), scalar);
    // A scalar with leading zero bytes keeps its full width.
    const SecretBytes small = secret("0000000000000000000000000000000000000000000000000000000000000001");
    // The value 1 has 31 leading zero bytes. An export sized by the number alone would give one
    // byte, which fromScalar would then refuse for its length.
    EXPECT_EQ(P256PrivateKey::fromScalar(small).exportScalar(), small);
}

class PrivateKeyImport : public testing::TestWithParam<BytesCase> {};

TEST_P(PrivateKeyImport, RefusesScalarsOutsideTheGroup) {
    // The copy is made outside the lambda, so the expected error has to come from fromScalar.
    const SecretBytes scalar = SecretBytes::copyOf(GetParam().bytes);
    expectCryptoError(C::invalidPrivateKey, [&] { (void)P256PrivateKey::fromScalar(scalar); });
}

// The 31-byte row is a number inside the valid range, so its length alone rules it out. Zero and
// the order are the nearest values outside 1 to n - 1.
INSTANTIATE_TEST_SUITE_P(
    Scalars, PrivateKeyImport,
    testing::Values(BytesCase{"Empty", {}}, BytesCase{"Short", std::vector<unsigned char>(31, 1)},
                    BytesCase{"Long", std::vector<unsigned char>(33, 1)},
                    BytesCase{"Zero", std::vector<unsigned char>(32, 0)}, BytesCase{"Order", bytes(kOrder)},
                    BytesCase{"AboveOrder", std::vector<unsigned char>(32, 0xff)}),
    crypto_test::byLabel);

TEST(P256PrivateKey, LargestScalarIsAccepted) {
    std::vector<unsigned char> nMinusOne = bytes(kOrder);
    // Turns the last byte from 0x51 into 0x50, giving the top of the accepted range.
    nMinusOne.back() -= 1;
    const P256PrivateKey key = P256PrivateKey::fromScalar(SecretBytes::copyOf(nMinusOne));
    // (n - 1) * G = -G: the generator's x with the other y.
    EXPECT_EQ(vec(key.publicKey().x963()),
              bytes("04 6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296"
                    "   B01CBD1C01E58065711814B583F061E9D431CCA994CEA1313449BF97C840AE0A"));
}

}  // namespace
}  // namespace hushwarden
