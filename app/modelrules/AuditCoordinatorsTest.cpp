/*
 * Drives the two coordinators and the release policy directly, without an application model around
 * them. The coordinator tests play out late, repeated and superseded outcomes by keeping a token
 * and offering it again after the state has moved on. The release test covers both paths of a
 * recording: one that returns and one that throws.
 */
#include "app/modelrules/AuditCoordinators.h"

#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "core/model/HushwardenError.h"
#include "platform/base/SecretBytes.h"

namespace hushwarden {
namespace {

TEST(AuditUnlockCoordinator, LetsOnlyTheActiveAttemptFinish) {
    AuditUnlockCoordinator coordinator;
    EXPECT_FALSE(coordinator.isUnlocking());
    EXPECT_EQ(coordinator.lock(), std::nullopt);  // idle stays idle

    const std::optional<Uuid> first = coordinator.begin();
    ASSERT_TRUE(first.has_value());
    // A second request while one runs is ignored; the first stays active.
    EXPECT_EQ(coordinator.begin(), std::nullopt);
    EXPECT_EQ(coordinator.activeRequestID(), first);

    // A fresh random id plays the unknown attempt; refusing it must leave the first one able to
    // finish.
    EXPECT_FALSE(coordinator.finish(Uuid::random()));
    EXPECT_TRUE(coordinator.isUnlocking());
    EXPECT_TRUE(coordinator.finish(*first));
    EXPECT_FALSE(coordinator.isUnlocking());
    EXPECT_FALSE(coordinator.finish(*first));  // an outcome applies once
}

TEST(AuditUnlockCoordinator, ALockedAttemptNeverAppliesItsOutcome) {
    AuditUnlockCoordinator coordinator;
    const Uuid attempt = *coordinator.begin();
    EXPECT_EQ(coordinator.lock(), attempt);
    EXPECT_FALSE(coordinator.isUnlocking());
    EXPECT_FALSE(coordinator.finish(attempt));

    // A new attempt gets a new id: the old outcome cannot pass for it.
    const Uuid next = *coordinator.begin();
    EXPECT_NE(next, attempt);
    EXPECT_FALSE(coordinator.finish(attempt));
    EXPECT_TRUE(coordinator.finish(next));
}

TEST(AuditReadinessRefreshCoordinator, AppliesOnlyTheNewestRefresh) {
    AuditReadinessRefreshCoordinator coordinator;
    EXPECT_FALSE(coordinator.isPending());
    // The counter starts at 0 and is raised before it is returned, so the first number is 1.
    EXPECT_EQ(coordinator.begin(), 1u);
    EXPECT_EQ(coordinator.begin(), 2u);
    // Number 2 has replaced 1, and refusing 1 must not settle 2.
    EXPECT_FALSE(coordinator.finish(1));
    EXPECT_TRUE(coordinator.isPending());
    EXPECT_TRUE(coordinator.finish(2));
    EXPECT_FALSE(coordinator.isPending());
    EXPECT_FALSE(coordinator.finish(2));
}

TEST(AuditReadinessRefreshCoordinator, InvalidateRetiresTheNumberInFlight) {
    AuditReadinessRefreshCoordinator coordinator;
    const std::uint64_t n = coordinator.begin();
    coordinator.invalidate();
    EXPECT_FALSE(coordinator.isPending());
    EXPECT_FALSE(coordinator.finish(n));
    // With n = 1, invalidate() moves the counter to 2 and this begin() returns 3.
    EXPECT_EQ(coordinator.begin(), n + 2);
}

TEST(AuditReadinessRefreshCoordinator, WrapsAfterTheLargestNumber) {
    auto coordinator = AuditReadinessRefreshCoordinator::startingAt(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(coordinator.begin(), 0u);
    // 0 is a number like the others: pending means that the optional holds a value, not that the
    // value is nonzero.
    EXPECT_TRUE(coordinator.finish(0));
}

TEST(AuditedReleasePolicy, HandsValuesBackOnlyAfterARecordingThatSucceeded) {
    std::vector<std::string> order;
    std::vector<int> released = AuditedReleasePolicy::release(std::vector<int>{1, 2, 3}, [&] {
        order.push_back("recorded");
    });
    order.push_back("released");
    EXPECT_EQ(released, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(order, (std::vector<std::string>{"recorded", "released"}));

    // The recording's own failure, unchanged; the values never come back.
    bool returned = false;
    try {
        // The throw leaves release() before its return statement, so `value` is never initialized
        // and the assignment below is skipped.
        SecretBytes value = AuditedReleasePolicy::release(SecretBytes::copyOf(std::string_view("v")), [] {
            throw HushwardenError(HushwardenError::Code::auditLogFull);
        });
        returned = true;
    } catch (const HushwardenError& error) {
        EXPECT_EQ(error.code(), HushwardenError::Code::auditLogFull);
    }
    // Needed beside the catch block: if release() swallowed the failure, that block would not run
    // and its check would be missed.
    EXPECT_FALSE(returned);
}

}  // namespace
}  // namespace hushwarden
