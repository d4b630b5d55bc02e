/*
 * Tests the settings store through its public operations, over an in-memory item store, a
 * file-backed one and a wrapper that alters updates. The fixture plants and reads raw bytes past
 * the settings store, so a test can compare what was stored with what was returned. Call and write
 * counts show whether the items were touched, and a chosen call can be made to fail. Lock tests
 * bring in a second process, and the last test lets two processes change one item in turn. Tests
 * that need a current item begin with initializeApprovedTerminals, because the other operations
 * refuse a missing one.
 */
#include "core/authorization/ProtectedSettingsStore.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/authorization/testing/TerminalRecords.h"
#include "core/model/CanonicalJson.h"
#include "core/model/HushwardenError.h"
#include "platform/keychain/FileItemStore.h"
#include "platform/keychain/InMemoryItemStore.h"
#include "tests/testkit/Attacks.h"
#include "tests/testkit/Bytes.h"
#include "tests/testkit/Errors.h"
#include "tests/testkit/Processes.h"
#include "tests/testkit/TempHome.h"

namespace hushwarden {
namespace {

using Code = ProtectedSettingsError::Code;
using Mutation = ApprovedTerminalSettingsMutation;
using Snapshot = ApprovedTerminalSettingsSnapshot;
using testing::legacyTerminal;
using testing::validTerminal;

// Taken from the class itself, so planted bytes land in the very item the store reads.
constexpr std::string_view kService = ProtectedSettingsStore::itemService;
constexpr std::string_view kAccount = ProtectedSettingsStore::itemAccount;

// An empty result equals no Code, so comparing it with an expected code fails the test when no
// code came out.
template <class Action>
std::optional<Code> codeOf(Action&& action) {
    return hushwarden::testing::thrownCode<ProtectedSettingsError>(std::forward<Action>(action));
}

// Busy and item store errors are HushwardenError, not ProtectedSettingsError, so they need a
// helper of their own.
template <class Action>
std::optional<HushwardenError::Code> hushwardenCodeOf(Action&& action) {
    return hushwarden::testing::thrownCode<HushwardenError>(std::forward<Action>(action));
}

using hushwarden::testing::bytesOf;

// A temporary home with the support root in place, as the single-instance lock leaves
// it at start-up; the store makes the per-application folder itself.
struct Home {
    hushwarden::testing::TempHome root;
    // Built from root, so it must stay declared after it: members are initialized in the order of
    // declaration.
    HushwardenPaths::Layout layout{root.path()};
};

struct StoreTest : ::testing::Test {
    Home home;
    hushwarden::testing::InMemoryItemStore items;
    // Keeps a reference to items and opens its folder through home, so both must be declared
    // before it and outlive it.
    ProtectedSettingsStore store{items, home.root.openSupportRoot()};
    ApprovedTerminal xterm = validTerminal("XTerm", "xterm");
    ApprovedTerminal kitty = validTerminal("kitty", "kitty", "ABCDE12345");

    // Gives the stored bytes without any judgement. A missing item and an item of no bytes both
    // come back as an empty text.
    std::string raw() {
        const std::optional<SecretBytes> data = items.rawData(kService, kAccount);
        if (!data) return {};
        return std::string(reinterpret_cast<const char*>(data->expose().data()), data->size());
    }
    void plant(std::string_view bytes) { items.setRawData(kService, kAccount, bytesOf(bytes)); }

