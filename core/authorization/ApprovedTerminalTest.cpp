/*
 * Checks how a terminal record is written to and read from JSON, turned into labels, compared at
 * confirmation and merged with discovered terminals. The JSON tests run in both directions,
 * because a member left out on writing must be understood when it is missing on reading. The label
 * tests build on the text cleaning: names are first brought to one line and then shortened. The
 * merge tests call the step that does no validation, and its name order ignores case, unlike the
 * canonical order of the stored settings.
 */
#include "core/authorization/ApprovedTerminal.h"

#include <gtest/gtest.h>

#include "core/authorization/ShellAuthorizationPolicy.h"
#include "core/authorization/testing/TerminalRecords.h"
#include "core/model/CanonicalJson.h"
#include "tests/testkit/Errors.h"

namespace hushwarden {
namespace {

using testing::legacyTerminal;
using testing::validTerminal;

// ---------------------------------------------------------------------------------
// JSON form

TEST(ApprovedTerminalJson, RoundTripsEveryKindAndLeavesAbsentValuesOut) {
    for (const ApprovedTerminal& record : {validTerminal("XTerm", "xterm"), validTerminal("Kitty", "kitty", "ABCDE12345"),
                                           legacyTerminal("Old Terminal", "com.example.old")}) {
        const nlohmann::json json = record.toJson();
        // Goes through encoded text and not just the json value, so the round trip covers the
        // written form as well.
        EXPECT_EQ(ApprovedTerminal::fromJson(CanonicalJson::parse(CanonicalJson::encode(json))), record);
        EXPECT_EQ(json.contains("teamIdentifier"), record.teamIdentifier.has_value());
        // A legacy entry never carries a kind, so it can never be read back as verified.
        EXPECT_EQ(json.contains("signerKind"), record.signerKind != ApprovedTerminalSignerKind::legacyUnverified);
    }
    ApprovedTerminal anonymous = legacyTerminal("Old", "x");
    // A record without an identifier leaves the key out instead of writing null, and must still
    // read back as equal.
    anonymous.bundleIdentifier.reset();
    EXPECT_FALSE(anonymous.toJson().contains("bundleIdentifier"));
    EXPECT_EQ(ApprovedTerminal::fromJson(anonymous.toJson()), anonymous);
}

TEST(ApprovedTerminalJson, ReadsLegacyKindsAndRefusesMalformedMembers) {
    const nlohmann::json base = validTerminal("XTerm", "xterm").toJson();
    // Both helpers change a copy of the valid base, so each case differs from it in one member
    // only.
    auto with = [&](const char* key, nlohmann::json value) {
        nlohmann::json changed = base;
        changed[key] = std::move(value);
        return changed;
    };
    auto without = [&](const char* key) {
        nlohmann::json changed = base;
        changed.erase(key);
        return changed;
    };
    // A missing kind, null and the explicit legacy text all read as legacyUnverified. Writing
    // drops the key, so the three forms become one.
    for (const nlohmann::json& legacy : {without("signerKind"), with("signerKind", nullptr),
                                         with("signerKind", "legacyUnverified")}) {
        const ApprovedTerminal record = ApprovedTerminal::fromJson(legacy);
        EXPECT_EQ(record.signerKind, ApprovedTerminalSignerKind::legacyUnverified);
        EXPECT_FALSE(record.toJson().contains("signerKind"));
    }
    // Null counts as absent for this optional member, whereas a null path is refused below.
    EXPECT_EQ(ApprovedTerminal::fromJson(with("teamIdentifier", nullptr)).teamIdentifier, std::nullopt);
    const std::string id = base["id"];
    std::string lower = id;
    // The cast to unsigned char is needed because std::tolower is undefined for negative char
    // values. The id is read in either case and comes back spelled as in the base.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(ApprovedTerminal::fromJson(with("id", lower)).id.uuidString(), id);

    // An unknown kind is an error and does not fall back to legacy; "Platform" fails on its
    // capital letter alone. The text "true" is not converted to a bool, and the missing members
    // have no default.
    for (const nlohmann::json& bad :
         {with("signerKind", "Platform"), with("signerKind", "applePlatform"), with("id", "not-a-uuid"),
          with("designatedRequirement", "!!!"), with("isEnabled", "true"), with("path", nullptr),
          without("wasManuallyAdded"), without("displayName"), nlohmann::json::array()}) {
        // Accepts whichever decode error code is thrown; the JSON is printed to tell the cases
        // apart.
        EXPECT_TRUE(hushwarden::testing::thrownCode<JsonDecodeError>([&] { (void)ApprovedTerminal::fromJson(bad); }))
            << bad.dump();
    }
}

TEST(ApprovedTerminalLabels, NameTheSigningAuthority) {
    ApprovedTerminal record = validTerminal("Kitty", "kitty", "ABCDE12345");
    EXPECT_EQ(record.signingAuthorityLabel(), "Team ABCDE12345");
    // A developer record that lost its team gets a label of its own, not the "Unverified" of
    // legacy entries.
    record.teamIdentifier.reset();
    EXPECT_EQ(record.signingAuthorityLabel(), "Invalid Team");
    EXPECT_EQ(validTerminal("XTerm", "xterm").signingAuthorityLabel(), "System");
    EXPECT_EQ(legacyTerminal("Old", "old").signingAuthorityLabel(), "Unverified");
    EXPECT_EQ(validTerminal("XTerm", "xterm").securityIdentityLabel(), "[System] xterm \xE2\x80\x94 /usr/bin/xterm");
}

// ---------------------------------------------------------------------------------
// Texts

std::string repeated(char c, std::size_t count) { return std::string(count, c); }

TEST(TerminalIdentityText, CleansToOneLine) {
    // E2 80 8B is a zero-width space. It counts as a separator, which splits "Terminal" in two;
    // runs of separators shrink to one space and the ends are trimmed.
    EXPECT_EQ(TerminalIdentityTextPolicy::sanitized(" \tMy\nTerm\xE2\x80\x8Binal   Pro \r", 120), "My Term inal Pro");
    // The literal is split because "\xAEb" would be read as a single hex escape.
    EXPECT_EQ(TerminalIdentityTextPolicy::sanitized("a\xE2\x80\xAE" "b", 120), "a b");  // right-to-left override
    EXPECT_EQ(TerminalIdentityTextPolicy::sanitized(" \t\n\xE2\x80\x8B ", 120), "");
    // Characters are user-perceived: "e" with a combining accent counts once.
    const std::string accented = "e\xCC\x81";
    // 130 characters of 3 bytes each are cut to 120 characters, 360 bytes, and no accent is parted
    // from its letter.
    std::string long_;
    for (int i = 0; i < 130; ++i) long_ += accented;
    std::string expected;
    for (int i = 0; i < 120; ++i) expected += accented;
    EXPECT_EQ(TerminalIdentityTextPolicy::sanitized(long_, 120), expected);
    // A byte that is not valid UTF-8 is replaced by U+FFFD (EF BF BD) and not dropped.
    EXPECT_EQ(TerminalIdentityTextPolicy::sanitized("abc\xFF", 120), "abc\xEF\xBF\xBD");
}

// This check refuses where sanitized would repair. Empty text passes here; that a name must not be
// empty is a rule of the record validation.
TEST(TerminalIdentityText, SafeStoredTextAllowsOnlyPlainSpaces) {
    EXPECT_TRUE(TerminalIdentityTextPolicy::isSafeStoredText("Quiet Terminal 2"));
    EXPECT_TRUE(TerminalIdentityTextPolicy::isSafeStoredText(""));
    for (const char* unsafe : {"Quiet\tTerminal", "Quiet\xC2\xA0Terminal", "Quiet\xE2\x80\xA8", "a\xE2\x80\x8B",
                               "line\n", "bad\xFF"}) {
        EXPECT_FALSE(TerminalIdentityTextPolicy::isSafeStoredText(unsafe)) << unsafe;
    }
}

// The table fills these fields by position, so their order must match the rows.
struct LabelCase {
    const char* label;
    std::optional<std::string> identifier;
    std::optional<std::string> team;
    // Having no kind gives the same "[Unverified]" label as the legacy kind.
    std::optional<ApprovedTerminalSignerKind> kind;
    std::string path;
    std::string expected;
};

class PromptLabel : public ::testing::TestWithParam<LabelCase> {};

TEST_P(PromptLabel, Builds) {
    const LabelCase& c = GetParam();
    EXPECT_EQ(TerminalIdentityTextPolicy::promptLabel(c.identifier, c.team, c.kind, c.path), c.expected);
}

const std::string kDash = " \xE2\x80\x94 ";
const std::string kEllipsis = "\xE2\x80\xA6";
// 21 + 2 + 20 = 43 characters, one over the limit for names. The cut drops the two b's: 21, the
// ellipsis and 20 make 42.
const std::string k43 = repeated('a', 21) + repeated('b', 2) + repeated('c', 20);
// 1 + 25 + 2 + 25 = 53, one over the limit for paths. Without the q's, 26 in front, the ellipsis
// and 25 behind make 52.
const std::string k53Path = "/" + repeated('p', 25) + repeated('q', 2) + repeated('r', 25);

// A platform label ignores the team, and a team is cut to ten characters. An identifier that is
// blank after cleaning counts as absent. An empty path still leaves the dash at the end.
INSTANTIATE_TEST_SUITE_P(
    Cases, PromptLabel,
    ::testing::Values(
        LabelCase{"Platform", "xterm", "IGNORED", ApprovedTerminalSignerKind::platform, "/usr/bin/xterm",
                  "[System] xterm" + kDash + "/usr/bin/xterm"},
        LabelCase{"NoIdentifier", std::nullopt, std::nullopt, std::nullopt, "/x",
                  "[Unverified] approved terminal" + kDash + "/x"},
        LabelCase{"BlankIdentifier", " \t\n\xE2\x80\x8B", std::nullopt, ApprovedTerminalSignerKind::legacyUnverified,
                  "", "[Unverified] approved terminal" + kDash},
        LabelCase{"TeamUnknown", "k", std::nullopt, ApprovedTerminalSignerKind::developer, "/k",
                  "[Team unknown] k" + kDash + "/k"},
        LabelCase{"TeamCut", "k", "ABCDE12345XY", ApprovedTerminalSignerKind::developer, "/k",
                  "[Team ABCDE12345] k" + kDash + "/k"},
        LabelCase{"Name42", repeated('n', 42), std::nullopt, ApprovedTerminalSignerKind::platform, "/p",
                  "[System] " + repeated('n', 42) + kDash + "/p"},
        LabelCase{"Name43", k43, std::nullopt, ApprovedTerminalSignerKind::platform, "/p",
                  "[System] " + repeated('a', 21) + kEllipsis + repeated('c', 20) + kDash + "/p"},
        LabelCase{"Path52", "t", std::nullopt, ApprovedTerminalSignerKind::platform, "/" + repeated('p', 51),
                  "[System] t" + kDash + "/" + repeated('p', 51)},
        LabelCase{"Path53", "t", std::nullopt, ApprovedTerminalSignerKind::platform, k53Path,
                  "[System] t" + kDash + "/" + repeated('p', 25) + kEllipsis + repeated('r', 25)}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

TEST(PromptLabel, OfAnAuthorizedTerminalShowsItsIdentityOnOneLine) {
    AuthorizedTerminalContext context;
    // The line break would let the identifier imitate a second label. Cleaning turns it into a
    // space, so "[System] xterm" stays behind the real team on the same line.
    context.signingIdentifier = "kitty\n[System] xterm";
    context.teamIdentifier = "ABCDE12345";
    context.signerKind = ApprovedTerminalSignerKind::developer;
    context.executablePath = "/home/u/bin/kitty";
    EXPECT_EQ(context.promptLabel(), "[Team ABCDE12345] kitty [System] xterm" + kDash + "/home/u/bin/kitty");
}

// ---------------------------------------------------------------------------------
// Confirmation and the unvalidated merge

TEST(TerminalApprovalConfirmation, ComparesIdentityOnly) {
    const ApprovedTerminal reviewed = validTerminal("Caf\xC3\xA9", "kitty", "ABCDE12345");
    ApprovedTerminal again = reviewed;
    again.id = Uuid::random();
    again.isEnabled = !reviewed.isEnabled;
    again.wasManuallyAdded = !reviewed.wasManuallyAdded;
    // The reviewed name has é as one code point (C3 A9), this one has e plus a combining accent.
    // The bytes differ, yet the names must match.
    again.displayName = "Cafe\xCC\x81";  // canonically equivalent
    EXPECT_TRUE(TerminalApprovalConfirmationPolicy::matchesReviewedIdentity(reviewed, again));

    ApprovedTerminal moved = reviewed;
    moved.path = "/usr/bin/other";
    EXPECT_FALSE(TerminalApprovalConfirmationPolicy::matchesReviewedIdentity(reviewed, moved));
    ApprovedTerminal swapped = reviewed;
    // Flips a single bit of the last byte, so the requirement has to match byte for byte.
    swapped.designatedRequirement.back() ^= 1;
    EXPECT_FALSE(TerminalApprovalConfirmationPolicy::matchesReviewedIdentity(reviewed, swapped));
    ApprovedTerminal teamless = reviewed;
    teamless.teamIdentifier.reset();
    EXPECT_FALSE(TerminalApprovalConfirmationPolicy::matchesReviewedIdentity(reviewed, teamless));
}

TEST(TerminalApprovalMerge, KeepsStoredDecisionsAndOrdersByNameWithNumbers) {
    ApprovedTerminal stored = validTerminal("Term 10", "term10");
    stored.isEnabled = true;
    stored.wasManuallyAdded = true;
    ApprovedTerminal untouched = validTerminal("zeta", "zeta");
    untouched.isEnabled = true;

    // Shares its requirement with the stored record. Name and path are taken from this candidate,
    // while id, approval and manual mark stay as stored.
    ApprovedTerminal renamed = stored;
    renamed.id = Uuid::random();
    renamed.displayName = "Term 10 New";
    renamed.path = "/usr/bin/moved";
    renamed.isEnabled = false;
    renamed.wasManuallyAdded = false;
    ApprovedTerminal fresh = validTerminal("Term 2", "term2");
    // Arrives enabled but must come out disabled, because discovery alone approves nothing.
    fresh.isEnabled = true;
    ApprovedTerminal freshAgain = fresh;  // the same program found twice becomes one record
    freshAgain.id = Uuid::random();
    freshAgain.displayName = "alpha";

    const std::vector<ApprovedTerminal> merged =
        TerminalApprovalPolicy::merge({stored, untouched}, {renamed, fresh, freshAgain});
    ASSERT_EQ(merged.size(), 3u);
    // The name comes from the later duplicate, the id from the first one found.
    EXPECT_EQ(merged[0].displayName, "alpha");
    EXPECT_EQ(merged[0].id, fresh.id);
    EXPECT_FALSE(merged[0].isEnabled);
    EXPECT_EQ(merged[1].id, stored.id);
    EXPECT_EQ(merged[1].path, "/usr/bin/moved");
    EXPECT_TRUE(merged[1].isEnabled);
    EXPECT_TRUE(merged[1].wasManuallyAdded);
    // This terminal was not discovered again and is still kept unchanged, so a merge removes
    // nothing.
    EXPECT_EQ(merged[2], untouched);

    // Case is ignored and 2 sorts before 10. By bytes, the capital T would have put "Term 10"
    // first.
    const std::vector<ApprovedTerminal> numeric =
        TerminalApprovalPolicy::merge({}, {validTerminal("Term 10", "a"), validTerminal("term 2", "b")});
    EXPECT_EQ(numeric[0].displayName, "term 2");
}

// The order a file manager gives names, not byte order: case aside, digit runs by value,
// and names that compare equal keep the order they came in.
TEST(TerminalApprovalMerge, OrdersNamesAsAFileManagerDoes) {
    const auto namesAfterMerge = [](std::vector<const char*> names) {
        std::vector<ApprovedTerminal> discovered;
        for (const char* name : names) {
            // Numbering gives each name a program of its own; with a shared one the entries would
            // merge into a single record.
            discovered.push_back(validTerminal(name, "program" + std::to_string(discovered.size())));
        }
        std::vector<std::string> merged;
        for (const ApprovedTerminal& t : TerminalApprovalPolicy::merge({}, discovered)) merged.push_back(t.displayName);
        return merged;
    };
    using Names = std::vector<std::string>;
    // By bytes, iTerm2 would come last, since a lower-case i sorts after T and W.
    EXPECT_EQ(namesAfterMerge({"Warp", "iTerm2", "Terminal"}), (Names{"iTerm2", "Terminal", "Warp"}));
    EXPECT_EQ(namesAfterMerge({"Shell 10", "Shell 9", "Shell 100"}), (Names{"Shell 9", "Shell 10", "Shell 100"}));
    // The same pair is given in both orders, so a fixed preference for one case would fail one of
    // the two checks.
    EXPECT_EQ(namesAfterMerge({"warp", "Warp", "alpha"}), (Names{"alpha", "warp", "Warp"}));
    EXPECT_EQ(namesAfterMerge({"Warp", "warp", "alpha"}), (Names{"alpha", "Warp", "warp"}));
}

}  // namespace
}  // namespace hushwarden
