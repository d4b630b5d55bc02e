/*
 * Checks audit history entries from the smallest value up to the stored text. Kind tables come
 * first, then the rules for scopes, variable groups, terminal details and protection changes, then
 * the rule that ties an event's kind to its other fields, and last the JSON form in both
 * directions. Rule breaches are expected as integrity failures, while JSON of an unexpected shape
 * is expected as a decoding error. Most rule tables run as parameterized suites whose rows carry a
 * label and the expected verdict. Several details are namespace-level constants that the
 * consistency and JSON tests share, so changing one affects both.
 */
#include "core/activity/AuditEvent.h"

#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/activity/testing/AuditTestSupport.h"
#include "core/model/CanonicalJson.h"

namespace hushwarden {
namespace {

using namespace audit_test;
using K = AuditEventKind;

// Copies the text into a string of its own, because the bytes returned by canonicalJson are a
// temporary that is destroyed when the return statement ends.
std::string canonicalText(const AuditEvent& entry) {
    return std::string(AuditEventJson::canonicalJson(entry).exposeText());
}

// ---------------------------------------------------------------------------------
// Kinds

TEST(AuditEventKinds, RawValuesTitlesAndPredicatesFollowTheFixedTable) {
    // The position of a row matters as much as its content: row i is compared with entry i of
    // kAllAuditEventKinds.
    struct Row {
        const char* raw;
        const char* title;
        // No row sets inProgress and failure together, and the succeeded rows set neither.
        // displayed is false for the two history markers and the three shell install kinds.
        bool inProgress, failure, displayed;
    };
    // The explicit bound makes a surplus row a compile error. A row too few would still compile
    // and leave a zeroed last row with null strings, so a new kind needs its row here at the
    // matching position.
    const Row rows[kAuditEventKindCount] = {
        {"auditTrailStarted", "Encrypted activity history started", false, false, false},
        {"auditRetentionWindowStarted", "90-day activity window started", false, false, false},
        {"secretAddStarted", "Add protected variable started", true, false, true},
        {"secretAddSucceeded", "Protected variable added", false, false, true},
        {"secretAddFailed", "Add protected variable failed", false, true, true},
        {"secretReplaceStarted", "Replace protected variable started", true, false, true},
        {"secretReplaceSucceeded", "Protected variable replaced", false, false, true},
        {"secretReplaceFailed", "Replace protected variable failed", false, true, true},
        {"secretDeleteStarted", "Delete protected variable started", true, false, true},
        {"secretDeleteSucceeded", "Protected variable deleted", false, false, true},
        {"secretDeleteFailed", "Delete protected variable failed", false, true, true},
        {"terminalChangeStarted", "Terminal approval change started", true, false, true},
        {"terminalChangeSucceeded", "Terminal approval changed", false, false, true},
        {"terminalChangeFailed", "Terminal approval change failed", false, true, true},
        {"releaseProtectionChangeStarted", "Release protection change started", true, false, true},
        {"releaseProtectionChangeSucceeded", "Release protection changed", false, false, true},
        {"releaseProtectionChangeFailed", "Release protection change failed", false, true, true},
        {"shellInstallStarted", "Shell integration install started", true, false, false},
        {"shellInstallSucceeded", "Shell integration installed", false, false, false},
        {"shellInstallFailed", "Shell integration install failed", false, true, false},
        {"environmentReleasePrepared", "Protected environment release prepared", false, false, true},
        {"secretValueRevealed", "Protected variable value viewed", false, false, true},
    };
    for (std::size_t i = 0; i < kAuditEventKindCount; ++i) {
        const AuditEventKind kind = kAllAuditEventKinds[i];
        SCOPED_TRACE(rows[i].raw);
        // Ties the enumerator's numeric value to its place in the list. secretAddStarted is the
        // third entry, for example, so its value has to be 2.
        EXPECT_EQ(static_cast<std::size_t>(kind), i);
        EXPECT_EQ(rawValue(kind), rows[i].raw);
        // Reading the raw value back must give the same kind, which also means that no two kinds
        // can share a raw value.
        EXPECT_EQ(auditEventKindFromRawValue(rows[i].raw), kind);
        EXPECT_EQ(title(kind), rows[i].title);
        EXPECT_EQ(isInProgress(kind), rows[i].inProgress);
        EXPECT_EQ(isFailure(kind), rows[i].failure);
        EXPECT_EQ(isDisplayedActivity(kind), rows[i].displayed);
    }
}

TEST(AuditEventKinds, RawValueLookupIsExact) {
    EXPECT_EQ(auditEventKindFromRawValue("secretAddFailed"), K::secretAddFailed);
    // Near misses: a different first letter, a mere prefix, all lower case, a trailing space and
    // nothing at all. Each gives nullopt, so the lookup neither trims nor folds case, and it
    // reports an unknown name without throwing.
    for (const char* text : {"SecretAddFailed", "secretAdd", "secretaddfailed", "secretAddFailed ", ""}) {
        EXPECT_EQ(auditEventKindFromRawValue(text), std::nullopt) << text;
    }
}

TEST(AuditEventKinds, EachOperationOwnsItsThreeKinds) {
    // Shell install has started, succeeded and failed kinds too, but it is not an audited
    // operation and so has no row here.
    const struct {
        AuditedOperationKind operation;
        K start, success, failure;
    } rows[] = {
        {AuditedOperationKind::secretAdd, K::secretAddStarted, K::secretAddSucceeded, K::secretAddFailed},
        {AuditedOperationKind::secretReplace, K::secretReplaceStarted, K::secretReplaceSucceeded,
         K::secretReplaceFailed},
        {AuditedOperationKind::secretDelete, K::secretDeleteStarted, K::secretDeleteSucceeded, K::secretDeleteFailed},
        {AuditedOperationKind::terminalChange, K::terminalChangeStarted, K::terminalChangeSucceeded,
         K::terminalChangeFailed},
        {AuditedOperationKind::releaseProtectionChange, K::releaseProtectionChangeStarted,
         K::releaseProtectionChangeSucceeded, K::releaseProtectionChangeFailed},
    };
    // This has to be an ASSERT, because the loop indexes kAllAuditedOperationKinds up to the
    // number of rows and would read past its end if the list were shorter.
    ASSERT_EQ(std::size(rows), kAllAuditedOperationKinds.size());
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        EXPECT_EQ(kAllAuditedOperationKinds[i], rows[i].operation);
        EXPECT_EQ(startKind(rows[i].operation), rows[i].start);
        EXPECT_EQ(successKind(rows[i].operation), rows[i].success);
        EXPECT_EQ(failureKind(rows[i].operation), rows[i].failure);
    }
}

// ---------------------------------------------------------------------------------
// Scope and group rules

struct PathListCase {
    // GoogleTest accepts only letters, digits and underscores in parameterized test names and
    // requires them to be unique within a suite, so labels in these tables contain no spaces and
    // do not repeat.
    const char* label;
    std::vector<std::string> paths;
    bool valid;
};

// Counting starts at 100 so that each number has three digits and text order equals numeric order
// for the 32 and 33 paths used here. Counting from 0 would put "/p10" before "/p2" and break the
// ascending order.
std::vector<std::string> ascendingPaths(std::size_t count) {
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < count; ++i) paths.push_back("/p" + std::to_string(100 + i));
    return paths;
}