    // Every operation that needs a current snapshot, with a change that would apply.
    std::vector<std::function<void()>> currentOnlyOperations() {
        // The closures refer to the fixture and can be run again for every planted form. Approve
        // is based on revision 1, the revision of a newly created item, so on such an item it
        // would not be stale.
        return {[&] { (void)store.loadApprovedTerminalSnapshot(); },
                [&] { (void)store.refreshApprovedTerminals({xterm}); },
                [&] { (void)store.applyApprovedTerminalMutation(Mutation{Mutation::Approve{xterm, 1}}); }};
    }
};

// ---------------------------------------------------------------------------------
// Creation, changes and revisions

TEST_F(StoreTest, MissingItemNeedsInitialization) {
    for (const auto& operation : currentOnlyOperations()) EXPECT_EQ(codeOf(operation), Code::migrationRequired);
    // A refusal must not create the item as a side effect.
    EXPECT_EQ(items.writeCount(), 0u);

    const Snapshot created = store.initializeApprovedTerminals({xterm, kitty});
    EXPECT_EQ(created.revision, 1u);
    ASSERT_EQ(created.records.size(), 2u);
    // Being discovered is not being approved: new records start disabled.
    for (const ApprovedTerminal& record : created.records) EXPECT_FALSE(record.isEnabled);
    EXPECT_EQ(raw(), ProtectedSettingsStore::canonicalEncoding(created));
    EXPECT_EQ(items.rawLabel(kService, kAccount), std::string(ProtectedSettingsStore::itemLabel));
    EXPECT_EQ(store.loadApprovedTerminalSnapshot(), created);
    EXPECT_EQ(hushwarden::testing::modeOf(home.layout.approvedTerminalsLockPath()), 0600u);
    EXPECT_EQ(hushwarden::testing::modeOf(home.layout.applicationSupportDirectory()), 0700u);
}

TEST_F(StoreTest, EmptyDiscoveryStoresAnEmptyList) {
    const Snapshot created = store.initializeApprovedTerminals({});
    EXPECT_TRUE(created.records.empty());
    // Spells the stored bytes out in full. Loading compares bytes, so a change to this text would
    // make items already stored fail their check.
    EXPECT_EQ(raw(), R"({"formatVersion":2,"records":[],"revision":1})");
}

TEST_F(StoreTest, ChangesRoundTripAndOnlyRealChangesWrite) {
    const Snapshot created = store.initializeApprovedTerminals({xterm});
    const Snapshot approved = store.applyApprovedTerminalMutation(Mutation{Mutation::Approve{kitty, 1}});
    EXPECT_EQ(approved.revision, 2u);
    EXPECT_EQ(store.loadApprovedTerminalSnapshot(), approved);

    // Taken after the approval; the three calls that follow must leave the count where it is.
    const std::size_t writes = items.writeCount();
    const ApprovedTerminal& first = approved.records[0];
    // Sets the flag to the value it already has, at the current revision 2, so there is nothing to
    // write.
    EXPECT_EQ(store.applyApprovedTerminalMutation(
                  Mutation{Mutation::SetEnabled{first.id, first.designatedRequirement, first.isEnabled, 2}}),
              approved);
    // kitty is not among the discovered terminals here, yet the result still equals approved: a
    // refresh does not drop a record for being absent.
    EXPECT_EQ(store.refreshApprovedTerminals({xterm}), approved);
    EXPECT_EQ(store.initializeApprovedTerminals({xterm, kitty}), approved);
    EXPECT_EQ(items.writeCount(), writes);

    // Only the displayed name differs, which is already a real change: the item is written and the
    // revision goes from 2 to 3.
    ApprovedTerminal renamed = xterm;
    renamed.displayName = "XTerm 2";
    const Snapshot refreshed = store.initializeApprovedTerminals({renamed});
    EXPECT_EQ(refreshed.revision, 3u);
    EXPECT_EQ(store.loadApprovedTerminalSnapshot(), refreshed);
    (void)created;
}

TEST_F(StoreTest, StaleChangesLeaveTheItemAsItWas) {
    (void)store.initializeApprovedTerminals({xterm});
    (void)store.applyApprovedTerminalMutation(Mutation{Mutation::Approve{kitty, 1}});
    const std::string before = raw();
    // Two kinds of staleness follow: first a change based on revision 1 while the item is at 2,
    // then one with the right revision but an id that no record has.
    const ApprovedTerminal stale = validTerminal("foot", "foot");
    EXPECT_EQ(codeOf([&] { (void)store.applyApprovedTerminalMutation(Mutation{Mutation::Approve{stale, 1}}); }),
              Code::staleSnapshot);
    EXPECT_EQ(codeOf([&] {
                  (void)store.applyApprovedTerminalMutation(
                      Mutation{Mutation::Remove{Uuid::random(), xterm.designatedRequirement, 2}});
              }),
              Code::staleSnapshot);
    EXPECT_EQ(raw(), before);
}

// ---------------------------------------------------------------------------------
// What a stored item may hold

struct StoredCase {
    const char* label;
    // Makes the bytes to plant from the canonical encoding of the item just created; some rows
    // ignore it and return fixed bytes.
    std::function<std::string(const std::string& canonical)> bytes;
    std::optional<Code> loadError;  // nothing: loads as the current snapshot
};

class StoredItem : public StoreTest, public ::testing::WithParamInterface<StoredCase> {};

// Changes the first occurrence only. A missing text throws, so a row cannot go on to plant the
// canonical bytes unchanged and test nothing.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) throw std::logic_error("fixture text not found");
    return text.replace(at, from.size(), to);
}

TEST_P(StoredItem, IsJudgedByItsExactBytes) {
    const Snapshot created = store.initializeApprovedTerminals({xterm});
    // The canonical item judged once already: what was judged before never stands in for
    // the bytes there now.
    ASSERT_EQ(store.loadApprovedTerminalSnapshot(), created);
    // The bytes go in behind the store's back, while it still remembers the canonical ones from
    // the load above.
    plant(GetParam().bytes(ProtectedSettingsStore::canonicalEncoding(created)));
    const std::string planted = raw();
    if (GetParam().loadError) {
        EXPECT_EQ(codeOf([&] { (void)store.loadApprovedTerminalSnapshot(); }), GetParam().loadError);
    } else {
        // Only the canonical row expects no error; it shows that planting by itself does not cause
        // a refusal.
        EXPECT_EQ(store.loadApprovedTerminalSnapshot().records.size(), 1u);
    }
    EXPECT_EQ(raw(), planted);  // loads never repair
}

// The rows come in groups: the same values in another spelling, canonical text with a member or
// number that is not accepted, text that is no snapshot at all, and bare lists whose contents
// break the rules for older forms.
INSTANTIATE_TEST_SUITE_P(
    Cases, StoredItem,
    ::testing::Values(
        StoredCase{"Canonical", [](const std::string& c) { return c; }, std::nullopt},
        StoredCase{"Space", [](const std::string& c) { return replaced(c, ":2", ": 2"); }, Code::integrityFailure},
        StoredCase{"TrailingNewline", [](const std::string& c) { return c + "\n"; }, Code::integrityFailure},
        StoredCase{"KeyOrder",
                   [](const std::string& c) {
                       // Moves one key from the front to the back:
                       // {"formatVersion":2,"records":[...],"revision":1} becomes
                       // {"records":[...],"revision":1,"formatVersion":2}. The values stay the
                       // same.
                       return replaced(replaced(c, "{\"formatVersion\":2,", "{"), "\"revision\":1}",
                                       "\"revision\":1,\"formatVersion\":2}");
                   },
                   Code::integrityFailure},
        StoredCase{"EscapedSlash", [](const std::string& c) { return replaced(c, "/usr/bin", "\\/usr/bin"); },
                   Code::integrityFailure},
        StoredCase{"LowercaseId",
                   [](const std::string& c) {
                       // The searched text "id":" is six characters long, so at is the first of
                       // the 36 characters of the first record's id.
                       const std::size_t at = c.find("\"id\":\"") + 6;
                       std::string lowered = c;
                       for (std::size_t i = at; i < at + 36; ++i) {
                           // The cast to unsigned char is required because tolower is undefined
                           // for negative values other than EOF.
                           lowered[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lowered[i])));
                       }
                       return lowered;
                   },
                   Code::integrityFailure},
        StoredCase{"ExplicitNull",
                   [](const std::string& c) { return replaced(c, "\"isEnabled\"", "\"teamIdentifier\":null,\"isEnabled\""); },
                   Code::integrityFailure},
        StoredCase{"ExtraKey", [](const std::string& c) { return replaced(c, "\"isEnabled\"", "\"extra\":1,\"isEnabled\""); },
                   Code::integrityFailure},
        StoredCase{"RevisionZero", [](const std::string& c) { return replaced(c, "\"revision\":1", "\"revision\":0"); },
                   Code::integrityFailure},
        StoredCase{"Version3", [](const std::string& c) { return replaced(c, "\"formatVersion\":2", "\"formatVersion\":3"); },
                   Code::unsupportedVersion},
        // Version 1 holds legacy records: a verified record is not one of them.
        StoredCase{"Version1WithCurrentRecords",
                   [](const std::string& c) { return replaced(c, "\"formatVersion\":2", "\"formatVersion\":1"); },
                   Code::integrityFailure},
        StoredCase{"NotJson", [](const std::string&) { return std::string("{\"formatVersion\":"); }, Code::integrityFailure},
        StoredCase{"Number", [](const std::string&) { return std::string("42"); }, Code::integrityFailure},
        StoredCase{"RepeatedIdentifier", [](const std::string&) { return std::string(R"(["a","a"])"); },
                   Code::integrityFailure},
        StoredCase{"EmptyIdentifier", [](const std::string&) { return std::string(R"(["a",""])"); },
                   Code::integrityFailure},
        StoredCase{"LongIdentifier", [](const std::string&) { return "[\"" + std::string(513, 'x') + "\"]"; },
                   Code::integrityFailure},
        StoredCase{"BareArrayOfCurrentRecords",
                   [](const std::string& c) {
                       // Cuts from the first opening bracket to the last closing one. The added 1
                       // keeps the closing bracket, since the length is the difference of two
                       // positions.
                       const std::size_t from = c.find('[');
                       return c.substr(from, c.rfind(']') - from + 1);
                   },
                   Code::integrityFailure}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

TEST_F(StoreTest, OlderFormsNeedMigrationAndLoseTheirApprovals) {
    ApprovedTerminal old = legacyTerminal("Old", "com.example.old");
    // Without this the later check that the approval is gone would prove nothing, as the record
    // might have been disabled all along.
    ASSERT_TRUE(old.isEnabled);
    // Format version 1 at revision 7; the migrated snapshot must still start at revision 1.
    const Snapshot legacySnapshot{1, 7, {old}};
    const std::vector<std::string> olderForms{
        ProtectedSettingsStore::canonicalEncoding(legacySnapshot),
        CanonicalJson::encode(nlohmann::json::array({old.toJson()})),
        // A bare list need not be canonical: it was written before the rule.
        "[ " + old.toJson().dump(2) + " ]",
        R"(["com.apple.Terminal","com.googlecode.iterm2"])",
    };
    // Each round plants over the migrated item of the round before, so the store also has to drop
    // what it remembers from it.
    for (const std::string& form : olderForms) {
        plant(form);
        for (const auto& operation : currentOnlyOperations()) {
            EXPECT_EQ(codeOf(operation), Code::migrationRequired) << form;
        }
        // Being told to migrate must leave the older form in place; only the initialization below
        // may replace it.
        EXPECT_EQ(raw(), form);

        const Snapshot migrated = store.initializeApprovedTerminals({xterm});
        EXPECT_EQ(migrated.revision, 1u);
        ASSERT_EQ(migrated.records.size(), 1u) << form;
        // The single record left is the discovered one: the old record does not survive next to
        // it.
        EXPECT_EQ(migrated.records[0].designatedRequirement, xterm.designatedRequirement);
        EXPECT_FALSE(migrated.records[0].isEnabled);
        EXPECT_EQ(store.loadApprovedTerminalSnapshot(), migrated);
    }
}

TEST_F(StoreTest, ItemSizeCap) {
    // A legacy identifier list padded with white space to exactly the cap is read (and
    // then needs migration); one byte more is refused before it is parsed.
    const std::string list = R"(["com.apple.Terminal"])";
    // The list has 22 characters, so adding the cap minus 22 spaces gives exactly the cap.
    const std::string atCap = list + std::string(ApprovedTerminalSettingsPolicy::maximumEncodedBytes - list.size(), ' ');
    plant(atCap);
    EXPECT_EQ(codeOf([&] { (void)store.loadApprovedTerminalSnapshot(); }), Code::migrationRequired);
    plant(atCap + " ");
    // The code tells the two apart: migrationRequired above means the padded list was parsed,
    // integrityFailure here comes from the size limit.
    EXPECT_EQ(codeOf([&] { (void)store.loadApprovedTerminalSnapshot(); }), Code::integrityFailure);
}

// ---------------------------------------------------------------------------------
// Item store failures and read-back

TEST_F(StoreTest, ItemStoreStatusesAreReportedAsThey) {
    (void)store.initializeApprovedTerminals({xterm});
    // A load begins by reading the item, so the first call is that read. It fails even though the
    // same bytes are remembered, because memory does not replace the read.
    items.failCall(1, KeychainStatus::interactionNotAllowed);
    // Caught by hand because the item store's own status must be checked as well as the code.
    try {
        (void)store.loadApprovedTerminalSnapshot();
        FAIL() << "no error";
    } catch (const HushwardenError& error) {
        EXPECT_EQ(error.code(), HushwardenError::Code::keychain);
        EXPECT_EQ(error.keychainStatus(), KeychainStatus::interactionNotAllowed);
    }
    // The write itself fails: nothing changed.
    const std::string before = raw();
    // A change calls the item store in the order load, update, read back, reload, so the second
    // call is the update itself.
    items.failCall(2, KeychainStatus::ioFailure);
    EXPECT_EQ(hushwardenCodeOf([&] { (void)store.applyApprovedTerminalMutation(Mutation{Mutation::Approve{kitty, 1}}); }),
              HushwardenError::Code::keychain);
    EXPECT_EQ(raw(), before);
    // The first read-back fails: reported as it is, the new bytes stay for the next load.
    items.failCall(3, KeychainStatus::ioFailure);
    // The same mutation, still based on revision 1, is valid again because the failed update left
    // the revision alone.
    EXPECT_EQ(hushwardenCodeOf([&] { (void)store.applyApprovedTerminalMutation(Mutation{Mutation::Approve{kitty, 1}}); }),
              HushwardenError::Code::keychain);
    // Revision 2 shows that the update took effect although the operation threw. After such an
    // error a caller has to load again rather than assume that nothing changed.
    EXPECT_EQ(store.loadApprovedTerminalSnapshot().revision, 2u);
}

// An item store that accepts writes but gives back other bytes, as a failing disk would.
class LyingItemStore final : public ItemStore {
public:
    // Only refers to the inner store, which must outlive this one.
    explicit LyingItemStore(ItemStore& inner) : inner_(inner) {}
    // Off at first, so that a test can create a sound item before updates start to be altered.
    bool lie = false;

