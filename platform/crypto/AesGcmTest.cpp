/*
 * Checks AES-GCM sealing and opening from two sides. Published vectors go through the
 * caller-chosen-nonce function, which makes the output reproducible byte for byte. A fixture with
 * a random key then has its sealed box altered, cut, extended and sealed again. Each refusal is
 * matched to its exact error code, so a size fault cannot pass for a failed tag. Key sizes and the
 * empty plaintext are tested apart from the fixture.
 */
#include <array>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto/AesGcm.h"
#include "platform/crypto/CryptoError.h"
#include "platform/crypto/CryptoTestSupport.h"
#include "platform/crypto/SecureRandom.h"

namespace hushwarden {
namespace {

using crypto_test::bytes;
using crypto_test::concat;
using crypto_test::secret;
using C = CryptoError::Code;

using crypto_test::expectCryptoError;
// Byte fields are hex text, decoded in the test body. Ciphertext and tag are separate fields,
// although sealing returns them joined behind the nonce.
struct GcmCase {
    const char* label;
    const char* key;
    const char* nonce;
    const char* plaintext;
    const char* aad;
    const char* ciphertext;
    const char* tag;
};

class GcmVector : public testing::TestWithParam<GcmCase> {};

TEST_P(GcmVector, SealsToThePublishedBytesAndOpensBack) {
    const GcmCase& c = GetParam();
    const SecretBytes key = secret(c.key);
    const auto nonceBytes = bytes(c.nonce);
    // Fatal on purpose: the copy below writes into a fixed 12-byte array, and a longer nonce in a
    // vector would run past its end.
    ASSERT_EQ(nonceBytes.size(), AesGcm::kNonceSize);
    std::array<unsigned char, AesGcm::kNonceSize> nonce{};
    std::copy(nonceBytes.begin(), nonceBytes.end(), nonce.begin());

    const auto combined = detail::aesGcmSealWithNonce(key, nonce, bytes(c.plaintext), bytes(c.aad));
    // Rebuilds the combined form in its fixed order of nonce, ciphertext, tag. For PaperCase16
    // that is 12 + 60 + 16 = 88 bytes, which also shows that a partial last block is not padded.
    EXPECT_EQ(combined, concat(concat(nonceBytes, bytes(c.ciphertext)), bytes(c.tag)));
    EXPECT_EQ(AesGcm::open(key, combined, bytes(c.aad)), secret(c.plaintext));
}

// NIST CAVP gcmEncryptExtIV256 (96-bit IV, 128-bit tag), and the AES-256 case of the
// original GCM paper with associated data and a plaintext that ends mid-block.
INSTANTIATE_TEST_SUITE_P(
    Published, GcmVector,
    testing::Values(
        GcmCase{"CavpEmpty", "b52c505a37d78eda5dd34f20c22540ea1b58963cf8e5bf8ffa85f9f2492505b4",
                "516c33929df5a3284ff463d7", "", "", "", "bdc1ac884d332457a1d2664f168c76f0"},
        GcmCase{"CavpOneBlock", "31bdadd96698c204aa9ce1448ea94ae1fb4a9a0b3c9d773b51bb1822666b8f22",
                "0d18e06c7c725ac9e362e1ce", "2db5168e932556f8089a0622981d017d", "",
                "fa4362189661d163fcd6a56d8bf0405a", "d636ac1bbedd5cc3ee727dc2ab4a9489"},
        GcmCase{"CavpWithAad", "92e11dcdaa866f5ce790fd24501f92509aacf4cb8b1339d50c9c1240935dd08b",
                "ac93a1a6145299bde902f21a", "2d71bcfa914e4ac045b2aa60955fad24", "1e0889016f67601c8ebea4943bc23ad6",
                "8995ae2e6df3dbf96fac7b7137bae67f", "eca5aa77d51d4a0a14d9c51e1da474ab"},
        GcmCase{"PaperCase16", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
                "cafebabefacedbaddecaf888",
                "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
                "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
                "feedfacedeadbeeffeedfacedeadbeefabaddad2",
                "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
                "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662",
                "76fc6ece0f4e1768cddf8853bb2d551b"}),
    crypto_test::byLabel);

// GoogleTest builds a new fixture for each test, so each one gets its own key and sealed box.
// Members are initialised in declaration order: sealed must stay last because it reads key,
// plaintext and aad. They are const, so tests alter copies.
class GcmTamper : public testing::Test {
protected:
    const SecretBytes key = secureRandomSecret(AesGcm::kKeySize);
    const std::vector<unsigned char> aad = bytes("0102030405060708");
    const SecretBytes plaintext = SecretBytes::copyOf(std::string_view("canary-7f3a value that must stay sealed"));
    const std::vector<unsigned char> sealed = AesGcm::seal(key, plaintext.expose(), aad);
};

// Every byte of the combined form and of the associated data is covered by the tag:
// nonce, ciphertext and tag, first and last.
TEST_F(GcmTamper, AnyChangedByteFailsAuthentication) {
    ASSERT_EQ(sealed.size(), AesGcm::kOverhead + plaintext.size());
    // The indexes sit on both sides of each boundary. With a 39-byte plaintext the box is 28 + 39
    // = 67 bytes, giving 0 and 11 for the nonce, 12 and 50 for the ciphertext, 51 and 66 for the
    // tag.
    for (std::size_t index : {std::size_t{0}, AesGcm::kNonceSize - 1, AesGcm::kNonceSize,
                              sealed.size() - AesGcm::kTagSize - 1, sealed.size() - AesGcm::kTagSize,
                              sealed.size() - 1}) {
        // A new copy each round keeps exactly one changed byte per attempt.
        std::vector<unsigned char> altered = sealed;
        altered[index] ^= 0x01;
        expectCryptoError(C::authenticationFailed, [&] { (void)AesGcm::open(key, altered, aad); });
    }
    std::vector<unsigned char> otherAad = aad;
    otherAad.back() ^= 0x80;
    expectCryptoError(C::authenticationFailed, [&] { (void)AesGcm::open(key, sealed, otherAad); });
    // Leaving the associated data out must fail like changing it; empty does not mean unchecked.
    expectCryptoError(C::authenticationFailed, [&] { (void)AesGcm::open(key, sealed, {}); });
    expectCryptoError(C::authenticationFailed,
                      [&] { (void)AesGcm::open(secureRandomSecret(AesGcm::kKeySize), sealed, aad); });

    // The untouched box still opens, so the failures above come from the changes and not from a
    // box that could never be opened.
    EXPECT_EQ(AesGcm::open(key, sealed, aad), plaintext);
}

TEST_F(GcmTamper, TruncationAndExtensionFail) {
    // 66 bytes is still above the 28-byte minimum, so the refusal must come from the tag and not
    // from the length.
    std::vector<unsigned char> shortened(sealed.begin(), sealed.end() - 1);
    expectCryptoError(C::authenticationFailed, [&] { (void)AesGcm::open(key, shortened, aad); });
    std::vector<unsigned char> extended = sealed;
    extended.push_back(0);
    expectCryptoError(C::authenticationFailed, [&] { (void)AesGcm::open(key, extended, aad); });
    // Too short to hold a nonce and a tag is a size error, not an authentication one.
    expectCryptoError(C::invalidSealedBoxSize,
                      [&] { (void)AesGcm::open(key, std::span(sealed).first(AesGcm::kOverhead - 1), aad); });
    // One byte more than the case above, exactly 28, is a valid size: it reads as a nonce and a
    // tag around an empty ciphertext. The last 16 bytes are really ciphertext here, so
    // authentication fails.
    expectCryptoError(C::authenticationFailed,
                      [&] { (void)AesGcm::open(key, std::span(sealed).first(AesGcm::kOverhead), aad); });
}

TEST_F(GcmTamper, FreshNonceEverySealing) {
    // Key, plaintext and associated data are the same as for sealed, so a repeated nonce would
    // show as equal first 12 bytes. Two random 96-bit nonces match by chance too rarely to matter.
    const std::vector<unsigned char> again = AesGcm::seal(key, plaintext.expose(), aad);
    EXPECT_NE(std::vector<unsigned char>(sealed.begin(), sealed.begin() + AesGcm::kNonceSize),
              std::vector<unsigned char>(again.begin(), again.begin() + AesGcm::kNonceSize));
    EXPECT_EQ(AesGcm::open(key, again, aad), plaintext);
}

TEST(AesGcm, RefusesKeysOfAnyOtherSize) {
    // 31 and 33 border the accepted 32. 16 is a legal AES-128 key length and must be refused all
    // the same.
    for (std::size_t size : {std::size_t{0}, std::size_t{16}, std::size_t{31}, std::size_t{33}}) {
        const SecretBytes key(size);
        expectCryptoError(C::invalidKeySize, [&] { (void)AesGcm::seal(key, bytes("00"), {}); });
        // 40 bytes is long enough for a nonce and a tag, so the key size is the only length at
        // fault.
        expectCryptoError(C::invalidKeySize, [&] { (void)AesGcm::open(key, std::vector<unsigned char>(40), {}); });
    }
}

TEST(AesGcm, EmptyPlaintextSealsToNonceAndTag) {
    const SecretBytes key = secureRandomSecret(AesGcm::kKeySize);
    const auto sealed = AesGcm::seal(key, {}, bytes("ff"));
    // GCM adds no padding, so nothing but the 28 bytes of overhead remains.
    EXPECT_EQ(sealed.size(), AesGcm::kOverhead);
    EXPECT_TRUE(AesGcm::open(key, sealed, bytes("ff")).empty());
}

}  // namespace
}  // namespace hushwarden