class ScopeRule : public ::testing::TestWithParam<PathListCase> {};

// Asks the predicate and the factory about the same list, so the two cannot drift apart. An
// accepted list must come back unchanged, and a refused one must throw rather than be sorted or
// trimmed.
TEST_P(ScopeRule, AcceptsOnlyStrictlyAscendingAbsoluteCleanPaths) {
    const PathListCase& c = GetParam();
    EXPECT_EQ(AuditAccessScope::isValidPathList(c.paths), c.valid);
    if (c.valid) {
        EXPECT_EQ(AuditAccessScope::exactDirectories(c.paths).paths(), c.paths);
    } else {
        expectIntegrityFailure([&] { (void)AuditAccessScope::exactDirectories(c.paths); });
    }
}

// The limits are tested on both sides: 32 paths pass and 33 fail, and a path of 4096 bytes, the
// slash plus 4095 characters, passes while 4097 bytes fail. A directory may stand next to its own
// parent, as "/a" and "/a/b" do, since the scope lists exact directories.
INSTANTIATE_TEST_SUITE_P(
    Paths, ScopeRule,
    ::testing::Values(PathListCase{"One", {"/work"}, true}, PathListCase{"Root", {"/"}, true},
                    PathListCase{"Ascending", {"/a", "/a/b", "/b"}, true},
                    PathListCase{"Exactly32", ascendingPaths(32), true},
                    PathListCase{"Exactly4096Bytes", {"/" + std::string(4095, 'x')}, true},
                    PathListCase{"NonAsciiInScalarOrder", {"/caf\xC3\xA9", "/z\xC3\xBC"}, true},
                    PathListCase{"Empty", {}, false}, PathListCase{"Descending", {"/b", "/a"}, false},
                    PathListCase{"Duplicate", {"/a", "/a"}, false},
                    // NFC "é" and "e" + combining acute are one path.
                    PathListCase{"CanonicallyEquivalentPair", {"/caf\xC3\xA9", "/cafe\xCC\x81"}, false},
                    PathListCase{"ThirtyThree", ascendingPaths(33), false},
                    PathListCase{"Relative", {"work"}, false}, PathListCase{"EmptyPath", {""}, false},
                    PathListCase{"Over4096Bytes", {"/" + std::string(4096, 'x')}, false},
                    PathListCase{"Delete", {"/a\x7F"}, false}, PathListCase{"LineBreak", {"/a\nb"}, false},
                    PathListCase{"IllFormedUtf8", {"/a\xFF"}, false}),
    byLabel);

