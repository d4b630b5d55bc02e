/*
 * Runs the cache file against a real temporary folder. One test saves more records than the file
 * may hold and checks which of them survive a load; the other damages a saved file in one way per
 * parameter, expects an empty cache, and then expects a new save to work over the damage. Versions
 * and signatures are computed from an inode number alone, so an expected record can be rebuilt for
 * comparison.
 */
#include "core/authorization/VerificationCacheFile.h"

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

constexpr std::string_view kName = "code-identity-cache.json";

// The inode is the only difference between two versions, so each number is a cache key of its own.
// The fixed times lie minutes after 1970, far older than any test run.
FileIdentity settledVersion(std::uint64_t inode) {
    return FileIdentity{.device = 2049, .inode = inode, .size = 4096, .modifiedSeconds = 1000,
                        .modifiedNanoseconds = 5, .changedSeconds = 1001, .changedNanoseconds = 7};
}

// Digest and key both depend on the inode, so a record returned for the wrong version shows up in
// the comparison. The key repeats the low eight bits of the inode: 64 gives 0x40 in each byte.
VerifiedSignature signatureOf(std::uint64_t inode) {
    VerifiedSignature signature{"com.hushwarden.app", "ABCDE12345", Sha256::hash(std::to_string(inode)), {}};
    signature.anchorKey.fill(static_cast<unsigned char>(inode));
    return signature;
}

class CacheFile : public ::testing::Test {
protected:
    [[nodiscard]] UniqueFd folder() const {
        return UniqueFd(::open(directory_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    [[nodiscard]] std::string path() const { return directory_ / std::string(kName); }

    testing::TempDirectory directory_;
};

TEST_F(CacheFile, KeepsTheMostRecentRecordsAcrossRuns) {
    // With room for 1000 records in memory, the cut to 64 has to come from save and not from the
    // cache's own limit.
    VerificationCache cache(1000);
    for (std::uint64_t inode = 1; inode <= VerificationCacheFile::maximumRecords + 5; ++inode) {
        cache.storeSignature(settledVersion(inode), signatureOf(inode));
    }
    // This makes version 3 the most recently used. The five records cut from the 69 are then 1, 2,
    // 4, 5 and 6, which is why 2 is gone below while 3 still has its digest.
    cache.storeDigest(settledVersion(3), Sha256::hash(std::string_view("platform program")));
    VerificationCacheFile::save(cache, folder(), kName);
    struct stat status{};
    ASSERT_EQ(::stat(path().c_str(), &status), 0);
    // The mask includes the setuid, setgid and sticky bits, so one of those would fail the check
    // too.
    EXPECT_EQ(status.st_mode & 07777, 0600u);

    const auto loaded = VerificationCacheFile::load(folder(), kName);
    EXPECT_EQ(loaded->size(), VerificationCacheFile::maximumRecords);
    EXPECT_FALSE(loaded->findSignature(settledVersion(2)).has_value()) << "the oldest records are left out";
    const auto record = loaded->findSignature(settledVersion(VerificationCacheFile::maximumRecords));
    ASSERT_TRUE(record.has_value());
    const VerifiedSignature expected = signatureOf(VerificationCacheFile::maximumRecords);
    EXPECT_EQ(record->identifier, expected.identifier);
    EXPECT_EQ(record->teamIdentifier, expected.teamIdentifier);
    EXPECT_EQ(record->cdhash, expected.cdhash);
    EXPECT_EQ(record->anchorKey, expected.anchorKey);
    EXPECT_EQ(loaded->findDigest(settledVersion(3)), Sha256::hash(std::string_view("platform program")));
    EXPECT_EQ(VerificationCacheFile::load(folder(), "missing")->size(), 0u);
}

// The label becomes part of the test's name, so it has to be unique and free of spaces and
// punctuation. spoil receives the path of a file that save has just written.
struct Spoiled {
    const char* label;
    std::function<void(const std::string& path)> spoil;
};

class SpoiledCacheFile : public CacheFile, public ::testing::WithParamInterface<Spoiled> {};

TEST_P(SpoiledCacheFile, GivesAnEmptyCacheAndIsReplacedSafely) {
    VerificationCache cache;
    cache.storeSignature(settledVersion(1), signatureOf(1));
    VerificationCacheFile::save(cache, folder(), kName);
    GetParam().spoil(path());
    EXPECT_EQ(VerificationCacheFile::load(folder(), kName)->size(), 0u);

    // Loading one record afterwards also shows that a symbolic link at this name was replaced and
    // not followed, since load has just refused the link.
    VerificationCacheFile::save(cache, folder(), kName);
    EXPECT_EQ(VerificationCacheFile::load(folder(), kName)->size(), 1u);
}

// Changes the first match only. A pattern that does not occur is recorded as a failure, so a
// change of the file's format cannot quietly leave the file undamaged.
void replaceText(const std::string& path, const std::string& from, const std::string& to) {
    std::string text = testing::readFile(path);
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, from.size(), to);
    testing::writeFile(path, text, 0600);
}

// The text patterns rely on canonical JSON having no space after a colon. ShortDigest puts a 0 in
// front of the digits, so 64 become 65 and fromHex refuses the length.
INSTANTIATE_TEST_SUITE_P(
    Files, SpoiledCacheFile,
    ::testing::Values(
        Spoiled{"ReadableByGroup", [](const std::string& p) { ASSERT_EQ(::chmod(p.c_str(), 0640), 0); }},
        Spoiled{"SecondLink", [](const std::string& p) { ASSERT_EQ(::link(p.c_str(), (p + ".other").c_str()), 0); }},
        Spoiled{"Link", [](const std::string& p) {
                    // The moved file keeps its owner, mode and contents, which leaves the link
                    // itself as the only reason for a refusal.
                    ASSERT_EQ(::rename(p.c_str(), (p + ".real").c_str()), 0);
                    ASSERT_EQ(::symlink((p + ".real").c_str(), p.c_str()), 0);
                }},
        Spoiled{"NotJson", [](const std::string& p) { testing::writeFile(p, "{records", 0600); }},
        Spoiled{"OtherVersion", [](const std::string& p) { replaceText(p, R"("version":1)", R"("version":2)"); }},
        Spoiled{"BadIdentifier", [](const std::string& p) { replaceText(p, "com.hushwarden.app", "com hushwarden"); }},
        Spoiled{"ShortDigest", [](const std::string& p) { replaceText(p, R"("cdhash":")", R"("cdhash":"0)"); }},
        Spoiled{"TooLarge", [](const std::string& p) {
                    testing::writeFile(p, std::string(VerificationCacheFile::maximumFileSize + 1, ' '), 0600);
                }}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

}  // namespace
}  // namespace hushwarden
