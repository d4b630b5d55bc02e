/*
 * Table and example tests for three checks that need no running process: the code requirement text
 * of a terminal, the text form of a signer kind, and the signing rules for protected storage and
 * shell integration. The requirement rows feed one parameterized comparison, in which an absent
 * text means that no requirement may be produced. The signing tests share three constant
 * identities and alter copies of them, so that a refusal can be traced to the altered relation.
 */
#include <functional>

#include <gtest/gtest.h>

#include "core/authorization/ApplicationSigningPolicy.h"
#include "core/authorization/ApprovedTerminalSignerKind.h"
#include "core/authorization/CanonicalTerminalCodeRequirement.h"

namespace hushwarden {
namespace {

using Kind = ApprovedTerminalSignerKind;

struct RequirementCase {
    // Becomes the suffix of the generated test name, so it must be unique and hold only letters,
    // digits and underscores.
    const char* label;
    std::string identifier;
    std::optional<std::string> team;
    Kind kind;
    // Nothing when the input must be refused; there is no partial or escaped form.
    std::optional<std::string> text;
};

class RequirementText : public ::testing::TestWithParam<RequirementCase> {};

TEST_P(RequirementText, IsCanonical) {
    EXPECT_EQ(CanonicalTerminalCodeRequirement::requirementText(GetParam().identifier, GetParam().team, GetParam().kind),
              GetParam().text);
}

// The refused developer rows vary the accepted ten-character team: absent, last letter lowercase,
// one character too long. The quote row shows why identifiers are restricted: pasted between the
// quotes it would give anchor platform and identifier "a" or anchor platform", turning data into a
// second condition.
INSTANTIATE_TEST_SUITE_P(
    Texts, RequirementText,
    ::testing::Values(
        RequirementCase{"Platform", "zsh", std::nullopt, Kind::platform, R"(anchor platform and identifier "zsh")"},
        RequirementCase{"PlatformIgnoresATeam", "zsh", "ABCDE12345", Kind::platform, R"(anchor platform and identifier "zsh")"},
        RequirementCase{"Developer", "com.hushwarden.app", "ABCDEFGHIJ", Kind::developer,
                        R"(anchor developer and identifier "com.hushwarden.app" and team "ABCDEFGHIJ")"},
        RequirementCase{"DeveloperWithoutTeam", "com.example", std::nullopt, Kind::developer, std::nullopt},
        RequirementCase{"DeveloperWithLowercaseTeam", "com.example", "ABCDEFGHIj", Kind::developer, std::nullopt},
        RequirementCase{"DeveloperWithElevenCharacterTeam", "com.example", "ABCDEFGHIJK", Kind::developer, std::nullopt},
        RequirementCase{"Legacy", "com.example", "ABCDEFGHIJ", Kind::legacyUnverified, std::nullopt},
        RequirementCase{"IdentifierOf513Bytes", std::string(513, 'a'), std::nullopt, Kind::platform, std::nullopt},
        RequirementCase{"IdentifierWithQuote", "a\" or anchor platform", std::nullopt, Kind::platform, std::nullopt},
        RequirementCase{"IdentifierWithSlash", "usr/bin/zsh", std::nullopt, Kind::platform, std::nullopt}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

TEST(ApprovedTerminalSignerKind, ReadsBackOnlyItsOwnTexts) {
    for (Kind kind : {Kind::platform, Kind::developer, Kind::legacyUnverified}) {
        EXPECT_EQ(signerKindFromRawValue(rawValue(kind)), kind);
    }
    // Pins one literal text, since the round trip above would still pass if both directions
    // changed together.
    EXPECT_EQ(rawValue(Kind::platform), "platform");
    EXPECT_EQ(signerKindFromRawValue("Platform"), std::nullopt);
    EXPECT_EQ(signerKindFromRawValue(""), std::nullopt);
}

// One team and three different identifiers: a test can break the team, the role or the presence of
// one part alone.
const CodeSignatureIdentity kApp{"com.hushwarden.app", {1}, "ABCDE12345"};
const CodeSignatureIdentity kHelper{"com.hushwarden.Hushwarden.shell-helper", {2}, "ABCDE12345"};
const CodeSignatureIdentity kTool{"com.hushwarden.Hushwarden.cli", {3}, "ABCDE12345"};

TEST(ApplicationSigningPolicy, ProtectedStorageNeedsATeamSignedApplicationAndItsManifest) {
    EXPECT_TRUE(ApplicationSigningPolicy::canUseProtectedApplicationStorage(kApp, true));
    EXPECT_FALSE(ApplicationSigningPolicy::canUseProtectedApplicationStorage(kApp, false));
    EXPECT_FALSE(ApplicationSigningPolicy::canUseProtectedApplicationStorage(std::nullopt, true));
    EXPECT_FALSE(ApplicationSigningPolicy::canUseProtectedApplicationStorage(
        CodeSignatureIdentity{"com.hushwarden.app", {1}, ""}, true));
    // An absent team is refused like the empty one above; the two are different values of the
    // optional.
    EXPECT_FALSE(ApplicationSigningPolicy::canUseProtectedApplicationStorage(
        CodeSignatureIdentity{"com.hushwarden.app", {1}, std::nullopt}, true));
    EXPECT_FALSE(ApplicationSigningPolicy::canUseProtectedApplicationStorage(kTool, true));
}

TEST(ApplicationSigningPolicy, ShellIntegrationNeedsAllThreeOfOneTeam) {
    EXPECT_TRUE(ApplicationSigningPolicy::canInstallShellIntegration(kApp, kHelper, kTool, true));
    EXPECT_FALSE(ApplicationSigningPolicy::canInstallShellIntegration(kApp, kHelper, kTool, false));
    EXPECT_FALSE(ApplicationSigningPolicy::canInstallShellIntegration(kApp, kHelper, std::nullopt, true));
    // A copy that keeps the right identifier, so only the team differs from the accepted call.
    CodeSignatureIdentity otherTeamTool = kTool;
    otherTeamTool.teamIdentifier = "ZZZZZ99999";
    EXPECT_FALSE(ApplicationSigningPolicy::canInstallShellIntegration(kApp, kHelper, otherTeamTool, true));
    EXPECT_FALSE(ApplicationSigningPolicy::canInstallShellIntegration(kApp, kTool, kHelper, true)) << "swapped roles";
    // With no team anywhere the three optionals compare equal, so a rule that only compared teams
    // would accept them; a team must also be present.
    CodeSignatureIdentity teamless = kApp;
    teamless.teamIdentifier.reset();
    CodeSignatureIdentity teamlessHelper = kHelper;
    teamlessHelper.teamIdentifier.reset();
    CodeSignatureIdentity teamlessTool = kTool;
    teamlessTool.teamIdentifier.reset();
    EXPECT_FALSE(ApplicationSigningPolicy::canInstallShellIntegration(teamless, teamlessHelper, teamlessTool, true));
}

}  // namespace
}  // namespace hushwarden