TEST(AuditAccessScopeFromPolicy, ValidatesThePolicyFirstAndKeepsItsOrder) {
    // A global policy becomes a global scope.
    EXPECT_TRUE(AuditAccessScope::fromAccessPolicy(SecretAccessPolicy::global()).isGlobal());

    const auto policy = SecretAccessPolicy::exactDirectories({{"/a", 1, 1}, {"/b", 1, 2}});
    EXPECT_EQ(AuditAccessScope::fromAccessPolicy(policy).paths(), (std::vector<std::string>{"/a", "/b"}));

    // The policy's own refusal comes first and unchanged: it is the caller's bad input,
    // not a damaged log.
    const auto unordered = SecretAccessPolicy::exactDirectories({{"/b", 1, 2}, {"/a", 1, 1}});
    // The misordered policy was built without an error above, so the refusal happens during
    // conversion. The expected code is the policy's own invalidScopedDirectory, not the integrity
    // failure that a bad path list gives when passed to the scope directly.
    EXPECT_EQ(errorCode([&] { (void)AuditAccessScope::fromAccessPolicy(unordered); }), Code::invalidScopedDirectory);
    // The same refusal must come through unchanged when a variables detail is built straight from
    // the policy, although the name list is valid.
    EXPECT_EQ(errorCode([&] { (void)AuditEventDetail::variables({"A"}, unordered); }), Code::invalidScopedDirectory);
}

// The result is a scope with exactly one path. The root directory counts as absolute.
TEST(AuditAccessScopeReleasedDirectory, NeedsAnAbsolutePath) {
    EXPECT_EQ(AuditAccessScope::releasedDirectory("/").paths(), (std::vector<std::string>{"/"}));
    expectIntegrityFailure([] { (void)AuditAccessScope::releasedDirectory("relative/dir"); });
}

struct GroupCase {
    const char* label;
    std::vector<std::string> names;
    // An empty list can serve as the marker for refusal because a group without names is itself
    // refused, so no accepted case could expect one.
    std::vector<std::string> stored;  // empty: refused
};

// Starting at 1000 gives each number four digits, so the names are already in ascending order and
// the same list can serve as both input and expected result.
std::vector<std::string> distinctNames(std::size_t count) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) names.push_back("N" + std::to_string(1000 + i));
    return names;
}

class GroupRule : public ::testing::TestWithParam<GroupCase> {};

// Order is the one thing the constructor puts right: {"B", "A"} is stored as {"A", "B"}. A
// repeated name makes it fail, as silently dropping one would change what the entry says.
TEST_P(GroupRule, SortsButNeverRepairs) {
    const GroupCase& c = GetParam();
    if (c.stored.empty()) {
        expectIntegrityFailure([&] { AuditVariableGroup(c.names, AuditAccessScope::global()); });
    } else {
        EXPECT_EQ(AuditVariableGroup(c.names, AuditAccessScope::global()).names(), c.stored);
    }
}

// A group holds 1 to 256 names of at most 255 bytes each. The refused rows step just past a limit
// or break the name pattern with a leading digit, a hyphen or an empty name.
INSTANTIATE_TEST_SUITE_P(
    Names, GroupRule,
    ::testing::Values(GroupCase{"SortsOnce", {"B", "A"}, {"A", "B"}},
                    // The pattern is checked, the reserved-name rule is not: history records
                    // what happened, even to a name that may no longer be created.
                    GroupCase{"ReservedShellName", {"PATH"}, {"PATH"}},
                    GroupCase{"Exactly256", distinctNames(256), distinctNames(256)},
                    GroupCase{"Name255Bytes", {std::string(255, 'A')}, {std::string(255, 'A')}},
                    GroupCase{"Duplicate", {"A", "A"}, {}}, GroupCase{"NoNames", {}, {}},
                    GroupCase{"TwoHundredFiftySeven", distinctNames(257), {}},
                    GroupCase{"Name256Bytes", {std::string(256, 'A')}, {}},
                    GroupCase{"LeadingDigit", {"1ABC"}, {}}, GroupCase{"Hyphen", {"MY-NAME"}, {}},
                    GroupCase{"EmptyName", {""}, {}}),
    byLabel);

