/*
 * Exercises the settings rules on three levels: single records, lists of records, and whole
 * snapshots with changes applied to them. Refusals are compared by error code through codeOf,
 * while a bare call to a validator is the positive check, since an exception would fail the test.
 * The snapshot tests start from two disabled records at revision 1 and often pass one result on to
 * the next apply, so the revision in a mutation has to follow from the results before it. The
 * policy takes snapshots as const and returns new ones, which lets one test apply several changes
 * to the same start.
 */
#include "core/authorization/ApprovedTerminalSettings.h"

#include <limits>

#include <gtest/gtest.h>

#include "core/authorization/testing/TerminalRecords.h"
#include "tests/testkit/Errors.h"

namespace hushwarden {
namespace {

using Code = ProtectedSettingsError::Code;
using Policy = ApprovedTerminalSettingsPolicy;
using Mutation = ApprovedTerminalSettingsMutation;
using testing::legacyTerminal;
using testing::validTerminal;

// Turns a refusal into a value, so that one EXPECT_EQ checks both that the action threw and with
// which code. An empty optional equals no code, so it can't pass for a refusal.
template <class Action>
std::optional<Code> codeOf(Action&& action) {
    return hushwarden::testing::thrownCode<ProtectedSettingsError>(std::forward<Action>(action));
}

// ---------------------------------------------------------------------------------
// Record rules

struct RecordCase {
    // Becomes the last part of the test name, so it has to be unique and made of letters and
    // digits only.
    const char* label;
    // A plain function pointer is enough because the lambdas in the table capture nothing; one
    // with a capture would not convert.
    void (*change)(ApprovedTerminal&);
};

class RecordRule : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordRule, RefusesAsIntegrityFailure) {
    ApprovedTerminal record = validTerminal("Kitty", "kitty", "ABCDE12345");
    // The record must pass before it is changed, so the refusal below can come only from the
    // change under test.
    Policy::validateRecord(record);
    GetParam().change(record);
    EXPECT_EQ(codeOf([&] { Policy::validateRecord(record); }), Code::integrityFailure);
}

// Each row breaks a record that was valid. The long path is 1025 bytes, a slash plus 1024.
// "kitty2" is well formed in itself and fails because the requirement still names "kitty".
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordRule,
    ::testing::Values(
        RecordCase{"Legacy", [](ApprovedTerminal& r) { r.signerKind = ApprovedTerminalSignerKind::legacyUnverified; }},
        RecordCase{"EmptyName", [](ApprovedTerminal& r) { r.displayName.clear(); }},
        RecordCase{"LongName", [](ApprovedTerminal& r) { r.displayName = std::string(257, 'n'); }},
        RecordCase{"TabInName", [](ApprovedTerminal& r) { r.displayName = "Ki\ttty"; }},
        RecordCase{"RelativePath", [](ApprovedTerminal& r) { r.path = "usr/bin/kitty"; }},
        RecordCase{"LongPath", [](ApprovedTerminal& r) { r.path = "/" + std::string(1024, 'p'); }},
        RecordCase{"FormatCharInPath", [](ApprovedTerminal& r) { r.path = "/usr/bin/\xE2\x80\xAEkitty"; }},
        RecordCase{"NoIdentifier", [](ApprovedTerminal& r) { r.bundleIdentifier.reset(); }},
        RecordCase{"BadIdentifier", [](ApprovedTerminal& r) { r.bundleIdentifier = "kit ty"; }},
        RecordCase{"NoTeam", [](ApprovedTerminal& r) { r.teamIdentifier.reset(); }},
        RecordCase{"LowercaseTeam", [](ApprovedTerminal& r) { r.teamIdentifier = "abcde12345"; }},
        // The requirement must say exactly what the identity compiles to.
        RecordCase{"OtherIdentifier", [](ApprovedTerminal& r) { r.bundleIdentifier = "kitty2"; }},
        RecordCase{"WiderRequirement",
                   [](ApprovedTerminal& r) {
                       // The identifier is right but the team is left out, although the record
                       // carries ABCDE12345. Such a requirement would cover more programs than the
                       // identity shown to the user.
                       const std::string text = "anchor developer and identifier \"kitty\"";
                       r.designatedRequirement.assign(text.begin(), text.end());
                   }},
        RecordCase{"EmptyRequirement", [](ApprovedTerminal& r) { r.designatedRequirement.clear(); }},
        RecordCase{"PlatformWithTeam",
                   [](ApprovedTerminal& r) {
                       r.signerKind = ApprovedTerminalSignerKind::platform;
                       // Rebuilt without a team to suit the new kind, so the team still on the
                       // record is what fails and not an outdated requirement.
                       r.designatedRequirement = testing::requirementBytes("kitty", std::nullopt, r.signerKind);
                   }}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

TEST(RecordLists, RefuseDuplicatesDisorderAndExcess) {
    ApprovedTerminal a = validTerminal("A", "a");
    ApprovedTerminal b = validTerminal("B", "b");
    Policy::validateRecords({a, b}, true);
    EXPECT_EQ(codeOf([&] { Policy::validateRecords({b, a}, true); }), Code::integrityFailure);
    // The order refused above passes here, because disorder counts only when canonical order is
    // asked for.
    Policy::validateRecords({b, a}, false);
    ApprovedTerminal sameId = b;
    // A different program under an id already taken.
    sameId.id = a.id;
    EXPECT_EQ(codeOf([&] { Policy::validateRecords({a, sameId}, false); }), Code::integrityFailure);
    ApprovedTerminal sameProgram = a;
    // The reverse case: new id and name, same requirement. Ids and programs must each be unique by
    // themselves.
    sameProgram.id = Uuid::random();
    sameProgram.displayName = "Z";
    EXPECT_EQ(codeOf([&] { Policy::validateRecords({a, sameProgram}, false); }), Code::integrityFailure);

    // 129 is one over maximumTerminalCount, and after pop_back the 128 left are accepted. All
    // share the name "T", so names may repeat; order is not asked for, since equal names would be
    // ranked by id text.
    std::vector<ApprovedTerminal> many;
    for (int i = 0; i < 129; ++i) many.push_back(validTerminal("T", "t" + std::to_string(i)));
    EXPECT_EQ(codeOf([&] { Policy::validateRecords(many, false); }), Code::integrityFailure);
    many.pop_back();
    Policy::validateRecords(many, false);

    // Legacy lists know only byte rules and must not claim a verified kind.
    Policy::validateLegacyRecords({legacyTerminal("Old \xC3\xA9", "old")}, false);
    EXPECT_EQ(codeOf([&] { Policy::validateLegacyRecords({a}, false); }), Code::integrityFailure);
    // DEL (7F) is refused although the higher bytes C3 A9 passed above, so the rule is not a
    // simple upper limit on byte values.
    ApprovedTerminal controlled = legacyTerminal("Old\x7F", "old");
    EXPECT_EQ(codeOf([&] { Policy::validateLegacyRecords({controlled}, false); }), Code::integrityFailure);
}

TEST(LegacyBundleIdentifiers, FollowTheirRules) {
    // 512 bytes is still accepted and 513 is refused below, which fixes the limit from both sides.
    Policy::validateLegacyBundleIdentifiers({"com.apple.Terminal", "com.googlecode.iterm2", std::string(512, 'x')});
    Policy::validateLegacyBundleIdentifiers({});
    // One broken rule per list: a duplicate, an empty identifier, one byte too many, a tab, and
    // DEL.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"a", "a"}, {""}, {std::string(513, 'x')}, {"tab\there"}, {"del\x7F"}}) {
        EXPECT_EQ(codeOf([&] { Policy::validateLegacyBundleIdentifiers(bad); }), Code::integrityFailure);
    }
    // These identifiers are distinct and well formed, so only their number can cause the refusal.
    std::vector<std::string> many;
    for (int i = 0; i < 129; ++i) many.push_back("id" + std::to_string(i));
    EXPECT_EQ(codeOf([&] { Policy::validateLegacyBundleIdentifiers(many); }), Code::integrityFailure);
}

// ---------------------------------------------------------------------------------
// Snapshots and changes

struct Settings : ::testing::Test {
    ApprovedTerminal xterm = validTerminal("XTerm", "xterm");
    ApprovedTerminal kitty = validTerminal("kitty", "kitty", "ABCDE12345");
    // Must stay below the two terminals, because members are initialized in declaration order and
    // this one reads both.
    ApprovedTerminalSettingsSnapshot snapshot = Policy::initial({kitty, xterm});

