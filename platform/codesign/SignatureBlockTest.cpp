/*
 * Tests code signing from its parts up to a real program: team and identifier rules, the payload's
 * one accepted text, signed bytes in memory, and a signed copy of this test binary on disk. The
 * two signing fixtures generate new team keys for each test and build their anchors from them. The
 * refusal tests start from something that verifies and alter one aspect, so that the refusal can
 * be put down to that change.
 */
#include "platform/codesign/SignatureBlock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/codesign/CodeSigner.h"
#include "platform/codesign/CodeSigningError.h"
#include "tests/testkit/Bytes.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using testing::bytesOf;

// The pointers are needed just during the call, since the public keys are collected by value. When
// two keys give the same team, the TrustAnchors constructor throws through this helper.
TrustAnchors anchorsFor(std::initializer_list<const P256PrivateKey*> keys) {
    std::vector<P256PublicKey> publicKeys;
    for (const P256PrivateKey* key : keys) publicKeys.push_back(key->publicKey());
    return TrustAnchors(std::move(publicKeys));
}

TEST(TeamIdentity, IsTheBase32OfTheKeyDigest) {
    // The generator point of P-256 (private scalar 1); the expected text was computed
    // independently as base32(SHA-256(04 || x || y))[:10].
    SecretBytes one(kP256PrivateKeySize);
    // The scalar is big-endian, so a 1 in the last byte makes the number 1.
    one.mutableBytes().back() = 1;
    const P256PrivateKey generator = P256PrivateKey::fromScalar(one);
    EXPECT_EQ(teamIdentifierOf(generator.publicKey()), "NGF6UY64IS");

    const P256PrivateKey other = P256PrivateKey::generate();
    const std::string team = teamIdentifierOf(other.publicKey());
    EXPECT_TRUE(isValidTeamIdentifier(team)) << team;
    // Ten base32 characters carry 50 bits, so a random key giving the same text by chance is not a
    // practical concern.
    EXPECT_NE(team, "NGF6UY64IS");
    EXPECT_EQ(TeamTrustAnchor(other.publicKey()).teamIdentifier(), team);
}

TEST(TeamIdentity, RefusesASetWithOneTeamTwice) {
    const P256PrivateKey key = P256PrivateKey::generate();
    EXPECT_THROW((void)anchorsFor({&key, &key}), CodeSigningError);
}

// text is a std::string so that a case can hold a NUL byte. label becomes part of the test's name,
// so it has to be unique in its suite and free of spaces and punctuation.
struct RuleCase {
    const char* label;
    std::string text;
    bool valid;
};

