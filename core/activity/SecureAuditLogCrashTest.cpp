// Crash-point sweeps: the process stops after each durable write of an operation (item
// store writes and slot-file changes alike), a new store opens the same files and items,
// and the log must start, verify and record again with nothing acknowledged lost.

#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/activity/testing/AuditStoreWorld.h"

namespace hushwarden {
namespace {

using namespace audit_test;
using K = AuditEventKind;
using ::testing::ElementsAre;

// The sweep stops at the first n whose run completes; a guard against a loop without end.
constexpr std::size_t kMostWritesOfOneOperation = 32;

// What a process stopped in the middle of writing a frame leaves: a length and part of
// the bytes.
void tearAppend(AuditLogWorld& world, AuditFileChange change) {
    if (change != AuditFileChange::appendRecord) return;
    Bytes partial{0, 0, 0x06, 0x04};
    partial.resize(700, '{');
    for (const AuditLogSlot slot : {AuditLogSlot::a, AuditLogSlot::b}) {
        if (std::filesystem::exists(world.slotPath(slot))) writeBytes(world.slotPath(slot), partial, true);
    }
}

// After a crash: the next start succeeds, an unlock (when one is needed) verifies the
// whole history, and recording works again. Returns the history, oldest first.
std::vector<AuditEvent> recover(AuditLogWorld& world) {
    const auto store = world.open();
    EXPECT_NO_THROW(store->ensureInitialized());
    std::vector<AuditEvent> events = world.history(*store);
    EXPECT_FALSE(store->requiresActivityVerification());
    EXPECT_NO_THROW(store->recordEnvironmentRelease(AuditAccessScope::global(), {"AFTER_RECOVERY"}));
    EXPECT_EQ(std::filesystem::exists(world.slotPath(AuditLogSlot::a)),
              !std::filesystem::exists(world.slotPath(AuditLogSlot::b)))
        << "exactly one slot file";
    return events;
}

// Names of the releases in a history, in order.
std::vector<std::string> releaseNames(const std::vector<AuditEvent>& events) {
    std::vector<std::string> names;
    for (const AuditEvent& e : events) {
        if (e.kind() == K::environmentReleasePrepared) names.push_back(recordedNames(e).front());
    }
    return names;
}

struct Sweep {
    std::function<void(AuditLogWorld&, SecureAuditLogStore&)> prepare;  // acknowledged before the crash point
    std::function<void(AuditLogWorld&, SecureAuditLogStore&)> operation;
    std::function<void(const std::vector<AuditEvent>& history, bool completed)> check;
    bool tornAppends = false;
};

// Returns how many crash points were swept.
std::size_t sweep(const Sweep& s) {
    for (std::size_t n = 0; n < kMostWritesOfOneOperation; ++n) {
        SCOPED_TRACE(::testing::Message() << "stopped before write " << n + 1);
        AuditLogWorld world;
        if (s.tornAppends) world.onCrash = [&world](AuditFileChange change) { tearAppend(world, change); };
        bool completed = false;
        {
            auto store = world.open();
            s.prepare(world, *store);
            world.crash.arm(n);
            try {
                s.operation(world, *store);
                completed = true;
            } catch (const SimulatedCrash&) {
            }
            world.crash.disarm();
        }
        s.check(recover(world), completed);
        if (completed) return n;
    }
    ADD_FAILURE() << "the operation never completed";
    return kMostWritesOfOneOperation;
}

TEST(AuditLogCrashes, AFirstStartStoppedAnywhereStartsAgain) {
    for (const bool torn : {false, true}) {
        const std::size_t points = sweep({
            [](AuditLogWorld&, SecureAuditLogStore&) {},
            [](AuditLogWorld&, SecureAuditLogStore& store) { store.ensureInitialized(); },
            [](const std::vector<AuditEvent>& history, bool) {
                EXPECT_THAT(kindsOf(history), ElementsAre(K::auditTrailStarted));
            },
            torn,
        });
        // Three stale items deleted, two keys and a head added, the slot file created,
        // the first record appended and counted.
        EXPECT_EQ(points, 9u);
    }
}

TEST(AuditLogCrashes, RecordingStoppedAnywhereLosesNothingAcknowledged) {
    const auto started = [](AuditLogWorld&, SecureAuditLogStore& store) {
        store.ensureInitialized();
        store.recordEnvironmentRelease(AuditAccessScope::global(), {"ACKNOWLEDGED"});
    };
    // The stopped record is either wholly there, after everything acknowledged, or not
    // at all; once its call returned it is always there.
    const auto releaseCheck = [](const std::vector<AuditEvent>& history, bool completed) {
        const std::vector<std::string> names = releaseNames(history);
        if (completed) {
            EXPECT_THAT(names, ElementsAre("ACKNOWLEDGED", "NEW"));
        } else {
            EXPECT_THAT(names, ::testing::AnyOf(ElementsAre("ACKNOWLEDGED"), ElementsAre("ACKNOWLEDGED", "NEW")));
        }
    };
    for (const bool torn : {false, true}) {
        SCOPED_TRACE(torn ? "torn appends" : "clean stops");
        EXPECT_GT(sweep({started,
                         [](AuditLogWorld&, SecureAuditLogStore& store) {
                             store.recordEnvironmentRelease(AuditAccessScope::global(), {"NEW"});
                         },
                         releaseCheck, torn}),
                  1u);

        EXPECT_GT(sweep({started,
                         [](AuditLogWorld&, SecureAuditLogStore& store) {
                             (void)store.beginOperation(AuditedOperationKind::secretDelete, std::nullopt);
                         },
                         [](const std::vector<AuditEvent>& history, bool completed) {
                             const std::vector<K> acknowledged{K::auditTrailStarted, K::environmentReleasePrepared};
                             const std::vector<K> withStart{K::auditTrailStarted, K::environmentReleasePrepared,
                                                            K::secretDeleteStarted};
                             if (completed) {
                                 EXPECT_EQ(kindsOf(history), withStart);
                             } else {
                                 EXPECT_THAT(kindsOf(history), ::testing::AnyOf(acknowledged, withStart));
                             }
                         },
                         torn}),
                  1u);

        std::optional<AuditOperationToken> token;
        EXPECT_GT(sweep({[&](AuditLogWorld& world, SecureAuditLogStore& store) {
                             started(world, store);
                             token = store.beginOperation(AuditedOperationKind::secretDelete, std::nullopt);
                         },
                         [&](AuditLogWorld&, SecureAuditLogStore& store) { store.finishOperation(*token, false); },
                         [](const std::vector<AuditEvent>& history, bool completed) {
                             const std::vector<K> open{K::auditTrailStarted, K::environmentReleasePrepared,
                                                       K::secretDeleteStarted};
                             const std::vector<K> finished{K::auditTrailStarted, K::environmentReleasePrepared,
                                                           K::secretDeleteStarted, K::secretDeleteFailed};
                             if (completed) {
                                 EXPECT_EQ(kindsOf(history), finished);
                             } else {
                                 EXPECT_THAT(kindsOf(history), ::testing::AnyOf(open, finished));
                             }
                         },
                         torn}),
                  1u);
    }
}

TEST(AuditLogCrashes, RetentionStoppedAnywhereIsFinishedByTheNextUnlock) {
    std::vector<AuditEvent> old;
    const auto plantOld = [&](AuditLogWorld& world, SecureAuditLogStore& store) {
        store.ensureInitialized();
        old = {AuditEvent(Uuid::random(), at(kTestEpoch - 100 * kDay), K::auditTrailStarted, std::nullopt,
                          std::nullopt, std::nullopt),
               AuditEvent(Uuid::random(), at(kTestEpoch - 95 * kDay), K::environmentReleasePrepared, 1, std::nullopt,
                          namesDetail({"OLD"})),
               AuditEvent(Uuid::random(), at(kTestEpoch - kDay), K::environmentReleasePrepared, 1, std::nullopt,
                          namesDetail({"KEPT"}))};
        plantHistory(world.memory, world.deviceKeys, world.slotPath(AuditLogSlot::a), old);
    };
    const auto unlock = [](AuditLogWorld& world, SecureAuditLogStore& store) { (void)world.history(store); };
    const auto kept = [&](const std::vector<AuditEvent>& history, bool) {
        // The entries of the window survive every crash point, in a chain that starts
        // at the window.
        EXPECT_TRUE(AuditRetentionPolicy::matchesIgnoringIdentifiers(
            history, AuditRetentionPolicy::partition(old, at(kTestEpoch)).events));
        EXPECT_THAT(releaseNames(history), ElementsAre("KEPT"));
    };
    // The new file, the recorded, switched and finished heads and the old file's removal.
    EXPECT_EQ(sweep({plantOld, unlock, kept}), 5u);

    // A stop in the middle of writing the new file leaves part of it behind.
    const std::size_t points = sweep({[&](AuditLogWorld& world, SecureAuditLogStore& store) {
                                          plantOld(world, store);
                                          world.onCrash = [&world](AuditFileChange change) {
                                              if (change == AuditFileChange::writeSlotFile) {
                                                  writeBytes(world.slotPath(AuditLogSlot::b), Bytes(100, '{'));
                                              }
                                          };
                                      },
                                      unlock, kept});
    EXPECT_EQ(points, 5u);
}

}  // namespace
}  // namespace hushwarden