// The counterpart of the sorting constructor, for names that should already be in order. It
// refuses {"B", "A"} instead of sorting it, since a reordered entry would no longer write back as
// the text it was read from.
TEST(AuditVariableGroupStored, RequiresTheNamesAlreadyAscending) {
    EXPECT_EQ(AuditVariableGroup::fromSortedNames(AuditAccessScope::global(), {"A", "B"}).names(),
              (std::vector<std::string>{"A", "B"}));
    expectIntegrityFailure([] { (void)AuditVariableGroup::fromSortedNames(AuditAccessScope::global(), {"B", "A"}); });
}

// ---------------------------------------------------------------------------------
// Terminal and release-protection details

struct TerminalNameCase {
    const char* label;
    std::string displayName;
    bool accepted;
};

class TerminalDetailName : public ::testing::TestWithParam<TerminalNameCase> {};

TEST_P(TerminalDetailName, IsOneLineOfVisibleText) {
    const TerminalNameCase& c = GetParam();
    // Construction is wrapped in a lambda so that both branches build the same detail and a
    // refusal is thrown inside expectIntegrityFailure, where it can be caught.
    const auto make = [&] {
        return AuditTerminalDetail(AuditTerminalAction::added, c.displayName, AuditTerminalAuthority::platform());
    };
    if (c.accepted) {
        EXPECT_EQ(make().displayName(), c.displayName);
    } else {
        expectIntegrityFailure([&] { (void)make(); });
    }
}

// The limit is 256 bytes. An ordinary space is allowed, but a tab, a line break, a no-break space
// (U+00A0), a zero width space (U+200B) and a right-to-left override (U+202E) are refused. The
// literals are split before "B" because B is a hexadecimal digit and would otherwise be read as
// part of the preceding escape.
INSTANTIATE_TEST_SUITE_P(
    Terminals, TerminalDetailName,
    ::testing::Values(
        TerminalNameCase{"Name256Bytes", std::string(256, 'x'), true},
        TerminalNameCase{"SpaceInside", "GNOME Terminal", true},
        TerminalNameCase{"EmptyName", "", false},
        TerminalNameCase{"Name257Bytes", std::string(257, 'x'), false},
        TerminalNameCase{"Tab", "A\tB", false},
        TerminalNameCase{"LineBreak", "A\nB", false},
        TerminalNameCase{"NoBreakSpace", "A\xC2\xA0" "B", false},
        TerminalNameCase{"ZeroWidthSpace", "A\xE2\x80\x8B" "B", false},
        TerminalNameCase{"RightToLeftOverride", "A\xE2\x80\xAE" "B", false}),
    byLabel);

TEST(AuditTerminalAuthorityTeam, IsTenCapitalsOrDigits) {
    EXPECT_EQ(AuditTerminalAuthority::developerTeam("ABCDE12345").teamIdentifier(), "ABCDE12345");
    // Lower case, nine characters, eleven characters and an empty identifier: one row for the
    // alphabet and three for the length.
    for (const char* team : {"abcde12345", "ABCDE1234", "ABCDE123456", ""}) {
        SCOPED_TRACE(team);
        expectIntegrityFailure([&] { (void)AuditTerminalAuthority::developerTeam(team); });
    }
}

const auto kPlatform = AuditTerminalAuthority::platform();
// Has to stay above kTerminal, which is built from it, because namespace-level objects in one
// source file are initialized from top to bottom. If one of these constructors threw, the program
// would end before a test had run.
const auto kTeam = AuditTerminalAuthority::developerTeam("ABCDE12345");

TEST(AuditReleaseProtectionChange, RefusesAChangeToTheSameLevel) {
    using L = AuditReleaseProtectionLevel;
    // Both directions count as changes. This one loosens confirmation, and the shared kProtection
    // constant covers the reverse.
    const AuditReleaseProtectionChangeDetail change(L::requireConfirmation, L::whileUnlocked);
    EXPECT_EQ(change.from(), L::requireConfirmation);
    EXPECT_EQ(change.to(), L::whileUnlocked);
    expectIntegrityFailure([] { AuditReleaseProtectionChangeDetail(L::whileUnlocked, L::whileUnlocked); });
}

