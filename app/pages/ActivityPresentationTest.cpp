/*
 * Runs hand-built audit events through activityItems and compares what the grouping, summary,
 * caption and detail functions make of the resulting items with literal ids, orders and texts.
 * Small builders turn plain integers into event and operation ids, so a test names an event by its
 * number and reads the order back through ids. A fixed English locale and home folder, with UTC
 * unless a day test passes another zone, keep the expected texts independent of the machine. Items
 * hold pointers into the event vector they were built from, so that vector has to stay alive and
 * unmoved while a test reads them.
 */
#include "app/pages/ActivityPresentation.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>

namespace hushwarden {
namespace {

using Kind = AuditEventKind;

// Puts the high byte of n first and the low byte last. Numbers from 0 to 65535 therefore give
// distinct ids whose canonical text sorts as the numbers do, which the tie-break tests need:
// 0x0100 starts with 01 and comes before 0x0300, which starts with 03.
Uuid uuid(int n) {
    Uuid::Bytes bytes{};
    bytes[0] = static_cast<std::uint8_t>(n >> 8);
    bytes[15] = static_cast<std::uint8_t>(n);
    return Uuid(bytes);
}

// The home folder decides which paths are shortened in the expected texts: /home/ana/work reads as
// ~/work, while /srv/app stays whole. Locale and zone fix how times are written.
PageContext context(QTimeZone zone = QTimeZone::utc()) { return PageContext{QLocale(QLocale::English, QLocale::UnitedStates), zone, "/home/ana", false}; }

// 2026-03-14 12:00:00 UTC, plus minutes.
double at(double minutes) { return 1773489600000.0 + minutes * 60000.0; }

// No paths means the global scope, so a test cannot ask for an exact-folder scope with an empty
// folder list through this helper.
AuditEventDetail variables(std::vector<std::string> names, std::vector<std::string> paths = {}) {
    return AuditEventDetail(AuditVariableGroup(std::move(names), paths.empty() ? AuditAccessScope::global()
                                                                               : AuditAccessScope::exactDirectories(paths)));
}
// No team selects the platform authority, which the texts show as "System"; a team id shows as
// "Team" and the id.
AuditEventDetail terminal(AuditTerminalAction action, std::string name, std::optional<std::string> team) {
    return AuditEventDetail(AuditTerminalDetail(action, std::move(name),
                                                team ? AuditTerminalAuthority::developerTeam(*team)
                                                     : AuditTerminalAuthority::platform()));
}
// The order of the arguments matters: the first level is shown as "Before", the second as "After".
AuditEventDetail protection(AuditReleaseProtectionLevel from, AuditReleaseProtectionLevel to) {
    return AuditEventDetail(AuditReleaseProtectionChangeDetail(from, to));
}

// Events given the same operation number share an operation id, which is what joins a start to its
// outcome. The offset of 1000 keeps operation ids apart from the event ids used here, the highest
// of which is 0x0300, or 768: operation 1 becomes 1001, or 0x03E9. Without a number the event
// belongs to no operation and stands alone.
AuditEvent event(int id, Kind kind, double ms, std::optional<int> operation = std::nullopt,
                 std::optional<AuditEventDetail> detail = std::nullopt, std::optional<std::int64_t> count = std::nullopt) {
    return AuditEvent(uuid(id), AuditTimestamp::fromMillisecondsSince1970(ms), kind, count,
                      operation ? std::optional<Uuid>(uuid(1000 + *operation)) : std::nullopt, std::move(detail));
}

// Reverses uuid by joining byte 15 with byte 0 shifted up, so an expected order can be written as
// plain numbers. It works only for ids made by that helper.
std::vector<int> ids(const std::vector<ActivityItem>& items) {
    std::vector<int> result;
    for (const auto& item : items) result.push_back(item.id().bytes()[15] | (item.id().bytes()[0] << 8));
    return result;
}

// ---------------------------------------------------------------------------------
// Building entries

TEST(ActivityItems, FinishedOperationsBecomeTheirOutcomeWithTheStartsDetail) {
    // Covers the ways an event can end up. Event 2 is absorbed by its outcome 3, which takes over
    // its detail; 4 has no outcome yet and stays; 5 has no operation and keeps its own detail; 6
    // finds no start and so has none. Events 1 and 9 are of unlisted kinds, and 7 and 8 are
    // dropped although they form a complete operation. That leaves 3, 4, 5 and 6.
    const std::vector<AuditEvent> events{
        event(1, Kind::auditTrailStarted, at(0)),
        event(2, Kind::secretAddStarted, at(1), 1, variables({"API_TOKEN"})),
        event(3, Kind::secretAddSucceeded, at(2), 1),
        event(4, Kind::secretDeleteStarted, at(3), 2, variables({"OLD"})),  // still running
        event(5, Kind::environmentReleasePrepared, at(4), std::nullopt, variables({"A", "B"}), 2),
        event(6, Kind::terminalChangeFailed, at(5), 3),  // outcome whose start is gone
        event(7, Kind::shellInstallStarted, at(6), 4),
        event(8, Kind::shellInstallSucceeded, at(7), 4),
        event(9, Kind::auditRetentionWindowStarted, at(8)),
    };
    const std::vector<ActivityItem> items = activityItems(events);
    // The extra parentheses keep the macro from reading the commas inside the braces as argument
    // separators.
    ASSERT_EQ(ids(items), (std::vector<int>{3, 4, 5, 6}));
    ASSERT_NE(items[0].detail(), nullptr);
    EXPECT_EQ(items[0].detail()->variableGroup()->names(), std::vector<std::string>{"API_TOKEN"});
    // Compares addresses, not contents: an item has to point at the detail inside the event
    // vector, not at a copy of it.
    EXPECT_EQ(items[1].detail(), &*events[3].detail());
    EXPECT_EQ(items[2].detail(), &*events[4].detail());
    EXPECT_EQ(items[3].detail(), nullptr);
}

TEST(ActivityItems, TwoStartsOfOneOperationStillList) {
    const std::vector<AuditEvent> events{
        event(1, Kind::secretAddStarted, at(0), 1, variables({"A"})),
        event(2, Kind::secretAddStarted, at(1), 1, variables({"B"})),
        event(3, Kind::secretAddSucceeded, at(2), 1),
    };
    // Both starts disappear into the one outcome. Only the presence of a detail is checked, so the
    // test leaves open which of the two starts supplies it.
    const auto items = activityItems(events);
    ASSERT_EQ(ids(items), std::vector<int>{3});
    EXPECT_NE(items[0].detail(), nullptr);
}

TEST(ActivityItems, OnlyHiddenKindsGiveNoEntries) {
    const std::vector<AuditEvent> events{event(1, Kind::auditTrailStarted, at(0)),
                                         event(2, Kind::auditRetentionWindowStarted, at(1))};
    EXPECT_TRUE(activityItems(events).empty());
}

// ---------------------------------------------------------------------------------
// Groups and order

TEST(ActivityGroups, EqualTimesOrderByIdInBothOrders) {
    // Given out of id order, with two events at the same minute and one five minutes earlier.
    // Newest first puts the tied pair ahead, as 0x0100, 0x0300, then 0x0200. Oldest first starts
    // with 0x0200 but keeps the pair as 0x0100, 0x0300. Merely reversing the newest-first list
    // would give 0x0300 before 0x0100, so the tie-break has to ignore the chosen order.
    const std::vector<AuditEvent> events{event(0x0300, Kind::secretValueRevealed, at(0), std::nullopt, variables({"A"})),
                                         event(0x0100, Kind::secretValueRevealed, at(0), std::nullopt, variables({"A"})),
                                         event(0x0200, Kind::secretValueRevealed, at(-5), std::nullopt, variables({"A"}))};
    const auto items = activityItems(events);
    const auto newest = displayGroups(items, ActivityGrouping::none, ActivitySorting::newestFirst, context());
    const auto oldest = displayGroups(items, ActivityGrouping::none, ActivitySorting::oldestFirst, context());
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_EQ(newest[0].id, "none");
    EXPECT_FALSE(newest[0].hasHeader());
    EXPECT_EQ(ids(newest[0].items), (std::vector<int>{0x0100, 0x0300, 0x0200}));
    EXPECT_EQ(ids(oldest[0].items), (std::vector<int>{0x0200, 0x0100, 0x0300}));
}

// One pair of moments and the number of day groups they should form in the zone. firstMs has to be
// the earlier one, because the test expects event 2 at the head of the first group.
struct DayCase {
    const char* label;
    QTimeZone zone;
    double firstMs;
    double secondMs;
    std::size_t groups;
};

class ActivityDays : public testing::TestWithParam<DayCase> {};

TEST_P(ActivityDays, SplitAtLocalMidnight) {
    const DayCase& c = GetParam();
    const std::vector<AuditEvent> events{event(1, Kind::secretValueRevealed, c.firstMs, std::nullopt, variables({"A"})),
                                         event(2, Kind::secretValueRevealed, c.secondMs, std::nullopt, variables({"A"}))};
    const auto items = activityItems(events);
    const auto groups = displayGroups(items, ActivityGrouping::date, ActivitySorting::newestFirst, context(c.zone));
    ASSERT_EQ(groups.size(), c.groups);
    EXPECT_EQ(groups.front().systemImage, "calendar");
    EXPECT_TRUE(groups.front().id.starts_with("date:"));
    // The id has to close with ".0" in each zone tried, so a change in how the number in it is
    // written shows up here.
    EXPECT_TRUE(groups.front().id.ends_with(".0")) << groups.front().id;
    // Holds for either group count: with two days event 2 is alone in the newer one, and with one
    // day it comes first by time.
    EXPECT_EQ(ids(groups.front().items).front(), 2);  // newest day first
}

// The constructor takes seconds east of UTC. A fixed offset has no clock changes, so these cases
// test midnight alone.
QTimeZone plusTwo() { return QTimeZone(2 * 3600); }
// Turns a wall-clock time in the zone into the milliseconds that the event helper takes.
double local(const QTimeZone& zone, int y, int m, int d, int h, int min) {
    return static_cast<double>(QDateTime(QDate(y, m, d), QTime(h, min), zone).toMSecsSinceEpoch());
}

// The first two cases tell local days from UTC days. At plus two hours, 23:59 and 00:01 are 21:59
// and 22:01 UTC, one UTC day but two local ones; 00:30 and 03:00 are 22:30 and 01:00 UTC, two UTC
// days but one local one. On the New York day only 22 hours pass between 00:30 and 23:30, and both
// still belong to one group. The label becomes part of the test name, so it has to be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Zones, ActivityDays,
    testing::Values(DayCase{"BeforeAndAfterMidnight", plusTwo(), local(plusTwo(), 2026, 3, 14, 23, 59),
                            local(plusTwo(), 2026, 3, 15, 0, 1), 2},
                    DayCase{"SameLocalDayAcrossUtcMidnight", plusTwo(), local(plusTwo(), 2026, 3, 15, 0, 30),
                            local(plusTwo(), 2026, 3, 15, 3, 0), 1},
                    // The day clocks in New York spring forward: 02:00 to 03:00 does not exist.
                    DayCase{"DaylightSavingDay", QTimeZone("America/New_York"),
                            local(QTimeZone("America/New_York"), 2026, 3, 8, 0, 30),
                            local(QTimeZone("America/New_York"), 2026, 3, 8, 23, 30), 1}),
    [](const auto& param) { return std::string(param.param.label); });

TEST(ActivityGroups, TypeGroupsKeepTheirFixedOrderUnderOldestFirst) {
    // The release protection entry is the oldest, so groups ordered by time would put it first;
    // the expected ids keep it last. Sorting works only inside a group, where 2 comes before 4. No
    // event belongs to the terminal approvals category, and no empty group appears for it.
    const std::vector<AuditEvent> events{
        event(1, Kind::releaseProtectionChangeStarted, at(0), 1,
              protection(AuditReleaseProtectionLevel::requireConfirmation, AuditReleaseProtectionLevel::whileUnlocked)),
        event(2, Kind::environmentReleasePrepared, at(1), std::nullopt, std::nullopt, 0),
        event(3, Kind::secretValueRevealed, at(2), std::nullopt, variables({"A"})),
        event(4, Kind::environmentReleasePrepared, at(3), std::nullopt, std::nullopt, 0),
    };
    const auto items = activityItems(events);
    const auto groups = displayGroups(items, ActivityGrouping::type, ActivitySorting::oldestFirst, context());
    std::vector<std::string> groupIds;
    for (const auto& g : groups) groupIds.push_back(g.id);
    EXPECT_EQ(groupIds, (std::vector<std::string>{"type:environmentRelease", "type:variables", "type:releaseProtection"}));
    EXPECT_EQ(ids(groups[0].items), (std::vector<int>{2, 4}));
    EXPECT_EQ(groups[0].title, QStringLiteral("Environment releases"));
    EXPECT_EQ(groups[0].systemImage, "terminal.fill");
}

TEST(ActivityChoices, RawValuesAndStoredFallbacks) {
    EXPECT_EQ(activityGroupingFromRawValue("type"), ActivityGrouping::type);
    EXPECT_EQ(activityGroupingFromRawValue("Date"), std::nullopt);
    // A missing preference and an unreadable one both fall back to the default, date for grouping
    // and newest first for sorting. Neither a different letter case nor a shortened word such as
    // "oldest" counts as a match.
    EXPECT_EQ(storedActivityGrouping(std::nullopt), ActivityGrouping::date);
    EXPECT_EQ(storedActivityGrouping(std::string("Date")), ActivityGrouping::date);
    EXPECT_EQ(storedActivityGrouping(std::string("none")), ActivityGrouping::none);
    EXPECT_EQ(storedActivitySorting(std::string("oldestFirst")), ActivitySorting::oldestFirst);
    EXPECT_EQ(storedActivitySorting(std::string("oldest")), ActivitySorting::newestFirst);
    EXPECT_EQ(title(ActivitySorting::newestFirst), QStringLiteral("Newest First"));
}

TEST(ActivitySelection, ClickTogglesAndAMergedAwayStartIsNoLongerFound) {
    EXPECT_EQ(toggledActivitySelection(std::nullopt, uuid(1)), uuid(1));
    EXPECT_EQ(toggledActivitySelection(uuid(1), uuid(1)), std::nullopt);
    EXPECT_EQ(toggledActivitySelection(uuid(1), uuid(2)), uuid(2));

    std::vector<AuditEvent> running{event(1, Kind::secretAddStarted, at(0), 1, variables({"A"}))};
    EXPECT_NE(selectedActivityItem(activityItems(running), uuid(1)), nullptr);
    // Once the outcome arrives, the operation is listed under id 2, so a selection still holding
    // id 1 finds nothing. The items are built again after the push_back because it may move the
    // events that earlier items point to.
    running.push_back(event(2, Kind::secretAddSucceeded, at(1), 1));
    EXPECT_EQ(selectedActivityItem(activityItems(running), uuid(1)), nullptr);
}

// ---------------------------------------------------------------------------------
// Texts

struct KindCase {
    Kind kind;
    // Empty for the shell-installation kinds, which are never listed but still have a symbol and a
    // tint.
    const char* title;
    const char* symbol;
    ActivityTint tint;
};

TEST(ActivityTexts, EveryKindHasItsTitleSymbolAndTint) {
    using T = ActivityTint;
    const KindCase cases[] = {
        {Kind::auditTrailStarted, "Encrypted activity history started", "checkmark.shield.fill", T::green},
        {Kind::auditRetentionWindowStarted, "90-day activity window started", "clock.arrow.circlepath", T::green},
        {Kind::secretAddStarted, "Add protected variable started", "ellipsis.circle.fill", T::orange},
        {Kind::secretAddSucceeded, "Protected variable added", "checkmark.circle.fill", T::green},
        {Kind::secretAddFailed, "Add protected variable failed", "xmark.circle.fill", T::red},
        {Kind::secretReplaceStarted, "Replace protected variable started", "ellipsis.circle.fill", T::orange},
        {Kind::secretReplaceSucceeded, "Protected variable replaced", "checkmark.circle.fill", T::green},
        {Kind::secretReplaceFailed, "Replace protected variable failed", "xmark.circle.fill", T::red},
        {Kind::secretDeleteStarted, "Delete protected variable started", "ellipsis.circle.fill", T::orange},
        {Kind::secretDeleteSucceeded, "Protected variable deleted", "checkmark.circle.fill", T::green},
        {Kind::secretDeleteFailed, "Delete protected variable failed", "xmark.circle.fill", T::red},
        {Kind::terminalChangeStarted, "Terminal approval change started", "ellipsis.circle.fill", T::orange},
        {Kind::terminalChangeSucceeded, "Terminal approval changed", "checkmark.circle.fill", T::green},
        {Kind::terminalChangeFailed, "Terminal approval change failed", "xmark.circle.fill", T::red},
        {Kind::releaseProtectionChangeStarted, "Release protection change started", "ellipsis.circle.fill", T::orange},
        {Kind::releaseProtectionChangeSucceeded, "Release protection changed", "checkmark.shield.fill", T::green},
        {Kind::releaseProtectionChangeFailed, "Release protection change failed", "xmark.circle.fill", T::red},
        {Kind::shellInstallStarted, "", "ellipsis.circle.fill", T::orange},
        {Kind::shellInstallSucceeded, "", "checkmark.circle.fill", T::green},
        {Kind::shellInstallFailed, "", "xmark.circle.fill", T::red},
        {Kind::environmentReleasePrepared, "Protected environment release prepared", "terminal.fill", T::green},
        {Kind::secretValueRevealed, "Protected variable value viewed", "eye.fill", T::green},
    };
    // Stops the build when the number of rows and the number of kinds differ, so a kind added to
    // that count needs a row here too.
    static_assert(std::size(cases) == kAuditEventKindCount);
    for (const KindCase& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.kind)));
        EXPECT_EQ(activityTitle(c.kind), QString::fromUtf8(c.title));
        EXPECT_EQ(statusSymbol(c.kind), c.symbol);
        EXPECT_EQ(statusTint(c.kind), c.tint);
    }
}

