/*
 * Drives both coordinators against an in-memory notification center and checks what they ask,
 * remove and post. The expiration coordinators are built with the one-argument constructor, so a
 * reconciliation has ended when scheduleReconciliation returns and its effects can be checked on
 * the next line. Permission, failures and requests made in mid-reconciliation are set on the
 * center before the call under test. Dates hang on one fixed instant and a UTC calendar, so no
 * result depends on the clock or the machine's time zone.
 */
#include "app/services/NotificationCoordinators.h"

#include <functional>
#include <map>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/testkit/Bytes.h"

namespace hushwarden {
namespace {

using Status = NotificationAuthorizationStatus;

// A notification center whose permission is scripted; what the coordinators do to it is
// recorded.
class RecordingCenter final : public UserNotificationCenter {
public:
    Status authorizationStatus() override {
        ++statusReads;
        return status;
    }
    // A prompt settles the permission only while it is undetermined; later prompts are counted but
    // change nothing. The coordinators drop the returned value and read the status again, so the
    // change of status is what they act on.
    bool requestAuthorization() override {
        ++prompts;
        if (status == Status::notDetermined) status = answer;
        return status == Status::authorized;
    }
    std::vector<UserNotificationRequest> pendingRequests() override {
        // The hook runs before the list is copied, while the coordinator is still marked as
        // reconciling, so a request made from it is queued instead of run at once.
        if (duringPendingRead) {
            auto hook = std::move(duringPendingRead);
            hook();
        }
        std::vector<UserNotificationRequest> list;
        for (const auto& [id, request] : pending) list.push_back(request);
        return list;
    }
    void removePendingRequests(std::span<const std::string> identifiers) override {
        // Counts calls, not identifiers. A reconciliation makes this call once even when it found
        // nothing stale, so the tests can read the number as that of reconciliations run.
        ++removals;
        for (const auto& id : identifiers) pending.erase(id);
    }
    void add(const UserNotificationRequest& request) override {
        // A refused request throws before it is recorded, so it shows in neither list.
        if (failAdds > 0) {
            --failAdds;
            throw std::runtime_error("refused");
        }
        added.push_back(request);
        // A request without a delivery date is delivered at once and so is never pending. One with
        // a date replaces the pending request of the same identifier.
        if (request.deliveryDate) pending[request.identifier] = request;
    }

