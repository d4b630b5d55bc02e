/*
 * Drives the description, wire date and expiration rules through tables of named cases, one table
 * per rule, with single tests for effects that need several records or steps. Time never comes
 * from the clock: each case passes its own dates, mostly built by utc() or as offsets from kNoon,
 * and names its time zone where days matter. The expiration part builds up from the status of one
 * date, through the plan of one record, to ordering and cutting plans of several records.
 */
#include "core/model/MetadataRules.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/model/HushwardenError.h"

namespace hushwarden {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of SecretExpirationStatus and outside the unnamed one below. Failure messages then read
// "expiresSoon(3)" instead of raw bytes.
void PrintTo(const SecretExpirationStatus& status, std::ostream* os) {
    // Indexed by the numeric value of Kind, so the order must match the enum's declaration; a new
    // kind needs an entry here.
    static constexpr const char* names[] = {"expiresSoon", "scheduled", "expiresToday", "expired"};
    *os << names[static_cast<int>(status.kind())];
    if (status.kind() == SecretExpirationStatus::Kind::expiresSoon) *os << "(" << status.daysRemaining() << ")";
}

namespace {

std::string repeated(std::string_view unit, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += unit;
    return out;
}

// Takes the calendar fields as people write them and converts to what std::tm wants: years since
// 1900 and months from 0, so May 2024 becomes 124 and 4. timegm reads the fields as UTC, so the
// machine's own time zone has no influence.
Date utc(int year, int month, int day, int hour, int minute, int second = 0) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    return Date::fromSecondsSince1970(static_cast<double>(::timegm(&tm)));
}

// Fixed lengths in seconds. Adding kDay matches a calendar day only where no clock change
// intervenes, which is why the tests that use it run in UTC.
constexpr double kDay = 86400;
constexpr double kHour = 3600;

unicode::Calendar zone(const char* id) {
    std::optional<unicode::Calendar> calendar = unicode::Calendar::inTimeZone(id);
    // GoogleTest's ASSERT macros work only in functions returning void, so a missing zone throws;
    // the framework reports that as a failure of the running test.
    if (!calendar) throw std::runtime_error("time zone missing from ICU data");
    return std::move(*calendar);
}

// value() throws on text that parse rejects, so a mistyped identifier fails loudly instead of
// yielding some other record.
Uuid uuid(const char* text) { return Uuid::parse(text).value(); }

// --- Descriptions ----------------------------------------------------------------------

struct NormalizeCase {
    // Becomes the last part of the test's name, so it must be unique within its table and hold
    // only letters and digits.
    const char* label;
    std::string typed;
    // Nothing means that trimming left no text, which is distinct from an empty string.
    std::optional<std::string> stored;
};

class NoteNormalization : public testing::TestWithParam<NormalizeCase> {};

TEST_P(NoteNormalization, TrimsSpacesAndTabsOnly) {
    EXPECT_EQ(SecretNotePolicy::normalizedNote(GetParam().typed), GetParam().stored);
}

// For " \t staging token\t " the first kept byte is at 3 and the end lands at 16, which cuts out
// the 13 bytes between. With only spaces the end stays at 0 and the result is nothing. In "note\n
// " the line break counts as kept text, so just the space after it goes.
INSTANTIATE_TEST_SUITE_P(
    Notes, NoteNormalization,
    testing::Values(
        NormalizeCase{"Empty", "", std::nullopt},
        NormalizeCase{"OnlySpaces", "   ", std::nullopt},
        NormalizeCase{"OnlySpacesAndTabs", " \t \t", std::nullopt},
        NormalizeCase{"PlainText", "Deploy key", "Deploy key"},
        NormalizeCase{"SpacesAndTabsAround", " \t staging token\t ", "staging token"},
        NormalizeCase{"InnerSpacesKept", "  a   b  ", "a   b"},
        // No-break, ideographic and en space are all general category Zs.
        NormalizeCase{"OtherSpaceSeparators", "\xC2\xA0\xE3\x80\x80x\xE2\x80\x82", "x"},
        NormalizeCase{"TrailingLineBreakKept", "note\n ", "note\n"},
        NormalizeCase{"LeadingLineBreakKept", " \r\nnote", "\r\nnote"},
        NormalizeCase{"LineSeparatorKept", "note\xE2\x80\xA8", "note\xE2\x80\xA8"},
        // U+200B is a format character, not a space separator.
        NormalizeCase{"ZeroWidthSpaceKept", "\xE2\x80\x8Bnote", "\xE2\x80\x8Bnote"},
        NormalizeCase{"InnerTextUnnormalized", " cafe\xCC\x81 ", "cafe\xCC\x81"},
        NormalizeCase{"IllFormedBytesKept", " \xFF ", "\xFF"}),
    [](const auto& test) { return std::string(test.param.label); });

// Covers the two functions in the order an editor uses them: trimming must leave the line break in
// place so that validation can refuse it, rather than quietly changing what was typed.
TEST(NoteNormalization, ATrailingLineBreakSurvivesAndIsRefused) {
    const std::optional<std::string> stored = SecretNotePolicy::normalizedNote("rotate monthly\n");
    ASSERT_TRUE(stored.has_value());
    EXPECT_FALSE(SecretNotePolicy::isValid(*stored));
}

struct NoteCase {
    const char* label;
    std::optional<std::string> note;
    bool valid;
};

class NoteValidity : public testing::TestWithParam<NoteCase> {};

TEST_P(NoteValidity, Decides) { EXPECT_EQ(SecretNotePolicy::isValid(GetParam().note), GetParam().valid); }

// Some literals are split, as in "\xC2\x85" "b", because a hex escape swallows every hex digit
// that follows and would take the b with it. The Nul case passes its length, since a plain literal
// would end at the zero byte. The emoji joined by U+200D is refused for its joiner, although it is
// a single character on screen.
INSTANTIATE_TEST_SUITE_P(
    Notes, NoteValidity,
    testing::Values(
        NoteCase{"Absent", std::nullopt, true},
        NoteCase{"Empty", "", false},
        NoteCase{"InnerPlainSpaces", "Token for the  staging cluster", true},
        NoteCase{"EightyLetters", repeated("a", 80), true},
        NoteCase{"EightyOneLetters", repeated("a", 81), false},
        // 80 characters but 160 scalars and 240 bytes: characters are what counts.
        NoteCase{"EightyWithCombiningMarks", repeated("e\xCC\x81", 80), true},
        NoteCase{"EightyOneWithCombiningMarks", repeated("e\xCC\x81", 81), false},
        // A flag's two regional indicators make one character.
        NoteCase{"EightyFlags", repeated("\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", 80), true},
        NoteCase{"Tab", "a\tb", false},
        NoteCase{"LineFeed", "a\nb", false},
        NoteCase{"CarriageReturn", "a\rb", false},
        NoteCase{"NextLine", "a\xC2\x85" "b", false},
        NoteCase{"NoBreakSpace", "a\xC2\xA0" "b", false},
        NoteCase{"IdeographicSpace", "a\xE3\x80\x80" "b", false},
        NoteCase{"LineSeparator", "a\xE2\x80\xA8" "b", false},
        NoteCase{"ParagraphSeparator", "a\xE2\x80\xA9" "b", false},
        NoteCase{"ZeroWidthJoiner", "a\xE2\x80\x8D" "b", false},
        NoteCase{"EmojiZwjSequence", "dev \xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", false},
        NoteCase{"SoftHyphen", "a\xC2\xAD" "b", false},
        NoteCase{"RightToLeftOverride", "txt.\xE2\x80\xAE" "exe", false},
        NoteCase{"ByteOrderMark", "\xEF\xBB\xBF" "note", false},
        NoteCase{"Delete", "a\x7F", false},
        NoteCase{"Nul", std::string("a\0b", 3), false},
        NoteCase{"IllFormedUtf8", "caf\xE9", false}),
    [](const auto& test) { return std::string(test.param.label); });

TEST(NoteCharacters, EmptyTextAndPlainSpaceAreAllowed) {
    // Empty text holds nothing disallowed, so this check passes it; refusing an empty description
    // is the separate job of isValid.
    EXPECT_FALSE(SecretNotePolicy::containsDisallowedCharacters(""));
    EXPECT_FALSE(SecretNotePolicy::containsDisallowedCharacters(" "));
    EXPECT_FALSE(SecretNotePolicy::containsDisallowedCharacters("/Applications/Utilities/Terminal.app"));
    EXPECT_TRUE(SecretNotePolicy::containsDisallowedCharacters("\t"));
}

// --- Wire dates ------------------------------------------------------------------------

struct MillisecondsCase {
    const char* label;
    Date date;
    std::optional<std::int64_t> milliseconds;  // nothing: refused
};

class WireMilliseconds : public testing::TestWithParam<MillisecondsCase> {};

TEST_P(WireMilliseconds, ConvertsOrRefuses) {
    const auto& c = GetParam();
    if (c.milliseconds) {
        EXPECT_EQ(SecretMetadataDatePolicy::millisecondsSince1970(c.date), *c.milliseconds);
        return;
    }
    // Caught by hand instead of with EXPECT_THROW so that the error's code can be compared too. An
    // exception of another type leaves the test body and is reported as a failure.
    try {
        (void)SecretMetadataDatePolicy::millisecondsSince1970(c.date);
        // Reached only when the conversion returned a value for a date it had to refuse.
        ADD_FAILURE() << "accepted";
    } catch (const HushwardenError& e) {
        EXPECT_EQ(e.code(), HushwardenError::Code::malformedKeychainItem);
    }
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// 0.0019999 s is 1.9999 ms and truncates to 1. Date(0) is not the epoch but 978307200 seconds
// after it, so the plain constructor and fromSecondsSince1970 are not interchangeable. For
// ReachesTwoToThe63 the product rounds to exactly 2^63 as a double, which the strict comparison
// with the limit refuses. The largest double is finite itself and fails only after the
// multiplication by 1000.
INSTANTIATE_TEST_SUITE_P(
    Dates, WireMilliseconds,
    testing::Values(
        MillisecondsCase{"Epoch", Date::fromSecondsSince1970(0), 0},
        MillisecondsCase{"OneMillisecondBeforeEpoch", Date::fromSecondsSince1970(-0.001), std::nullopt},
        MillisecondsCase{"TruncatesTowardZero", Date::fromSecondsSince1970(0.0019999), 1},
        MillisecondsCase{"ReferenceDate", Date(0), 978307200000},
        MillisecondsCase{"WithFraction", Date::fromSecondsSince1970(1714564800.5), 1714564800500},
        MillisecondsCase{"LargestRoundBelowLimit", Date::fromSecondsSince1970(9.2e15), 9200000000000000000},
        // 2^63 ms is 9223372036854775.808 s; the nearest double above is refused.
        MillisecondsCase{"ReachesTwoToThe63", Date::fromSecondsSince1970(9223372036854776.0), std::nullopt},
        MillisecondsCase{"OverflowsToInfinity", Date(std::numeric_limits<double>::max()), std::nullopt},
        MillisecondsCase{"NotANumber", Date(kNaN), std::nullopt},
        MillisecondsCase{"PositiveInfinity", Date(kInfinity), std::nullopt},
        MillisecondsCase{"NegativeInfinity", Date(-kInfinity), std::nullopt}),
    [](const auto& test) { return std::string(test.param.label); });

// --- Expiration status -----------------------------------------------------------------

struct StatusCase {
    const char* label;
    // Kept as an identifier; the calendar is built in the test body, so a missing zone fails that
    // case alone.
    const char* zone;
    Date now;
    Date expiresAt;
    SecretExpirationStatus expected;
};

class ExpirationStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(ExpirationStatus, FollowsCalendarDays) {
    const auto& c = GetParam();
    EXPECT_EQ(SecretExpirationPolicy::status(c.expiresAt, c.now, zone(c.zone)), c.expected);
}

// Midday lies well away from both midnights, so a second more or less stays on the same day. It is
// also the "now" of most reminder plans below.
const Date kNoon = utc(2024, 5, 1, 12, 0);

// The count is of day boundaries, not elapsed time. JustAfterMidnight is two minutes ahead yet one
// day away, while SevenDaysAtDayEnd is almost eight full days ahead and still counts 7, the last
// value that reads as expiring soon. Equal moments are already expired.
INSTANTIATE_TEST_SUITE_P(
    Dates, ExpirationStatus,
    testing::Values(
        StatusCase{"SameMoment", "UTC", kNoon, kNoon, SecretExpirationStatus::expired()},
        StatusCase{"Past", "UTC", kNoon, kNoon.addingSeconds(-1), SecretExpirationStatus::expired()},
        StatusCase{"OneSecondAhead", "UTC", kNoon, kNoon.addingSeconds(1), SecretExpirationStatus::expiresToday()},
        StatusCase{"LastSecondOfToday", "UTC", kNoon, utc(2024, 5, 1, 23, 59, 59), SecretExpirationStatus::expiresToday()},
        StatusCase{"JustAfterMidnight", "UTC", utc(2024, 5, 1, 23, 59), utc(2024, 5, 2, 0, 1),
                   SecretExpirationStatus::expiresSoon(1)},
        StatusCase{"SevenDaysAtDayEnd", "UTC", utc(2024, 5, 1, 0, 0), utc(2024, 5, 8, 23, 59),
                   SecretExpirationStatus::expiresSoon(7)},
        StatusCase{"ExactlyEightDays", "UTC", kNoon, kNoon.addingSeconds(8 * kDay), SecretExpirationStatus::scheduled()},
        StatusCase{"NextYear", "UTC", kNoon, utc(2025, 5, 1, 12, 0), SecretExpirationStatus::scheduled()},
        // The calendar cannot place it: the count is unknown, so it reads as scheduled.
        StatusCase{"BeyondTheCalendar", "UTC", kNoon, Date(1e300), SecretExpirationStatus::scheduled()},
        // 00:30 on 2 May in Berlin, though still 1 May in UTC.
        StatusCase{"ZoneDecidesTheDay", "Europe/Berlin", utc(2024, 5, 1, 21, 0), utc(2024, 5, 1, 22, 30),
                   SecretExpirationStatus::expiresSoon(1)},
        // Exactly 7 × 24 hours from 23:30 CET on 30 March to 00:30 CEST on 7 April: eight
        // calendar days, because the clocks went forward in between.
        StatusCase{"AcrossSpringForward", "Europe/Berlin", utc(2024, 3, 30, 22, 30), utc(2024, 4, 6, 22, 30),
                   SecretExpirationStatus::scheduled()},
        // 23:30 EDT on 1 November to 00:30 EST on 9 November: 7 days and 2 hours elapsed,
        // eight calendar days.
        StatusCase{"AcrossFallBack", "America/New_York", utc(2024, 11, 2, 3, 30), utc(2024, 11, 9, 5, 30),
                   SecretExpirationStatus::scheduled()},
        StatusCase{"AcrossFallBackSevenDays", "America/New_York", utc(2024, 11, 2, 3, 30), utc(2024, 11, 9, 4, 59),
                   SecretExpirationStatus::expiresSoon(7)}),
    [](const auto& test) { return std::string(test.param.label); });

// --- Reminder plans --------------------------------------------------------------------

SecretMetadata recordExpiring(const char* id, std::optional<Date> expiresAt, bool isActive = true) {
    SecretMetadata record;
    record.id = uuid(id);
    // The planner reads just the identifier and the expiration; the name and creation date merely
    // make the record complete.
    record.name = "API_TOKEN";
    record.createdAt = utc(2024, 1, 1, 0, 0);
    record.expiresAt = expiresAt;
    record.isActive = isActive;
    return record;
}

// The two differ in the last digit alone, so that digit decides their order.
constexpr const char* kFirstId = "00000000-0000-4000-8000-000000000001";
constexpr const char* kSecondId = "00000000-0000-4000-8000-000000000002";

struct PlanCase {
    const char* label;
    std::optional<Date> expiresAt;
    std::vector<int> days;  // daysBeforeExpiration of the plan, in order
};

class SingleRecordPlan : public testing::TestWithParam<PlanCase> {};

TEST_P(SingleRecordPlan, PlansTheDaysStillAhead) {
    const auto& c = GetParam();
    // The record is inactive on purpose: planning does not look at isActive, so it must get the
    // same reminders as an active one.
    const std::vector<SecretMetadata> records = {recordExpiring(kFirstId, c.expiresAt, /*isActive=*/false)};
    const auto plan = SecretExpirationPolicy::reminders(records, kNoon, zone("UTC"));
    std::vector<int> days;
    for (const auto& reminder : plan) {
        days.push_back(reminder.daysBeforeExpiration);
        EXPECT_EQ(reminder.secretID, records[0].id);
        // Plain subtraction of 86400-second days is right here because the calendar is UTC. An
        // absent expiration is never dereferenced, since its plan is empty and the loop does not
        // run.
        EXPECT_EQ(reminder.triggerDate, c.expiresAt->addingSeconds(-reminder.daysBeforeExpiration * kDay));
    }
    EXPECT_EQ(days, c.days);
}

// ThreeAndAHalfDays expires at 00:00 on 5 May. The trigger 4 days before is 00:00 on 1 May, twelve
// hours before now, so the plan starts with 3. A NaN date compares false with now and yields no
// plan.
INSTANTIATE_TEST_SUITE_P(
    Records, SingleRecordPlan,
    testing::Values(
        PlanCase{"Absent", std::nullopt, {}},
        PlanCase{"Past", kNoon.addingSeconds(-1), {}},
        PlanCase{"Now", kNoon, {}},
        PlanCase{"InAnHour", kNoon.addingSeconds(kHour), {0}},
        PlanCase{"ThreeAndAHalfDays", kNoon.addingSeconds(3.5 * kDay), {3, 2, 1, 0}},
        // The trigger for 3 days before falls exactly on now and is dropped.
        PlanCase{"ExactlyThreeDays", kNoon.addingSeconds(3 * kDay), {2, 1, 0}},
        PlanCase{"TenDays", kNoon.addingSeconds(10 * kDay), {7, 6, 5, 4, 3, 2, 1, 0}},
        PlanCase{"NotANumber", Date(kNaN), {}}),
    [](const auto& test) { return std::string(test.param.label); });

TEST(ReminderPlan, TriggersKeepTheWallTimeAcrossDaylightSaving) {
    // Expires 10:00 CEST on 3 April 2024; a week earlier Berlin was still on CET.
    const Date expiresAt = utc(2024, 4, 3, 8, 0);
    const std::vector<SecretMetadata> records = {recordExpiring(kFirstId, expiresAt)};
    // Two weeks of lead keep all eight triggers ahead of now, so index i holds the reminder for 7
    // - i days before.
    const auto plan = SecretExpirationPolicy::reminders(records, utc(2024, 3, 20, 0, 0), zone("Europe/Berlin"));
    ASSERT_EQ(plan.size(), 8u);
    EXPECT_EQ(plan.front().daysBeforeExpiration, 7);
    EXPECT_EQ(plan.front().triggerDate, utc(2024, 3, 27, 9, 0));  // 10:00 CET
    EXPECT_EQ(plan[3].triggerDate, utc(2024, 3, 30, 9, 0));       // 10:00 CET, last day before the change
    // Only 23 hours after the previous trigger: the calendar keeps 10:00 on the wall, where
    // subtracting fixed 24-hour days would be an hour off for the earlier ones.
    EXPECT_EQ(plan[4].triggerDate, utc(2024, 3, 31, 8, 0));       // 10:00 CEST
    EXPECT_EQ(plan.back().triggerDate, expiresAt);
}

TEST(ReminderPlan, EqualTriggersAreOrderedByUuidText) {
    // The expiration falls at 00:00 on 3 May, so only the triggers 1 and 0 days before lie ahead
    // of noon on 1 May: two per record, four in all.
    const Date expiresAt = kNoon.addingSeconds(1.5 * kDay);
    // List order puts the larger identifier first; "9" sorts before "A" as text.
    const std::vector<SecretMetadata> records = {recordExpiring("A0000000-0000-4000-8000-000000000000", expiresAt),
                                                 recordExpiring("90000000-0000-4000-8000-000000000000", expiresAt)};
    const auto plan = SecretExpirationPolicy::reminders(records, kNoon, zone("UTC"));
    ASSERT_EQ(plan.size(), 4u);
    for (std::size_t i = 0; i < plan.size(); ++i) {
        // The trigger date sorts first, so the plan holds two pairs with equal triggers, and
        // within each pair the record starting with 9 leads.
        EXPECT_EQ(plan[i].secretID.uuidString()[0], i % 2 == 0 ? '9' : 'A') << i;
        EXPECT_EQ(plan[i].daysBeforeExpiration, i < 2 ? 1 : 0) << i;
    }
}

TEST(ReminderPlan, KeepsOnlyTheEarliestSixtyFour) {
    // Nine records, an hour apart, each more than a week ahead: 72 reminders before the
    // cut. Sorted by trigger they run day by day, so the eight dropped ones are the
    // expiration-day reminders of all records but the first.
    std::vector<SecretMetadata> records;
    // Counting down lists the latest expiration first, so the expected order can come only from
    // sorting. A single digit for k keeps the identifier at its full length.
    for (int k = 8; k >= 0; --k) {
        const std::string id = "00000000-0000-4000-8000-00000000000" + std::to_string(k);
        records.push_back(recordExpiring(id.c_str(), kNoon.addingSeconds(10 * kDay + k * kHour)));
    }
    const auto plan = SecretExpirationPolicy::reminders(records, kNoon, zone("UTC"));
    ASSERT_EQ(plan.size(), SecretExpirationPolicy::maximumReminderCount);
    for (std::size_t i = 1; i < plan.size(); ++i) {
        // precedes is strict, so this also rules out two equal neighbours.
        EXPECT_TRUE(SecretExpirationReminder::precedes(plan[i - 1], plan[i])) << i;
    }
    // The nine records span eight hours, less than a day, so reminders sort in groups of nine per
    // day count. Seven groups, for 7 down to 1 days, fill 63 places; the 64th goes to the earliest
    // expiration, that of k = 0.
    EXPECT_EQ(plan.back().secretID, uuid("00000000-0000-4000-8000-000000000000"));
    EXPECT_EQ(plan.back().daysBeforeExpiration, 0);
    int expirationDayReminders = 0;
    // The comparison adds 1 when true and 0 when false.
    for (const auto& reminder : plan) expirationDayReminders += reminder.daysBeforeExpiration == 0;
    EXPECT_EQ(expirationDayReminders, 1);
}

struct PrecedesCase {
    const char* label;
    SecretExpirationReminder a;
    SecretExpirationReminder b;
    // Both directions are stated because std::sort needs a strict order: at most one may be true,
    // and both are false for equal reminders.
    bool aFirst;
    bool bFirst;
};

class ReminderOrder : public testing::TestWithParam<PrecedesCase> {};

TEST_P(ReminderOrder, Decides) {
    const auto& c = GetParam();
    EXPECT_EQ(SecretExpirationReminder::precedes(c.a, c.b), c.aFirst);
    EXPECT_EQ(SecretExpirationReminder::precedes(c.b, c.a), c.bFirst);
}

// Each pair sets the lower-ranked rules against the expected answer where it can. In
// EarlierTriggerFirst the first reminder has the larger identifier and fewer days, so the trigger
// alone puts it ahead; in ThenUuidText the day counts favour the second, yet the identifier wins.
INSTANTIATE_TEST_SUITE_P(
    Pairs, ReminderOrder,
    testing::Values(
        PrecedesCase{"EarlierTriggerFirst", {uuid(kSecondId), kNoon, 0}, {uuid(kFirstId), kNoon.addingSeconds(1), 7}, true,
                     false},
        PrecedesCase{"ThenUuidText", {uuid(kFirstId), kNoon, 0}, {uuid(kSecondId), kNoon, 7}, true, false},
        PrecedesCase{"DigitBeforeLetter", {uuid("00000000-0000-4000-8000-000000000009"), kNoon, 0},
                     {uuid("00000000-0000-4000-8000-00000000000A"), kNoon, 0}, true, false},
        PrecedesCase{"ThenMoreDaysFirst", {uuid(kFirstId), kNoon, 3}, {uuid(kFirstId), kNoon, 2}, true, false},
        PrecedesCase{"IdenticalNeither", {uuid(kFirstId), kNoon, 3}, {uuid(kFirstId), kNoon, 3}, false, false}),
    [](const auto& test) { return std::string(test.param.label); });

}  // namespace
}  // namespace hushwarden
