/*
 * Tests the cache alone with made-up file versions, then together with verifySignedFile on a real
 * signed file. The first two tests cover eviction order, the key and the refusal of fresh files.
 * The last one signs a temporary program and uses a clock set ahead, so that its result can be
 * stored without waiting. It then changes first the anchors and then the bytes, and expects both
 * to end the cached answer.
 */
#include "platform/codesign/VerificationCache.h"

#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/codesign/CodeSigner.h"
#include "platform/codesign/SignatureBlock.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

// The inode alone tells these versions apart; fields not named here keep their defaults.
FileIdentity settledVersion(std::uint64_t inode) {
    // Changed long ago: nothing about a clock tick can still be pending.
    return FileIdentity{.device = 1, .inode = inode, .size = 10, .modifiedSeconds = 1000, .changedSeconds = 1000};
}

TEST(VerificationCache, KeepsTheMostRecentlyUsedEntriesUpToItsCapacity) {
    VerificationCache cache(2);
    const Sha256Digest digest = Sha256::hash(std::string_view("x"));
    cache.storeDigest(settledVersion(1), digest);
    cache.storeDigest(settledVersion(2), digest);
    EXPECT_TRUE(cache.findDigest(settledVersion(1)).has_value());  // 1 is now newer than 2
    // The uses so far are 1 for the first store, 2 for the second and 3 for the lookup. The full
    // cache therefore evicts inode 2, whose last use is the lowest.
    cache.storeDigest(settledVersion(3), digest);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_TRUE(cache.findDigest(settledVersion(1)).has_value());
    EXPECT_FALSE(cache.findDigest(settledVersion(2)).has_value());
    EXPECT_TRUE(cache.findDigest(settledVersion(3)).has_value());

    FileIdentity changed = settledVersion(1);
    // One nanosecond of change time is the whole difference from the entry that was just found.
    changed.changedNanoseconds = 1;
    EXPECT_FALSE(cache.findDigest(changed).has_value()) << "any field of the version is part of the key";
}

TEST(VerificationCache, NeverStoresAFileChangedWithinTheLastSecond) {
    VerificationCache cache;
    timespec now{};
    ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
    FileIdentity fresh = settledVersion(1);
    // The modification time stays long past, so it is the change time alone that must keep this
    // version out.
    fresh.changedSeconds = now.tv_sec;
    fresh.changedNanoseconds = now.tv_nsec;
    cache.storeDigest(fresh, Sha256::hash(std::string_view("x")));
    EXPECT_EQ(cache.size(), 0u);
}

// Through verifySignedFile: a settled, verified program is answered from the cache, a
// rewritten one is read again, and a cached answer never outlives its anchor.
TEST(VerificationCache, AnswersOnlyForTheSameVersionAndAnchor) {
    testing::TempDirectory directory;
    const std::string path = directory / "program";
    testing::writeFile(path, std::string(4096, 'x'), 0755);
    const P256PrivateKey team = P256PrivateKey::generate();
    std::vector<P256PublicKey> keys;
    keys.push_back(team.publicKey());
    const TrustAnchors anchors(std::move(keys));
    CodeSigner::signFile(path, "com.example.cached", team);

    // A clock two seconds ahead: the file just written has settled by it.
    VerificationCache cache(256, []() noexcept {
        std::optional<timespec> now = VerificationCache::systemWallClock();
        if (now) now->tv_sec += 2;
        return now;
    });
    // Opened for writing as well, so the rewrite below goes through the same descriptor and the
    // inode stays the same.
    const UniqueFd file(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(verifySignedFile(file, anchors, &cache).has_value());
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_TRUE(cache.findSignature(*VerificationCache::versionOf(file)).has_value());
    EXPECT_TRUE(verifySignedFile(file, anchors, &cache).has_value());
    // The entry is still cached and the file unchanged; the empty set of anchors is the one
    // difference from the call above.
    EXPECT_EQ(verifySignedFile(file, TrustAnchors(), &cache), std::nullopt) << "the team is no longer trusted";

    // Replaces one "x" within the first 4096 bytes. Size and inode stay as they were, so the file
    // times have to mark the new version.
    ASSERT_EQ(::pwrite(file.get(), "y", 1, 100), 1);
    EXPECT_EQ(verifySignedFile(file, anchors, &cache), std::nullopt) << "a rewrite is a new version";
}

}  // namespace
}  // namespace hushwarden
