// The activity log store on real files in a temporary home: first start, recording,
// keys and head, the verified load, capacity, and the safety of its folder and files.

#include "core/activity/SecureAuditLogStore.h"

#include <algorithm>
#include <filesystem>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <sys/stat.h>
#include <typeinfo>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/activity/testing/AuditRecordReference.h"
#include "core/activity/testing/AuditStoreWorld.h"
#include "platform/base/UniqueFd.h"
#include "platform/keychain/FileItemStore.h"
#include "tests/testkit/Attacks.h"
#include "tests/testkit/Processes.h"

namespace hushwarden {
namespace {

using namespace audit_test;
using K = AuditEventKind;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Gives a test its own temporary world and one store opened on it. Opening records nothing yet:
// tests call ensureInitialized themselves, so a test can first plant key items or take the device
// keys away and then watch the first start meet that state.
class AuditLogStore : public ::testing::Test {
protected:
    // Reads the file from disk on every call, so a comparison before and after an action sees what
    // was really written, whatever the store holds in memory.
    Bytes slotBytes(AuditLogSlot slot = AuditLogSlot::a) const { return readBytes(world.slotPath(slot)); }
    // Returns the raw item, or nothing when there is none. Comparing raw bytes shows that the head
    // was not rewritten, which is stricter than comparing decoded values.
    std::optional<Bytes> headItem() {
        return itemData(world.memory, AuditHeadFormat::itemService, AuditHeadFormat::itemAccount);
    }