struct SummaryCase {
    const char* label;
    std::vector<AuditEvent> events;  // the last entry is the one summarized
    const char* summary;
};

// An operation's start with its detail and its outcome, which carries none.
std::vector<AuditEvent> finished(Kind start, Kind outcome, AuditEventDetail detail) {
    // The shared operation number 1 lets activityItems join the two, so a case built this way
    // yields a single item: event 2 with the detail of event 1.
    return {event(1, start, at(0), 1, std::move(detail)), event(2, outcome, at(1), 1)};
}

class ActivitySummaries : public testing::TestWithParam<SummaryCase> {};

TEST_P(ActivitySummaries, ReadAsTheTablesSay) {
    // The events belong to the test parameter, which outlives the test body, so the items may
    // point into them.
    const auto items = activityItems(GetParam().events);
    ASSERT_FALSE(items.empty());
    EXPECT_EQ(activitySummary(items.back(), context()), QString::fromUtf8(GetParam().summary));
}

using L = AuditReleaseProtectionLevel;
using A = AuditTerminalAction;
// Without a usable phrase the summary falls back to the kind's title, as for a missing detail or a
// replacement of two variables. One name is spelled out, while three added ones become a count. A
// failed variable change gets wording of its own, but a failed protection change still shows both
// levels. The last name contains "%2" and markup: filling a text with chained arg calls would put
// the team into the name's "%2" as well, so this case requires the name to come through untouched.
INSTANTIATE_TEST_SUITE_P(
    Details, ActivitySummaries,
    testing::Values(
        SummaryCase{"NoDetail", {event(1, Kind::secretDeleteSucceeded, at(0), 1)}, "Protected variable deleted"},
        SummaryCase{"OneGlobal", finished(Kind::secretAddStarted, Kind::secretAddSucceeded, variables({"TOKEN"})),
                    "Variable added: TOKEN — Global"},
        SummaryCase{"ThreeAdded", finished(Kind::secretAddStarted, Kind::secretAddSucceeded, variables({"A", "B", "C"})),
                    "3 variables added — Global"},
        SummaryCase{"ReplaceOfTwoFallsBackToTitle",
                    finished(Kind::secretReplaceStarted, Kind::secretReplaceSucceeded, variables({"A", "B"})),
                    "Protected variable replaced"},
        SummaryCase{"OneFolderInHome",
                    finished(Kind::secretDeleteStarted, Kind::secretDeleteFailed, variables({"K"}, {"/home/ana/work"})),
                    "Couldn’t delete variable: K — ~/work"},
        SummaryCase{"TwoFolders",
                    {event(1, Kind::secretReplaceStarted, at(0), 1, variables({"K"}, {"/a", "/b"}))},
                    "Updating variable: K — 2 exact folders"},
        SummaryCase{"Release", {event(1, Kind::environmentReleasePrepared, at(0), std::nullopt,
                                      variables({"A"}, {"/srv/app"}), 1)},
                    "Variables released: /srv/app"},
        SummaryCase{"Revealed", {event(1, Kind::secretValueRevealed, at(0), std::nullopt, variables({"KEY"}))},
                    "Value viewed: KEY — Global"},
        SummaryCase{"ProtectionFailedKeepsText",
                    finished(Kind::releaseProtectionChangeStarted, Kind::releaseProtectionChangeFailed,
                             protection(L::whileUnlocked, L::requireConfirmation)),
                    "Release protection: While computer is unlocked → Confirm each release"},
        SummaryCase{"TerminalSystem", {event(1, Kind::terminalChangeStarted, at(0), 1, terminal(A::removed, "XTerm", {}))},
                    "Removing terminal: XTerm (System)"},
        SummaryCase{"TerminalTeamWithPlaceholderInName",
                    {event(1, Kind::terminalChangeStarted, at(0), 1, terminal(A::added, "Term %2 <b>x</b>", "ABCDE12345"))},
                    "Adding terminal: Term %2 <b>x</b> (Team ABCDE12345)"}),
    [](const auto& param) { return std::string(param.param.label); });

