#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/crypto/ConstantTime.h"
#include "platform/crypto/CryptoError.h"
#include "platform/crypto/SecureRandom.h"

namespace hushwarden {
namespace {

using C = CryptoError::Code;

// The secret store passes these errors to the user unchanged: each must say something
// of its own, and none may fall through to the catch-all sentence.
TEST(CryptoError, EveryCaseHasItsOwnSentence) {
    const std::vector<C> all = {C::invalidKeySize,       C::invalidPrivateKey,    C::invalidPublicKey,
                                C::invalidSignatureEncoding, C::invalidSealedBoxSize, C::invalidLength,
                                C::authenticationFailed, C::keyAgreementFailed,   C::randomFailure,
                                C::internalFailure};
    std::set<std::string> seen;
    for (C code : all) {
        const CryptoError error(code);
        EXPECT_EQ(error.code(), code);
        EXPECT_STREQ(error.what(), sentence(code));
        EXPECT_STRNE(error.what(), "Unexpected error.");
        EXPECT_TRUE(seen.insert(error.what()).second) << error.what();
    }
}

TEST(ConstantTimeEqual, ComparesLengthAndEveryByte) {
    const std::vector<unsigned char> tag = {1, 2, 3, 4};
    EXPECT_TRUE(constantTimeEqual(tag, std::vector<unsigned char>{1, 2, 3, 4}));
    EXPECT_FALSE(constantTimeEqual(tag, std::vector<unsigned char>{1, 2, 3, 5}));
    EXPECT_FALSE(constantTimeEqual(tag, std::vector<unsigned char>{0, 2, 3, 4}));
    // A prefix must not pass for the whole (a truncated tag or digest).
    EXPECT_FALSE(constantTimeEqual(tag, std::vector<unsigned char>{1, 2, 3}));
    EXPECT_FALSE(constantTimeEqual(tag, {}));
    EXPECT_TRUE(constantTimeEqual({}, {}));
}

TEST(SecureRandom, FillsTheRequestedSizeWithFreshBytes) {
    EXPECT_TRUE(secureRandomBytes(0).empty());
    const std::vector<unsigned char> a = secureRandomBytes(32);
    const std::vector<unsigned char> b = secureRandomBytes(32);
    ASSERT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    const SecretBytes key = secureRandomSecret(32);
    ASSERT_EQ(key.size(), 32u);
    EXPECT_FALSE(key == SecretBytes(32));
}

}  // namespace
}  // namespace hushwarden
