/*
 * Checks the translation from terminal settings and store levels into the log's types. A table of
 * terminals runs through one parameterized test, where an empty expected authority means that the
 * call must fail with an integrity failure. Separate tests cover the overload that takes a whole
 * record and the text of the protection levels.
 */
#include "app/modelrules/AuditDetails.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/activity/testing/AuditTestSupport.h"

namespace hushwarden {
namespace {

using namespace audit_test;
using S = ApprovedTerminalSignerKind;

struct TerminalCase {
    const char* label;
    std::string displayName;
    ApprovedTerminalSignerKind signer;
    std::optional<std::string> team;
    std::optional<AuditTerminalAuthority> expected;  // nothing: refused
};

class TerminalDetailRule : public ::testing::TestWithParam<TerminalCase> {};

TEST_P(TerminalDetailRule, DerivesTheAuthorityAndChecksTheName) {
    const TerminalCase& c = GetParam();
    // Wrapped in a lambda so that a refusal is raised inside expectIntegrityFailure and not before
    // it; both branches then make the same call.
    const auto make = [&] { return auditTerminalDetail(AuditTerminalAction::added, c.displayName, c.signer, c.team); };
    if (c.expected) {
        const AuditTerminalDetail detail = make();
        EXPECT_EQ(detail.authority(), *c.expected);
        EXPECT_EQ(detail.displayName(), c.displayName);
    } else {
        expectIntegrityFailure([&] { (void)make(); });
    }
}

const auto kPlatform = AuditTerminalAuthority::platform();
const auto kTeam = AuditTerminalAuthority::developerTeam("ABCDE12345");

// The three malformed teams each change one thing about the accepted "ABCDE12345": its case, or
// its length by one either way. The last row uses a platform signer, which needs no team, so its
// refusal comes from the name.
INSTANTIATE_TEST_SUITE_P(
    Terminals, TerminalDetailRule,
    ::testing::Values(
        TerminalCase{"PlatformIgnoresStoredTeam", "Console", S::platform, "ABCDE12345", kPlatform},
        TerminalCase{"DeveloperWithTeam", "Kitty", S::developer, "ABCDE12345", kTeam},
        TerminalCase{"DeveloperWithoutTeam", "Kitty", S::developer, std::nullopt, std::nullopt},
        TerminalCase{"LegacyUnverified", "Old", S::legacyUnverified, std::nullopt, std::nullopt},
        TerminalCase{"LowercaseTeam", "Kitty", S::developer, "abcde12345", std::nullopt},
        TerminalCase{"TeamOfNine", "Kitty", S::developer, "ABCDE1234", std::nullopt},
        TerminalCase{"TeamOfEleven", "Kitty", S::developer, "ABCDE123456", std::nullopt},
        TerminalCase{"LineBreakInName", "A\nB", S::platform, std::nullopt, std::nullopt}),
    byLabel);

TEST(AuditTerminalDetailOfARecord, TakesTheRecordsNameKindAndTeam) {
    ApprovedTerminal terminal;
    terminal.displayName = "Kitty";
    terminal.signerKind = S::developer;
    terminal.teamIdentifier = "ABCDE12345";
    EXPECT_EQ(auditTerminalDetail(AuditTerminalAction::removed, terminal),
              AuditTerminalDetail(AuditTerminalAction::removed, "Kitty", kTeam));
    // The team stays set here, unlike in the table's legacy row, so the signer kind alone causes
    // the refusal.
    terminal.signerKind = S::legacyUnverified;
    expectIntegrityFailure([&] { (void)auditTerminalDetail(AuditTerminalAction::removed, terminal); });
}

// The log and the store write a level as the same text: a level recorded from either
// reads back as the other's.
TEST(AuditReleaseProtectionLevelOfTheStore, KeepsTheWrittenName) {
    // The levels are listed by hand; a new one is not covered until it is added here.
    for (const auto level : {SecretReleaseProtectionLevel::requireConfirmation, SecretReleaseProtectionLevel::whileUnlocked}) {
        EXPECT_EQ(rawValue(auditReleaseProtectionLevel(level)), rawValue(level));
    }
}

}  // namespace
}  // namespace hushwarden
