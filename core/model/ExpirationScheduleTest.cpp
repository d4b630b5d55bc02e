#include "core/model/ExpirationSchedule.h"

#include <gtest/gtest.h>

#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace hushwarden {
namespace {

Date utc(int year, int month, int day, int hour, int minute) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    return Date::fromSecondsSince1970(static_cast<double>(::timegm(&tm)));
}

SecretMetadata expiring(std::optional<Date> expiresAt) {
    SecretMetadata record;
    record.name = "API_TOKEN";
    record.expiresAt = expiresAt;
    return record;
}

const Date kNow = utc(2024, 5, 10, 12, 0);

struct ScheduleCase {
    const char* label;
    const char* zone;
    std::vector<std::optional<Date>> expirations;
    std::optional<Date> change;  // the instant the first status changes
};

class NextStatusChange : public testing::TestWithParam<ScheduleCase> {};

TEST_P(NextStatusChange, IsTheFirstInstantAStatusDiffers) {
    const auto& c = GetParam();
    const auto calendar = unicode::Calendar::inTimeZone(c.zone);
    ASSERT_TRUE(calendar.has_value());
    std::vector<SecretMetadata> records;
    for (const auto& at : c.expirations) records.push_back(expiring(at));

    const auto next = nextExpirationStatusChange(records, kNow, *calendar);
    ASSERT_EQ(next.has_value(), c.change.has_value());
    if (!next) return;
    // Never before the change, and at most a millisecond after it.
    EXPECT_GE(next->secondsSince1970(), c.change->secondsSince1970());
    EXPECT_LE(next->secondsSince1970(), c.change->secondsSince1970() + 0.001);
}

INSTANTIATE_TEST_SUITE_P(
    Records, NextStatusChange,
    testing::Values(
        ScheduleCase{"Nothing", "UTC", {}, std::nullopt},
        ScheduleCase{"NoExpirationPastOrNotANumber",
                     "UTC",
                     {std::nullopt, kNow.addingSeconds(-60), kNow, Date(std::numeric_limits<double>::quiet_NaN())},
                     std::nullopt},
        // Expires today: nothing changes before it expires.
        ScheduleCase{"Today", "UTC", {kNow.addingSeconds(3600)}, kNow.addingSeconds(3600)},
        // Days left: one fewer from the next midnight.
        ScheduleCase{"DaysLeft", "UTC", {utc(2024, 5, 14, 0, 0)}, utc(2024, 5, 11, 0, 0)},
        // Far away: it turns to "7 days" at the start of the day a week before its own.
        ScheduleCase{"Scheduled", "UTC", {utc(2024, 6, 9, 12, 0)}, utc(2024, 6, 2, 0, 0)},
        ScheduleCase{"TheEarliestChangeWins", "UTC", {utc(2024, 6, 9, 12, 0), utc(2024, 5, 14, 0, 0)},
                     utc(2024, 5, 11, 0, 0)},
        // Midnight of the calendar's own zone: 22:00 UTC in Berlin in summer.
        ScheduleCase{"TheZonesMidnight", "Europe/Berlin", {utc(2024, 5, 12, 8, 0)}, utc(2024, 5, 10, 22, 0)}),
    [](const auto& test) { return std::string(test.param.label); });

// What shows a status waits for the change, rounded up, and never longer than a day.
TEST(ExpirationStatusWait, IsTheTimeToTheChangeAtMostADay) {
    const auto calendar = unicode::Calendar::inTimeZone("UTC");
    ASSERT_TRUE(calendar.has_value());
    using std::chrono::milliseconds;
    const std::vector<SecretMetadata> soon = {expiring(kNow.addingSeconds(90.0004))};
    const auto wait = waitForExpirationStatusChange(soon, kNow, *calendar);
    ASSERT_TRUE(wait.has_value());
    EXPECT_GE(*wait, milliseconds(90'001));
    EXPECT_LE(*wait, milliseconds(90'002));
    const std::vector<SecretMetadata> farAway = {expiring(utc(2025, 1, 1, 0, 0))};
    EXPECT_EQ(waitForExpirationStatusChange(farAway, kNow, *calendar), milliseconds(24 * 60 * 60 * 1000));
    EXPECT_EQ(waitForExpirationStatusChange({}, kNow, *calendar), std::nullopt);
}

}  // namespace
}  // namespace hushwarden