    // Allowed from the start, so tests that aren't about permission see no prompt.
    Status status = Status::authorized;
    Status answer = Status::authorized;  // what the user answers to a prompt
    int prompts = 0;
    int statusReads = 0;
    int removals = 0;
    int failAdds = 0;
    std::function<void()> duringPendingRead;
    std::map<std::string, UserNotificationRequest> pending;
    // Accepted requests in order of arrival. Removing pending requests leaves this list alone, so
    // it adds up over several reconciliations.
    std::vector<UserNotificationRequest> added;
};

// UTC has no daylight-saving change, so one calendar day back from an expiration is exactly kDay
// seconds.
unicode::Calendar utc() { return *unicode::Calendar::inTimeZone("UTC"); }

// 2026-03-02 12:00:00 UTC.
const Date kNow = Date::fromSecondsSince1970(1772452800);

// Negative seconds give a variable that has already expired. A list of several variables should
// pass a different id for each, since the default is the same every time.
SecretMetadata expiringIn(double seconds, const char* id = "00000000-0000-4000-8000-000000000001") {
    SecretMetadata record;
    record.id = *Uuid::parse(id);
    record.name = "TOKEN";
    record.expiresAt = kNow.addingSeconds(seconds);
    return record;
}

constexpr double kDay = 86400;

TEST(ReleaseNotices, PostsOneGenericNoticeEachWithItsOwnIdentifier) {
    RecordingCenter center;
    int n = 0;
    // A counting generator in place of random UUIDs makes the whole identifier predictable.
    WhileUnlockedReleaseNotificationCoordinator coordinator(center, [&] { return "UUID-" + std::to_string(++n); });
    coordinator.notifyReleasePrepared();
    coordinator.notifyReleasePrepared();
    ASSERT_EQ(center.added.size(), 2u);
    EXPECT_EQ(center.added[0].identifier, "com.hushwarden.Hushwarden.release.while-unlocked.UUID-1");
    EXPECT_EQ(center.added[1].identifier, "com.hushwarden.Hushwarden.release.while-unlocked.UUID-2");
    EXPECT_EQ(center.added[0].title, "Protected variable release prepared");
    EXPECT_EQ(center.added[0].body,
              "Hushwarden prepared protected variables for an approved shell without another prompt while this "
              "computer was unlocked.");
    EXPECT_FALSE(center.added[0].deliveryDate) << "delivered at once";
    EXPECT_EQ(center.prompts, 0);
}

// The answer matters only in rows that start undetermined; the others repeat their status there
// because no prompt takes place.
struct PermissionCase {
    const char* label;
    Status status;
    Status answer;
    int prompts;
    bool posted;
};

class ReleaseNoticePermission : public ::testing::TestWithParam<PermissionCase> {};

// For AskedAndRefused, the undetermined status leads to one prompt, the prompt turns it to denied,
// and the second read stops the notice: one prompt, nothing posted.
TEST_P(ReleaseNoticePermission, AsksOnlyWhileUndeterminedAndPostsOnlyWhenAllowed) {
    RecordingCenter center;
    center.status = GetParam().status;
    center.answer = GetParam().answer;
    WhileUnlockedReleaseNotificationCoordinator coordinator(center);
    coordinator.notifyReleasePrepared();
    EXPECT_EQ(center.prompts, GetParam().prompts);
    EXPECT_EQ(center.added.size(), GetParam().posted ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Permissions, ReleaseNoticePermission,
    ::testing::Values(PermissionCase{"Denied", Status::denied, Status::denied, 0, false},
                      PermissionCase{"Provisional", Status::provisional, Status::provisional, 0, true},
                      PermissionCase{"Ephemeral", Status::ephemeral, Status::ephemeral, 0, true},
                      PermissionCase{"AskedAndAllowed", Status::notDetermined, Status::authorized, 1, true},
                      PermissionCase{"AskedAndRefused", Status::notDetermined, Status::denied, 1, false}),
    testing::byLabel);

TEST(ReleaseNotices, AuthorizationIsAskedAtMostOnceAndFailuresStayQuiet) {
    RecordingCenter center;
    center.status = Status::notDetermined;
    WhileUnlockedReleaseNotificationCoordinator coordinator(center);
    coordinator.requestAuthorizationIfNeeded();
    // The first call settled the permission as authorized, so this one returns before asking.
    coordinator.requestAuthorizationIfNeeded();
    EXPECT_EQ(center.prompts, 1);
    center.failAdds = 1;
    EXPECT_NO_THROW(coordinator.notifyReleasePrepared());
    EXPECT_TRUE(center.added.empty()) << "a failed notice is not retried";
}

TEST(ExpirationReminders, ThreeDaysAndAnHourGiveFourSlotsWithTheirTexts) {
    RecordingCenter center;
    SecretExpirationNotificationCoordinator coordinator(center);
    // The extra hour keeps the three-day reminder in the future: reminders at 3, 2, 1 and 0 days
    // before fall 1, 25, 49 and 73 hours from now.
    const std::vector<SecretMetadata> secrets{expiringIn(3 * kDay + 3600)};
    coordinator.scheduleReconciliation(secrets, false, 1, kNow, utc());

    ASSERT_EQ(center.added.size(), 4u);
    for (std::size_t slot = 0; slot < 4; ++slot) {
        EXPECT_EQ(center.added[slot].identifier, "com.hushwarden.Hushwarden.expiration.slot." + std::to_string(slot));
    }
    EXPECT_EQ(center.added[0].title, "Protected variable expires soon");
    EXPECT_EQ(center.added[0].body,
              "A protected environment variable expires in 3 days. Open Hushwarden to review it.");
    EXPECT_EQ(center.added[1].body,
              "A protected environment variable expires in 2 days. Open Hushwarden to review it.");
    EXPECT_EQ(center.added[2].title, "Protected variable expires tomorrow");
    EXPECT_EQ(center.added[2].body, "Open Hushwarden to review the upcoming expiration.");
    EXPECT_EQ(center.added[3].title, "Protected variable reached its expiration");
    EXPECT_EQ(center.added[3].body,
              "Open Hushwarden to review it. Expiration reminders do not disable or delete the variable.");
    EXPECT_EQ(*center.added[0].deliveryDate, kNow.addingSeconds(3600));
    EXPECT_EQ(*center.added[3].deliveryDate, kNow.addingSeconds(3 * kDay + 3600));
}

struct PlanCase {
    const char* label;
    std::vector<double> expiresIn;  // seconds from now, one variable each
    std::size_t reminders;
};

class ExpirationPlan : public ::testing::TestWithParam<PlanCase> {};

TEST_P(ExpirationPlan, SchedulesThePlanCappedAtSixtyFour) {
    RecordingCenter center;
    SecretExpirationNotificationCoordinator coordinator(center);
    std::vector<SecretMetadata> secrets;
    int n = 0;
    for (double seconds : GetParam().expiresIn) {
        // The fixed part has 24 characters and the padded number 12, so the text and its
        // terminator take 37 of the 40 bytes.
        char id[40];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++n);
        secrets.push_back(expiringIn(seconds, id));
    }
    // A variable with no expiration joins each case and must add no reminder, so the expected
    // counts come from the others alone.
    SecretMetadata forever;
    forever.id = Uuid::random();
    secrets.push_back(forever);
    coordinator.scheduleReconciliation(secrets, false, 1, kNow, utc());
    EXPECT_EQ(center.added.size(), GetParam().reminders);
}

// A reminder due exactly now is not scheduled: at exactly three days the first falls on kNow and
// drops out, leaving those at 2, 1 and 0 days. In the last case the full plan would exceed the cap
// of 64.
INSTANTIATE_TEST_SUITE_P(
    Plans, ExpirationPlan,
    ::testing::Values(PlanCase{"Passed", {-1}, 0}, PlanCase{"ExactlyNow", {0}, 0},
                      PlanCase{"ExactlyThreeDays", {3 * kDay}, 3}, PlanCase{"NineBeyondAWeek",
                      {8 * kDay, 9 * kDay, 10 * kDay, 11 * kDay, 12 * kDay, 13 * kDay, 14 * kDay, 15 * kDay, 16 * kDay},
                      64}),
    testing::byLabel);

TEST(ExpirationReminders, TriggerRoundsUpToTheNextWholeSecond) {
    // Rounding down would deliver before the trigger date; 0.2 seconds past kNow becomes 1.
    const SecretExpirationReminder reminder{Uuid::random(), kNow.addingSeconds(0.2), 0};
    EXPECT_EQ(*SecretExpirationNotificationCoordinator::notificationRequest(reminder, 5).deliveryDate,
              kNow.addingSeconds(1));
    EXPECT_EQ(SecretExpirationNotificationCoordinator::notificationRequest(reminder, 5).identifier,
              "com.hushwarden.Hushwarden.expiration.slot.5");
}

TEST(ExpirationReminders, DeniedPermissionRemovesOurPendingRemindersOnly) {
    RecordingCenter center;
    center.pending["com.hushwarden.Hushwarden.expiration.slot.0"] = {"com.hushwarden.Hushwarden.expiration.slot.0",
                                                                      "t", "b", true, kNow.addingSeconds(kDay)};
    center.pending["com.hushwarden.Hushwarden.other"] = {"com.hushwarden.Hushwarden.other", "t", "b", true,
                                                         kNow.addingSeconds(kDay)};
    center.status = Status::denied;
    SecretExpirationNotificationCoordinator coordinator(center);
    // The request may ask, yet a denied status is not undetermined, so no prompt follows. The
    // stale reminder still goes, because removal comes before the permission check.
    coordinator.scheduleReconciliation(std::vector<SecretMetadata>{expiringIn(2 * kDay)}, true, 1, kNow, utc());
    EXPECT_TRUE(center.added.empty());
    EXPECT_EQ(center.pending.size(), 1u);
    EXPECT_TRUE(center.pending.contains("com.hushwarden.Hushwarden.other"));
    EXPECT_EQ(center.prompts, 0);
}

TEST(ExpirationReminders, AsksOnlyWhenTheRequestMayAndAFailedAddSkipsOnlyThatOne) {
    RecordingCenter center;
    center.status = Status::notDetermined;
    SecretExpirationNotificationCoordinator coordinator(center);
    // Three reminders are due, at 60 seconds, one day and 60 seconds, and two days and 60 seconds
    // from now.
    const std::vector<SecretMetadata> secrets{expiringIn(2 * kDay + 60)};
    coordinator.scheduleReconciliation(secrets, false, 1, kNow, utc());
    EXPECT_EQ(center.prompts, 0);
    EXPECT_TRUE(center.added.empty());

    center.failAdds = 1;
    // The generation has to rise to 2, or the request would be ignored as already seen.
    coordinator.scheduleReconciliation(secrets, true, 2, kNow, utc());
    EXPECT_EQ(center.prompts, 1);
    EXPECT_EQ(center.added.size(), 2u) << "three planned, the first refused";
}

TEST(ExpirationReminders, AnOlderGenerationChangesNothing) {
    RecordingCenter center;
    center.status = Status::notDetermined;
    SecretExpirationNotificationCoordinator coordinator(center);
    coordinator.scheduleReconciliation({}, false, 5, kNow, utc());
    const int removals = center.removals;
    // Equal and lower generations are both tried. Either request, if accepted, would show as a
    // prompt, since it may ask and the permission is still undetermined.
    coordinator.scheduleReconciliation(std::vector<SecretMetadata>{expiringIn(kDay)}, true, 5, kNow, utc());
    coordinator.scheduleReconciliation(std::vector<SecretMetadata>{expiringIn(kDay)}, true, 4, kNow, utc());
    EXPECT_EQ(center.removals, removals);
    EXPECT_EQ(center.prompts, 0);
    EXPECT_EQ(coordinator.latestAcceptedGeneration(), 5u);
}

TEST(ExpirationReminders, RequestsDuringAReconciliationCoalesceIntoOneWithTheNewestList) {
    RecordingCenter center;
    center.status = Status::notDetermined;
    SecretExpirationNotificationCoordinator coordinator(center);
    // While the first reconciliation reads the pending list, three more requests arrive;
    // only the middle one may ask for permission.
    center.duringPendingRead = [&] {
        coordinator.scheduleReconciliation(std::vector<SecretMetadata>{expiringIn(kDay + 60)}, false, 2, kNow, utc());
        coordinator.scheduleReconciliation(std::vector<SecretMetadata>{expiringIn(kDay + 60)}, true, 3, kNow, utc());
        coordinator.scheduleReconciliation(std::vector<SecretMetadata>{expiringIn(2 * kDay + 60)}, false, 4, kNow,
                                           utc());
    };
    // Generation 1 may not ask and has no variables, so the prompt and the reminders can only come
    // from the queued work. Generations 2, 3 and 4 replace one another's list while the leave to
    // ask from 3 carries over to 4. Running each separately would give four removals instead of
    // two.
    coordinator.scheduleReconciliation({}, false, 1, kNow, utc());
    EXPECT_EQ(center.removals, 2) << "exactly one further reconciliation";
    EXPECT_EQ(center.prompts, 1) << "asked because one coalesced request could";
    EXPECT_EQ(center.added.size(), 3u) << "the newest list: two days and a minute ahead";
}

}  // namespace
}  // namespace hushwarden