    // Must stay declared before store: the store's initializer opens it from this world, and
    // members are destroyed in reverse order, so the store goes first, while its world still
    // exists.
    AuditLogWorld world;
    std::unique_ptr<SecureAuditLogStore> store = world.open();
};

TEST_F(AuditLogStore, FirstStartLeavesOwnerOnlyFilesAndOneVerifiedRecord) {
    store->ensureInitialized();

    EXPECT_EQ(testing::modeOf(world.layout.applicationSupportDirectory()), 0700u);
    EXPECT_EQ(testing::modeOf(world.layout.auditDirectoryPath()), 0700u);
    const std::vector<std::string> entries = testing::entriesOf(world.layout.auditDirectoryPath());
    EXPECT_THAT(entries, UnorderedElementsAre("audit-v1.log", ".initialization.lock", ".writer.lock"));
    for (const std::string& name : entries) {
        EXPECT_EQ(testing::modeOf(world.layout.auditDirectoryPath() + "/" + name), 0600u) << name;
    }
    // The two key items, for encryption and for signing, and the head item.
    EXPECT_EQ(world.memory.items().size(), 3u);

    const StoredLog log = world.stored();
    EXPECT_EQ(log.head.lastSequence, 1u);
    EXPECT_FALSE(log.head.requiresActivityVerification);
    EXPECT_EQ(log.head.activeSlot, AuditLogSlot::a);
    EXPECT_FALSE(log.head.pendingRetention.has_value());
    // Verifies the file without asking the store: the raw bytes are split into frames and checked
    // as a chain with the chain ID from the head and the public signing key.
    const auto records =
        AuditChain::verifiedRecords(AuditRecordFormat::logFrames(slotBytes()), log.head.chainID, log.signing->publicKey());
    ASSERT_EQ(records.size(), 1u);
    // The first record has no predecessor, so its previous digest is empty instead of filled with
    // zeros. The next check ties file and head together: the head must name the digest of this
    // same record.
    EXPECT_TRUE(records[0].content.header.previousRecordDigest.empty());
    EXPECT_EQ(log.head.lastRecordDigest, Bytes(records[0].digest.begin(), records[0].digest.end()));

    // A second start finds the chain begun and writes nothing.
    const Bytes before = slotBytes();
    const auto headBefore = headItem();
    store->ensureInitialized();
    EXPECT_EQ(slotBytes(), before);
    EXPECT_EQ(headItem(), headBefore);
    EXPECT_FALSE(store->requiresActivityVerification());
    EXPECT_THAT(kindsOf(world.history(*store)), ElementsAre(K::auditTrailStarted));
}

TEST_F(AuditLogStore, AnOpenOperationKeepsTheHeadFlaggedAndEveryEntryIsRecorded) {
    store->ensureInitialized();
    // The names go in as B, A and are expected back as A, B further down, so recording sorts them.
    const auto add = store->beginOperation(AuditedOperationKind::secretAdd,
                                           AuditEventDetail::variables({"B_TOKEN", "A_TOKEN"}, SecretAccessPolicy::global()));
    EXPECT_TRUE(world.head().requiresActivityVerification);

    // While it is open nothing else is recorded; its own end is.
    const Bytes before = slotBytes();
    // The refusal has the same code as a log that needs an unlock, because an open operation is
    // kept as the raised flag in the head. A caller can't tell the two apart by the code.
    EXPECT_EQ(errorCode([&] { (void)store->beginOperation(AuditedOperationKind::terminalChange, std::nullopt); }),
              Code::auditLogRequiresVerification);
    EXPECT_EQ(errorCode([&] { store->recordEnvironmentRelease(AuditAccessScope::global(), {"API_TOKEN"}); }),
              Code::auditLogRequiresVerification);
    EXPECT_EQ(slotBytes(), before);
    // The end record is accepted although the flag is up, and writing it lowers the flag. Without
    // this exception an operation could not be closed except by an unlock.
    store->finishOperation(add, true);
    EXPECT_FALSE(world.head().requiresActivityVerification);
    // A spent token writes no second outcome.
    const Bytes afterEnd = slotBytes();
    // The second call carries the opposite outcome. If it got through, the log would hold both a
    // success and a failure for one operation.
    expectIntegrityFailure([&] { store->finishOperation(add, false); });
    EXPECT_EQ(slotBytes(), afterEnd);

    // An operation that ends in failure closes the same way as a successful one: it writes
    // terminalChangeFailed and lowers the flag, or the release that follows would be refused.
    const auto terminal = store->beginOperation(AuditedOperationKind::terminalChange, std::nullopt);
    store->finishOperation(terminal, false);
    store->recordEnvironmentRelease(AuditAccessScope::releasedDirectory("/home/user/project"), {"ZED", "ALPHA"});
    store->recordSecretValueRevealed("API_TOKEN", SecretAccessPolicy::global());
    EXPECT_FALSE(store->requiresActivityVerification());

    const std::vector<AuditEvent> events = world.history(*store);
    ASSERT_THAT(kindsOf(events), ElementsAre(K::auditTrailStarted, K::secretAddStarted, K::secretAddSucceeded,
                                             K::terminalChangeStarted, K::terminalChangeFailed,
                                             K::environmentReleasePrepared, K::secretValueRevealed));
    // A start and its end share the token's id, which is how a reader pairs them.
    EXPECT_EQ(events[1].operationID(), add.id);
    EXPECT_EQ(events[2].operationID(), add.id);
    EXPECT_EQ(events[3].operationID(), terminal.id);
    EXPECT_EQ(events[4].operationID(), terminal.id);
    EXPECT_THAT(recordedNames(events[1]), ElementsAre("A_TOKEN", "B_TOKEN"));
    EXPECT_THAT(recordedNames(events[5]), ElementsAre("ALPHA", "ZED"));
    EXPECT_EQ(events[5].itemCount(), 2);
    EXPECT_THAT(events[5].detail()->variableGroup()->scope().paths(), ElementsAre("/home/user/project"));
    EXPECT_THAT(recordedNames(events[6]), ElementsAre("API_TOKEN"));
    // The test clock stands still, so the timestamps are equal and the expected order above can't
    // come from sorting by time.
    for (const AuditEvent& e : events) EXPECT_EQ(e.timestamp(), at(kTestEpoch));
}

TEST_F(AuditLogStore, RefusedEntriesWriteNothing) {
    store->ensureInitialized();
    const Bytes before = slotBytes();
    const auto headBefore = headItem();
    // Covers bad names, a repeated name, too many folders, and an end for an operation this store
    // did not begin. A repeated name is refused, not merged into one.
    const std::vector<std::function<void()>> refused{
        [&] { store->recordEnvironmentRelease(AuditAccessScope::global(), {"1_STARTS_WITH_DIGIT"}); },
        [&] { store->recordEnvironmentRelease(AuditAccessScope::global(), {"TWICE", "TWICE"}); },
        // A release is made for one working folder at most.
        [&] { store->recordEnvironmentRelease(AuditAccessScope::exactDirectories({"/a", "/b"}), {"API_TOKEN"}); },
        [&] { store->recordSecretValueRevealed("has-hyphen", SecretAccessPolicy::global()); },
        [&] { store->finishOperation(AuditOperationToken{Uuid::random()}, true); },
    };
    // The actions run one after another on the same log, so the checks below would also show a
    // refusal that left something behind for the next one.
    for (const auto& action : refused) expectIntegrityFailure(action);
    EXPECT_EQ(slotBytes(), before);
    EXPECT_EQ(headItem(), headBefore);
}

// The keys a running store keeps restored serve only while the device keys can be opened:
// without them every entry is refused as a restore would refuse it, and nothing is written.
TEST_F(AuditLogStore, KeysKeptRestoredServeOnlyWhileTheDeviceKeysCanBeOpened) {
    // The start and the first release put the keys to use before the device keys go away, so the
    // store has restored keys it could wrongly go on using.
    store->ensureInitialized();
    store->recordEnvironmentRelease(AuditAccessScope::global(), {"A"});
    const Bytes before = slotBytes();
    world.deviceKeys.setAvailable(false);
    EXPECT_THROW(store->recordEnvironmentRelease(AuditAccessScope::global(), {"B"}), DeviceKeyError);
    // The question is refused as well: the store must not answer it from what it remembers while
    // the keys can't be opened.
    EXPECT_THROW((void)store->requiresActivityVerification(), DeviceKeyError);
    EXPECT_EQ(slotBytes(), before);
    world.deviceKeys.setAvailable(true);
    store->recordEnvironmentRelease(AuditAccessScope::global(), {"B"});
    // Start, A and the second try of B make 3. The refused B took no sequence number.
    EXPECT_EQ(world.head().lastSequence, 3u);
}

TEST_F(AuditLogStore, AFileInTheOtherSlotStopsRecordingUntilAnUnlockRemovesIt) {
    store->ensureInitialized();
    // Opened before the other slot gets its file, so that the end of a running operation meets the
    // stray file too.
    const auto token = store->beginOperation(AuditedOperationKind::secretDelete, std::nullopt);
    // The copy is byte for byte a valid log, and still it stops recording. What counts is that the
    // slot the head does not name holds a file, not what is in it.
    writeBytes(world.slotPath(AuditLogSlot::b), slotBytes());
    const Bytes before = slotBytes();

    EXPECT_EQ(errorCode([&] { (void)store->beginOperation(AuditedOperationKind::secretAdd, std::nullopt); }),
              Code::auditLogRequiresVerification);
    // With the flag alone raised an end record would still be accepted; the file in the other slot
    // stops even that.
    EXPECT_EQ(errorCode([&] { store->finishOperation(token, true); }), Code::auditLogRequiresVerification);
    EXPECT_EQ(errorCode([&] { store->recordEnvironmentRelease(AuditAccessScope::global(), {"A"}); }),
              Code::auditLogRequiresVerification);
    EXPECT_EQ(errorCode([&] { store->recordSecretValueRevealed("A", SecretAccessPolicy::global()); }),
              Code::auditLogRequiresVerification);
    EXPECT_EQ(slotBytes(), before);
    // The question answers true here instead of throwing, so the application learns that an unlock
    // can help.
    EXPECT_TRUE(store->requiresActivityVerification());

    // The failed finish spent the token, so nothing is open and an unlock may settle it.
    EXPECT_THAT(kindsOf(world.history(*store)), ElementsAre(K::auditTrailStarted, K::secretDeleteStarted));
    // Reading the history above went through an unlock, which removed the stray file. The history
    // has the start of the deletion but no end, as the refused finish wrote nothing.
    EXPECT_FALSE(std::filesystem::exists(world.slotPath(AuditLogSlot::b)));
    EXPECT_FALSE(store->requiresActivityVerification());
    store->recordEnvironmentRelease(AuditAccessScope::global(), {"A"});
}

// ---------------------------------------------------------------------------------
// The readiness a record answers

AuditReadiness askedReadiness(SecureAuditLogStore& store) {
    AuditReadiness asked;
    // Turns a refusal into a value, so an answer and a thrown error can be compared with one
    // equality check. An error of another type is not caught and fails the test.
    try {
        asked.requiresVerification = store.requiresActivityVerification();
    } catch (const HushwardenError& error) {
        asked.failure = error.code();
    }
    return asked;
}

// A release's record answers the readiness question itself, so the application does not
// ask again: its answer must be what the question finds right after it, on the running
// store and on one started afresh, whatever the record's own write went through.
TEST(AuditLogRecordReadiness, IsWhatTheQuestionFindsRightAfterTheRecord) {
    // Builds a hook that copies slot a into slot b and gives the copy a chosen mode. The mode
    // decides the outcome in the cases below: 0600 asks for an unlock, 0644 is an integrity
    // failure.
    const auto fileInTheOtherSlot = [](mode_t mode) {
        return [mode](AuditLogWorld& w) {
            writeBytes(w.slotPath(AuditLogSlot::b), readBytes(w.slotPath(AuditLogSlot::a)));
            // Sets the mode explicitly, so it does not depend on how writeBytes creates the file
            // or on the process's umask.
            ASSERT_EQ(::chmod(w.slotPath(AuditLogSlot::b).c_str(), mode), 0);
        };
    };
    struct Case {
        const char* label;
        // Used for the running store and for the one opened afresh. With different limits their
        // answers could differ for that reason alone.
        AuditLogCapacity capacity;
        std::function<void(AuditLogWorld&)> duringAppend;  // as the record's frame is written
        AuditReadiness expected;
    };
    // With room for 3 records, the start is record 1 and the release record 2. One place is left,
    // fewer than the two an operation needs, so the answer is auditLogFull although the release
    // itself was written.
    const std::vector<Case> cases{
        {"RoomLeft", {}, nullptr, {false, std::nullopt}},
        {"RoomForFewerThanTwoMore", {3, AuditRecordFormat::maximumSlotFileBytes}, nullptr, {false, Code::auditLogFull}},
        {"AFileAppearsInTheOtherSlot", {}, fileInTheOtherSlot(0600), {true, std::nullopt}},
        {"AFileOthersMayReadAppearsInTheOtherSlot", {}, fileInTheOtherSlot(0644),
         {false, Code::auditLogIntegrityFailure}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        AuditLogWorld world;
        auto store = world.open(c.capacity);
        store->ensureInitialized();
        // Set after the first start, so the append of the chain's first record does not set it
        // off. Other kinds of file change pass through untouched.
        world.onFileChange = [&](AuditFileChange change) {
            if (change == AuditFileChange::appendRecord && c.duringAppend) c.duringAppend(world);
        };
        const AuditReadiness answered = store->recordEnvironmentRelease(AuditAccessScope::global(), {"API_TOKEN"});
        // Taken off before the questions below, so they judge the state the record left and change
        // nothing more.
        world.onFileChange = nullptr;
        // Written whatever the answer.
        EXPECT_EQ(world.head().lastSequence, 2u);
        EXPECT_EQ(answered, c.expected);
        EXPECT_EQ(askedReadiness(*store), answered);
        // The old store must be gone before the next one is used, because it holds the writer lock
        // and the new one would be refused with auditLogUnavailable.
        store.reset();
        EXPECT_EQ(askedReadiness(*world.open(c.capacity)), answered);
    }
}

// ---------------------------------------------------------------------------------
// Keys and head

struct ItemStateCase {
    const char* label;
    std::function<void(AuditLogWorld&)> change;  // applied to a started log, no store open
    // Empty means that the start must succeed.
    std::optional<Code> refusal;
};

// Judges one changed state twice: first through a store that was already running when the change
// was made, then through one opened afterwards. Both must refuse with the same code and leave the
// head item as the change left it.
void checkItemState(const ItemStateCase& c) {
    AuditLogWorld world;
    auto running = world.open();
    running->ensureInitialized();
    c.change(world);
    // Read after the change, since the change itself may rewrite or erase the head. When it was
    // erased this is empty, and a refusal must not bring a head back.
    const auto headBefore = itemData(world.memory, AuditHeadFormat::itemService, AuditHeadFormat::itemAccount);
    // A store that was running before the change refuses the same way: the keys it holds
    // serve only while their items are unchanged.
    if (c.refusal) {
        // The result of the lambda is dropped, so the comparison is between two optional codes. No
        // refusal at all would show as an empty one and fail.
        EXPECT_EQ(errorCode([&] { running->recordEnvironmentRelease(AuditAccessScope::global(), {"A"}); }), c.refusal);
        EXPECT_EQ(itemData(world.memory, AuditHeadFormat::itemService, AuditHeadFormat::itemAccount), headBefore);
    }
    // Releases the writer lock. Otherwise the fresh store would fail with auditLogUnavailable and
    // the case's own reason would stay hidden.
    running.reset();

    const auto store = world.open();
    const std::optional<Code> outcome = errorCode([&] { store->ensureInitialized(); });
    EXPECT_EQ(outcome, c.refusal);
    if (outcome) {
        // A refused start must not repair or replace the head, or the evidence of what went wrong
        // would be lost.
        EXPECT_EQ(itemData(world.memory, AuditHeadFormat::itemService, AuditHeadFormat::itemAccount), headBefore);
    } else {
        // A start that goes through leaves a log ready for recording, with no unlock asked for.
        EXPECT_FALSE(store->requiresActivityVerification());
    }
}

// Takes the item out beneath the store's own code, as if it had gone missing between two runs.
void eraseItem(AuditLogWorld& world, std::string_view service, std::string_view account) {
    world.memory.eraseRaw(service, account);
}

// What is present decides the outcome. A head or a slot file without its counterparts is an
// orphaned log and is refused; keys alone are taken as an unfinished first start and replaced; a
// complete set whose parts don't fit each other is an integrity failure.
TEST(AuditLogItemStates, DecideBetweenRestoringCreatingAndRefusing) {
    const std::vector<ItemStateCase> cases{
        ItemStateCase{"SlotFileWithoutHead",
                      [](AuditLogWorld& w) { eraseItem(w, AuditHeadFormat::itemService, AuditHeadFormat::itemAccount); },
                      Code::orphanedAuditLog},
        ItemStateCase{"SlotFileWithoutEncryptionKey",
                      [](AuditLogWorld& w) {
                          // The head, the slot file and the signing key are still there. Creating
                          // a new encryption key here would cut the log off from the records
                          // already sealed, so the start refuses.
                          eraseItem(w, SecureAuditLogStore::keyItemService, SecureAuditLogStore::encryptionKeyAccount);
                      },
                      Code::orphanedAuditLog},
        ItemStateCase{"HeadWithoutSigningKeyAndNoSlotFile",
                      [](AuditLogWorld& w) {
                          // With the slot file gone the head is the one sign that a log existed,
                          // and it is enough to refuse a new chain.
                          std::filesystem::remove(w.slotPath(AuditLogSlot::a));
                          eraseItem(w, SecureAuditLogStore::keyItemService, SecureAuditLogStore::signingKeyAccount);
                      },
                      Code::orphanedAuditLog},
        // What a first start that stopped before its head leaves: the keys are replaced.
        ItemStateCase{"KeysWithoutHeadOrSlotFile",
                      [](AuditLogWorld& w) {
                          // Together with the erased head this leaves nothing that says a record
                          // was ever acknowledged, so starting again loses nothing.
                          std::filesystem::remove(w.slotPath(AuditLogSlot::a));
                          eraseItem(w, AuditHeadFormat::itemService, AuditHeadFormat::itemAccount);
                      },
                      std::nullopt},
        ItemStateCase{"HeadSignedByAnotherKey",
                      [](AuditLogWorld& w) {
                          // The head's content stays the same and is signed by a new key, while
                          // the signing key item is left alone. The content is therefore right and
                          // the signature alone gives it away.
                          StoredLog log = w.stored();
                          log.signing = w.deviceKeys.createSigningKey(SecureAuditLogStore::signingKeyAccess);
                          writeHead(w.memory, log, log.head);
                      },
                      Code::auditLogIntegrityFailure},
        // Keys swapped in under an existing head: the head names other keys.
        ItemStateCase{"HeadOfOtherKeys",
                      [](AuditLogWorld& w) {
                          // The signing key is untouched, so the head's signature still holds. It
                          // is the digest of the encryption key's public half, kept in the head,
                          // that no longer matches.
                          const auto other = w.deviceKeys.createKeyAgreementKey(SecureAuditLogStore::encryptionKeyAccess);
                          w.memory.setRawData(SecureAuditLogStore::keyItemService,
                                              SecureAuditLogStore::encryptionKeyAccount, other->dataRepresentation());
                      },
                      Code::auditLogIntegrityFailure},
        ItemStateCase{"HeadItemEmpty",
                      [](AuditLogWorld& w) {
                          // An empty item is a damaged head, not a missing one. Taken as missing,
                          // it would give orphanedAuditLog because of the slot file beside it.
                          w.memory.setRawData(AuditHeadFormat::itemService, AuditHeadFormat::itemAccount, Bytes{});
                      },
                      Code::auditLogIntegrityFailure},
        ItemStateCase{"HeadItemOverTheCap",
                      [](AuditLogWorld& w) {
                          // One byte over the cap.
                          w.memory.setRawData(AuditHeadFormat::itemService, AuditHeadFormat::itemAccount,
                                              Bytes(SecureAuditLogStore::itemCap + 1, '{'));
                      },
                      Code::auditLogIntegrityFailure}};
    for (const ItemStateCase& c : cases) {
        SCOPED_TRACE(c.label);
        checkItemState(c);
    }
}

// The log on the real item store, whose key items a running store holds open between
// asks instead of reading them again.
class FileItemLog {
public:
    // Stores opened here share the items, device keys and authenticator of this log, so a second
    // store meets what the first one left. Close the first before using the second, as the writer
    // lock admits one at a time.
    std::unique_ptr<SecureAuditLogStore> open() {
        return std::make_unique<SecureAuditLogStore>(items, deviceKeys, authenticator, support(),
                                                     [] { return at(kTestEpoch); },
                                                     SecureAuditLogStore::Options{AuditLogCapacity{}, fileChanges_});
    }
    // Follows the layout of FileItemStore: a folder named by the service in hex and a file named
    // by the account in hex. If that layout changes, this must change with it, or the tests would
    // alter files no store reads.
    [[nodiscard]] std::string itemPath(std::string_view service, std::string_view account) const {
        return layout.supportRootDirectory() + "/" + std::string(FileItemStore::folderName) + "/" + hex(service) + "/" +
               hex(account);
    }
    [[nodiscard]] std::string headPath() const {
        return itemPath(AuditHeadFormat::itemService, AuditHeadFormat::itemAccount);
    }
    // Puts bytes under path by a rename, as a writer swapping the file would.
    void renameOver(const std::string& path, const Bytes& bytes) const {
        // Written in the temporary home, so the rename stays on one file system. The target gets a
        // new file in a single step, and a descriptor opened earlier goes on showing the old one.
        const std::string swap = home.path() + "/swap";
        writeBytes(swap, bytes);
        ASSERT_EQ(::rename(swap.c_str(), path.c_str()), 0) << path;
    }

    // The order of these members matters. The layout takes its path from home, and the device keys
    // are built on lockState, so both have to come first.
    testing::TempHome home;
    HushwardenPaths::Layout layout{home.path()};
    testing::FakeSessionLockState lockState{false};
    testing::FakeDeviceKeyBackend deviceKeys{lockState};
    testing::ScriptedDeviceOwnerAuthenticator authenticator;
    // Runs before each slot-file change of the stores opened here.
    std::function<void(AuditFileChange)> onFileChange;

private:
    // Looks the hook up at the moment of the change, not when the store is opened, so a test can
    // set or clear onFileChange while a store is running.
    class FileChanges final : public AuditFileChangeGate {
    public:
        explicit FileChanges(FileItemLog& log) : log_(log) {}
        void beforeChange(AuditFileChange change) override {
            if (log_.onFileChange) log_.onFileChange(change);
        }

    private:
        FileItemLog& log_;
    };

    // Gives each taker a descriptor of its own to close, so closing a store does not close
    // supportRoot. Close-on-exec keeps the copy out of programs started later.
    [[nodiscard]] UniqueFd support() const { return UniqueFd(::fcntl(supportRoot.get(), F_DUPFD_CLOEXEC, 0)); }
    // Two lower-case digits per byte: 'A', which is 0x41, becomes "41".
    static std::string hex(std::string_view bytes) {
        static constexpr char digits[] = "0123456789abcdef";
        std::string out;
        for (const char c : bytes) {
            // Without the cast a char of 0x80 or more could be negative where char is signed, and
            // the shift would give an index in front of the table.
            out.push_back(digits[static_cast<unsigned char>(c) >> 4]);
            out.push_back(digits[static_cast<unsigned char>(c) & 0x0f]);
        }
        return out;
    }

    UniqueFd supportRoot = home.openSupportRoot();
    FileChanges fileChanges_{*this};

public:
    // Declared after supportRoot because support() duplicates that descriptor. Moved up to the
    // other public members, it would be built before the descriptor is open.
    FileItemStore items{support()};
};

// What recording does after a change to an item or to the slot file, made between two
// asks of a running store, against what a store started afresh does after the same
// change: the held items, the keys kept restored and the head already judged must never
// let through what a full read refuses, nor refuse what it accepts.
TEST(AuditLogHeldItems, AChangeBetweenAsksIsJudgedAsAFreshStoreJudgesIt) {
    struct Case {
        const char* label;
        // The log after its first start and one release; earlierHead is the head item's
        // file as it was before that release.
        std::function<void(FileItemLog&, const Bytes& earlierHead)> change;
        // Whether the second release must be refused. The reason is not listed, because the
        // running store is held to the very error a fresh one gives.
        bool refused;
    };
    using Store = SecureAuditLogStore;
    const std::vector<Case> cases{
        {"AKeyItemUpdatedToAnotherKey",
         [](FileItemLog& log, const Bytes&) {
             // A well-formed key, put in through the item store's own update. The item itself is
             // valid; it is just not the key the head was made with.
             const auto other = log.deviceKeys.createSigningKey(Store::signingKeyAccess);
             ASSERT_EQ(log.items.update(Store::keyItemService, Store::signingKeyAccount, Store::signingKeyLabel,
                                        other->dataRepresentation()),
                       KeychainStatus::success);
         },
         true},
        {"AKeyItemRewrittenInPlace",
         [](FileItemLog& log, const Bytes&) {
             // The file keeps its identity and its length, so a store that checked the held item
             // by those alone would miss the change.
             testing::changeLastByteInPlace(log.itemPath(Store::keyItemService, Store::encryptionKeyAccount));
         },
         true},
        {"AKeyItemReplacedByACopyOfItself",
         [](FileItemLog& log, const Bytes&) {
             // The opposite case: the file is a new one but the bytes are the same. A store that
             // refused on a change of identity alone would stop a log that a fresh store accepts.
             const std::string path = log.itemPath(Store::keyItemService, Store::signingKeyAccount);
             log.renameOver(path, readBytes(path));
         },
         false},
        {"TheHeadRewrittenInPlace",
         [](FileItemLog& log, const Bytes&) {
             // One character of the last text value changed, the length kept.
             const Bytes item = readBytes(log.headPath());
             ASSERT_GE(item.size(), 3u);
             // The item ends in a character, a quote and a brace. A tail of x"} becomes A"}, and
             // A"} becomes B"}, so the character really changes while the JSON stays well formed.
             const char changed = item[item.size() - 3] == 'A' ? 'B' : 'A';
             testing::rewriteInPlace(log.headPath(), std::string{changed, '"', '}'});
         },
         true},
        {"TheHeadRolledBackToBeforeTheLastRecord",
         [](FileItemLog& log, const Bytes& earlierHead) { log.renameOver(log.headPath(), earlierHead); }, true},
        {"TheLastRecordOfTheSlotFileRewrittenInPlace",
         [](FileItemLog& log, const Bytes&) { testing::rewriteInPlace(log.layout.auditLogPath(), "}}"); }, true},
    };
    // What the second release meets, with the store that asked before the change kept
    // running, or with a store opened after it.
    const auto outcome = [](const Case& c, bool keptRunning) -> std::string {
        // Builds a whole new log for each call, so the change is made once per store and the two
        // runs can't influence each other.
        FileItemLog log;
        auto store = log.open();
        store->ensureInitialized();
        // A genuine head signed by the store, which counts 1 record. After the release below the
        // slot file holds 2, so putting this head back makes the log look shorter than it is.
        const Bytes earlierHead = readBytes(log.headPath());
        store->recordEnvironmentRelease(AuditAccessScope::global(), {"FIRST"});
        // The question makes the running store read and judge the items before the change. Without
        // it there might be nothing held that could go stale.
        if (keptRunning) {
            EXPECT_FALSE(store->requiresActivityVerification());
        } else {
            store.reset();
        }
        c.change(log, earlierHead);
        if (!keptRunning) store = log.open();
        try {
            store->recordEnvironmentRelease(AuditAccessScope::global(), {"SECOND"});
            return "recorded";
        } catch (const std::exception& error) {
            // Type and message are both part of the result, so the two stores must fail for the
            // same reason and not merely both fail.
            return std::string(typeid(error).name()) + ": " + error.what();
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string running = outcome(c, true);
        // The first check compares the stores with each other, the second with the expected
        // verdict. Two stores that were wrong in the same way would pass the first alone.
        EXPECT_EQ(running, outcome(c, false));
        EXPECT_EQ(running != "recorded", c.refused) << running;
    }
}

// Every entry rewrites the head item, and its folder is looked through for the temporaries
// of killed writers only by a store's first head write and by the first after a head
// write failed: in between the store holds the writer lock and is the folder's only
// writer. A temporary put there behind its back shows which writes looked.
TEST(AuditLogHeadLeftovers, GoWithAStoresFirstHeadWriteAndTheFirstAfterAFailedOne) {
    FileItemLog log;
    // Lies in the folder of the head item, beside the head. Its removal later shows that the item
    // store takes a file of this name for a writer's temporary.
    const std::string leftover = std::filesystem::path(log.headPath()).parent_path() / ".hwtmp-0011223344556677";
    const auto leaveTemporary = [&] { testing::writeFile(leftover, "half written", 0600); };
    const auto temporaryLeft = [&] { return std::filesystem::exists(leftover); };

    auto store = log.open();
    // The first start writes the head, which uses up this store's first look before the temporary
    // is planted.
    store->ensureInitialized();
    leaveTemporary();
    store->recordEnvironmentRelease(AuditAccessScope::global(), {"STEADY_1"});
    store->recordEnvironmentRelease(AuditAccessScope::global(), {"STEADY_2"});
    EXPECT_TRUE(temporaryLeft()) << "a steady run of head writes does not look";

    // The head write fails part way through the entry: its record is already in the slot
    // file when the head item becomes readable by others, which the item store refuses.
    log.onFileChange = [&](AuditFileChange change) {
        if (change == AuditFileChange::appendRecord) {
            ASSERT_EQ(::chmod(log.headPath().c_str(), 0644), 0);
        }
    };
    // The code is that of the item store, not an integrity failure: the head could not be written,
    // and nothing is said about the log.
    EXPECT_EQ(errorCode([&] { store->recordEnvironmentRelease(AuditAccessScope::global(), {"HEAD_FAILED"}); }),
              Code::keychain);
    log.onFileChange = nullptr;
    // The mode has to go back first, or the head write that repairs the log would be refused like
    // this one.
    ASSERT_EQ(::chmod(log.headPath().c_str(), 0600), 0);
    EXPECT_TRUE(temporaryLeft());

    // The next head write, which adopts the record the head missed, looks; the one after
    // it no longer does.
    store->ensureInitialized();
    EXPECT_FALSE(temporaryLeft()) << "the first head write after the failure looks";
    // The adopted record was never confirmed to its caller, so the flag goes up and an unlock is
    // needed.
    EXPECT_TRUE(store->requiresActivityVerification());
    // Planted again so that the unlock's head write is tested as well. The look was used up by the
    // repair, so this one must stay.
    leaveTemporary();
    log.authenticator.willSucceed();
    const AuditUnlockResult unlocked = store->unlock("view the activity history", Uuid::random());
    EXPECT_FALSE(store->requiresActivityVerification()) << "the unlock wrote the head";
    // The caller was told that this entry failed, yet it is in the history. An error from
    // recording therefore does not prove that nothing was recorded.
    EXPECT_TRUE(std::any_of(unlocked.events.begin(), unlocked.events.end(), [](const AuditEvent& e) {
        return recordedNames(e) == std::vector<std::string>{"HEAD_FAILED"};
    })) << "the entry whose head write failed is kept";
    EXPECT_TRUE(temporaryLeft());

    store.reset();
    store = log.open();
    // Recorded without calling ensureInitialized first: on a log that already exists a fresh store
    // can record straight away, and this is its first head write.
    store->recordEnvironmentRelease(AuditAccessScope::global(), {"REOPENED"});
    EXPECT_FALSE(temporaryLeft()) << "a new store's first head write looks";
}

TEST_F(AuditLogStore, KeysLeftByAnInterruptedFirstStartAreReplaced) {
    // These bytes are no key at all. With neither head nor slot file the start does not depend on
    // restoring them, so their content can't block it.
    world.memory.setRawData(SecureAuditLogStore::keyItemService, SecureAuditLogStore::encryptionKeyAccount,
                            bytesOf("left over"));
    world.memory.setRawData(SecureAuditLogStore::keyItemService, SecureAuditLogStore::signingKeyAccount,
                            bytesOf("left over"));
    store->ensureInitialized();
    EXPECT_NE(itemData(world.memory, SecureAuditLogStore::keyItemService, SecureAuditLogStore::encryptionKeyAccount),
              bytesCopyOf("left over"));
    EXPECT_EQ(world.head().lastSequence, 1u);
}

TEST_F(AuditLogStore, AFirstStartWithoutDeviceKeysCreatesNothing) {
    world.deviceKeys.setAvailable(false);
    // Keys come before anything else in a first start. The checks below show that neither an item
    // nor a slot file is left, so a later start meets a clean beginning and not an orphaned log.
    EXPECT_EQ(errorCode([&] { store->ensureInitialized(); }), Code::deviceKeyUnavailable);
    EXPECT_TRUE(world.memory.items().empty());
    EXPECT_FALSE(std::filesystem::exists(world.slotPath(AuditLogSlot::a)));
}

TEST_F(AuditLogStore, AnOlderHeadIsRewrittenOnceInTheCurrentForm) {
    store->ensureInitialized();
    store->recordEnvironmentRelease(AuditAccessScope::global(), {"A"});
    const StoredLog log = world.stored();
    // Built from the current head's values: the chain, the last record and the two key digests.
    // The older content is given no active slot, flag or pending retention here.
    LegacyAuditAnchorContent legacy;
    legacy.chainID = log.head.chainID;
    legacy.lastSequence = log.head.lastSequence;
    legacy.lastRecordDigest = log.head.lastRecordDigest;
    legacy.encryptionPublicKeyDigest = log.head.encryptionPublicKeyDigest;
    legacy.signingPublicKeyDigest = log.head.signingPublicKeyDigest;
    AuditAnchor anchor;
    anchor.signedContent = AuditRecordReference::canonicalJson(AuditHeadFormat::toJson(legacy));
    // Signs the exact bytes that are stored in the anchor. Signing another serialisation of the
    // same values would give a signature that doesn't fit.
    const P256Signature signature = log.signing->signature(anchor.signedContent);
    anchor.signature.assign(signature.begin(), signature.end());
    world.memory.setRawData(AuditHeadFormat::itemService, AuditHeadFormat::itemAccount,
                            AuditHeadFormat::itemValue(anchor));

    // A read-only question is enough to rewrite it, with the same values.
    EXPECT_FALSE(store->requiresActivityVerification());
    const auto stored = headItem();
    ASSERT_TRUE(stored);
    // Decoded with the log's own public keys, so the rewritten head must also carry a valid
    // signature and match both keys.
    const LoadedAuditHead loaded =
        AuditHeadFormat::loadHead(*stored, log.encryption->publicKey(), log.signing->publicKey());
    EXPECT_FALSE(loaded.requiresUpgrade);
    // Equality covers the fields the older form was not given, so they come out as slot a, flag
    // down and no pending retention, just as in the head before.
    EXPECT_EQ(loaded.content, log.head);
    store->recordEnvironmentRelease(AuditAccessScope::global(), {"B"});
    // Start, A and B: the rewritten head serves as the base for the next append.
    EXPECT_EQ(world.head().lastSequence, 3u);
}

// ---------------------------------------------------------------------------------
// The verified load

TEST_F(AuditLogStore, ARecordTheHeadDoesNotCountIsAdoptedAndFlagged) {
    store->ensureInitialized();
    store->recordEnvironmentRelease(AuditAccessScope::global(), {"A"});
    // The append reached the file; its head update did not.
    StoredLog log = world.stored();
    const Bytes previous = log.head.lastRecordDigest;
    // A proper continuation: the head counts 2 records, this is number 3, and it carries the
    // digest of record 2 and the log's own signature. With a wrong number or digest it could not
    // be adopted as the next record.
    const SealedAuditRecord extra =
        AuditRecordFormat::sealRecord(release({"EXTRA"}), log.head.chainID, log.head.lastSequence + 1, previous,
                                      log.encryption->publicKey(), auditSignWith(*log.signing));
    // The last argument appends, so the counted records stay in place.
    writeBytes(world.slotPath(AuditLogSlot::a), AuditRecordFormat::framedLog({extra.encoded}), true);

    // Exact readers refuse it until the load has settled it.
    expectIntegrityFailure([&] { (void)store->requiresActivityVerification(); });
    store->ensureInitialized();
    const AuditAnchorContent head = world.head();
    // The head moves forward from 2 to 3 to take in the record. The file is not cut back to what
    // the head counted.
    EXPECT_EQ(head.lastSequence, 3u);
    EXPECT_EQ(head.lastRecordDigest, Bytes(extra.digest.begin(), extra.digest.end()));
    EXPECT_TRUE(head.requiresActivityVerification);
    EXPECT_TRUE(store->requiresActivityVerification());
    EXPECT_EQ(errorCode([&] { store->recordEnvironmentRelease(AuditAccessScope::global(), {"B"}); }),
              Code::auditLogRequiresVerification);

    const std::vector<AuditEvent> events = world.history(*store);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_THAT(recordedNames(events[2]), ElementsAre("EXTRA"));
    // The unlock behind the history above lowered the flag, having shown the adopted record.
    EXPECT_FALSE(store->requiresActivityVerification());
}

struct DamageCase {
    const char* label;
    // Gets the whole file and returns the whole file that is to replace it. The world is there for
    // cases that need the log's own keys or chain ID.
    std::function<Bytes(const Bytes& file, AuditLogWorld& world)> damage;
};

// What the head counts is never repaired: not cut, not rolled back, not replaced.
void checkDamage(const DamageCase& c) {
    // The log has three records, the start, A and B, and the head counts 3. The store stays open
    // across the damage, so it can't rely on what it knew before.
    AuditLogWorld world;
    const auto store = world.open();
    store->ensureInitialized();
    store->recordEnvironmentRelease(AuditAccessScope::global(), {"A"});
    store->recordEnvironmentRelease(AuditAccessScope::global(), {"B"});
    const Bytes damaged = c.damage(readBytes(world.slotPath(AuditLogSlot::a)), world);
    writeBytes(world.slotPath(AuditLogSlot::a), damaged);
    const auto headBefore = itemData(world.memory, AuditHeadFormat::itemService, AuditHeadFormat::itemAccount);

    // Start, recording and question must each refuse. One that let the damage pass could go on to
    // write a new head over it and hide the loss.
    expectIntegrityFailure([&] { store->ensureInitialized(); });
    expectIntegrityFailure([&] { store->recordEnvironmentRelease(AuditAccessScope::global(), {"C"}); });
    expectIntegrityFailure([&] { (void)store->requiresActivityVerification(); });
    // The file must be exactly as damaged, and the head below unchanged, even after three
    // attempts.
    EXPECT_EQ(readBytes(world.slotPath(AuditLogSlot::a)), damaged);
    EXPECT_EQ(itemData(world.memory, AuditHeadFormat::itemService, AuditHeadFormat::itemAccount), headBefore);
}

// Cuts at the border between two frames, so what is left is a well-formed, shorter log. The head's
// count is what shows that a record is missing.
Bytes withoutLastFrame(const Bytes& file) {
    auto frames = AuditRecordFormat::logFrames(file);
    frames.pop_back();
    return AuditRecordFormat::framedLog(frames);
}

TEST(AuditLogDamage, InsideWhatTheHeadCountsIsRefusedAndLeftAlone) {
    const std::vector<DamageCase> cases{
        DamageCase{"LastCountedRecordMissing", [](const Bytes& f, AuditLogWorld&) { return withoutLastFrame(f); }},
        DamageCase{"LastCountedRecordCutShort",
                   [](const Bytes& f, AuditLogWorld&) { return Bytes(f.begin(), f.end() - 10); }},
        DamageCase{"LastCountedRecordReplaced",
                   [](const Bytes& f, AuditLogWorld& w) {
                       const StoredLog log = w.stored();
                       auto frames = AuditRecordFormat::logFrames(f);
                       const auto verified =
                           AuditChain::verifiedRecords(frames, log.head.chainID, log.signing->publicKey());
                       // The digest of the second record, which the third one must name as its
                       // predecessor.
                       const Bytes previous(verified[1].digest.begin(), verified[1].digest.end());
                       // Right chain, number, predecessor and keys, so the chain alone would
                       // verify. The digest of the last record kept in the head is what tells it
                       // from the real one.
                       frames.back() = AuditRecordFormat::sealRecord(release({"FORGED"}), log.head.chainID, 3, previous,
                                                                     log.encryption->publicKey(),
                                                                     auditSignWith(*log.signing))
                                           .encoded;
                       return AuditRecordFormat::framedLog(frames);
                   }},
        DamageCase{"RecordFromAnotherChain",
                   [](const Bytes& f, AuditLogWorld& w) {
                       const StoredLog log = w.stored();
                       auto frames = AuditRecordFormat::logFrames(f);
                       // A valid first record signed with this log's key but made for a random
                       // chain ID, so the signature is not enough to accept it.
                       frames.front() = AuditRecordFormat::sealRecord(trailStarted(), Uuid::random(), 1, {},
                                                                      log.encryption->publicKey(),
                                                                      auditSignWith(*log.signing))
                                            .encoded;
                       return AuditRecordFormat::framedLog(frames);
                   }},
        DamageCase{"MiddleByteFlipped",
                   [](const Bytes& f, AuditLogWorld&) {
                       Bytes out = f;
                       // One bit changes and the length stays, so size checks can't notice it.
                       out[out.size() / 2] ^= 0x01;
                       return out;
                   }}};
    for (const DamageCase& c : cases) {
        SCOPED_TRACE(c.label);
        checkDamage(c);
    }
}

struct TornTailCase {
    const char* label;
    Bytes tail;
};

// Four bytes, the highest first: 1540 is 0x0604 and gives 00 00 06 04.
Bytes lengthPrefix(std::uint32_t length) {
    return {static_cast<unsigned char>(length >> 24), static_cast<unsigned char>(length >> 16),
            static_cast<unsigned char>(length >> 8), static_cast<unsigned char>(length)};
}

// Takes a by value and extends that copy, so the caller's bytes stay as they are.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A power loss during an append leaves some part of one frame after the last record
// the head counts. It must cost an unlock, never the log.
void checkTornTail(const TornTailCase& c) {
    AuditLogWorld world;
    {
        // The inner block closes this store and frees its writer lock before the tail is added and
        // the next store starts.
        const auto first = world.open();
        first->ensureInitialized();
        first->recordEnvironmentRelease(AuditAccessScope::global(), {"ACKNOWLEDGED"});
    }
    const Bytes acknowledged = readBytes(world.slotPath(AuditLogSlot::a));
    const AuditAnchorContent headBefore = world.head();
    writeBytes(world.slotPath(AuditLogSlot::a), c.tail, true);

    const auto store = world.open();
    store->ensureInitialized();
    // Exactly the tail is gone and the acknowledged bytes are untouched.
    EXPECT_EQ(readBytes(world.slotPath(AuditLogSlot::a)), acknowledged);
    AuditAnchorContent expected = headBefore;
    expected.requiresActivityVerification = true;
    // Compares the whole head: apart from the raised flag nothing moved, neither the count nor the
    // last digest.
    EXPECT_EQ(world.head(), expected);
    EXPECT_TRUE(store->requiresActivityVerification());
    EXPECT_EQ(errorCode([&] { store->recordEnvironmentRelease(AuditAccessScope::global(), {"NEXT"}); }),
              Code::auditLogRequiresVerification);

    const std::vector<AuditEvent> events = world.history(*store);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_THAT(recordedNames(events[1]), ElementsAre("ACKNOWLEDGED"));
    EXPECT_FALSE(store->requiresActivityVerification());
    // After the unlock recording goes on. An exception here would fail the test.
    store->recordEnvironmentRelease(AuditAccessScope::global(), {"NEXT"});
}

TEST(AuditLogTornAppend, IsCutOffAndTheLogMarkedForVerification) {
    // A whole frame is 4 bytes of length and the record, so a record of 1540 bytes takes 1544. The
    // cases stop after 2 bytes of the length, after 700 bytes of the record, and at full size with
    // zeros in place of all or part of the frame.
    const std::vector<TornTailCase> cases{
        TornTailCase{"PartOfTheLengthPrefix", Bytes{0, 0}},
        TornTailCase{"LengthAndPartOfTheRecord", concat(lengthPrefix(1540), Bytes(700, '{'))},
        // A size that reached the disk before the data: zeros, read as a zero length.
        TornTailCase{"ZeroFilledFrame", Bytes(1544, 0)},
        // Whole length, but the record's bytes never landed.
        TornTailCase{"WholeFrameOfLostBytes", concat(lengthPrefix(1540), Bytes(1540, 0))}};
    for (const TornTailCase& c : cases) {
        SCOPED_TRACE(c.label);
        checkTornTail(c);
    }
}

TEST_F(AuditLogStore, AnInterruptedAppendFoundByAnEndRecordStillNeedsAnUnlock) {
    store->ensureInitialized();
    const auto token = store->beginOperation(AuditedOperationKind::secretAdd, std::nullopt);
    // Three bytes of a four-byte length prefix, left after the start record while the operation is
    // still open.
    writeBytes(world.slotPath(AuditLogSlot::a), Bytes{0, 0, 0x06}, true);
    // The end is recorded despite the torn tail: the history below verifies and has the outcome
    // right after the start.
    store->finishOperation(token, true);
    // The operation's own records are both there, but what tore the file was never
    // confirmed to anyone: the end record does not lower the flag this time.
    EXPECT_TRUE(world.head().requiresActivityVerification);
    EXPECT_THAT(kindsOf(world.history(*store)),
                ElementsAre(K::auditTrailStarted, K::secretAddStarted, K::secretAddSucceeded));
    // The unlock is what lowers the flag.
    EXPECT_FALSE(store->requiresActivityVerification());
}

// ---------------------------------------------------------------------------------
// Capacity

std::vector<AuditEvent> releases(std::size_t count, double firstMs, double stepMs) {
    std::vector<AuditEvent> events;
    // One more than count, for the start event. With count 5 and a step of 1 the result has 6
    // events: the start and the first release at firstMs, the last release at firstMs + 4.
    events.reserve(count + 1);
    events.emplace_back(Uuid::random(), at(firstMs), K::auditTrailStarted, std::nullopt, std::nullopt, std::nullopt);
    for (std::size_t i = 0; i < count; ++i) {
        // The 5 is the item count and has to agree with the five names below.
        events.emplace_back(Uuid::random(), at(firstMs + static_cast<double>(i) * stepMs),
                            K::environmentReleasePrepared, 5, std::nullopt,
                            namesDetail({"API_TOKEN", "AWS_SECRET_ACCESS_KEY", "DATABASE_URL", "GITHUB_TOKEN",
                                         "SENTRY_DSN"}));
    }
    return events;
}

TEST_F(AuditLogStore, RecordsUpToTheRecordLimitAndKeepsRoomForOpenOperations) {
    store->ensureInitialized();
    // Small enough to fill by hand, and the planted histories below are counted back from it.
    constexpr std::size_t limit = 8;
    const AuditLogCapacity small{limit, AuditRecordFormat::maximumSlotFileBytes};
    // Closed before its files are replaced. The planted log brings its own keys and head, and the
    // new store needs the writer lock.
    store.reset();

    // Two records of room: a first start succeeds; one: it reports the log full.
    plantHistory(world.memory, world.deviceKeys, world.slotPath(AuditLogSlot::a), releases(limit - 3, kTestEpoch, 1));
    // 5 releases and the start make 6 records, which leaves 2 of 8.
    store = world.open(small);
    EXPECT_NO_THROW(store->ensureInitialized());
    EXPECT_FALSE(store->requiresActivityVerification());
    store.reset();
    plantHistory(world.memory, world.deviceKeys, world.slotPath(AuditLogSlot::a), releases(limit - 2, kTestEpoch, 1));
    // Now 6 releases and the start make 7 records, which leaves 1.
    store = world.open(small);
    // Full is reported before the last place is used, because a start without room for its end
    // could leave an operation that can't be closed.
    EXPECT_EQ(errorCode([&] { store->ensureInitialized(); }), Code::auditLogFull);
    EXPECT_EQ(errorCode([&] { (void)store->requiresActivityVerification(); }), Code::auditLogFull);

    // A start needs room for itself and its end; a release fits up to the last record.
    EXPECT_EQ(errorCode([&] { (void)store->beginOperation(AuditedOperationKind::secretAdd, std::nullopt); }),
              Code::auditLogFull);
    // Needs a single record and so becomes number 8, although the start and the question have just
    // reported the log full.
    store->recordEnvironmentRelease(AuditAccessScope::global(), {"LAST"});
    EXPECT_EQ(world.head().lastSequence, limit);
    EXPECT_EQ(errorCode([&] { store->recordEnvironmentRelease(AuditAccessScope::global(), {"ONE_TOO_MANY"}); }),
              Code::auditLogFull);
    // The refused ninth record left the head where it was.
    EXPECT_EQ(world.head().lastSequence, limit);
}

TEST_F(AuditLogStore, AStartedOperationAlwaysHasRoomForItsEnd) {
    store->ensureInitialized();
    store.reset();
    constexpr std::size_t limit = 8;
    // 6 records are planted. The operation's start becomes number 7 and its end number 8, which
    // fills the log exactly.
    plantHistory(world.memory, world.deviceKeys, world.slotPath(AuditLogSlot::a), releases(limit - 3, kTestEpoch, 1));
    store = world.open({limit, AuditRecordFormat::maximumSlotFileBytes});
    const auto token = store->beginOperation(AuditedOperationKind::secretAdd, std::nullopt);
    store->finishOperation(token, true);
    EXPECT_EQ(world.head().lastSequence, limit);
    // Reaching the limit must not keep the end from lowering the flag.
    EXPECT_FALSE(world.head().requiresActivityVerification);
}

TEST_F(AuditLogStore, TheByteLimitKeepsTwoRecordBudgetsFree) {
    store->ensureInitialized();
    // The size of a log with just its first record, taken as the base so that the limits below
    // don't depend on how long that record is.
    const std::size_t size = slotBytes().size();
    const std::size_t twoBudgets = 2 * AuditLogCapacity::reservedRecordBytes;
    store.reset();
    // Exactly two budgets are free, which is enough. The record limit is at its maximum, so the
    // byte limit alone decides.
    store = world.open({AuditRecordFormat::maximumRecordCount, size + twoBudgets});
    EXPECT_NO_THROW(store->ensureInitialized());
    EXPECT_FALSE(store->requiresActivityVerification());
    store.reset();
    // One byte less and the log counts as full, so the border itself still belongs to the allowed
    // side.
    store = world.open({AuditRecordFormat::maximumRecordCount, size + twoBudgets - 1});
    EXPECT_EQ(errorCode([&] { store->ensureInitialized(); }), Code::auditLogFull);
    EXPECT_EQ(errorCode([&] { (void)store->requiresActivityVerification(); }), Code::auditLogFull);
}

// Ordinary use must never pause the product for lack of room: a hundred releases a day
// for the whole 90-day window, which only an unlock trims, still leaves room to record.
TEST_F(AuditLogStore, NinetyDaysOfAHundredReleasesADayLeaveRoom) {
    store->ensureInitialized();
    store.reset();
    constexpr std::size_t releasesInWindow = 90 * 100;
    // A release of five variables, as a shell start records it.
    const std::vector<AuditEvent> sample = releases(1, kTestEpoch, 0);
    // One start and 9000 copies of the release, 9001 records in the chain.
    plantCopiesOf(world.memory, world.deviceKeys, world.slotPath(AuditLogSlot::a), sample[0], sample[1],
                  releasesInWindow);
    store = world.open();
    store->ensureInitialized();
    EXPECT_FALSE(store->requiresActivityVerification());
    store->recordEnvironmentRelease(AuditAccessScope::global(), {"API_TOKEN", "DATABASE_URL"});
    const auto token = store->beginOperation(AuditedOperationKind::secretReplace, std::nullopt);
    store->finishOperation(token, true);
    EXPECT_FALSE(store->requiresActivityVerification());
    // The release is number 9002, the operation's start 9003 and its end 9004, which is 9000 + 4.
    EXPECT_EQ(world.head().lastSequence, releasesInWindow + 4);
}

// ---------------------------------------------------------------------------------
// Folder and files

struct PlantCase {
    const char* label;
    // When false, the plant runs in a world where no store has started yet.
    bool startFirst;  // plant into an existing log
    std::function<void(AuditLogWorld&)> plant;
};

void checkPlantedFile(const PlantCase& c) {
    AuditLogWorld world;
    // The store is a temporary and is destroyed at the end of this statement, so the writer lock
    // is free before the plant and can't be the reason for the refusal.
    if (c.startFirst) world.open()->ensureInitialized();
    // Stops when the plant reports a fatal failure. Going on would judge a state that was never
    // set up.
    ASSERT_NO_FATAL_FAILURE(c.plant(world));
    const auto store = world.open();
    expectIntegrityFailure([&] { store->ensureInitialized(); });
}

TEST(AuditLogPlantedFiles, AreRefusedAsIntegrityFailures) {
    // Extra access is refused even when it is read access alone, for folders, slot file and locks
    // alike, and whether it comes from the mode or from an ACL.
    const std::vector<PlantCase> cases{
        PlantCase{"SupportRootRemoved", false,
                  [](AuditLogWorld& w) { std::filesystem::remove(w.layout.supportRootDirectory()); }},
        PlantCase{"LogFolderReadableByGroup", true,
                  [](AuditLogWorld& w) { ::chmod(w.layout.auditDirectoryPath().c_str(), 0750); }},
        PlantCase{"ApplicationFolderWritableByGroup", true,
                  [](AuditLogWorld& w) { ::chmod(w.layout.applicationSupportDirectory().c_str(), 0770); }},
        PlantCase{"LogFolderWithAnAcl", true,
                  [](AuditLogWorld& w) { testing::plantAcl(w.layout.auditDirectoryPath(), "u:65534:rx"); }},
        PlantCase{"LogFolderIsALink", true,
                  [](AuditLogWorld& w) {
                      // The real folder keeps its content and mode under another name. The link in
                      // its place is the one thing wrong.
                      const std::string folder = w.layout.auditDirectoryPath();
                      std::filesystem::rename(folder, folder + ".real");
                      testing::plantSymlink(folder + ".real", folder);
                  }},
        PlantCase{"SlotFileWithASecondLink", true,
                  [](AuditLogWorld& w) {
                      // The slot file itself is unchanged, but a second name outside the log
                      // folder now reaches the same data.
                      testing::plantHardLink(w.slotPath(AuditLogSlot::a), w.home / "copy");
                  }},
        PlantCase{"SlotFileReadableByGroup", true,
                  [](AuditLogWorld& w) { ::chmod(w.slotPath(AuditLogSlot::a).c_str(), 0640); }},
        PlantCase{"SlotFileWithAnAcl", true,
                  [](AuditLogWorld& w) { testing::plantAcl(w.slotPath(AuditLogSlot::a), "u:65534:r"); }},
        PlantCase{"SlotFileIsALink", true,
                  [](AuditLogWorld& w) {
                      // The log stays complete behind the link, so a start that followed links
                      // would find nothing wrong with it.
                      const std::string slot = w.slotPath(AuditLogSlot::a);
                      std::filesystem::rename(slot, w.home / "elsewhere");
                      testing::plantSymlink(w.home / "elsewhere", slot);
                  }},
        PlantCase{"WriterLockIsALink", true,
                  [](AuditLogWorld& w) {
                      // Replaced by a link to an empty file. If the link were followed, the lock
                      // would be taken on a file outside the log folder and would no longer keep
                      // two writers apart.
                      const std::string lock = w.layout.auditDirectoryPath() + "/.writer.lock";
                      std::filesystem::remove(lock);
                      writeBytes(w.home / "lock", Bytes{});
                      testing::plantSymlink(w.home / "lock", lock);
                  }},
        PlantCase{"InitializationLockReadableByOthers", true,
                  [](AuditLogWorld& w) {
                      ::chmod((w.layout.auditDirectoryPath() + "/.initialization.lock").c_str(), 0604);
                  }}};
    for (const PlantCase& c : cases) {
        SCOPED_TRACE(c.label);
        checkPlantedFile(c);
    }
}

TEST_F(AuditLogStore, OneWriterAtATimeInAnyProcess) {
    store->ensureInitialized();
    {
        // A second store in the same process is refused like one in another process, so the lock
        // belongs to the open store and not to the process.
        const auto second = world.open();
        EXPECT_EQ(errorCode([&] { second->ensureInitialized(); }), Code::auditLogUnavailable);
    }
    store.reset();  // its lock goes with it

    // The child takes the lock on the same file with no store involved, which shows that the lock
    // file alone decides.
    testing::LockHolder holder =
        testing::holdLockInChild(world.layout.auditDirectoryPath() + "/.writer.lock", LOCK_EX);
    ASSERT_TRUE(holder.holding());

    // Opening succeeds while the lock is held elsewhere; it is the operations that are refused.
    const auto third = world.open();
    EXPECT_EQ(errorCode([&] { third->ensureInitialized(); }), Code::auditLogUnavailable);
    EXPECT_EQ(errorCode([&] { third->recordEnvironmentRelease(AuditAccessScope::global(), {"A"}); }),
              Code::auditLogUnavailable);
    // Even the question needs the lock, as it may rewrite the head.
    EXPECT_EQ(errorCode([&] { (void)third->requiresActivityVerification(); }), Code::auditLogUnavailable);

    EXPECT_TRUE(holder.release());
    // The same store object works once the lock is free, so an earlier refusal does not spoil it.
    third->recordEnvironmentRelease(AuditAccessScope::global(), {"A"});
}

// ---------------------------------------------------------------------------------
// File primitives the store's operations cannot reach on their own

TEST(AuditLogFilesPrimitives, FailuresOfTheirOwn) {
    AuditLogWorld world;
    // A temporary store again: it leaves a real slot file behind and gives up its lock, so the
    // file primitives can be used directly.
    world.open()->ensureInitialized();
    const AuditLogFiles files(world.support(), AuditLogFiles::standardNames(), AuditRecordFormat::maximumSlotFileBytes);

    // A status that cannot be read says nothing about the size: unavailable, not full.
    EXPECT_EQ(errorCode([&] { (void)files.readWholeFile(UniqueFd()); }), Code::auditLogUnavailable);

    // A new chain never lands on an existing file.
    const Bytes existing = readBytes(world.slotPath(AuditLogSlot::a));
    // The check passed in accepts anything, so the refusal comes from the file that is already
    // there.
    EXPECT_EQ(errorCode([&] { files.writeSlotFile(AuditLogSlot::a, bytesOf("new"), [](const UniqueFd&) {}); }),
              Code::auditLogUnavailable);
    EXPECT_EQ(readBytes(world.slotPath(AuditLogSlot::a)), existing);
    // One that cannot be proved is taken away again.
    EXPECT_EQ(errorCode([&] {
                  // The check runs once the new file is written, and its error reaches the caller
                  // unchanged instead of becoming a general write failure.
                  files.writeSlotFile(AuditLogSlot::b, bytesOf("new"), [](const UniqueFd&) {
                      throw HushwardenError(Code::auditLogIntegrityFailure);
                  });
              }),
              Code::auditLogIntegrityFailure);
    EXPECT_FALSE(files.slotEntryExists(AuditLogSlot::b));
    // Removing a slot file that isn't there is no error, so a clean-up can be repeated.
    EXPECT_NO_THROW(files.removeSlotFile(AuditLogSlot::b));

    // Something that is not a safe file under a slot's name is there, but not usable.
    ASSERT_NO_FATAL_FAILURE(testing::plantSymlink(world.slotPath(AuditLogSlot::a), world.slotPath(AuditLogSlot::b)));
    // The link points to the valid slot file a. The first question only asks whether the name is
    // taken; the second asks for a usable file and refuses instead of answering no, which would
    // let the entry pass as absent.
    EXPECT_TRUE(files.slotEntryExists(AuditLogSlot::b));
    expectIntegrityFailure([&] { (void)files.slotFileExists(AuditLogSlot::b); });

    // Names that are not one path component each do not name a log folder.
    for (const AuditLogFiles::Names& names : {AuditLogFiles::Names{"", "Audit", "audit-v1.log"},
                                              AuditLogFiles::Names{"com.hushwarden.app", "..", "audit-v1.log"},
                                              AuditLogFiles::Names{"com.hushwarden.app", "Audit/Deeper", "audit-v1.log"},
                                              AuditLogFiles::Names{"com.hushwarden.app", "Audit", ""}}) {
        // Creating the object does not fail on such names; opening the folder does. Empty names, a
        // step up to the parent and a nested path are refused alike.
        const AuditLogFiles nowhere(world.support(), names, AuditRecordFormat::maximumSlotFileBytes);
        expectIntegrityFailure([&] { (void)nowhere.openFolder(); });
    }
    // Nor does a descriptor that is not open.
    const AuditLogFiles unopened(UniqueFd(), AuditLogFiles::standardNames(), AuditRecordFormat::maximumSlotFileBytes);
    // An empty descriptor is reported as an integrity failure too, the same answer as for bad
    // names.
    expectIntegrityFailure([&] { (void)unopened.openFolder(); });
}

}  // namespace
}  // namespace hushwarden