    std::int32_t add(std::string_view s, std::string_view a, std::string_view l, ItemAccessibility x,
                     std::span<const unsigned char> d) override {
        return inner_.add(s, a, l, x, d);
    }
    std::int32_t update(std::string_view s, std::string_view a, std::string_view l,
                        std::span<const unsigned char> d) override {
        // The true update goes first and its status is what the caller gets, so the settings store
        // sees success whatever happens afterwards.
        const std::int32_t status = inner_.update(s, a, l, d);
        if (lie) {
            std::vector<unsigned char> other(d.begin(), d.end());
            // Turns the closing brace into a space. The length stays the same, so a check of size
            // or status would miss it. The data must not be empty, which an encoded snapshot never
            // is.
            other.back() = ' ';
            (void)inner_.update(s, a, l, other);
        }
        return status;
    }
    ItemCopyResult copy(std::string_view s, std::string_view a, std::size_t cap) override {
        return inner_.copy(s, a, cap);
    }
    ItemListResult copyAll(std::string_view s, std::size_t m, std::size_t c) override { return inner_.copyAll(s, m, c); }
    std::int32_t remove(std::string_view s, std::string_view a) override { return inner_.remove(s, a); }

private:
    ItemStore& inner_;
};

TEST_F(StoreTest, ReadBackThatDiffersIsAnIntegrityFailure) {
    LyingItemStore lying(items);
    // A second settings store over the same items and folder. The fixture's own store takes no
    // part, so the two do not compete for the lock.
    ProtectedSettingsStore lyingStore(lying, home.root.openSupportRoot());
    (void)lyingStore.initializeApprovedTerminals({xterm});
    lying.lie = true;
    EXPECT_EQ(codeOf([&] { (void)lyingStore.applyApprovedTerminalMutation(Mutation{Mutation::Approve{kitty, 1}}); }),
              Code::integrityFailure);
    // The altered bytes are still there and lack their closing brace, so a later load refuses them
    // as well.
    EXPECT_EQ(codeOf([&] { (void)lyingStore.loadApprovedTerminalSnapshot(); }), Code::integrityFailure);
}

// ---------------------------------------------------------------------------------
// The lock

TEST_F(StoreTest, UnsafeLockFileOrFolderIsAnIntegrityFailure) {
    (void)store.initializeApprovedTerminals({xterm});
    const std::string lock = home.layout.approvedTerminalsLockPath();
    // Readable by others is enough for a refusal: the lock file is expected to be exactly 0600,
    // and the mode is put back below.
    ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
    EXPECT_EQ(codeOf([&] { (void)store.loadApprovedTerminalSnapshot(); }), Code::integrityFailure);
    ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
    // The mode is right again but the file now has two names, which is refused on its own.
    ASSERT_NO_FATAL_FAILURE(hushwarden::testing::plantHardLink(lock, home.root / "second-name"));
    EXPECT_EQ(codeOf([&] { (void)store.loadApprovedTerminalSnapshot(); }), Code::integrityFailure);
    // Taking the second name away must make the load below succeed, which shows that the link
    // alone caused the failure.
    ASSERT_EQ(::unlink((home.root / "second-name").c_str()), 0);
    (void)store.loadApprovedTerminalSnapshot();

    const std::string folder = home.layout.applicationSupportDirectory();
    // The per-application folder is judged on every operation, not just when it is created.
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    EXPECT_EQ(codeOf([&] { (void)store.loadApprovedTerminalSnapshot(); }), Code::integrityFailure);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);