TEST(AuditReleaseProtectionLevels, RawValuesAreTheCaseNamesAndReadExactly) {
    using L = AuditReleaseProtectionLevel;
    EXPECT_EQ(rawValue(L::requireConfirmation), "requireConfirmation");
    EXPECT_EQ(rawValue(L::whileUnlocked), "whileUnlocked");
    EXPECT_EQ(auditReleaseProtectionLevelFromRawValue("requireConfirmation"), L::requireConfirmation);
    EXPECT_EQ(auditReleaseProtectionLevelFromRawValue("whileUnlocked"), L::whileUnlocked);
    // As with kinds, the lookup wants the exact spelling and answers nullopt otherwise. The JSON
    // reader is expected to turn an unknown level into a decoding error.
    for (const char* text : {"WhileUnlocked", "whileunlocked", "whileUnlocked ", "never", ""}) {
        EXPECT_EQ(auditReleaseProtectionLevelFromRawValue(text), std::nullopt) << text;
    }
}

// ---------------------------------------------------------------------------------
// Consistency

struct ConsistencyCase {
    const char* label;
    AuditEventKind kind;
    std::optional<std::int64_t> itemCount;
    // Only the presence of an operation id is varied. Rows that have one all use kOperation, so
    // its random value has no influence on the verdict.
    bool withOperation;
    std::optional<AuditEventDetail> detail;
    bool consistent;
};

const Uuid kOperation = Uuid::random();
const auto kOneName = namesDetail({"A"});
const auto kThreeNames = namesDetail({"A", "B", "C"});
// Two names in one folder, set against the two names in two folders below. With a count of 2, the
// first is accepted for a release and the second is not, so the number of folders alone decides.
const auto kFolderNames = namesDetail({"A", "B"}, AuditAccessScope::releasedDirectory("/w"));
const auto kTwoFolders = namesDetail({"A", "B"}, AuditAccessScope::exactDirectories({"/v", "/w"}));
// Also the expected result for the stored "Kitty" text further down. Changing the action, name or
// team here means that text no longer matches.
const AuditEventDetail kTerminal(AuditTerminalDetail(AuditTerminalAction::removed, "Kitty", kTeam));
const AuditEventDetail kProtection(AuditReleaseProtectionChangeDetail(AuditReleaseProtectionLevel::whileUnlocked,
                                                                      AuditReleaseProtectionLevel::requireConfirmation));

class ConsistencyRule : public ::testing::TestWithParam<ConsistencyCase> {};

// The static check and the constructor must agree: whatever isConsistent rejects, the constructor
// has to refuse with an integrity failure.
TEST_P(ConsistencyRule, TiesTheKindToItsFields) {
    const ConsistencyCase& c = GetParam();
    const std::optional<Uuid> operation = c.withOperation ? std::optional(kOperation) : std::nullopt;
    EXPECT_EQ(AuditEvent::isConsistent(c.kind, c.itemCount, operation, c.detail), c.consistent);
    // The id and time are valid in each row, so a refusal can come only from the combination of
    // the other fields.
    const auto make = [&] { return AuditEvent(Uuid::random(), at(1.0), c.kind, c.itemCount, operation, c.detail); };
    if (c.consistent) {
        EXPECT_EQ(make().kind(), c.kind);
    } else {
        expectIntegrityFailure([&] { (void)make(); });
    }
}

