/*
 * Exercises the fault seams of the in-memory store. The two sweeps run one fixed commit against a
 * fresh store for each fault position, then check the status of each call, which changes took
 * effect and whether the store reports a crash. The changes are read through the raw accessors, so
 * checking neither adds to the counts nor trips an armed fault. The other tests cover undoing
 * updates on reopen and changing items behind the interface.
 */
#include "platform/keychain/InMemoryItemStore.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/keychain/ItemStoreTestSupport.h"

namespace hushwarden {
namespace {

using testing::bytesOf;
using testing::InMemoryItemStore;
using testing::kWhenUnlocked;
using testing::textOf;
using ::testing::ElementsAre;

constexpr std::string_view kService = "com.hushwarden.Hushwarden.environment-secret";
constexpr std::size_t kCap = 1024;

// A store holding "old" and "gone", and a four-call commit over it: the shape of a
// catalog commit (add one item, update one, delete one, read back).
struct CommitRun {
    // In call order: add, update, remove, copy. The tests index it by call number minus one.
    std::vector<std::int32_t> statuses;
};

// Makes two calls and two writes itself, so the sweeps arm their faults after it. A failed ASSERT
// returns from seed only; the calling test goes on.
void seed(InMemoryItemStore& store) {
    ASSERT_EQ(store.add(kService, "old", "l", kWhenUnlocked, bytesOf("old-1")), KeychainStatus::success);
    ASSERT_EQ(store.add(kService, "gone", "l", kWhenUnlocked, bytesOf("gone-1")), KeychainStatus::success);
}

// Goes on after a failed call, so each run makes four calls and three writes wherever the fault
// falls, and the sweeps can match statuses to positions.
CommitRun runCommit(InMemoryItemStore& store) {
    CommitRun run;
    run.statuses.push_back(store.add(kService, "new", "l", kWhenUnlocked, bytesOf("new-1")));
    run.statuses.push_back(store.update(kService, "old", "l", bytesOf("old-2")));
    run.statuses.push_back(store.remove(kService, "gone"));
    run.statuses.push_back(store.copy(kService, "old", kCap).status);
    return run;
}

// What each write of the commit left: new present, old updated, gone removed.
struct Applied {
    bool added;
    bool updated;
    bool removed;
};

Applied appliedIn(const InMemoryItemStore& store) {
    const auto old = store.rawData(kService, "old");
    return {store.rawData(kService, "new").has_value(), old && textOf(*old) == "old-2",
            !store.rawData(kService, "gone").has_value()};
}

TEST(InMemoryItemStoreFaults, FailCallNFailsExactlyThatCallAndAppliesNothingOfIt) {
    constexpr std::size_t kCommitCalls = 4;
    // The extra round, n = 5, arms a failure that the four calls do not reach, so all of them must
    // succeed. With n = 4 only the copy fails, and all three changes are still applied.
    for (std::size_t n = 1; n <= kCommitCalls + 1; ++n) {
        SCOPED_TRACE(n);
        InMemoryItemStore store;
        seed(store);
        const std::size_t callsBefore = store.callCount();
        store.failCall(n, KeychainStatus::interactionNotAllowed);
        const CommitRun run = runCommit(store);

        ASSERT_EQ(store.callCount() - callsBefore, kCommitCalls);
        for (std::size_t call = 1; call <= kCommitCalls; ++call) {
            EXPECT_EQ(run.statuses[call - 1],
                      call == n ? KeychainStatus::interactionNotAllowed : KeychainStatus::success)
                << "call " << call;
        }
        const Applied applied = appliedIn(store);
        EXPECT_EQ(applied.added, n != 1);
        EXPECT_EQ(applied.updated, n != 2);
        EXPECT_EQ(applied.removed, n != 3);
        EXPECT_FALSE(store.crashed());
    }
}

TEST(InMemoryItemStoreFaults, StopAfterWriteNCrashesTheRestUntilReopened) {
    constexpr std::size_t kCommitWrites = 3;
    // n = 0 refuses the very first write; n = 3 lets the whole commit through, and the crash would
    // come only with a fourth write.
    for (std::size_t n = 0; n <= kCommitWrites; ++n) {
        SCOPED_TRACE(n);
        InMemoryItemStore store;
        seed(store);
        store.stopAfterWrites(n);
        const CommitRun run = runCommit(store);

        for (std::size_t write = 1; write <= kCommitWrites; ++write) {
            EXPECT_EQ(run.statuses[write - 1], write <= n ? KeychainStatus::success : KeychainStatus::ioFailure)
                << "write " << write;
        }
        // Reads still answer, from what was written before the crash.
        EXPECT_EQ(run.statuses[3], KeychainStatus::success);
        const Applied applied = appliedIn(store);
        EXPECT_EQ(applied.added, n >= 1);
        EXPECT_EQ(applied.updated, n >= 2);
        EXPECT_EQ(applied.removed, n >= 3);
        EXPECT_EQ(store.crashed(), n < kCommitWrites);

        // Every later write fails too, whatever it is, until the store is "reopened".
        if (n < kCommitWrites) {
            // For n = 3 this add would itself be the fourth write and set off the crash, so that
            // round skips it.
            EXPECT_EQ(store.add(kService, "later", "l", kWhenUnlocked, bytesOf("x")), KeychainStatus::ioFailure);
        }
        // For n = 3 no crash has happened, but the threshold is still armed, and reopen has to
        // disarm it for the next add to succeed. In the other rounds that add also shows that the
        // refused one left nothing behind, or it would answer duplicateItem.
        store.reopen();
        EXPECT_FALSE(store.crashed());
        EXPECT_EQ(store.add(kService, "later", "l", kWhenUnlocked, bytesOf("x")), KeychainStatus::success);
    }
}

// A crash may undo an update that no later write of its item made durable, and reopen
// shows the worst case: the data it replaced.
TEST(InMemoryItemStoreFaults, ReopenUndoesUpdatesNoLaterWriteMadeDurable) {
    InMemoryItemStore store;
    ASSERT_EQ(store.add(kService, "kept", "l", kWhenUnlocked, bytesOf("0")), KeychainStatus::success);
    ASSERT_EQ(store.add(kService, "undone", "l", kWhenUnlocked, bytesOf("0")), KeychainStatus::success);
    // The first of these saves 0, the second leaves that saved version alone, and the durable
    // update drops it, so reopen leaves this item at 3.
    ASSERT_EQ(store.updateUntilNextWrite(kService, "kept", "l", bytesOf("1")), KeychainStatus::success);
    ASSERT_EQ(store.updateUntilNextWrite(kService, "kept", "l", bytesOf("2")), KeychainStatus::success);
    ASSERT_EQ(store.update(kService, "kept", "l", bytesOf("3")), KeychainStatus::success);
    ASSERT_EQ(store.updateUntilNextWrite(kService, "undone", "l", bytesOf("1")), KeychainStatus::success);
    ASSERT_EQ(store.updateUntilNextWrite(kService, "undone", "l", bytesOf("2")), KeychainStatus::success);
    EXPECT_EQ(textOf(store.copy(kService, "undone", 16).item->data), "2");
    // Two adds and five updates; the copy before this is not a write.
    EXPECT_EQ(store.writeCount(), 7U);

    // No crash was armed: reopen undoes pending updates either way.
    store.reopen();
    EXPECT_EQ(textOf(store.copy(kService, "kept", 16).item->data), "3");
    EXPECT_EQ(textOf(store.copy(kService, "undone", 16).item->data), "0");
}

TEST(InMemoryItemStoreFaults, TamperingIsVisibleAndIsNoCall) {
    InMemoryItemStore store;
    seed(store);
    const std::size_t calls = store.callCount();
    const std::size_t writes = store.writeCount();

    store.setRawData(kService, "old", bytesOf("swapped"));
    store.setRawData(kService, "planted", bytesOf("p"));
    store.eraseRaw(kService, "gone");
    // Keys are ordered by service and then account, so old comes before planted whatever the order
    // of insertion.
    EXPECT_THAT(store.items(), ElementsAre(InMemoryItemStore::ItemKey{std::string(kService), "old"},
                                           InMemoryItemStore::ItemKey{std::string(kService), "planted"}));
    EXPECT_EQ(store.rawLabel(kService, "old"), "l");
    EXPECT_EQ(store.callCount(), calls);
    EXPECT_EQ(store.writeCount(), writes);

    EXPECT_EQ(textOf(store.copy(kService, "old", kCap).item->data), "swapped");
    EXPECT_EQ(textOf(store.copy(kService, "planted", kCap).item->data), "p");
    EXPECT_EQ(store.copy(kService, "gone", kCap).status, KeychainStatus::itemNotFound);

    store.markMalformed(kService, "old");
    EXPECT_EQ(store.copy(kService, "old", kCap).status, KeychainStatus::malformedItem);
    store.setRawData(kService, "old", bytesOf("healed"));
    EXPECT_EQ(textOf(store.copy(kService, "old", kCap).item->data), "healed");
}

}  // namespace
}  // namespace hushwarden
