/*
 * Exercises sealing, reading back and comparing a small application bundle built on disk. The
 * fixture seals the bundle, a test then alters something, and the outcome splits in two: a damaged
 * or foreign manifest yields nothing from readVerified, while a changed entry leaves the manifest
 * readable and is caught by matchesBundle. Further tests cover the size cap, the refusal to seal a
 * link, and the canonical text form, the last without touching the disk.
 */
#include "platform/codesign/BundleManifest.h"

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/codesign/CodeSigningError.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using testing::makeDirectory;
using testing::writeFile;

TrustAnchors anchorsOf(const P256PrivateKey& key) {
    std::vector<P256PublicKey> keys;
    keys.push_back(key.publicKey());
    return TrustAnchors(std::move(keys));
}

// GoogleTest builds a new fixture object and runs SetUp for each test, so changes made to the
// bundle by one test do not reach the next.
class SealedBundle : public ::testing::Test {
protected:
    void SetUp() override {
        bundlePath_ = directory_ / "Hushwarden.app";
        makeDirectory(bundlePath_, 0755);
        makeDirectory(bundlePath_ + "/Contents", 0755);
        makeDirectory(bundlePath_ + "/Contents/bin", 0755);
        makeDirectory(bundlePath_ + "/Contents/Helpers", 0755);
        makeDirectory(bundlePath_ + "/Contents/Resources", 0755);
        writeFile(bundlePath_ + "/Contents/Info.json", R"({"CFBundleIdentifier":"com.hushwarden.app"})", 0644);
        writeFile(bundlePath_ + "/Contents/bin/Hushwarden", "application", 0755);
        writeFile(bundlePath_ + "/Contents/Helpers/hush-warden", "tool", 0755);
        writeFile(bundlePath_ + "/Contents/Resources/hush-warden.zsh", "plugin", 0644);
        // Sealing comes last because the manifest records the entries as they are at that moment.
        // It also brings Contents/CodeSignature into being, which none of the steps above create.
        BundleManifest::seal(bundle(), "com.hushwarden.app", team_);
    }