TEST(ActivityTexts, OutcomeOfTerminalAndCountsAndVerification) {
    // The first two events merge, so the three items are event 2 with the terminal detail, then
    // the releases counting 1 and 0. Those two carry no detail, which shows that the caption takes
    // its number from the event's own count.
    const std::vector<AuditEvent> events{
        event(1, Kind::terminalChangeStarted, at(0), 1, terminal(A::enabled, "Kitty", "TEAM000001")),
        event(2, Kind::terminalChangeFailed, at(1), 1),
        event(3, Kind::environmentReleasePrepared, at(2), std::nullopt, std::nullopt, 1),
        event(4, Kind::environmentReleasePrepared, at(3), std::nullopt, std::nullopt, 0),
    };
    const auto items = activityItems(events);
    EXPECT_EQ(activitySummary(items[0], context()), QStringLiteral("Couldn’t enable terminal: Kitty (Team TEAM000001)"));
    // Only the beginning is compared because the time follows the bullet. One takes the singular,
    // zero the plural.
    EXPECT_TRUE(activityCaption(items[1], context()).startsWith(QStringLiteral("1 variable • ")));
    EXPECT_TRUE(activityCaption(items[2], context()).startsWith(QStringLiteral("0 variables • ")));
    EXPECT_EQ(variableCountText(2, context()), QStringLiteral("2 variables"));

    const Date verified = Date::fromSecondsSince1970(1773497109.0);  // 14:05:09 UTC
    EXPECT_EQ(activityVerificationText(AuditRetentionStatus::applied, verified, context()),
              QStringLiteral("Current retained chain verified at 2:05:09 PM"));
    const auto strip = activityVerificationStrip(AuditRetentionStatus::deferredByClockAnomaly, verified, context());
    EXPECT_TRUE(strip.isWarning);
    EXPECT_EQ(strip.text, QStringLiteral("Chain verified at 2:05:09 PM, but a future timestamp paused 90-day cleanup"));
    EXPECT_EQ(strip.retentionNotice,
              QStringLiteral("Cleanup paused • Names and scopes stay encrypted • Values are never recorded"));
    EXPECT_FALSE(activityVerificationStrip(AuditRetentionStatus::current, verified, context()).isWarning);
}