// A release needs a count from 0 to 256 and no operation. If it has names, their number must equal
// the count: A, B and C fit 3 but not 2. A reveal needs exactly one name, though its scope may
// span several folders. For a started add, details are optional, whereas a started protection
// change must carry one. A succeeded add may not carry names.
INSTANTIATE_TEST_SUITE_P(
    Events, ConsistencyRule,
    ::testing::Values(
        ConsistencyCase{"TrailStarted", K::auditTrailStarted, {}, false, {}, true},
        ConsistencyCase{"TrailStartedWithOperation", K::auditTrailStarted, {}, true, {}, false},
        ConsistencyCase{"AddStartedBare", K::secretAddStarted, {}, true, {}, true},
        ConsistencyCase{"AddStartedWithNames", K::secretReplaceStarted, {}, true, kFolderNames, true},
        ConsistencyCase{"AddStartedWithoutOperation", K::secretAddStarted, {}, false, {}, false},
        ConsistencyCase{"DeleteStartedWithTerminal", K::secretDeleteStarted, {}, true, kTerminal, false},
        ConsistencyCase{"AddSucceededWithDetail", K::secretAddSucceeded, {}, true, kOneName, false},
        ConsistencyCase{"AddFailedBare", K::secretAddFailed, {}, true, {}, true},
        ConsistencyCase{"TerminalStartedWithTerminal", K::terminalChangeStarted, {}, true, kTerminal, true},
        ConsistencyCase{"TerminalStartedWithNames", K::terminalChangeStarted, {}, true, kOneName, false},
        ConsistencyCase{"ProtectionStarted", K::releaseProtectionChangeStarted, {}, true, kProtection, true},
        ConsistencyCase{"ProtectionStartedBare", K::releaseProtectionChangeStarted, {}, true, {}, false},
        ConsistencyCase{"ShellInstallStarted", K::shellInstallStarted, {}, true, {}, true},
        ConsistencyCase{"ShellInstallWithCount", K::shellInstallSucceeded, 1, true, {}, false},
        ConsistencyCase{"ReleaseOfNothing", K::environmentReleasePrepared, 0, false, {}, true},
        ConsistencyCase{"ReleaseOf256", K::environmentReleasePrepared, 256, false, {}, true},
        ConsistencyCase{"ReleaseOf257", K::environmentReleasePrepared, 257, false, {}, false},
        ConsistencyCase{"ReleaseNegative", K::environmentReleasePrepared, -1, false, {}, false},
        ConsistencyCase{"ReleaseWithoutCount", K::environmentReleasePrepared, {}, false, {}, false},
        ConsistencyCase{"ReleaseMatchingNames", K::environmentReleasePrepared, 3, false, kThreeNames, true},
        ConsistencyCase{"ReleaseInOneFolder", K::environmentReleasePrepared, 2, false, kFolderNames, true},
        ConsistencyCase{"ReleaseCountMismatch", K::environmentReleasePrepared, 2, false, kThreeNames, false},
        ConsistencyCase{"ReleaseTwoFolders", K::environmentReleasePrepared, 2, false, kTwoFolders, false},
        ConsistencyCase{"ReleaseWithOperation", K::environmentReleasePrepared, 0, true, {}, false},
        ConsistencyCase{"RevealOne", K::secretValueRevealed, {}, false, namesDetail({"A"}, kTwoFolders.variableGroup()->scope()), true},
        ConsistencyCase{"RevealTwo", K::secretValueRevealed, {}, false, kFolderNames, false},
        ConsistencyCase{"RevealTerminal", K::secretValueRevealed, {}, false, kTerminal, false},
        ConsistencyCase{"RevealBare", K::secretValueRevealed, {}, false, {}, false}),
    byLabel);

TEST(AuditEventTime, RefusesATimeWithoutJsonForm) {
    // JSON has no notation for infinity, so such an event could not be stored. The remaining
    // fields form a valid auditTrailStarted event, which leaves the time as the sole reason for
    // refusal.
    expectIntegrityFailure([] {
        (void)AuditEvent(Uuid::random(), at(std::numeric_limits<double>::infinity()), K::auditTrailStarted, {}, {}, {});
    });
}

// ---------------------------------------------------------------------------------
// JSON

TEST(AuditEventJsonWriting, OmitsAbsentFieldsAndWritesTheCanonicalForm) {
    const Uuid id = *Uuid::parse("0A1B2C3D-0000-4000-8000-00000000ABCD");
    const AuditEvent bare(id, at(1700000000123.0), K::auditTrailStarted, {}, {}, {});
    // Absent fields are left out rather than written as null, and a whole timestamp has no decimal
    // point.
    EXPECT_EQ(canonicalText(bare),
              R"({"id":"0A1B2C3D-0000-4000-8000-00000000ABCD","kind":"auditTrailStarted","timestamp":1700000000123})");

    const AuditEvent released(id, at(1700000000000.5), K::environmentReleasePrepared, 3, {},
                              namesDetail({"C", "A", "B"}, AuditAccessScope::releasedDirectory("/srv/app")));
    // Object keys come out in alphabetical order at each level, starting with detail and ending
    // with timestamp. The names passed in as C, A, B appear sorted, and itemCount is 3 to match
    // them.
    EXPECT_EQ(canonicalText(released),
              R"({"detail":{"kind":"variables","variables":{"names":["A","B","C"],"scope":)"
              R"({"kind":"exactDirectories","paths":["/srv/app"]}}},)"
              R"("id":"0A1B2C3D-0000-4000-8000-00000000ABCD","itemCount":3,"kind":"environmentReleasePrepared",)"
              R"("timestamp":1700000000000.5})");
}