    // Finds a record by its requirement, because sorting moves records and a merge keeps the
    // stored id rather than the candidate's. The result refers into the given snapshot, which must
    // outlive it. Throwing on a miss fails the test instead of returning a dangling reference.
    const ApprovedTerminal& stored(const ApprovedTerminalSettingsSnapshot& s, const ApprovedTerminal& like) {
        for (const ApprovedTerminal& r : s.records) {
            if (r.designatedRequirement == like.designatedRequirement) return r;
        }
        throw std::logic_error("record not found");
    }
};

// kitty is passed in first, yet XTerm ends up at index 0: X is U+0058 and k is U+006B.
TEST_F(Settings, InitialIsCanonicalAndDisabled) {
    EXPECT_EQ(snapshot.formatVersion, 2);
    EXPECT_EQ(snapshot.revision, 1u);
    ASSERT_EQ(snapshot.records.size(), 2u);
    EXPECT_EQ(snapshot.records[0].displayName, "XTerm");  // scalar order: upper case first
    for (const ApprovedTerminal& r : snapshot.records) EXPECT_FALSE(r.isEnabled);
    Policy::validate(snapshot);
    EXPECT_EQ(Policy::initial({}).records.size(), 0u);
}

TEST_F(Settings, SetEnabledChecksRevisionAndIdentity) {
    const Uuid id = stored(snapshot, xterm).id;
    const auto enabled = Policy::apply(Mutation{Mutation::SetEnabled{id, xterm.designatedRequirement, true, 1}}, snapshot);
    EXPECT_EQ(enabled.revision, 2u);
    EXPECT_TRUE(stored(enabled, xterm).isEnabled);
    // The same state again changes nothing and keeps the revision.
    EXPECT_EQ(Policy::apply(Mutation{Mutation::SetEnabled{id, xterm.designatedRequirement, true, 2}}, enabled), enabled);

    // Id and requirement both fit; only revision 1 is outdated, since the snapshot is now at 2.
    EXPECT_EQ(codeOf([&] {
                  (void)Policy::apply(Mutation{Mutation::SetEnabled{id, xterm.designatedRequirement, false, 1}}, enabled);
              }),
              Code::staleSnapshot);
    // The revision is current, but xterm's id comes with kitty's requirement. Both must point to
    // the same record.
    EXPECT_EQ(codeOf([&] {
                  (void)Policy::apply(Mutation{Mutation::SetEnabled{id, kitty.designatedRequirement, false, 2}}, enabled);
              }),
              Code::staleSnapshot);
    // The empty list is also at revision 1, so here the missing record is what makes the request
    // stale.
    EXPECT_EQ(codeOf([&] {
                  (void)Policy::apply(Mutation{Mutation::SetEnabled{id, xterm.designatedRequirement, true, 1}},
                                      Policy::initial({}));
              }),
              Code::staleSnapshot);
}

TEST_F(Settings, ApproveUpdatesByRequirementAndAppendsNewTerminals) {
    // Only the requirement still matches the stored record, and that is enough for Approve to
    // update it instead of adding a second one.
    ApprovedTerminal moved = xterm;
    moved.id = Uuid::random();
    moved.displayName = "XTerm (moved)";
    moved.path = "/usr/bin/xterm-moved";
    moved.wasManuallyAdded = true;
    const auto approved = Policy::apply(Mutation{Mutation::Approve{moved, 1}}, snapshot);
    EXPECT_EQ(approved.revision, 2u);
    const ApprovedTerminal& record = stored(approved, xterm);
    EXPECT_EQ(record.id, stored(snapshot, xterm).id);
    EXPECT_EQ(record.path, "/usr/bin/xterm-moved");
    EXPECT_TRUE(record.isEnabled);
    EXPECT_TRUE(record.wasManuallyAdded);
    // Repeating the approval changes nothing, so the revision stays at 2 and the next approval can
    // still expect 2.
    EXPECT_EQ(Policy::apply(Mutation{Mutation::Approve{moved, 2}}, approved), approved);

    const ApprovedTerminal foot = validTerminal("foot", "foot");
    const auto added = Policy::apply(Mutation{Mutation::Approve{foot, 2}}, approved);
    EXPECT_EQ(added.records.size(), 3u);
    EXPECT_TRUE(stored(added, foot).isEnabled);

    // The requirement is new, so this would be added as a new record, but under foot's id.
    ApprovedTerminal clash = validTerminal("wezterm", "wezterm");
    clash.id = foot.id;
    EXPECT_EQ(codeOf([&] { (void)Policy::apply(Mutation{Mutation::Approve{clash, 3}}, added); }), Code::integrityFailure);
    ApprovedTerminal invalid = validTerminal("bad", "bad");
    invalid.path = "/usr/bin/b\tad";
    EXPECT_EQ(codeOf([&] { (void)Policy::apply(Mutation{Mutation::Approve{invalid, 3}}, added); }), Code::integrityFailure);
    // foot is already approved, so this would change nothing, yet revision 2 against 3 is refused:
    // the revision check comes before the unchanged result.
    EXPECT_EQ(codeOf([&] { (void)Policy::apply(Mutation{Mutation::Approve{foot, 2}}, added); }), Code::staleSnapshot);
}

TEST_F(Settings, RemoveThenRemoveAgainIsStale) {
    const ApprovedTerminal target = stored(snapshot, kitty);
    const Mutation removal{Mutation::Remove{target.id, target.designatedRequirement, 1}};
    const auto removed = Policy::apply(removal, snapshot);
    EXPECT_EQ(removed.revision, 2u);
    EXPECT_EQ(removed.records.size(), 1u);
    // Carries the current revision 2, so the refusal comes from the record being gone.
    EXPECT_EQ(codeOf([&] { (void)Policy::apply(Mutation{Mutation::Remove{target.id, target.designatedRequirement, 2}},
                                                removed); }),
              Code::staleSnapshot);
}

TEST_F(Settings, RefreshMergesOrFailsAsAWhole) {
    ApprovedTerminal twin = validTerminal("foot", "foot");
    ApprovedTerminal twinAgain = twin;
    twinAgain.id = Uuid::random();
    twinAgain.displayName = "foot server";
    // Refresh carries no expected revision. The two candidates share a requirement and become one
    // record, with the id of the first and the name of the second, so 2 stored records grow to 3
    // in a single revision step.
    const auto refreshed = Policy::apply(Mutation{Mutation::Refresh{{twin, twinAgain}}}, snapshot);
    EXPECT_EQ(refreshed.revision, 2u);
    ASSERT_EQ(refreshed.records.size(), 3u);
    EXPECT_EQ(stored(refreshed, twin).displayName, "foot server");
    EXPECT_EQ(stored(refreshed, twin).id, twin.id);
    // Nothing new: the same snapshot, same revision.
    EXPECT_EQ(Policy::apply(Mutation{Mutation::Refresh{{xterm}}}, refreshed), refreshed);

    ApprovedTerminal tabbed = validTerminal("tabbed", "tabbed");
    tabbed.path = "/usr/bin/tab\tbed";
    // The valid "ok" candidate is not merged either: one bad candidate refuses the whole refresh.
    EXPECT_EQ(codeOf([&] { (void)Policy::apply(Mutation{Mutation::Refresh{{validTerminal("ok", "ok"), tabbed}}}, snapshot); }),
              Code::integrityFailure);
    ApprovedTerminal sameId = validTerminal("other", "other");
    sameId.id = snapshot.records[0].id;
    EXPECT_EQ(codeOf([&] { (void)Policy::apply(Mutation{Mutation::Refresh{{sameId}}}, snapshot); }),
              Code::integrityFailure);

    // With the 2 stored records, 127 candidates make 129, one too many; 126 fill the list to
    // exactly 128.
    std::vector<ApprovedTerminal> many;
    for (int i = 0; i < 127; ++i) many.push_back(validTerminal("T", "t" + std::to_string(i)));
    EXPECT_EQ(codeOf([&] { (void)Policy::apply(Mutation{Mutation::Refresh{many}}, snapshot); }), Code::integrityFailure);
    many.pop_back();
    const auto full = Policy::apply(Mutation{Mutation::Refresh{many}}, snapshot);
    EXPECT_EQ(full.records.size(), 128u);
    // Revision 2 is current for the full list, so this fails on the count and not as stale.
    EXPECT_EQ(codeOf([&] { (void)Policy::apply(Mutation{Mutation::Approve{validTerminal("x", "x129"), 2}}, full); }),
              Code::integrityFailure);
}

TEST_F(Settings, RefusesSnapshotsOutsideTheRules) {
    ApprovedTerminalSettingsSnapshot future = snapshot;
    future.formatVersion = 3;
    EXPECT_EQ(codeOf([&] { Policy::validate(future); }), Code::unsupportedVersion);
    // An empty refresh would change nothing, but the snapshot itself is checked all the same.
    EXPECT_EQ(codeOf([&] { (void)Policy::apply(Mutation{Mutation::Refresh{}}, future); }), Code::unsupportedVersion);
    ApprovedTerminalSettingsSnapshot zero = snapshot;
    zero.revision = 0;
    EXPECT_EQ(codeOf([&] { Policy::validate(zero); }), Code::integrityFailure);
    ApprovedTerminalSettingsSnapshot disordered = snapshot;
    std::swap(disordered.records[0], disordered.records[1]);
    EXPECT_EQ(codeOf([&] { Policy::validate(disordered); }), Code::integrityFailure);

    ApprovedTerminalSettingsSnapshot last = snapshot;
    // xterm is stored disabled, so approving it needs a new revision, and none is left: adding 1
    // would wrap to 0, which is refused above.
    last.revision = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(codeOf([&] { (void)Policy::apply(Mutation{Mutation::Approve{xterm, last.revision}}, last); }),
              Code::integrityFailure);
    // An unchanged result is still fine at the last revision.
    EXPECT_EQ(Policy::apply(Mutation{Mutation::Refresh{}}, last), last);
}

TEST_F(Settings, MigrationDropsEveryLegacyApproval) {
    const ApprovedTerminal old = legacyTerminal("Old", "old");
    // If the legacy record were not enabled, the migration below would prove nothing about dropped
    // approvals.
    ASSERT_TRUE(old.isEnabled);
    const auto migrated = Policy::migrate({old}, {xterm});
    EXPECT_EQ(migrated.revision, 1u);
    ASSERT_EQ(migrated.records.size(), 1u);
    EXPECT_FALSE(migrated.records[0].isEnabled);
    // xterm has a verified kind, so it is no legacy record and the migration fails instead of
    // skipping it.
    EXPECT_EQ(codeOf([&] { (void)Policy::migrate({xterm}, {}); }), Code::integrityFailure);
}

TEST(ProtectedSettingsErrorText, SaysWhatToDo) {
    // EXPECT_STREQ compares the characters; EXPECT_EQ on two char pointers would compare
    // addresses.
    EXPECT_STREQ(ProtectedSettingsError(Code::staleSnapshot).what(),
                 "Approved terminal settings changed. Refresh the list and try again.");
    EXPECT_EQ(ProtectedSettingsError(Code::staleSnapshot), ProtectedSettingsError(Code::staleSnapshot));
}

}  // namespace
}  // namespace hushwarden