// ---------------------------------------------------------------------------------
// Detail panel

TEST(ActivityDetail, SectionsByDetail) {
    // Event 5 is the start of operation 4 but stands after its outcome, event 4, in the vector.
    // Pairing therefore must not depend on the start coming first. The merged entry keeps the
    // outcome's place, so the five items are events 1, 2, 3, 4 and 6, and items[3] shows the
    // protection levels taken from event 5.
    const std::vector<AuditEvent> events{
        event(1, Kind::secretAddSucceeded, at(0), 1),
        event(2, Kind::secretAddStarted, at(1), 2, variables({"B", "A"})),
        event(3, Kind::secretDeleteStarted, at(2), 3, variables({"K"}, {"/home/ana/a", "/home/ana/b", "/opt/c"})),
        event(4, Kind::releaseProtectionChangeSucceeded, at(3), 4),
        event(5, Kind::releaseProtectionChangeStarted, at(2.5), 4, protection(L::requireConfirmation, L::whileUnlocked)),
        event(6, Kind::terminalChangeStarted, at(4), 5, terminal(A::added, "XTerm", {})),
    };
    const auto items = activityItems(events);
    ASSERT_EQ(items.size(), 5u);
    EXPECT_TRUE(activityDetailSections(items[0], context()).empty());

    const auto globalAdd = activityDetailSections(items[1], context());
    ASSERT_EQ(globalAdd.size(), 2u);
    // The names went in as B, A and are shown in sorted order.
    EXPECT_EQ(globalAdd[0].lines, (std::vector<QString>{"A", "B"}));
    EXPECT_EQ(globalAdd[0].accessibleLabel(), QStringLiteral("Variables, 2"));
    EXPECT_EQ(globalAdd[1].lines, std::vector<QString>{"Global"});
    EXPECT_EQ(globalAdd[1].accessibleLabel(), QStringLiteral("Availability"));

    const auto threeFolders = activityDetailSections(items[2], context());
    ASSERT_EQ(threeFolders.size(), 3u);
    // Several folders are summed up as a count under availability and then listed in a section of
    // their own, which the global scope does not have.
    EXPECT_EQ(threeFolders[1].lines, std::vector<QString>{"3 exact folders"});
    EXPECT_EQ(threeFolders[2].lines, (std::vector<QString>{"~/a", "~/b", "/opt/c"}));
    EXPECT_EQ(threeFolders[2].lineIdentifier(2), "hushwarden.activity-detail.folders.value.2");
    EXPECT_TRUE(threeFolders[2].monospaced);

    const auto change = activityDetailSections(items[3], context());
    ASSERT_EQ(change.size(), 1u);
    EXPECT_FALSE(change[0].monospaced);
    EXPECT_EQ(change[0].lines, (std::vector<QString>{"Before: Confirm each release", "After: While computer is unlocked"}));

    const auto term = activityDetailSections(items[4], context());
    ASSERT_EQ(term.size(), 1u);
    EXPECT_EQ(term[0].lines, (std::vector<QString>{"XTerm", "System"}));
    EXPECT_EQ(term[0].identifier, "hushwarden.activity-detail.terminal");
}

