/*
 * Tests code identity on real files and live processes. Most tests install copies of a probe
 * program signed with freshly generated keys, two of which the verifier trusts, and then ask for
 * the identity on disk, through a running child or through a sealed bundle. Refusals are checked
 * beside accepted cases that differ in little, so that a failure points at one rule. The last
 * tests use the programs and bundle signed by the build, and compare what those programs print
 * about themselves.
 */
#include "core/authorization/CodeSignatureVerifier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/authorization/ApplicationSigningPolicy.h"
#include "core/authorization/CanonicalTerminalCodeRequirement.h"
#include "core/authorization/testing/ProcessTree.h"
#include "platform/codesign/BundleManifest.h"
#include "platform/codesign/CodeSigner.h"
#include "platform/codesign/CompiledTrustAnchor.h"
#include "platform/codesign/SignatureBlock.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using testing::installProgram;
using testing::probeProgramPath;

// Hashes the file without its last dropTail bytes: with 1000 bytes and a dropTail of 200, the
// first 800 are hashed. The default hashes the whole file. dropTail must not exceed the file's
// size, since the subtraction is unsigned.
Sha256Digest digestOfFile(const std::string& path, std::size_t dropTail = 0) {
    const std::string bytes = testing::readFile(path);
    return Sha256::hash(std::string_view(bytes).substr(0, bytes.size() - dropTail));
}

// Reads the size of the signature block from the file's last four bytes, most significant byte
// first: 0, 0, 1, 44 gives 256 + 44 = 300. The file must hold at least those four bytes.
std::size_t blockSizeOf(const std::string& path) {
    const std::string bytes = testing::readFile(path);
    // Read as unsigned bytes, because a plain char of 128 or more could be negative and spoil the
    // shifted sum.
    const auto* tail = reinterpret_cast<const unsigned char*>(bytes.data() + bytes.size() - 4);
    return (std::size_t{tail[0]} << 24) | (std::size_t{tail[1]} << 16) | (std::size_t{tail[2]} << 8) | tail[3];
}

// Googletest builds a new fixture for each test, so keys, directory and cache are not shared
// between tests and no earlier verification can influence a result.
class SignedPrograms : public ::testing::Test {
protected:
    // Installs the probe under the given name in the test's own directory. A null key stands for
    // an unsigned program, and the identifier is then passed as an empty string.
    std::string program(const std::string& name, const std::string& identifier, const P256PrivateKey* key) {
        const std::string path = directory_ / name;
        installProgram(probeProgramPath(), path, identifier, key);
        return path;
    }

    testing::TempDirectory directory_;
    const P256PrivateKey team_ = P256PrivateKey::generate();
    const P256PrivateKey otherTeam_ = P256PrivateKey::generate();
    const P256PrivateKey untrusted_ = P256PrivateKey::generate();
    // Members are initialised in declaration order, so both keys must stay above this line.
    // untrusted_ is left out on purpose: its signatures are well made but belong to no trusted
    // team.
    const CodeSignatureVerifier verifier_{testing::anchorsOf({&team_, &otherTeam_}), std::make_shared<VerificationCache>()};
    const std::string team = teamIdentifierOf(team_.publicKey());
};

TEST_F(SignedPrograms, IdentifiesTeamSignedAndPlatformProgramsOnDisk) {
    const std::string helper = program("helper", "com.hushwarden.Hushwarden.shell-helper", &team_);
    const auto identity = verifier_.identity(helper);
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->identifier, "com.hushwarden.Hushwarden.shell-helper");
    EXPECT_EQ(identity->teamIdentifier, team);
    // The expected hash leaves the signature block out, as the code hash covers only the bytes
    // that are signed.
    const Sha256Digest cdhash = digestOfFile(helper, blockSizeOf(helper));
    EXPECT_EQ(identity->uniqueHash, std::vector<unsigned char>(cdhash.begin(), cdhash.end()));

    // A platform program has no block to leave out, so its hash is that of the whole file. It is
    // asked for under /bin and hashed under /usr/bin, so both paths must lead to the same file.
    const auto zsh = verifier_.identity("/bin/zsh");
    ASSERT_TRUE(zsh.has_value());
    EXPECT_EQ(zsh->identifier, "zsh");
    EXPECT_EQ(zsh->teamIdentifier, std::nullopt);
    const Sha256Digest zshDigest = digestOfFile("/usr/bin/zsh");
    EXPECT_EQ(zsh->uniqueHash, std::vector<unsigned char>(zshDigest.begin(), zshDigest.end()));

    EXPECT_EQ(verifier_.identity(program("unsigned", "", nullptr)), std::nullopt);
    // Signed, but with a key the verifier does not know, which must count no more than being
    // unsigned.
    EXPECT_EQ(verifier_.identity(program("stranger", "com.example", &untrusted_)), std::nullopt);
    EXPECT_EQ(verifier_.identity(directory_ / "missing"), std::nullopt);
    EXPECT_EQ(verifier_.identity("relative/helper"), std::nullopt);
}

