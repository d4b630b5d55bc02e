// Unlocking the activity history: the prompt, every way it is refused or withdrawn, and
// the 90-day retention that each unlock applies.

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/activity/testing/AuditStoreWorld.h"
#include "platform/auth/DeviceOwnerAuthenticationError.h"
#include "platform/devicekeys/DeviceKeyError.h"

namespace hushwarden {
namespace {

using namespace audit_test;
using K = AuditEventKind;
using AuthCode = DeviceOwnerAuthenticationError::Code;
using ::testing::ElementsAre;

// Drives a real SecureAuditLogStore against the simulated computer in AuditLogWorld, whose owner
// answers are scripted and whose clock stands still unless a test moves it. One fixture starts
// from a short fresh log. The second derives from it and swaps in a planted history older than the
// retention window. Tests script the owner's answer first, then call unlock, and use callbacks
// that run during the prompt or before a slot-file change to interfere at an exact moment. Results
// are checked both through the store and behind its back, in the stored head and the slot files.
constexpr std::string_view kReason = "view the retained history";

// Looks for the device owner's error type alone, so a refusal at the prompt is told apart from the
// store's own errors, which the tests read through errorCode.
template <class Action>
std::optional<AuthCode> authenticationError(Action&& action) {
    return testing::thrownCode<DeviceOwnerAuthenticationError>(std::forward<Action>(action));
}

class AuditLogUnlock : public ::testing::Test {
protected:
    // Leaves exactly two entries, the trail start written by initialization and one release, which
    // is why the tests below expect a size of 2.
    void SetUp() override {
        store->ensureInitialized();
        store->recordEnvironmentRelease(AuditAccessScope::global(), {"API_TOKEN"});
    }

    // Reads the raw stored bytes from the underlying memory store, not through the log store, so
    // comparing two results shows a change in any field of the head.
    std::optional<Bytes> headItem() {
        return itemData(world.memory, AuditHeadFormat::itemService, AuditHeadFormat::itemAccount);
    }