// ---------------------------------------------------------------------------------
// States

TEST(ActivityStates, PanelsAndTheirUnlockPaths) {
    using K = ActivityPageState::Kind;
    // Markup and a "%1" in the message show that it reaches the panel verbatim, neither escaped
    // nor used as a text template.
    const char* message = "<b>%1</b> keychain said no";
    struct Case {
        K kind;
        const char* identifier;
        std::optional<bool> fullUnlock;  // nothing: no button
        bool showsMessage;
    };
    const Case cases[] = {
        {K::locked, "hushwarden.activity.locked", false, false},
        {K::unavailable, "hushwarden.activity.unavailable", std::nullopt, true},
        {K::failure, "hushwarden.activity.failure", true, true},
        {K::authenticationFailure, "hushwarden.activity.authentication-failure", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.identifier);
        // The open-folder sentence keeps its default of nothing, since a failure would otherwise
        // show that sentence in place of the message. The locked case gets the message too, which
        // proves that its panel ignores it.
        const auto panel = activityStatePanel(ActivityPageState{c.kind, message, nullptr, {}, {}});
        ASSERT_TRUE(panel);
        EXPECT_EQ(panel->identifier, c.identifier);
        EXPECT_EQ(panel->actionTitle.has_value(), c.fullUnlock.has_value());
        if (c.fullUnlock) {
            EXPECT_EQ(panel->actionRequestsFullUnlock, *c.fullUnlock);
        }
        // Checked in both directions: the three states with a message have to show exactly that
        // text, and the locked panel has to show something else.
        EXPECT_EQ(panel->description == QString::fromUtf8(message), c.showsMessage);
    }
    EXPECT_TRUE(activityStatePanel({K::locked, "", nullptr, {}, {}})->actionIsDefault);
    EXPECT_FALSE(activityStatePanel({K::unlocking, "", nullptr, {}, {}}));
    EXPECT_FALSE(activityStatePanel({K::unlocked, "", nullptr, {}, {}}));
}

}  // namespace
}  // namespace hushwarden