    // The name has to be free before a symbolic link can take it.
    ASSERT_EQ(::unlink(lock.c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(hushwarden::testing::plantSymlink(home.root / "elsewhere", lock));
    EXPECT_EQ(codeOf([&] { (void)store.loadApprovedTerminalSnapshot(); }), Code::integrityFailure);
}

// A second process holding the lock, as another instance in the middle of a change.
hushwarden::testing::LockHolder holdStoreLock(const std::string& lockPath) {
    return hushwarden::testing::holdLockInChild(lockPath, LOCK_EX);
}

TEST_F(StoreTest, LockHeldByAnotherProcessFailsAtOnceWithoutTouchingTheItems) {
    (void)store.initializeApprovedTerminals({xterm});
    {
        // Lives in a block of its own, so that the other process lets go of the lock before the
        // checks after it.
        const auto holder = holdStoreLock(home.layout.approvedTerminalsLockPath());
        ASSERT_TRUE(holder.holding());
        // Counted while the lock is held elsewhere: an equal count afterwards shows that the lock
        // comes before the first read of the item.
        const std::size_t calls = items.callCount();
        std::vector<std::function<void()>> operations = currentOnlyOperations();
        // Added by hand because initialization also accepts a missing or older item and so is not
        // in the shared list.
        operations.push_back([&] { (void)store.initializeApprovedTerminals({xterm}); });
        for (const auto& operation : operations) {
            EXPECT_EQ(hushwardenCodeOf(operation), HushwardenError::Code::protectedStoreBusy);
        }
        EXPECT_EQ(items.callCount(), calls);
    }
    // Released by the other process: ours works again, and our own lock is released
    // after every operation, failed ones included.
    EXPECT_EQ(store.loadApprovedTerminalSnapshot().revision, 1u);
    // Based on revision 9 while the item is at 1, so it fails after the lock was taken. This is
    // the failing operation whose lock must still be released.
    EXPECT_EQ(codeOf([&] { (void)store.applyApprovedTerminalMutation(Mutation{Mutation::Approve{kitty, 9}}); }),
              Code::staleSnapshot);
    // Another process can take the lock only if this one has let it go, including after the
    // exception just above.
    const auto after = holdStoreLock(home.layout.approvedTerminalsLockPath());
    EXPECT_TRUE(after.holding());
}

// flock failing for another reason than a holder (no lock records left) is the store
// being busy as well: the file itself was judged sound.
TEST_F(StoreTest, ALockThatCannotBeTakenIsBusyLikeAHeldOne) {
    (void)store.initializeApprovedTerminals({xterm});
    // Runs in a child so that the forced flock failure stays out of this process and its later
    // tests. Exit code 100 means the failure could not be set up, 101 that the load reported no
    // such error.
    hushwarden::testing::ForkedChild operation = hushwarden::testing::ForkedChild::start([&] {
        if (!hushwarden::testing::failSystemCall(SYS_flock, ENOLCK)) return 100;
        const auto code = hushwardenCodeOf([&] { (void)store.loadApprovedTerminalSnapshot(); });
        return code ? static_cast<int>(*code) : 101;
    });
    EXPECT_EQ(operation.wait(), static_cast<int>(HushwardenError::Code::protectedStoreBusy));
}

TEST(ProtectedSettingsStoreProcesses, ChangeFromASecondProcessMakesTheFirstStale) {
    Home home;
    // Opens the support root anew at each call, so the child gets descriptors of its own instead
    // of sharing those of the parent.
    const auto openItems = [&] {
        const UniqueFd supportRoot(::open(home.layout.supportRootDirectory().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Duplicated because supportRoot closes its descriptor when the lambda returns, while the
        // item store keeps using its own.
        return FileItemStore(UniqueFd(::fcntl(supportRoot.get(), F_DUPFD_CLOEXEC, 0)));
    };
    FileItemStore items = openItems();
    ProtectedSettingsStore store(items, home.root.openSupportRoot());
    const ApprovedTerminal xterm = validTerminal("XTerm", "xterm");
    const Snapshot seen = store.initializeApprovedTerminals({xterm});

    // The result travels as an exit code: 0 when the change reached revision 2, 2 for another
    // revision, 3 for an exception. Catching everything keeps an exception from running on into
    // the child's copy of the test program.
    auto child = hushwarden::testing::ForkedChild::start([&] {
        int code = 1;
        try {
            FileItemStore childItems = openItems();
            ProtectedSettingsStore other(childItems, home.root.openSupportRoot());
            const ApprovedTerminal& record = seen.records[0];
            const Snapshot changed = other.applyApprovedTerminalMutation(
                Mutation{Mutation::SetEnabled{record.id, record.designatedRequirement, true, seen.revision}});
            code = changed.revision == 2 ? 0 : 2;
        } catch (...) {
            code = 3;
        }
        return code;
    });
    ASSERT_TRUE(child.started());
    // Waiting here orders the two changes: the other process has finished and released the lock
    // before this one goes on.
    ASSERT_EQ(child.wait(), 0);

    // Our view is outdated: the decision based on it is refused, and a reload shows the
    // other process's change.
    const ApprovedTerminal& record = seen.records[0];
    // Asks for the value our outdated record already shows. It is still refused, because revision
    // 1 is compared with the stored 2 and not passed off as no change.
    EXPECT_EQ(codeOf([&] {
                  (void)store.applyApprovedTerminalMutation(
                      Mutation{Mutation::SetEnabled{record.id, record.designatedRequirement, false, seen.revision}});
              }),
              Code::staleSnapshot);
    // The first store still remembers its own bytes of revision 1. The item now holds different
    // ones, so they are decoded afresh.
    const Snapshot current = store.loadApprovedTerminalSnapshot();
    EXPECT_EQ(current.revision, 2u);
    EXPECT_TRUE(current.records[0].isEnabled);
}

}  // namespace
}  // namespace hushwarden