TEST(AuditEventJsonWriting, EveryDetailFormRoundTrips) {
    // Runs parallel to the kinds array below: entry i must be a detail that kind i accepts, or the
    // event constructor would throw. Add or move entries in both arrays together.
    const std::optional<AuditEventDetail> details[] = {
        std::nullopt, kOneName, kFolderNames, kTerminal,
        AuditEventDetail(AuditTerminalDetail(AuditTerminalAction::enabled, "Console \xE2\x9C\x93", kPlatform)),
        kProtection,
    };
    const AuditEventKind kinds[] = {K::secretAddStarted, K::secretAddStarted, K::secretDeleteStarted,
                                    K::terminalChangeStarted, K::terminalChangeStarted,
                                    K::releaseProtectionChangeStarted};
    for (std::size_t i = 0; i < std::size(details); ++i) {
        // Covers zero, a negative time, whole and fractional values, and magnitudes far apart,
        // since each must survive being written as text and read back as the same double.
        for (const double time : {0.0, -5.0, 1700000000000.0, 1700000000000.25, 0.0001, 1e300}) {
            const AuditEvent original(Uuid::random(), at(time), kinds[i], {}, Uuid::random(), details[i]);
            const SecretBytes text = AuditEventJson::canonicalJson(original);
            const AuditEvent decoded = AuditEventJson::eventFromJson(CanonicalJson::parseSecret(text.expose()));
            EXPECT_EQ(decoded, original) << text.exposeText();
            // Comparing the events is not enough, because two different texts could decode to
            // equal events. The bytes must match as well.
            EXPECT_EQ(AuditEventJson::canonicalJson(decoded), text);
        }
    }
}

// Stored entries were written with these exact texts; every one must still read as the
// same detail and write back byte for byte, or a sealed history would stop verifying.
TEST(AuditEventJsonReading, StoredDetailTextsReadAndWriteBackUnchanged) {
    // These fragments are joined as detail, id, kind, then operation and timestamp, which is the
    // canonical key order. Another order could still be read, but it would fail the comparison
    // with the rewritten text.
    const std::string id = R"("id":"0A1B2C3D-0000-4000-8000-00000000ABCD",)";
    const std::string operation = R"("operationID":"0A1B2C3D-0000-4000-8000-00000000ABCE","timestamp":1700000000000})";
    const struct {
        std::string text;
        AuditEventDetail detail;
    } rows[] = {
        {R"({"detail":{"kind":"releaseProtection","releaseProtection":{"from":"requireConfirmation","to":"whileUnlocked"}},)" +
             id + R"("kind":"releaseProtectionChangeStarted",)" + operation,
         AuditEventDetail(AuditReleaseProtectionChangeDetail(AuditReleaseProtectionLevel::requireConfirmation,
                                                             AuditReleaseProtectionLevel::whileUnlocked))},
        {R"({"detail":{"kind":"releaseProtection","releaseProtection":{"from":"whileUnlocked","to":"requireConfirmation"}},)" +
             id + R"("kind":"releaseProtectionChangeStarted",)" + operation,
         kProtection},
        {R"({"detail":{"kind":"terminal","terminal":{"action":"removed","authority":{"kind":"developerTeam",)"
         R"("teamIdentifier":"ABCDE12345"},"displayName":"Kitty"}},)" +
             id + R"("kind":"terminalChangeStarted",)" + operation,
         kTerminal},
        {R"({"detail":{"kind":"terminal","terminal":{"action":"enabled","authority":{"kind":"platform"},)"
         R"("displayName":"Console"}},)" +
             id + R"("kind":"terminalChangeStarted",)" + operation,
         AuditEventDetail(AuditTerminalDetail(AuditTerminalAction::enabled, "Console", kPlatform))},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        const AuditEvent entry = AuditEventJson::eventFromJson(CanonicalJson::parseSecret(bytesOf(row.text)));
        // The next line dereferences the detail, so the test has to stop here if there is none.
        ASSERT_TRUE(entry.detail());
        EXPECT_EQ(*entry.detail(), row.detail);
        EXPECT_EQ(canonicalText(entry), row.text);
    }
}

struct ReadCase {
    const char* label;
    const char* detailJson;   // the event's "detail" member
    // Broken rules, such as unsorted names or a payload under the wrong key, are integrity
    // failures. Content that cannot be decoded, such as an unknown kind, a number where a path
    // belongs or a payload that is absent altogether, is a decoding error.
    bool integrity;           // true: auditLogIntegrityFailure; false: a JSON decoding error
};

class EventDetailReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(EventDetailReading, RefusesEveryOtherWritingOfADetail) {
    // Surrounds the detail with a complete secretAddStarted event, so that the detail is the
    // reason for refusal. In the InconsistentForKind row the detail is valid in itself but does
    // not belong to this kind.
    const std::string text = std::string(R"({"detail":)") + GetParam().detailJson +
                             R"(,"id":"0A1B2C3D-0000-4000-8000-00000000ABCD","kind":"secretAddStarted",)"
                             R"("operationID":"0A1B2C3D-0000-4000-8000-00000000ABCE","timestamp":1})";
    // Parsing happens outside the expectations, so each row must be well-formed JSON and the
    // refusal has to come from eventFromJson.
    const SecretJson json = CanonicalJson::parseSecret(bytesOf(text));
    if (GetParam().integrity) {
        expectIntegrityFailure([&] { (void)AuditEventJson::eventFromJson(json); });
    } else {
        EXPECT_THROW((void)AuditEventJson::eventFromJson(json), JsonDecodeError);
    }
}

// A macro, because adjacent string literals are joined only at compile time from literal tokens.
// It leaves out the enclosing braces, which the rows using it supply.
#define GLOBAL_NAMES R"("names":["A"],"scope":{"kind":"global"})"
INSTANTIATE_TEST_SUITE_P(
    Details, EventDetailReading,
    ::testing::Values(
        ReadCase{"GlobalWithEmptyPaths", R"({"kind":"variables","variables":{"names":["A"],"scope":{"kind":"global","paths":[]}}})", true},
        ReadCase{"GlobalWithNullPaths", R"({"kind":"variables","variables":{"names":["A"],"scope":{"kind":"global","paths":null}}})", true},
        ReadCase{"UnsortedPaths", R"({"kind":"variables","variables":{"names":["A"],"scope":{"kind":"exactDirectories","paths":["/b","/a"]}}})", true},
        ReadCase{"UnsortedNames", R"({"kind":"variables","variables":{"names":["B","A"],"scope":{"kind":"global"}}})", true},
        ReadCase{"PlatformWithTeam", R"({"kind":"terminal","terminal":{"action":"added","authority":{"kind":"platform","teamIdentifier":"ABCDE12345"},"displayName":"T"}})", true},
        ReadCase{"TerminalAlsoCarriesVariables", R"({"kind":"terminal","terminal":{"action":"added","authority":{"kind":"platform"},"displayName":"T"},"variables":{)" GLOBAL_NAMES "}}", true},
        ReadCase{"PayloadUnderAnotherKey", R"({"kind":"variables","terminal":{)" GLOBAL_NAMES "}}", true},
        ReadCase{"SameLevels", R"({"kind":"releaseProtection","releaseProtection":{"from":"whileUnlocked","to":"whileUnlocked"}})", true},
        ReadCase{"BadDisplayName", R"({"kind":"terminal","terminal":{"action":"added","authority":{"kind":"platform"},"displayName":"A\tB"}})", true},
        ReadCase{"InconsistentForKind", R"({"kind":"releaseProtection","releaseProtection":{"from":"whileUnlocked","to":"requireConfirmation"}})", true},
        ReadCase{"UnknownDetailKind", R"({"kind":"other","other":{}})", false},
        ReadCase{"UnknownScopeKind", R"({"kind":"variables","variables":{"names":["A"],"scope":{"kind":"local"}}})", false},
        ReadCase{"UnknownLevel", R"({"kind":"releaseProtection","releaseProtection":{"from":"never","to":"whileUnlocked"}})", false},
        ReadCase{"PathsNotStrings", R"({"kind":"variables","variables":{"names":["A"],"scope":{"kind":"exactDirectories","paths":[1]}}})", false},
        ReadCase{"MissingPayload", R"({"kind":"variables"})", false}),
    byLabel);
#undef GLOBAL_NAMES

TEST(AuditEventJsonReading, ReadsNullOptionalsAsMissing) {
    // Reading is more lenient at the event level than inside a scope: null members count as
    // missing, the unknown member is ignored and a lower case id is accepted. By contrast, a null
    // "paths" in a global scope is refused above.
    const std::string text =
        R"({"detail":null,"id":"0a1b2c3d-0000-4000-8000-00000000abcd","itemCount":null,"kind":"auditTrailStarted",)"
        R"("operationID":null,"timestamp":12,"unknown":true})";
    const AuditEvent entry = AuditEventJson::eventFromJson(CanonicalJson::parseSecret(bytesOf(text)));
    EXPECT_EQ(entry.kind(), K::auditTrailStarted);
    EXPECT_FALSE(entry.detail() || entry.itemCount() || entry.operationID());
    // What was read writes back in one form only; the record reader compares the two.
    EXPECT_EQ(canonicalText(entry), R"({"id":"0A1B2C3D-0000-4000-8000-00000000ABCD","kind":"auditTrailStarted","timestamp":12})");
}

}  // namespace
}  // namespace hushwarden
