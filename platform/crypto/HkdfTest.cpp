/*
 * Checks HKDF-SHA-256 against the RFC 5869 vectors and at both ends of its allowed output length.
 * The vectors run as one parameterized test per case, with hex decoded by the shared helpers and
 * the result compared as SecretBytes.
 */
#include <string>

#include <gtest/gtest.h>

#include "platform/crypto/CryptoError.h"
#include "platform/crypto/CryptoTestSupport.h"
#include "platform/crypto/Hkdf.h"

namespace hushwarden {
namespace {

using crypto_test::bytes;
using crypto_test::secret;

struct HkdfCase {
    const char* label;
    const char* ikm;
    const char* salt;
    const char* info;
    // Output size in bytes, which must match the decoded okm. 42 takes two 32-byte blocks with the
    // second cut to 10; 82 takes three with the last cut to 18.
    std::size_t length;
    const char* okm;
};

class HkdfVector : public testing::TestWithParam<HkdfCase> {};

TEST_P(HkdfVector, MatchesRfc5869) {
    const HkdfCase& c = GetParam();
    // The call takes the salt before the key material, while the struct lists ikm first; swapping
    // them would still compile if their types were changed to match.
    EXPECT_EQ(hkdfSha256(bytes(c.salt), secret(c.ikm), bytes(c.info), c.length), secret(c.okm));
}

// RFC 5869 appendix A, test cases 1 to 3 (SHA-256). Case 3 has an empty salt and info.
INSTANTIATE_TEST_SUITE_P(
    Rfc5869, HkdfVector,
    testing::Values(
        HkdfCase{"Basic", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
                 "f0f1f2f3f4f5f6f7f8f9", 42,
                 "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        HkdfCase{"LongInputs",
                 "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
                 "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b4c4d4e4f",
                 "606162636465666768696a6b6c6d6e6f707172737475767778797a7b7c7d7e7f"
                 "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9fa0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
                 "b0b1b2b3b4b5b6b7b8b9babbbcbdbebfc0c1c2c3c4c5c6c7c8c9cacbcccdcecf"
                 "d0d1d2d3d4d5d6d7d8d9dadbdcdddedfe0e1e2e3e4e5e6e7e8e9eaebecedeeeff0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
                 82,
                 "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"
                 "59045a99cac7827271cb41c65e590e09da3275600c2f09b8367793a9aca3db71"
                 "cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        HkdfCase{"EmptySaltAndInfo", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
                 "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"}),
    crypto_test::byLabel);

// Expand numbers its 32-byte blocks with a single byte starting at 1, so it can produce at most
// 255 blocks, or 8160 bytes.
TEST(Hkdf, OutputLengthIsBoundedByTheExpandCounter) {
    const SecretBytes ikm = secret("0b0b0b0b");
    // The limit itself is accepted; the loop below tries 0 and 8161, the nearest lengths outside
    // the range.
    EXPECT_EQ(hkdfSha256({}, ikm, {}, kHkdfSha256MaximumLength).size(), kHkdfSha256MaximumLength);
    for (std::size_t length : {std::size_t{0}, kHkdfSha256MaximumLength + 1}) {
        try {
            (void)hkdfSha256({}, ikm, {}, length);
            // Naming the length shows which of the two bounds let the call through.
            ADD_FAILURE() << "length " << length << " was accepted";
        } catch (const CryptoError& e) {
            EXPECT_EQ(e.code(), CryptoError::Code::invalidLength);
        }
    }
}

}  // namespace
}  // namespace hushwarden
