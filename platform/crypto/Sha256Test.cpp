/*
 * Checks the one-shot and incremental hashers against published digests and against each other.
 * The cases vary how a message is cut into updates, reuse a hasher after finish, and split one
 * with branch.
 */
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "platform/crypto/CryptoTestSupport.h"
#include "platform/crypto/Sha256.h"

namespace hushwarden {
namespace {

using crypto_test::bytes;

// A message with its expected digest in hex, which bytes() decodes before the comparison.
struct DigestCase {
    const char* label;
    std::string_view message;
    const char* digest;
};

class Sha256Vector : public testing::TestWithParam<DigestCase> {};

// FIPS 180-2 examples, plus the empty message.
TEST_P(Sha256Vector, OneShotAndChunkedAgreeWithThePublishedDigest) {
    const DigestCase& c = GetParam();
    const auto expected = bytes(c.digest);
    const Sha256Digest oneShot = Sha256::hash(c.message);
    EXPECT_EQ(std::vector<unsigned char>(oneShot.begin(), oneShot.end()), expected);

    // Fed one byte, then the rest in odd chunks, across the 64-byte block boundary.
    Sha256 hasher;
    std::string_view rest = c.message;
    std::size_t chunk = 1;
    // Chunk sizes grow by 6, so the 56-byte message is fed as 1, 7, 13, 19 and the last 16 bytes.
    // For the empty message the loop does not run, and finish is called with nothing fed.
    while (!rest.empty()) {
        const std::size_t n = std::min(chunk, rest.size());
        hasher.update(rest.substr(0, n));
        rest.remove_prefix(n);
        chunk += 6;
    }
    EXPECT_EQ(hasher.finish(), oneShot);
    // finish starts a new message.
    hasher.update(c.message);
    EXPECT_EQ(hasher.finish(), oneShot);
}

INSTANTIATE_TEST_SUITE_P(
    Published, Sha256Vector,
    testing::Values(
        DigestCase{"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        DigestCase{"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        DigestCase{"TwoBlocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                   "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"}),
    crypto_test::byLabel);

// A branch carries what was fed so far; the two then go on apart, finished in either order.
TEST(Sha256, ABranchGoesOnApartFromWhereItWasTaken) {
    // Runs both finishing orders, because a state shared between the two hashers could go
    // unnoticed in one of them.
    for (const bool branchFinishesFirst : {true, false}) {
        Sha256 content;
        content.update(std::string_view("abcdbcdecdefdefgefghfghighijhijk"));
        // Taken after 32 bytes, half a block, so the branch must carry buffered input and not just
        // the state after whole blocks.
        Sha256 whole = content.branch();
        content.update(std::string_view("ijkljklmklmnlmnomnopnopq"));
        whole.update(std::string_view("-signature block-"));
        Sha256Digest wholeDigest{};
        Sha256Digest contentDigest{};
        if (branchFinishesFirst) {
            wholeDigest = whole.finish();
            contentDigest = content.finish();
        } else {
            contentDigest = content.finish();
            wholeDigest = whole.finish();
        }
        EXPECT_EQ(contentDigest,
                  Sha256::hash(std::string_view("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")));
        EXPECT_EQ(wholeDigest, Sha256::hash(std::string_view("abcdbcdecdefdefgefghfghighijhijk-signature block-")));
    }
}

TEST(Sha256, MillionAsAcrossManyUpdates) {
    Sha256 hasher;
    const std::string thousand(1000, 'a');
    // Each update is 15 blocks and 40 bytes, so the input keeps falling at different places within
    // a block.
    for (int i = 0; i < 1000; ++i) hasher.update(thousand);
    const Sha256Digest digest = hasher.finish();
    EXPECT_EQ(std::vector<unsigned char>(digest.begin(), digest.end()),
              bytes("cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"));
}

}  // namespace
}  // namespace hushwarden