    // Declared before the store because the store is built from the world's item store, keys and
    // authenticator; members are destroyed in reverse order, so the store goes first.
    AuditLogWorld world;
    std::unique_ptr<SecureAuditLogStore> store = world.open();
    const Uuid requestID = Uuid::random();
};

TEST_F(AuditLogUnlock, ShowsTheHistoryNewestFirstBehindItsOwnPrompt) {
    const auto before = headItem();
    world.authenticator.willSucceed();
    const AuditUnlockResult result = store->unlock(kReason, requestID);
    EXPECT_THAT(kindsOf(result.events), ElementsAre(K::environmentReleasePrepared, K::auditTrailStarted));
    EXPECT_EQ(result.retentionStatus, AuditRetentionStatus::current);
    EXPECT_THAT(world.authenticator.reasons(), ElementsAre(std::string(kReason)));
    EXPECT_THAT(world.authenticator.cancelTitles(), ElementsAre("Keep Locked"));
    // Nothing to trim and nothing to clear: nothing is written.
    EXPECT_EQ(headItem(), before);
}

// The same request id serves all three attempts, which shows that a refused unlock neither uses up
// its id nor blocks the next one.
TEST_F(AuditLogUnlock, TheOwnersRefusalPassesUpAndLeavesNothingPending) {
    world.authenticator.willFail(AuthCode::userCancel);
    EXPECT_EQ(authenticationError([&] { (void)store->unlock(kReason, requestID); }), AuthCode::userCancel);
    world.authenticator.willFail(AuthCode::authenticationFailed);
    EXPECT_EQ(authenticationError([&] { (void)store->unlock(kReason, requestID); }), AuthCode::authenticationFailed);
    world.authenticator.willSucceed();
    EXPECT_EQ(store->unlock(kReason, requestID).events.size(), 2u);
}

TEST_F(AuditLogUnlock, CancelUnlockClosesItsPromptAndOnlyItsOwn) {
    world.authenticator.whilePrompting([&](const AuthenticationPrompt&) { store->cancelUnlock(Uuid::random()); });
    world.authenticator.willSucceed();
    EXPECT_EQ(store->unlock(kReason, requestID).events.size(), 2u) << "a stale id withdraws nothing";

    // The script still says success, so the appCancel below can only come from withdrawing the
    // matching id while the prompt is open.
    world.authenticator.whilePrompting([&](const AuthenticationPrompt&) { store->cancelUnlock(requestID); });
    world.authenticator.willSucceed();
    EXPECT_EQ(authenticationError([&] { (void)store->unlock(kReason, requestID); }), AuthCode::appCancel);
}

TEST_F(AuditLogUnlock, ANewerUnlockSupersedesTheOneStillPrompting) {
    const Uuid newer = Uuid::random();
    std::optional<AuditUnlockResult> newerResult;
    bool nested = false;
    world.authenticator.whilePrompting([&](const AuthenticationPrompt&) {
        // The nested unlock opens a prompt too and runs this callback again. The first run sees
        // false and goes on; the second sees true and returns, which ends the recursion.
        if (std::exchange(nested, true)) return;
        // The user asks again while the first prompt is still on screen.
        newerResult = store->unlock(kReason, newer);
    });
    // Two answers are scripted, one for each prompt. The outer unlock still fails, because the
    // newer request has taken its place by the time its own answer arrives.
    world.authenticator.willSucceed(2);
    EXPECT_EQ(authenticationError([&] { (void)store->unlock(kReason, requestID); }), AuthCode::appCancel);
    ASSERT_TRUE(newerResult.has_value());
    EXPECT_EQ(newerResult->events.size(), 2u);
}

TEST_F(AuditLogUnlock, AnUnlockWithdrawnAfterItsPromptOpensNothing) {
    world.authenticator.willSucceed();
    // Withdrawn between the owner's answer and the first record.
    const auto withdrawAtFirstCheck = [&] {
        // Returning false tells unlock to carry on, so the refusal comes from the withdrawn id and
        // not from this cancellation check.
        store->cancelUnlock(requestID);
        return false;
    };
    EXPECT_EQ(errorCode([&] { (void)store->unlock(kReason, requestID, withdrawAtFirstCheck); }),
              Code::authenticationFailed);

    world.authenticator.willSucceed();
    // A check that returns true is the caller's own cancellation and surfaces as a separate
    // exception type, not as an error code of the store.
    EXPECT_THROW((void)store->unlock(kReason, requestID, [] { return true; }), AuditCancelledError);
}

TEST_F(AuditLogUnlock, AnOpenOperationKeepsTheHistoryLocked) {
    const auto token = store->beginOperation(AuditedOperationKind::secretAdd, std::nullopt);
    EXPECT_EQ(errorCode([&] { (void)store->unlock(kReason, requestID); }), Code::auditLogRequiresVerification);
    EXPECT_TRUE(world.authenticator.reasons().empty()) << "refused before any prompt";
    // The first operation has to end here, or the next unlock would be refused before its prompt
    // and the callback that begins the second operation would never run.
    store->finishOperation(token, true);

    // An operation begun while the prompt is open wins over the unlock.
    world.authenticator.whilePrompting([&](const AuthenticationPrompt&) {
        (void)store->beginOperation(AuditedOperationKind::secretDelete, std::nullopt);
    });
    world.authenticator.willSucceed();
    EXPECT_EQ(errorCode([&] { (void)store->unlock(kReason, requestID); }), Code::auditLogRequiresVerification);
}

// ---------------------------------------------------------------------------------
// Retention

class AuditLogRetention : public AuditLogUnlock {
protected:
    // A history that began 100 days ago: one release from before the window, an
    // operation and a release inside it.
    void SetUp() override {
        // Creates the keys and the head that plantHistory reads back; without them it throws. The
        // base SetUp is not called, so its release entry is absent.
        store->ensureInitialized();
        // Dropped before the chain is replaced underneath it, so the tests use a store that was
        // opened on the planted history.
        store.reset();
        const Uuid operation = Uuid::random();
        // Oldest first, as the chain is sealed. With a 90-day window ending at the test epoch, the
        // entries at 100 and 95 days fall out and those at 10, 10 and 1 days stay.
        old = {
            AuditEvent(Uuid::random(), at(kTestEpoch - 100 * kDay), K::auditTrailStarted, std::nullopt, std::nullopt,
                       std::nullopt),
            AuditEvent(Uuid::random(), at(kTestEpoch - 95 * kDay), K::environmentReleasePrepared, 1, std::nullopt,
                       namesDetail({"OLD_TOKEN"})),
            AuditEvent(Uuid::random(), at(kTestEpoch - 10 * kDay), K::secretAddStarted, std::nullopt, operation,
                       std::nullopt),
            AuditEvent(Uuid::random(), at(kTestEpoch - 10 * kDay), K::secretAddSucceeded, std::nullopt, operation,
                       std::nullopt),
            AuditEvent(Uuid::random(), at(kTestEpoch - kDay), K::environmentReleasePrepared, 1, std::nullopt,
                       namesDetail({"NEW_TOKEN"})),
        };
        // The path has to be that of the active slot, since planting rewrites the head's chain
        // fields but keeps its active slot.
        plantHistory(world.memory, world.deviceKeys, world.slotPath(AuditLogSlot::a), old);
        store = world.open();
    }