class SigningIdentifierRule : public ::testing::TestWithParam<RuleCase> {};
TEST_P(SigningIdentifierRule, Decides) { EXPECT_EQ(isValidSigningIdentifier(GetParam().text), GetParam().valid); }
// The lengths 512 and 513 pin the limit from both sides. The Nul case passes its length of 3
// explicitly; a rule that stopped at the NUL would see just "a" and accept it.
INSTANTIATE_TEST_SUITE_P(
    Identifiers, SigningIdentifierRule,
    ::testing::Values(RuleCase{"Dotted", "com.hushwarden.Hushwarden.shell-helper", true},
                      RuleCase{"Underscore", "a_b", true}, RuleCase{"Longest", std::string(512, 'a'), true},
                      RuleCase{"TooLong", std::string(513, 'a'), false}, RuleCase{"Empty", "", false},
                      RuleCase{"Space", "a b", false}, RuleCase{"Slash", "a/b", false},
                      RuleCase{"Quote", "a\"b", false}, RuleCase{"Backslash", "a\\b", false},
                      RuleCase{"NonAscii", "caf\xC3\xA9", false}, RuleCase{"Nul", std::string("a\0b", 3), false}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

class TeamIdentifierRule : public ::testing::TestWithParam<RuleCase> {};
TEST_P(TeamIdentifierRule, Decides) { EXPECT_EQ(isValidTeamIdentifier(GetParam().text), GetParam().valid); }
// Lengths 9, 10 and 11 with otherwise valid characters pin the exact length; the remaining
// non-empty cases have the right length and one or more wrong characters.
INSTANTIATE_TEST_SUITE_P(Teams, TeamIdentifierRule,
                         ::testing::Values(RuleCase{"Plain", "ABCDE12345", true}, RuleCase{"Nine", "ABCDE1234", false},
                                           RuleCase{"Eleven", "ABCDE123456", false},
                                           RuleCase{"Lowercase", "ABCDe12345", false},
                                           RuleCase{"Punctuation", "ABCDE-1234", false},
                                           RuleCase{"Empty", "", false}),
                         [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

// An empty text passes the character test, so that test cannot replace isValidTeamIdentifier.
TEST(TeamIdentifierRule, CharacterTestIgnoresLength) {
    EXPECT_FALSE(containsNonTeamIdentifierCharacter(""));
    EXPECT_FALSE(containsNonTeamIdentifierCharacter("ABC"));
    EXPECT_TRUE(containsNonTeamIdentifierCharacter("ABc"));
}

// The keys stand in alphabetical order without spaces, and the digest is 64 lowercase hex digits
// for 32 bytes. The cases below edit fragments of this text, so changing it can leave a case
// without its fragment.
constexpr const char* kCanonicalPayload =
    R"({"cdhash":"00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff","flags":0,)"
    R"("identifier":"com.hushwarden.app","teamIdentifier":"ABCDE12345","version":1})";

TEST(SignaturePayload, EncodesCanonicallyAndReadsBack) {
    const auto facts = decodeSignaturePayload(kCanonicalPayload);
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->identifier, "com.hushwarden.app");
    EXPECT_EQ(facts->teamIdentifier, "ABCDE12345");
    // Byte 0 is 0x00, the same as in an untouched digest, so byte 1 is the one that shows the hex
    // was read.
    EXPECT_EQ(facts->cdhash[1], 0x11);
    EXPECT_EQ(encodeSignaturePayload(*facts), kCanonicalPayload);
    EXPECT_THROW((void)encodeSignaturePayload({"bad id", "ABCDE12345", {}, 0, 1}), CodeSigningError);
}

// from is a fragment of kCanonicalPayload, and its first occurrence is replaced by to.
struct PayloadCase {
    const char* label;
    std::string from;
    std::string to;
};

class NonCanonicalPayload : public ::testing::TestWithParam<PayloadCase> {};
TEST_P(NonCanonicalPayload, IsRefused) {
    std::string payload = kCanonicalPayload;
    const std::size_t at = payload.find(GetParam().from);
    // Stops a case whose fragment no longer occurs in the payload, as replace() would throw at
    // npos.
    ASSERT_NE(at, std::string::npos);
    payload.replace(at, GetParam().from.size(), GetParam().to);
    EXPECT_EQ(decodeSignaturePayload(payload), std::nullopt) << payload;
}
INSTANTIATE_TEST_SUITE_P(
    Payloads, NonCanonicalPayload,
    ::testing::Values(PayloadCase{"Space", R"("flags":0)", R"("flags": 0)"},
                      PayloadCase{"KeysOutOfOrder", R"("flags":0,"identifier":"com.hushwarden.app")",
                                  R"("identifier":"com.hushwarden.app","flags":0)"},
                      PayloadCase{"ExtraKey", R"("version":1)", R"("version":1,"x":1)"},
                      PayloadCase{"MissingKey", R"("flags":0,)", ""},
                      PayloadCase{"RepeatedKey", R"("flags":0,)", R"("flags":0,"flags":0,)"},
                      PayloadCase{"FlagsSet", R"("flags":0)", R"("flags":1)"},
                      PayloadCase{"FlagsAsFloat", R"("flags":0)", R"("flags":0.0)"},
                      PayloadCase{"OtherVersion", R"("version":1)", R"("version":2)"},
                      PayloadCase{"UpperCaseHex", "aabb", "AABB"}, PayloadCase{"ShortHex", "00112233", "001122"},
                      PayloadCase{"EscapedLetter", "com.hushwarden", "\\u0063om.hushwarden"},
                      PayloadCase{"InvalidIdentifier", "com.hushwarden.app", "com hushwarden"},
                      PayloadCase{"LowercaseTeam", "ABCDE12345", "abcde12345"},
                      PayloadCase{"TrailingBytes", R"("version":1})", R"("version":1} )"},
                      PayloadCase{"NotJson", R"({"cdhash")", R"({cdhash)"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

// Members are initialised in the order they are declared, so the keys must stay above anchors_,
// and content_ above signed_. The content is 300 + 13 = 313 bytes.
class SignedBytes : public ::testing::Test {
protected:
    const P256PrivateKey team_ = P256PrivateKey::generate();
    const P256PrivateKey otherTeam_ = P256PrivateKey::generate();
    const TrustAnchors anchors_ = anchorsFor({&team_, &otherTeam_});
    const std::string content_ = std::string(300, 'p') + "program bytes";
    const std::vector<unsigned char> signed_ = CodeSigner::signedBytes(bytesOf(content_), "com.example.tool", team_);
};

TEST_F(SignedBytes, RoundTripNamesTheTeamAndTheContentDigest) {
    std::size_t contentSize = 0;
    const auto verified = verifySignedBytes(signed_, anchors_, &contentSize);
    ASSERT_TRUE(verified.has_value());
    EXPECT_EQ(verified->identifier, "com.example.tool");
    EXPECT_EQ(verified->teamIdentifier, teamIdentifierOf(team_.publicKey()));
    EXPECT_EQ(verified->cdhash, Sha256::hash(bytesOf(content_)));
    EXPECT_EQ(verified->anchorKey, team_.publicKey().x963());
    EXPECT_EQ(contentSize, content_.size());
    // The input here already ends in a signature block, which the signer has to notice.
    EXPECT_THROW((void)CodeSigner::signedBytes(signed_, "com.example.tool", team_), CodeSigningError)
        << "a signed file is never signed a second time";
}

TEST_F(SignedBytes, AnyAlteredByteIsRefused) {
    for (std::size_t i = 0; i < signed_.size(); ++i) {
        // Flips the lowest and the highest bit of the byte in a new copy, so changes do not add
        // up. The loop covers content, payload, signature and trailer.
        for (unsigned char flip : {0x01, 0x80}) {
            std::vector<unsigned char> altered = signed_;
            altered[i] ^= flip;
            EXPECT_EQ(verifySignedBytes(altered, anchors_), std::nullopt) << "byte " << i;
        }
    }
}

TEST_F(SignedBytes, CutOrExtendedFilesAreRefused) {
    std::vector<unsigned char> appended = signed_;
    // One more byte moves the trailer away from the end, so the last 12 bytes no longer start with
    // the magic. Cutting a byte, as below, shifts them the other way.
    appended.push_back(0);
    EXPECT_EQ(verifySignedBytes(appended, anchors_), std::nullopt);
    EXPECT_EQ(verifySignedBytes(std::span(signed_).first(signed_.size() - 1), anchors_), std::nullopt);
    // 4172 / 8 = 521 of the 550 signed bytes. The block of 237 bytes is still whole and its
    // signature is good, but the first 29 content bytes are gone, so the digest differs.
    EXPECT_EQ(verifySignedBytes(std::span(signed_).last(SignatureBlock::kMaximumBlockSize / 8), anchors_), std::nullopt);
    EXPECT_EQ(verifySignedBytes(bytesOf(content_), anchors_), std::nullopt) << "unsigned";
    // Empty input must be turned away before the trailer is cut from its end.
    EXPECT_EQ(verifySignedBytes({}, anchors_), std::nullopt);
}

TEST_F(SignedBytes, OnlyTrustedTeamsCountAndATeamNeedsItsOwnKey) {
    const P256PrivateKey stranger = P256PrivateKey::generate();
    // The signature itself is valid here; what is absent is an anchor for its team.
    EXPECT_EQ(verifySignedBytes(signed_, anchorsFor({&otherTeam_})), std::nullopt);
    EXPECT_EQ(verifySignedBytes(signed_, TrustAnchors()), std::nullopt);

    // A stranger writes a block that claims our team and signs it with its own key: the
    // ten characters match, the key does not.
    const std::string payload = encodeSignaturePayload(
        {"com.example.tool", teamIdentifierOf(team_.publicKey()), Sha256::hash(bytesOf(content_)), 0, 1});
    std::vector<unsigned char> forged(content_.begin(), content_.end());
    forged.insert(forged.end(), payload.begin(), payload.end());
    const P256Signature signature = stranger.sign(bytesOf(payload));
    forged.insert(forged.end(), signature.begin(), signature.end());
    // The original trailer fits because the payload has the same length, and so has the block. The
    // size check below confirms it, which leaves the wrong key as the reason for the refusal.
    forged.insert(forged.end(), signed_.end() - SignatureBlock::kTrailerSize, signed_.end());
    ASSERT_EQ(forged.size(), signed_.size());
    EXPECT_EQ(verifySignedBytes(forged, anchors_), std::nullopt);
}

// The build's own programs: a copy of this test program, signed, must still run, verify
// through its descriptor, and be refused after any change.
class SignedProgramFile : public ::testing::Test {
protected:
    // The program is signed by path before file_ is opened, so the descriptor refers to the signed
    // file. It is opened for writing too, because flipByteAt changes bytes through it. The
    // descriptor used for copying closes when SetUp returns; left open, it would stop the program
    // from being executed.
    void SetUp() override {
        path_ = directory_ / "program";
        const UniqueFd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(self.valid());
        const UniqueFd copy(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
        ASSERT_TRUE(copy.valid());
        std::vector<char> buffer(1 << 20);
        for (ssize_t n; (n = ::read(self.get(), buffer.data(), buffer.size())) > 0;) {
            ASSERT_EQ(::write(copy.get(), buffer.data(), static_cast<std::size_t>(n)), n);
        }
        CodeSigner::signFile(path_, "com.example.tests", team_);
        file_ = UniqueFd(::open(path_.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(file_.valid());
    }

    // No cache is passed, so each call reads the file and a stored answer cannot stand in for the
    // bytes now on disk.
    [[nodiscard]] std::optional<VerifiedSignature> verify() const { return verifySignedFile(file_, anchors_, nullptr); }

    void flipByteAt(off_t offset) const {
        unsigned char byte = 0;
        ASSERT_EQ(::pread(file_.get(), &byte, 1, offset), 1);
        // XOR with the same value undoes itself, 0x41 to 0x61 and back, so a second call at the
        // same offset restores the byte.
        byte ^= 0x20;
        ASSERT_EQ(::pwrite(file_.get(), &byte, 1, offset), 1);
    }

    testing::TempDirectory directory_;
    std::string path_;
    UniqueFd file_;
    const P256PrivateKey team_ = P256PrivateKey::generate();
    const TrustAnchors anchors_ = anchorsFor({&team_});
};

TEST_F(SignedProgramFile, StillRunsAndVerifiesWithItsMode) {
    const auto verified = verify();
    ASSERT_TRUE(verified.has_value());
    EXPECT_EQ(verified->identifier, "com.example.tests");
    struct stat status{};
    ASSERT_EQ(::fstat(file_.get(), &status), 0);
    // The mask keeps the permission bits along with setuid, setgid and sticky. The expected 0755
    // is the mode given when the copy was created, under a umask such as 022 that takes nothing
    // from it.
    EXPECT_EQ(status.st_mode & 07777, 0755u);
    EXPECT_THROW(CodeSigner::signFile(path_, "com.example.tests", team_), CodeSigningError);

    file_.reset();  // a program open for writing cannot be executed
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child lists the copy's tests instead of running them, which would fork again. If execl
    // fails, _exit(127) leaves without the parent's destructors or buffered output, and the parent
    // sees a status other than 0.
    if (child == 0) {
        const int devnull = ::open("/dev/null", O_WRONLY);
        ::dup2(devnull, 1);
        ::execl(path_.c_str(), path_.c_str(), "--gtest_list_tests", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status2 = 0;
    ASSERT_EQ(::waitpid(child, &status2, 0), child);
    EXPECT_TRUE(WIFEXITED(status2) && WEXITSTATUS(status2) == 0) << "the loader ignores the appended block";
}

TEST_F(SignedProgramFile, AnAlteredByteAnywhereIsRefused) {
    struct stat status{};
    ASSERT_EQ(::fstat(file_.get(), &status), 0);
    const off_t size = status.st_size;
    std::vector<off_t> offsets;
    // Every byte of the block (refused before any hashing), the ELF header, the last
    // bytes of the program, and an even sweep through the code and data between them
    // (each of those costs one hash of the whole file).
    unsigned char length[4] = {};
    ASSERT_EQ(::pread(file_.get(), length, 4, size - 4), 4);
    // The length is big-endian: 00 00 00 EE means a block of 238 bytes. The first byte is widened
    // to off_t because shifting a large value by 24 could overflow an int.
    const off_t blockStart = size - ((off_t{length[0]} << 24) | (length[1] << 16) | (length[2] << 8) | length[3]);
    // Keeps the 64 bytes before the block, used as offsets next, inside the file.
    ASSERT_GT(blockStart, 64);
    for (off_t i = blockStart - 64; i < size; ++i) offsets.push_back(i);
    for (off_t i = 0; i < 64; ++i) offsets.push_back(i);
    // Dividing first and stopping at step 47 keeps the offsets below size: a file of 48,000,000
    // bytes is probed at 1,000,000, 2,000,000 and so on to 47,000,000.
    for (int step = 1; step < 48; ++step) offsets.push_back(size / 48 * step);
    for (off_t offset : offsets) {
        flipByteAt(offset);
        EXPECT_EQ(verify(), std::nullopt) << "offset " << offset << " of " << size;
        // Restored before the next offset, so one byte at a time is wrong and an offset listed
        // twice does no harm.
        flipByteAt(offset);
    }
    EXPECT_TRUE(verify().has_value()) << "every flip was undone";
}

}  // namespace
}  // namespace hushwarden