TEST_F(SignedPrograms, CanonicalIdentitiesOfTerminals) {
    const auto script = CanonicalTerminalCodeRequirement::identity("/usr/bin/script", verifier_);
    ASSERT_TRUE(script.has_value());
    EXPECT_EQ(script->signingIdentifier, "script");
    EXPECT_EQ(script->signerKind, ApprovedTerminalSignerKind::platform);
    const std::string platformText = R"(anchor platform and identifier "script")";
    EXPECT_EQ(script->requirementData, std::vector<unsigned char>(platformText.begin(), platformText.end()));

    const auto terminal =
        CanonicalTerminalCodeRequirement::identity(program("terminal", "org.example.term", &team_), verifier_);
    ASSERT_TRUE(terminal.has_value());
    EXPECT_EQ(terminal->signerKind, ApprovedTerminalSignerKind::developer);
    EXPECT_EQ(terminal->teamIdentifier, team);
    // The raw string ends with the quote that opens the team, so only the closing quote is added
    // after it.
    const std::string developerText = R"(anchor developer and identifier "org.example.term" and team ")" + team + "\"";
    EXPECT_EQ(terminal->requirementData, std::vector<unsigned char>(developerText.begin(), developerText.end()));

    EXPECT_EQ(CanonicalTerminalCodeRequirement::identity(program("plain", "", nullptr), verifier_), std::nullopt);
    EXPECT_EQ(CanonicalTerminalCodeRequirement::identity(program("foreign", "org.example", &untrusted_), verifier_),
              std::nullopt);
}

// One row of the peer table. The label becomes part of the test's name, so it may hold only
// letters and digits.
struct PeerCase {
    const char* label;
    const char* peerIdentifier;  // nullptr: unsigned
    // Has no effect on an unsigned peer. The other team is trusted too, so its signature verifies
    // and only the comparison of teams can refuse it.
    bool peerOfOtherTeam;
    const char* expectedIdentifier;
    bool ownWithoutTeam;
    bool ownOfUntrustedTeam;
    bool matches;
};

// The fixture supplies the keys and the verifier; the parameter interface adds GetParam without a
// second Test base.
class PeerCheck : public SignedPrograms, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(PeerCheck, RequiresOurTeamAndTheExpectedIdentifier) {
    const PeerCase& c = GetParam();
    const std::string peer = program("peer", c.peerIdentifier != nullptr ? c.peerIdentifier : "",
                                     c.peerIdentifier == nullptr ? nullptr : c.peerOfOtherTeam ? &otherTeam_ : &team_);
    testing::ChildProcess running({peer, "wrap", "-", "/usr/bin/sleep", "30"});
    ASSERT_TRUE(running.waitUntilRunning());

    // The hash is made up: the peer check reads only the identifier and team of the own identity.
    CodeSignatureIdentity own{"com.hushwarden.app", {1, 2, 3}, team};
    if (c.ownWithoutTeam) own.teamIdentifier.reset();
    // Runs after the reset above, so a row that set both flags would test the untrusted team.
    if (c.ownOfUntrustedTeam) own.teamIdentifier = teamIdentifierOf(untrusted_.publicKey());
    EXPECT_EQ(verifier_.peerMatchesTeamComponent(running.pid(), c.expectedIdentifier, own), c.matches);
}

constexpr const char* kHelperId = "com.hushwarden.Hushwarden.shell-helper";