    std::vector<AuditEvent> expectedKept() const { return AuditRetentionPolicy::partition(old, at(kTestEpoch)).events; }

    std::vector<AuditEvent> old;
};

TEST_F(AuditLogRetention, MovesTheKeptEntriesToTheOtherSlotUnderANewChain) {
    // Taken before the unlock, because the move replaces this head and the chain id and checkpoint
    // checks below need the old one.
    const AuditChainHead oldHead = world.head().currentHead();
    world.authenticator.willSucceed();
    const AuditUnlockResult result = store->unlock(kReason, requestID);
    EXPECT_EQ(result.retentionStatus, AuditRetentionStatus::applied);
    EXPECT_THAT(kindsOf(result.events), ElementsAre(K::environmentReleasePrepared, K::secretAddSucceeded,
                                                    K::secretAddStarted, K::auditRetentionWindowStarted));
    // Turned back to oldest first for the policy check. Index 0 is now the window marker, 1 the
    // start of the secret add and 2 its success.
    std::vector<AuditEvent> oldestFirst(result.events.rbegin(), result.events.rend());
    EXPECT_TRUE(AuditRetentionPolicy::isRetentionOf(old, oldestFirst));
    EXPECT_EQ(oldestFirst[1].operationID(), oldestFirst[2].operationID());
    // The kept pair still shares one operation id, but it is a fresh one, so the new chain does
    // not repeat the id from the old.
    EXPECT_NE(oldestFirst[1].operationID(), old[2].operationID());

    const AuditAnchorContent head = world.head();
    EXPECT_EQ(head.activeSlot, AuditLogSlot::b);
    EXPECT_NE(head.chainID, oldHead.chainID);
    EXPECT_FALSE(head.requiresActivityVerification);
    EXPECT_FALSE(head.pendingRetention.has_value());
    const Sha256Digest checkpoint = AuditHeadFormat::checkpointDigest(oldHead);
    EXPECT_EQ(head.retirementCheckpointDigest, Bytes(checkpoint.begin(), checkpoint.end()));
    EXPECT_FALSE(std::filesystem::exists(world.slotPath(AuditLogSlot::a)));

    // The next unlock finds nothing to trim; recording goes on in the new slot.
    EXPECT_FALSE(store->requiresActivityVerification());
    store->recordEnvironmentRelease(AuditAccessScope::global(), {"AFTER"});
    world.authenticator.willSucceed();
    const AuditUnlockResult again = store->unlock(kReason, requestID);
    EXPECT_EQ(again.retentionStatus, AuditRetentionStatus::current);
    // Four entries survived the move, the marker and three kept ones, and the release just
    // recorded makes five.
    EXPECT_EQ(again.events.size(), 5u);
    EXPECT_THAT(recordedNames(again.events.front()), ElementsAre("AFTER"));
}

TEST_F(AuditLogRetention, WaitsWhileAnEntryIsDatedAfterNow) {
    world.nowMs = kTestEpoch - 2 * kDay;  // the last release is a day "ahead" of this clock
    // Flag raised by an operation whose end was never recorded.
    (void)store->beginOperation(AuditedOperationKind::secretReplace, std::nullopt);
    // The unfinished operation is known to the new store only through what was persisted, so this
    // shows the flag outlives the store that raised it.
    store = world.open();
    EXPECT_TRUE(store->requiresActivityVerification());

    world.authenticator.willSucceed();
    const AuditUnlockResult result = store->unlock(kReason, requestID);
    EXPECT_EQ(result.retentionStatus, AuditRetentionStatus::deferredByClockAnomaly);
    // Five planted entries plus the replace start make six. At this clock the cutoff lies 92 days
    // before the epoch, so the entries at 100 and 95 days are past it and are kept only because
    // trimming was put off.
    EXPECT_EQ(result.events.size(), old.size() + 1);
    EXPECT_FALSE(store->requiresActivityVerification()) << "the verified history clears the flag all the same";
    EXPECT_EQ(world.head().activeSlot, AuditLogSlot::a);
}

TEST_F(AuditLogRetention, WithdrawnBeforeTheHeadMovesLeavesTheLogAsItWas) {
    const auto before = headItem();
    const Bytes oldFile = readBytes(world.slotPath(AuditLogSlot::a));
    world.onFileChange = [&](AuditFileChange change) {
        // The hook runs just before the new slot file is written, after the owner has agreed but
        // while the head still names the old slot.
        if (change == AuditFileChange::writeSlotFile) store->cancelUnlock(requestID);
    };
    world.authenticator.willSucceed();
    // The withdrawn context stops the encryption key at its next use.
    EXPECT_EQ(testing::thrownCode<DeviceKeyError>([&] { (void)store->unlock(kReason, requestID); }),
              DeviceKeyError::Code::authenticationRequired);
    EXPECT_EQ(headItem(), before);
    EXPECT_EQ(readBytes(world.slotPath(AuditLogSlot::a)), oldFile);
    EXPECT_FALSE(std::filesystem::exists(world.slotPath(AuditLogSlot::b)));

    // Without clearing the hook, the retry would withdraw itself at the same step.
    world.onFileChange = nullptr;
    world.authenticator.willSucceed();
    EXPECT_EQ(store->unlock(kReason, requestID).retentionStatus, AuditRetentionStatus::applied);
}

TEST_F(AuditLogRetention, AnInterruptedMoveIsFinishedOnlyIfItsNewChainIsTheRetention) {
    // A move recorded in the head whose new file holds something else than the trimmed
    // history, though sealed and signed with the log's own keys.
    const StoredLog log = world.stored();
    std::vector<AuditEvent> forged = expectedKept();
    // Keeps the timestamp and kind of the last kept entry and changes only its id and names, so
    // the forgery differs from the true retention in content alone.
    forged.back() = AuditEvent(Uuid::random(), forged.back().timestamp(), K::environmentReleasePrepared, 1,
                               std::nullopt, namesDetail({"FORGED"}));
    const Uuid newChainId = Uuid::random();
    const SealedAuditChain chain = AuditChain::sealChain(forged, newChainId, log.encryption->publicKey(),
                                                         log.signing->publicKey(), auditSignWith(*log.signing));
    writeBytes(world.slotPath(AuditLogSlot::b), chain.slotFile);
    AuditChainHead newHead{AuditLogSlot::b, newChainId, chain.records.size(),
                           Bytes(chain.records.back().digest.begin(), chain.records.back().digest.end()), {}};
    // Built the way a completed move records it, so the checkpoint matches and cannot be the
    // reason for the refusal.
    const Sha256Digest checkpoint = AuditHeadFormat::checkpointDigest(log.head.currentHead());
    newHead.retirementCheckpointDigest.assign(checkpoint.begin(), checkpoint.end());
    AuditAnchorContent recorded = log.head;
    recorded.requiresActivityVerification = true;
    // Records the move as begun but not finished: the active head stays the old one, and the
    // pending pair names where it came from and where it leads.
    recorded.pendingRetention = AuditPendingRetention{log.head.currentHead(), newHead};
    writeHead(world.memory, log, recorded);
    EXPECT_TRUE(store->requiresActivityVerification());

    world.authenticator.willSucceed();
    expectIntegrityFailure([&] { (void)store->unlock(kReason, requestID); });
    // The failed unlock neither completes nor drops the pending move, and the old slot file, which
    // still holds the true history, stays in place.
    EXPECT_EQ(world.head(), recorded);
    EXPECT_TRUE(std::filesystem::exists(world.slotPath(AuditLogSlot::a)));
}

}  // namespace
}  // namespace hushwarden
