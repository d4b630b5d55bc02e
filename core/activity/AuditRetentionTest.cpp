/*
 * Checks the retention rules on small hand-built histories placed around one fixed time, kNow. The
 * table test runs partition on cases at the limits of the window and the clock tolerance, then
 * feeds each rebuilt history to isRetentionOf, so both directions are tested on the same data. The
 * other tests cover histories that must be refused, altered copies that must not be recognised,
 * and the phases a head passes through during a move. No file or store is opened.
 */
#include "core/activity/AuditRetention.h"

#include <functional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "core/activity/testing/AuditStoreWorld.h"
#include "core/activity/testing/AuditTestSupport.h"

namespace hushwarden {
namespace {

using namespace audit_test;
using K = AuditEventKind;

constexpr double kNow = kTestEpoch;
constexpr double kWindowStart = kNow - 90 * kDay;

// Draws a new entry id on each call, so two calls with equal arguments still give different
// entries. Only a prepared release gets a detail, one name with a count of 1; the other kinds
// carry neither.
AuditEvent entry(K kind, double ms, std::optional<Uuid> operationID = std::nullopt) {
    std::optional<AuditEventDetail> detail;
    std::optional<std::int64_t> count;
    if (kind == K::environmentReleasePrepared) {
        detail = namesDetail({"API_TOKEN"});
        count = 1;
    }
    return AuditEvent(Uuid::random(), at(ms), kind, count, operationID, detail);
}

struct PartitionCase {
    const char* label;
    // Builds the history when the case runs. A second call would give other entry ids, so the loop
    // calls it once and keeps the list to compare with the result.
    std::function<std::vector<AuditEvent>()> events;
    AuditRetentionStatus status;
    std::vector<K> keptKinds;  // of the result, first entry included
};

const Uuid kOperation = Uuid::random();

TEST(RetentionPartition, KeepsTheWindowAndWholeOperations) {
    // The cases come in pairs. 300000 ms ahead is within the tolerance and 300001 is past it; an
    // entry at kWindowStart stays and one 1 ms older goes. In the deferral case the trail start is
    // 100 days old and would otherwise be replaced, so the clock check must win over the age rule.
    const std::vector<PartitionCase> cases{
        PartitionCase{"EntryExactlyToleranceAheadIsNoAnomaly",
                      [] { return std::vector{entry(K::auditTrailStarted, kNow - kDay),
                                              entry(K::environmentReleasePrepared, kNow + 300000.0)}; },
                      AuditRetentionStatus::current, {K::auditTrailStarted, K::environmentReleasePrepared}},
        PartitionCase{"EntryBeyondToleranceDefersEverything",
                      [] { return std::vector{entry(K::auditTrailStarted, kNow - 100 * kDay),
                                              entry(K::environmentReleasePrepared, kNow + 300001.0)}; },
                      AuditRetentionStatus::deferredByClockAnomaly,
                      {K::auditTrailStarted, K::environmentReleasePrepared}},
        PartitionCase{"EntryAtTheWindowStartStays",
                      [] { return std::vector{entry(K::auditRetentionWindowStarted, kNow - 200 * kDay),
                                              entry(K::environmentReleasePrepared, kWindowStart)}; },
                      AuditRetentionStatus::current, {K::auditRetentionWindowStarted, K::environmentReleasePrepared}},
        PartitionCase{"EntryOneMillisecondOlderGoes",
                      [] { return std::vector{entry(K::auditRetentionWindowStarted, kNow - 200 * kDay),
                                              entry(K::environmentReleasePrepared, kWindowStart - 1.0)}; },
                      AuditRetentionStatus::applied, {K::auditRetentionWindowStarted}},
        PartitionCase{"OperationAcrossTheWindowStartStaysWhole",
                      [] { return std::vector{entry(K::auditTrailStarted, kNow - 100 * kDay),
                                              entry(K::secretAddStarted, kNow - 91 * kDay, kOperation),
                                              entry(K::secretAddSucceeded, kNow - 89 * kDay, kOperation)}; },
                      AuditRetentionStatus::applied,
                      {K::auditRetentionWindowStarted, K::secretAddStarted, K::secretAddSucceeded}},
        PartitionCase{"OperationBeforeTheWindowGoesWhole",
                      [] { return std::vector{entry(K::auditRetentionWindowStarted, kNow - 200 * kDay),
                                              entry(K::secretDeleteStarted, kNow - 95 * kDay, kOperation),
                                              entry(K::secretDeleteFailed, kNow - 92 * kDay, kOperation),
                                              entry(K::environmentReleasePrepared, kNow - kDay)}; },
                      AuditRetentionStatus::applied, {K::auditRetentionWindowStarted, K::environmentReleasePrepared}},
        PartitionCase{"OldTrailStartAloneIsReplaced",
                      [] { return std::vector{entry(K::auditTrailStarted, kNow - 91 * kDay),
                                              entry(K::environmentReleasePrepared, kNow - kDay)}; },
                      AuditRetentionStatus::applied, {K::auditRetentionWindowStarted, K::environmentReleasePrepared}},
        PartitionCase{"OldWindowStartAloneStays",
                      [] { return std::vector{entry(K::auditRetentionWindowStarted, kNow - 200 * kDay),
                                              entry(K::environmentReleasePrepared, kNow - kDay)}; },
                      AuditRetentionStatus::current, {K::auditRetentionWindowStarted, K::environmentReleasePrepared}}};
    for (const PartitionCase& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<AuditEvent> events = c.events();
        const AuditRetentionPartition result = AuditRetentionPolicy::partition(events, at(kNow));
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(kindsOf(result.events), c.keptKinds);
        EXPECT_EQ(result.changed, c.status == AuditRetentionStatus::applied);
        // An unchanged result has to equal the input, and the checks further down do not apply to
        // it: isRetentionOf, for one, answers false for these histories.
        if (!result.changed) {
            EXPECT_EQ(result.events, events);
            continue;
        }
        // A rebuilt history starts at the window and shares no identifier with the old one,
        // while entries of one operation still share one.
        EXPECT_EQ(result.events.front().timestamp(), at(kWindowStart));
        // Entry and operation ids share one set, so a new entry id taken from an old operation, or
        // the reverse, is caught too.
        std::set<Uuid> oldIds;
        for (const AuditEvent& e : events) {
            oldIds.insert(e.id());
            if (e.operationID()) oldIds.insert(*e.operationID());
        }
        std::set<Uuid> newOperations;
        for (const AuditEvent& e : result.events) {
            EXPECT_FALSE(oldIds.contains(e.id()));
            if (e.operationID()) {
                EXPECT_FALSE(oldIds.contains(*e.operationID()));
                newOperations.insert(*e.operationID());
            }
        }
        EXPECT_LE(newOperations.size(), 1u);  // each case keeps at most one operation, whole
        // The first entry's date, kNow - 90 days, plus the window gives kNow again, so the second
        // partition keeps the same entries.
        EXPECT_TRUE(AuditRetentionPolicy::isRetentionOf(events, result.events));
    }
}

TEST(RetentionPartitionRefusals, NeedExactlyOneLeadingChainStart) {
    // One history per reason: no entries, a first entry that starts no chain, and a valid start
    // followed by a second one, which passes the check on the first entry and fails on the count
    // of 2.
    const std::vector<std::vector<AuditEvent>> refused{
        {},
        {entry(K::environmentReleasePrepared, kNow)},
        {entry(K::auditTrailStarted, kNow), entry(K::auditRetentionWindowStarted, kNow)},
    };
    for (const auto& events : refused) {
        expectIntegrityFailure([&] { (void)AuditRetentionPolicy::partition(events, at(kNow)); });
    }
    // This history is acceptable, so the refusal can only come from the infinite time.
    expectIntegrityFailure([] {
        (void)AuditRetentionPolicy::partition({entry(K::auditTrailStarted, kNow)},
                                              at(std::numeric_limits<double>::infinity()));
    });
}

TEST(RetentionRecognition, RequiresTheSameEntriesAndOneToOneOperations) {
    const Uuid first = Uuid::random();
    const Uuid second = Uuid::random();
    // Two operations interleave. At kNow the trail start is replaced, the release 95 days old is
    // dropped and the other three entries stay, which makes the 4 asserted below.
    const std::vector<AuditEvent> old{
        entry(K::auditTrailStarted, kNow - 100 * kDay), entry(K::environmentReleasePrepared, kNow - 95 * kDay),
        entry(K::secretAddStarted, kNow - 10 * kDay, first), entry(K::secretAddStarted, kNow - 9 * kDay, second),
        entry(K::secretAddSucceeded, kNow - 8 * kDay, first)};
    const std::vector<AuditEvent> trimmed = AuditRetentionPolicy::partition(old, at(kNow)).events;
    ASSERT_EQ(trimmed.size(), 4u);
    EXPECT_TRUE(AuditRetentionPolicy::isRetentionOf(old, trimmed));
    EXPECT_TRUE(AuditRetentionPolicy::matchesIgnoringIdentifiers(trimmed, trimmed));

    std::vector<AuditEvent> otherDetail = trimmed;
    const AuditEvent& started = trimmed[1];
    // Copies everything but the detail, so nothing else can cause the refusal.
    otherDetail[1] = AuditEvent(started.id(), started.timestamp(), started.kind(), std::nullopt,
                                started.operationID(), namesDetail({"OTHER"}, AuditAccessScope::global()));
    EXPECT_FALSE(AuditRetentionPolicy::isRetentionOf(old, otherDetail));

    // The two operations merged under one id: same kinds and times, another history.
    std::vector<AuditEvent> merged = trimmed;
    const AuditEvent& secondStart = trimmed[2];
    // The operation ids run A, B, A in trimmed and A, A, A here. Forward, B maps to A without
    // conflict; backward, A already stands for A when B arrives, and that refuses the list. A
    // forward map alone would accept it.
    merged[2] = AuditEvent(secondStart.id(), secondStart.timestamp(), secondStart.kind(), std::nullopt,
                           trimmed[1].operationID(), std::nullopt);
    EXPECT_FALSE(AuditRetentionPolicy::matchesIgnoringIdentifiers(trimmed, merged));
    EXPECT_FALSE(AuditRetentionPolicy::isRetentionOf(old, merged));

    // Not a retention at all: the history itself, or nothing.
    EXPECT_FALSE(AuditRetentionPolicy::isRetentionOf(old, old));
    // Both calls end at the check of the new history's first entry: old opens with
    // auditTrailStarted and the empty list has none, so partition is not run again.
    EXPECT_FALSE(AuditRetentionPolicy::isRetentionOf(old, {}));
}

TEST(RetentionPhase, FollowsTheHeadThroughAMove) {
    AuditChainHead oldHead{AuditLogSlot::a, Uuid::random(), 3, Bytes(32, 1), {}};
    AuditChainHead newHead{AuditLogSlot::b, Uuid::random(), 2, Bytes(32, 2), Bytes(32, 3)};
    AuditAnchorContent head;
    head.chainID = oldHead.chainID;
    head.lastSequence = oldHead.lastSequence;
    head.lastRecordDigest = oldHead.lastRecordDigest;
    EXPECT_EQ(AuditRetentionPolicy::phase(head), AuditRetentionPhase::none);

    head.pendingRetention = AuditPendingRetention{oldHead, newHead};
    EXPECT_EQ(AuditRetentionPolicy::phase(head), AuditRetentionPhase::recorded);
    head.activeSlot = newHead.slot;
    head.chainID = newHead.chainID;
    head.lastSequence = newHead.lastSequence;
    head.lastRecordDigest = newHead.lastRecordDigest;
    head.retirementCheckpointDigest = newHead.retirementCheckpointDigest;
    EXPECT_EQ(AuditRetentionPolicy::phase(head), AuditRetentionPhase::switched);
    // 5 is neither the old head's 3 nor the new head's 2. The chain id still matches newHead, so
    // phase must compare more than the id to refuse this.
    head.lastSequence = 5;
    expectIntegrityFailure([&] { (void)AuditRetentionPolicy::phase(head); });
}

}  // namespace
}  // namespace hushwarden