// Each later row changes one input of the first, and they stop at different points. The expected
// identifier with a space fails the identifier rule, and an own identity without a trusted team is
// refused, both before the peer is opened. The unsigned peer fails verification, while the other
// identifier and the other trusted team get as far as the final comparison.
INSTANTIATE_TEST_SUITE_P(
    Peers, PeerCheck,
    ::testing::Values(PeerCase{"SameTeamAndIdentifier", kHelperId, false, kHelperId, false, false, true},
                      PeerCase{"AnotherIdentifier", "com.hushwarden.Hushwarden.cli", false, kHelperId, false, false, false},
                      PeerCase{"AnotherTrustedTeam", kHelperId, true, kHelperId, false, false, false},
                      PeerCase{"Unsigned", nullptr, false, kHelperId, false, false, false},
                      PeerCase{"OwnIdentityWithoutTeam", kHelperId, false, kHelperId, true, false, false},
                      PeerCase{"OwnTeamNotTrusted", kHelperId, false, kHelperId, false, true, false},
                      PeerCase{"InvalidExpectedIdentifier", kHelperId, false, "com hushwarden", false, false, false}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

TEST_F(SignedPrograms, RunningIdentityFollowsTheRunningFileAndItsProcess) {
    const std::string helper = program("helper", kHelperId, &team_);
    pid_t gone = -1;
    {
        testing::ChildProcess running({helper, "wrap", "-", "/usr/bin/sleep", "30"});
        ASSERT_TRUE(running.waitUntilRunning());
        const auto identity = verifier_.runningIdentity(running.pid());
        ASSERT_TRUE(identity.has_value());
        // Compares the hash as well, so the running file and the file on disk must be the same
        // signed code.
        EXPECT_EQ(identity, verifier_.identity(helper));
        // Kept beyond the block, whose end destroys the child, so that the pid can be asked about
        // once its process is gone.
        gone = running.pid();
    }
    EXPECT_EQ(verifier_.runningIdentity(gone), std::nullopt);
    EXPECT_EQ(verifier_.runningIdentity(::getpid()), std::nullopt) << "this test program is not signed";
    // This test program has no identity of its own, so the answer is false before the peer is
    // looked at.
    EXPECT_FALSE(verifier_.peerMatchesCurrentTeamComponent(gone, kHelperId));
}

// A bundle whose manifest seals the program that runs from it.
class SealedApplication : public SignedPrograms {
protected:
    void SetUp() override {
        bundle_ = directory_ / "Hushwarden.app";
        // Parents come before their children, and the empty entry creates the bundle folder
        // itself.
        for (const char* folder : {"", "/Contents", "/Contents/bin", "/Contents/Resources"}) {
            testing::makeDirectory(bundle_ + folder, 0755);
        }
        application_ = bundle_ + "/Contents/bin/Hushwarden";
        installProgram(probeProgramPath(), application_, "com.hushwarden.app", &team_);
        testing::writeFile(bundle_ + "/Contents/Resources/hush-warden.zsh", "plugin", 0644);
    }

    // Call it after the bundle's files are in place, since the manifest is compared with the
    // digest of the program. The default identifier is the one SetUp signs the application with;
    // another one makes a validly signed manifest that does not fit.
    void seal(const P256PrivateKey& key, const std::string& identifier = "com.hushwarden.app") const {
        const UniqueFd folder(::open(bundle_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        BundleManifest::seal(folder, identifier, key);
    }

    // The child lives until the return, so the check sees a live process. The bundle is bundle_
    // even for a program outside it. A program that does not start gives nothing, just like a
    // refused one.
    [[nodiscard]] std::optional<CodeSignatureIdentity> identityOfRunning(const std::string& program) const {
        testing::ChildProcess running({program, "wrap", "-", "/usr/bin/sleep", "30"});
        if (!running.waitUntilRunning()) return std::nullopt;
        return verifier_.runningIdentityRequiringSealedManifest(running.pid(), bundle_);
    }

    std::string bundle_;
    std::string application_;
};

TEST_F(SealedApplication, HasItsIdentityOnlyWhenItsOwnManifestSealsIt) {
    EXPECT_FALSE(ApplicationSigningPolicy::hasSafeBundleManifestFile(bundle_));
    EXPECT_EQ(identityOfRunning(application_), std::nullopt) << "no manifest yet";
    seal(team_);
    EXPECT_TRUE(ApplicationSigningPolicy::hasSafeBundleManifestFile(bundle_));
    const auto identity = identityOfRunning(application_);
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity, verifier_.identity(application_));

    const std::string outside = directory_ / "Hushwarden";
    // The copy has the application's name but its path does not start with the bundle's folder,
    // and that alone is enough to refuse it.
    installProgram(application_, outside);
    EXPECT_EQ(identityOfRunning(outside), std::nullopt) << "a copy outside the bundle is not sealed by it";
}

TEST_F(SealedApplication, RefusesAManifestOfAnotherTeamOrIdentifierOrAnotherProgram) {
    // This manifest verifies, because the other team is trusted; it is refused because its team is
    // not that of the running program.
    seal(otherTeam_);
    EXPECT_EQ(identityOfRunning(application_), std::nullopt);
    seal(team_, "com.hushwarden.other");
    EXPECT_EQ(identityOfRunning(application_), std::nullopt);

    // Team and identifier fit again, which leaves the program's digest as the only reason for the
    // refusal below.
    seal(team_);
    // Replaced after sealing by another build of the team: validly signed, but not the
    // program the manifest sealed.
    ASSERT_EQ(::unlink(application_.c_str()), 0);
    installProgram(probeProgramPath(), application_);
    // The byte must change before signing: changed afterwards, it would break the signature and
    // the test would no longer reach the manifest's digest.
    testing::alterMarkerByte(application_);
    CodeSigner::signFile(application_, "com.hushwarden.app", team_);
    // Shows that the new signature is good, so the refusal that follows comes from the manifest.
    ASSERT_TRUE(verifier_.identity(application_).has_value());
    EXPECT_EQ(identityOfRunning(application_), std::nullopt);
}

// The build's own signing, end to end: the probe signed by the build with the build's
// team, the bundle sealed by the build, the anchor compiled in.
TEST(BuildSignedPrograms, VerifyAgainstTheCompiledAnchor) {
    // Must come first, as front() below needs at least one anchor.
    if (compiledTrustAnchors().empty()) GTEST_SKIP() << "an unsigned build (HUSHWARDEN_SIGN=OFF)";
    const std::string buildTeam = compiledTrustAnchors().anchors().front().teamIdentifier();
    const CodeSignatureVerifier verifier;
    const auto identity = verifier.identity(HUSHWARDEN_SIGNED_PROBE);
    ASSERT_TRUE(identity.has_value());
    EXPECT_EQ(identity->identifier, "com.hushwarden.app");
    EXPECT_EQ(identity->teamIdentifier, buildTeam);

    EXPECT_EQ(testing::outputOf({HUSHWARDEN_SIGNED_PROBE, "identity"}), "com.hushwarden.app " + buildTeam + "\n");
    testing::TempDirectory directory;
    const std::string altered = directory / "altered";
    installProgram(HUSHWARDEN_SIGNED_PROBE, altered);
    // Not signed again, unlike the replaced program in the bundle test, so the signature no longer
    // covers these bytes.
    testing::alterMarkerByte(altered);
    EXPECT_EQ(testing::outputOf({altered, "identity"}), "none\n") << "an altered copy no longer has the identity";

    const std::string bundle = HUSHWARDEN_TEST_BUNDLE;
    const std::string application = bundle + "/Contents/bin/Hushwarden";
    EXPECT_EQ(testing::outputOf({application, "sealed-identity", bundle}), "com.hushwarden.app " + buildTeam + "\n");
    EXPECT_EQ(testing::outputOf({HUSHWARDEN_SIGNED_PROBE, "sealed-identity", bundle}), "none\n")
        << "the same program outside the bundle is not sealed by it";
    const UniqueFd folder(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto sealed = BundleManifest::readVerified(folder, compiledTrustAnchors());
    ASSERT_TRUE(sealed.has_value());
    EXPECT_TRUE(BundleManifest::matchesBundle(*sealed, folder));

    // The application asks whether its peer is the build's own program of that identifier.
    testing::ChildProcess peer({HUSHWARDEN_SIGNED_PROBE, "wrap", "-", "/usr/bin/sleep", "30"});
    ASSERT_TRUE(peer.waitUntilRunning());
    EXPECT_EQ(testing::outputOf({application, "check-peer", std::to_string(peer.pid()), "com.hushwarden.app"}), "yes\n");
    // The same peer with another identifier, so a shared team alone is not enough.
    EXPECT_EQ(testing::outputOf({application, "check-peer", std::to_string(peer.pid()), "com.hushwarden.Hushwarden.cli"}),
              "no\n");
    // The peer is now this test program, which is unsigned.
    EXPECT_EQ(testing::outputOf({application, "check-peer", std::to_string(::getpid()), "com.hushwarden.app"}), "no\n");
}

// The running program cannot change while it runs, so a verifier finds its own identity
// once: asked again, and for every peer it checks, it does not read its program again. A
// new verifier reads it afresh, once even when several threads ask it first at the same
// time. The probe counts the reads of its own file through the verification cache.
TEST(BuildSignedPrograms, FindTheirOwnIdentityOncePerVerifier) {
    // A failed lookup is not stored and would be repeated, so counting reads makes sense only for
    // a signed program.
    if (compiledTrustAnchors().empty()) GTEST_SKIP() << "an unsigned build (HUSHWARDEN_SIGN=OFF)";
    // The verifier holds its mutex while it reads the program, so threads that ask together wait
    // and then find the stored identity.
    EXPECT_EQ(testing::outputOf({HUSHWARDEN_SIGNED_PROBE, "own-identity-reads", "8"}), "1 2 3 same\n");
}

}  // namespace
}  // namespace hushwarden