    [[nodiscard]] UniqueFd bundle() const {
        return UniqueFd(::open(bundlePath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    [[nodiscard]] std::string manifestPath() const { return bundlePath_ + "/" + std::string(BundleManifest::kManifestPath); }
    [[nodiscard]] std::optional<BundleManifest::Sealed> read() const {
        return BundleManifest::readVerified(bundle(), anchors_);
    }

    testing::TempDirectory directory_;
    std::string bundlePath_;
    // Must stay declared before anchors_: members are initialised in declaration order, and
    // anchors_ is derived from this key.
    const P256PrivateKey team_ = P256PrivateKey::generate();
    const TrustAnchors anchors_ = anchorsOf(team_);
};

TEST_F(SealedBundle, ListsEveryOtherEntryAndMatchesTheBundle) {
    const auto sealed = read();
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->signature.identifier, "com.hushwarden.app");
    EXPECT_EQ(sealed->signature.teamIdentifier, teamIdentifierOf(team_.publicKey()));
    std::vector<std::string> paths;
    for (const BundleEntry& entry : sealed->entries) paths.push_back(entry.path);
    // Byte order puts upper case before lower case: Contents/Resources precedes Contents/bin
    // because R is 0x52 and b is 0x62. The signature folder is listed although the manifest inside
    // it is not.
    EXPECT_EQ(paths, (std::vector<std::string>{"Contents", "Contents/CodeSignature", "Contents/Helpers",
                                               "Contents/Helpers/hush-warden", "Contents/Info.json",
                                               "Contents/Resources", "Contents/Resources/hush-warden.zsh",
                                               "Contents/bin", "Contents/bin/Hushwarden"}));
    const BundleEntry* plugin = sealed->find("Contents/Resources/hush-warden.zsh");
    ASSERT_NE(plugin, nullptr);
    EXPECT_EQ(plugin->mode, 0644u);
    EXPECT_EQ(plugin->sha256, Sha256::hash(std::string_view("plugin")));
    // The manifest cannot list itself, since writing its own digest into it would change the bytes
    // being hashed.
    EXPECT_EQ(sealed->find("Contents/CodeSignature/manifest"), nullptr);
    EXPECT_TRUE(BundleManifest::matchesBundle(*sealed, bundle()));

    // Sealing again (as a rebuild does) replaces the manifest and gives the same content.
    BundleManifest::seal(bundle(), "com.hushwarden.app", team_);
    const auto resealed = read();
    ASSERT_TRUE(resealed.has_value());
    EXPECT_EQ(resealed->entries, sealed->entries);
}

struct BundleChange {
    const char* label;
    // Must return void for the ASSERT macros used inside; a failed one leaves only this callback,
    // not the test that called it.
    std::function<void(const std::string& bundle)> apply;
    bool manifestStillReads;  // false: the manifest itself is refused
};

class ChangedBundle : public SealedBundle, public ::testing::WithParamInterface<BundleChange> {};

// Where the manifest itself was changed, the refusal is the whole test. Otherwise reading must
// still succeed, which shows that readVerified judges the manifest alone and leaves the other
// entries to matchesBundle.
TEST_P(ChangedBundle, NoLongerMatchesItsManifest) {
    GetParam().apply(bundlePath_);
    const auto sealed = read();
    ASSERT_EQ(sealed.has_value(), GetParam().manifestStillReads);
    if (sealed) {
        EXPECT_FALSE(BundleManifest::matchesBundle(*sealed, bundle()));
    }
}

// The leading slash lets this be appended straight to the bundle path;
// BundleManifest::kManifestPath has none.
const std::string kManifest = "/Contents/CodeSignature/manifest";

// RewrittenPlugin replaces "plugin" with "plugix", the same length, so among the sealed fields
// only the digest differs. ChangedMode sets 0775 where 0755 was sealed and leaves the bytes alone.
// ManifestWithASecondLink keeps the manifest's bytes and puts the extra name outside the bundle,
// so the refusal can only come from the link count of 2.
INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedBundle,
    ::testing::Values(
        BundleChange{"RewrittenPlugin", [](auto& b) { writeFile(b + "/Contents/Resources/hush-warden.zsh", "plugix", 0644); }, true},
        BundleChange{"AddedFile", [](auto& b) { writeFile(b + "/Contents/Resources/extra", "", 0644); }, true},
        BundleChange{"AddedFolder", [](auto& b) { makeDirectory(b + "/Contents/Plugins", 0755); }, true},
        BundleChange{"RemovedTool", [](auto& b) { ASSERT_EQ(::unlink((b + "/Contents/Helpers/hush-warden").c_str()), 0); }, true},
        BundleChange{"ChangedMode", [](auto& b) { ASSERT_EQ(::chmod((b + "/Contents/Helpers/hush-warden").c_str(), 0775), 0); }, true},
        BundleChange{"PluginSwappedForALink",
                     [](auto& b) {
                         // The file has to go first, as symlink fails on a name that exists. The
                         // path is then still present, but no longer as a regular file.
                         ASSERT_EQ(::unlink((b + "/Contents/Resources/hush-warden.zsh").c_str()), 0);
                         ASSERT_EQ(::symlink("/etc/passwd", (b + "/Contents/Resources/hush-warden.zsh").c_str()), 0);
                     },
                     true},
        BundleChange{"AddedFifo", [](auto& b) { ASSERT_EQ(::mkfifo((b + "/Contents/fifo").c_str(), 0644), 0); }, true},
        BundleChange{"ManifestByteChanged",
                     [](auto& b) {
                         const UniqueFd f(::open((b + kManifest).c_str(), O_RDWR | O_CLOEXEC));
                         char c = 0;
                         ASSERT_EQ(::pread(f.get(), &c, 1, 20), 1);
                         // Flipping one bit gives a different byte whatever was there. The
                         // explicit offset puts it back where it was read, so the file's size
                         // stays the same.
                         c ^= 1;
                         ASSERT_EQ(::pwrite(f.get(), &c, 1, 20), 1);
                     },
                     false},
        BundleChange{"ManifestWithASecondLink",
                     [](auto& b) { ASSERT_EQ(::link((b + kManifest).c_str(), (b + "/../manifest-copy").c_str()), 0); },
                     false},
        BundleChange{"ManifestIsALink",
                     [](auto& b) {
                         // The genuine manifest is moved out of the bundle and linked back, so
                         // following the link would reach valid bytes; the refusal has to come
                         // from the link itself.
                         ASSERT_EQ(::rename((b + kManifest).c_str(), (b + "/../manifest-real").c_str()), 0);
                         ASSERT_EQ(::symlink((b + "/../manifest-real").c_str(), (b + kManifest).c_str()), 0);
                     },
                     false},
        BundleChange{"ManifestEmpty", [](auto& b) { writeFile(b + kManifest, "", 0644); }, false},
        BundleChange{"ManifestMissing", [](auto& b) { ASSERT_EQ(::unlink((b + kManifest).c_str()), 0); }, false}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

TEST_F(SealedBundle, AManifestOfAnotherTeamIsRefused) {
    const P256PrivateKey other = P256PrivateKey::generate();
    BundleManifest::seal(bundle(), "com.hushwarden.app", other);
    EXPECT_EQ(read(), std::nullopt);
    // The same manifest verifies under the other key's anchors, so the refusal above comes from
    // the anchor set and not from a malformed manifest.
    EXPECT_TRUE(BundleManifest::readVerified(bundle(), anchorsOf(other)).has_value());
}

TEST_F(SealedBundle, ManifestSizeIsCappedAtSixteenMebibytes) {
    // The cap is judged on the file before anything is read: exactly 16 MiB is read, one
    // byte more is not.
    for (std::size_t size : {BundleManifest::kMaximumManifestSize, BundleManifest::kMaximumManifestSize + 1}) {
        // Growing a file with truncate fills it with zero bytes, here to 16777216 and then
        // 16777217. The result is no valid manifest, so the test calls readManifestBytes, which
        // judges only the file.
        ASSERT_EQ(::truncate(manifestPath().c_str(), static_cast<off_t>(size)), 0);
        const auto bytes = BundleManifest::readManifestBytes(bundle());
        EXPECT_EQ(bytes.has_value(), size == BundleManifest::kMaximumManifestSize) << size;
        if (bytes) {
            EXPECT_EQ(bytes->size(), size);
        }
    }
}

TEST_F(SealedBundle, SealingRefusesLinksAndSpecialFiles) {
    // The relative target is the program beside the link, so even a link that stays inside the
    // bundle is refused.
    ASSERT_EQ(::symlink("Hushwarden", (bundlePath_ + "/Contents/bin/alias").c_str()), 0);
    EXPECT_THROW(BundleManifest::seal(bundle(), "com.hushwarden.app", team_), CodeSigningError);
}

TEST(BundleManifestContent, OnlyTheCanonicalSortedFormDecodes) {
    const std::vector<BundleEntry> entries{{"Contents", BundleEntry::Type::directory, 0755, std::nullopt},
                                           {"Contents/a", BundleEntry::Type::file, 0644, Sha256::hash(std::string_view("a"))}};
    const std::string content = BundleManifest::encodeContent(entries);
    // Modes are written in decimal: 0755 is 7*64 + 5*8 + 5 = 493.
    EXPECT_TRUE(content.starts_with(R"({"entries":[{"mode":493,"path":"Contents","type":"directory"},)")) << content;
    EXPECT_EQ(BundleManifest::decodeContent(content), entries);

    // Each edit is applied alone to a fresh copy. The first only adds a space, leaving the JSON
    // value unchanged. The closing quote in "path":"Contents" limits the match to the first entry,
    // and "Contents/b" is out of order because "Contents/a" follows it. The last edit gives a
    // folder a digest, which only files may have.
    const std::vector<std::pair<std::string, std::string>> edits{
        {R"("mode":493)", R"("mode": 493)"},
        {R"("type":"directory")", R"("type":"link")"},
        {R"("path":"Contents")", R"("path":"Contents/../x")"},
        {R"("path":"Contents")", R"("path":"Contents/b")"},  // out of order
        {R"("path":"Contents")", R"("path":"/Contents")"},
        {R"("version":1)", R"("version":2)"},
        {R"("type":"directory")", R"("type":"directory","sha256":"00")"},
    };
    for (const auto& [from, to] : edits) {
        std::string edited = content;
        // If a pattern were absent, find would return npos and replace would throw
        // std::out_of_range, so an edit cannot silently do nothing.
        edited.replace(edited.find(from), from.size(), to);
        EXPECT_EQ(BundleManifest::decodeContent(edited), std::nullopt) << edited;
    }
}

}  // namespace
}  // namespace hushwarden
