/*
 * Tests what the store's operations stand on: the exclusive lock file, the reading and writing of
 * envelope items, and the raw keychain helpers. The lock tests separate two outcomes: a sound lock
 * file that cannot be locked means the store is busy, while an unsound file or folder is an
 * integrity failure found before any item is touched. Contention and failing system calls are
 * played out in child processes. The item tests work at the exact limits and tell absent, damaged
 * and oversized data apart.
 */
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "core/store/testing/StoreTestSupport.h"
#include "tests/testkit/Attacks.h"
#include "tests/testkit/Processes.h"

namespace hushwarden {
namespace {

using namespace store_test;
namespace Items = SecretStoreItems;
using Code = HushwardenError::Code;

// Test cases print as their label.
template <class Case>
    requires requires(const Case& c) { c.label; }
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// case structs. The constraint keeps it away from types without a label.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.label;
}

TEST(StoreLock, ASecondHolderIsRefusedAtOnceAndEveryExitReleasesIt) {
    StoreWorld world;
    {
        // Held until the end of the block. The refusals inside come from the same process, so the
        // lock also excludes a second holder there and does not wait for the first.
        const SecretStoreLock held = lockOf(world.store);
        EXPECT_EQ(hushwardenFailure([&] { (void)lockOf(world.store); }), Code::protectedStoreBusy);
        EXPECT_EQ(hushwardenFailure([&] { (void)world.store.listSecrets(); }), Code::protectedStoreBusy);
        EXPECT_EQ(hushwardenFailure([&] { (void)world.store.releaseProtectionLevel(); }), Code::protectedStoreBusy);
    }
    // A read that fails part-way still gives the lock back.
    world.items.setRawData(Items::catalogService, Items::catalogAccount, bytesOf("{}"));
    // The read fails after the lock was taken, so the exception has to release it on its way out.
    // The next line would report a busy store otherwise.
    EXPECT_EQ(hushwardenFailure([&] { (void)world.store.listSecrets(); }), Code::secretCatalogIntegrityFailure);
    EXPECT_NO_THROW((void)lockOf(world.store));
}

TEST(StoreLock, IsExclusiveAcrossProcesses) {
    StoreWorld world;
    {
        testing::LockHolder holder = holdStoreLockInChild(world);
        // Without a child that really holds the lock, the refusal below would prove nothing.
        ASSERT_TRUE(holder.holding());
        EXPECT_EQ(hushwardenFailure([&] { (void)lockOf(world.store); }), Code::protectedStoreBusy);
        EXPECT_TRUE(holder.release());
    }
    EXPECT_NO_THROW((void)lockOf(world.store));
}

// Whatever keeps the lock from being had, once the file was judged sound, is the store
// being busy: another holder, or flock failing for any other reason.
struct LockFailure {
    const char* label;
    // When true, a child really holds the lock and flock is left alone; the other rows have no
    // holder and make flock itself fail.
    bool heldElsewhere;
    int flockError;  // 0: flock runs
};

class StoreLockFailure : public ::testing::TestWithParam<LockFailure> {};

TEST_P(StoreLockFailure, IsTheStoreBeingBusy) {
    StoreWorld world;
    {
        // Creates the folder and the lock file and lets go again, so the operation under test
        // meets a sound file and can fail only at flock.
        const SecretStoreLock made = lockOf(world.store);
    }
    // Declared outside the condition so that the holder lives until the operation's child has
    // finished.
    std::optional<testing::LockHolder> holder;
    if (GetParam().heldElsewhere) {
        holder.emplace(holdStoreLockInChild(world));
        ASSERT_TRUE(holder->holding());
    }
    // In a child of its own: a refused flock cannot be given back to this process.
    testing::ForkedChild operation = testing::ForkedChild::start([&] {
        // 100 says the failing flock could not be set up and 101 that the listing went through,
        // which tells the two apart in a failed comparison.
        if (GetParam().flockError != 0 && !testing::failSystemCall(SYS_flock, GetParam().flockError)) return 100;
        const std::optional<Code> failure = hushwardenFailure([&] { (void)world.store.listSecrets(); });
        return failure ? static_cast<int>(*failure) : 101;
    });
    EXPECT_EQ(operation.wait(), static_cast<int>(Code::protectedStoreBusy));
}

// The EINTR row also means that a lock attempt interrupted every time has to end as busy instead
// of being retried forever.
INSTANTIATE_TEST_SUITE_P(Table, StoreLockFailure,
                         ::testing::Values(LockFailure{"HeldByAnotherProcess", true, 0},
                                           LockFailure{"NoLockRecordsLeft", false, ENOLCK},
                                           LockFailure{"Interrupted", false, EINTR},
                                           LockFailure{"FileSystemWithoutLocks", false, EOPNOTSUPP}),
                         [](const auto& row) { return std::string(row.param.label); });

struct UnsafePlace {
    const char* label;
    // Plants the attack in the world; the per-application folder already exists.
    std::function<void(StoreWorld&)> plant;
};

class UnsafeLockPlace : public ::testing::TestWithParam<UnsafePlace> {};

TEST_P(UnsafeLockPlace, IsRefusedBeforeAnyItemIsRead) {
    StoreWorld world;
    // Made first because most rows plant something inside it; the rows that replace or remove it
    // take it away again themselves.
    testing::makeDirectory(world.applicationFolder());
    // An ASSERT inside a plant function returns only from that function. This wrapper ends the
    // test as well, so it never goes on with a half-planted place.
    ASSERT_NO_FATAL_FAILURE(GetParam().plant(world));
    // Counted after planting, so an unchanged count shows that the listing made no item call at
    // all.
    const std::size_t callsBefore = world.items.callCount();
    EXPECT_EQ(hushwardenFailure([&] { (void)world.store.listSecrets(); }), Code::secretCatalogIntegrityFailure);
    EXPECT_EQ(world.items.callCount(), callsBefore);
}

// Must name the very file the store locks: under another name the rows would plant their files
// beside the real lock, and the listing would not be refused.
std::string lockPath(const StoreWorld& world) { return world.applicationFolder() + "/secret-catalog.lock"; }

INSTANTIATE_TEST_SUITE_P(
    Places, UnsafeLockPlace,
    ::testing::Values(
        UnsafePlace{"LockIsSymbolicLink",
                    [](StoreWorld& w) {
                        // The target is an ordinary empty file, so the link is what has to be
                        // refused.
                        testing::writeFile(w.home / "elsewhere", "");
                        testing::plantSymlink(w.home / "elsewhere", lockPath(w));
                    }},
        UnsafePlace{"LockIsGroupReadable", [](StoreWorld& w) { testing::writeFile(lockPath(w), "", 0640); }},
        UnsafePlace{"LockIsHardLinked",
                    [](StoreWorld& w) {
                        testing::writeFile(lockPath(w), "");
                        // The lock file keeps its own name and gains a second one, so its link
                        // count is 2.
                        testing::plantHardLink(lockPath(w), w.home / "second-name");
                    }},
        UnsafePlace{"LockIsFifo", [](StoreWorld& w) { ASSERT_EQ(::mkfifo(lockPath(w).c_str(), 0600), 0); }},
        UnsafePlace{"LockHasAcl",
                    [](StoreWorld& w) {
                        testing::writeFile(lockPath(w), "");
                        // Gives one more user read access through the ACL.
                        testing::plantAcl(lockPath(w), "u:65534:r");
                    }},
        UnsafePlace{"FolderIsGroupWritable", [](StoreWorld& w) { ASSERT_EQ(::chmod(w.applicationFolder().c_str(), 0770), 0); }},
        UnsafePlace{"FolderIsSymbolicLink",
                    [](StoreWorld& w) {
                        // The folder is still empty, so rmdir can clear the name for the link.
                        ASSERT_EQ(::rmdir(w.applicationFolder().c_str()), 0);
                        testing::makeDirectory(w.home / "real-folder");
                        testing::plantSymlink(w.home / "real-folder", w.applicationFolder());
                    }},
        UnsafePlace{"ParentMissing",
                    [](StoreWorld& w) {
                        // Innermost first, since rmdir removes only empty folders. The store
                        // creates its own folder but not the one above it.
                        ASSERT_EQ(::rmdir(w.applicationFolder().c_str()), 0);
                        ASSERT_EQ(::rmdir(w.home.supportRoot().c_str()), 0);
                    }}),
    byLabel);

TEST(StoreLock, CreatesOnlyThePrivateFolderAndAnEmptyLockFile) {
    StoreWorld world;
    (void)lockOf(world.store);
    struct stat folder {};
    struct stat lock {};
    ASSERT_EQ(::stat(world.applicationFolder().c_str(), &folder), 0);
    ASSERT_EQ(::stat(lockPath(world).c_str(), &lock), 0);
    // The mask drops the file type and keeps the permission, set-id and sticky bits, so none of
    // those may be set beyond 0700.
    EXPECT_EQ(folder.st_mode & 07777, 0700U);
    EXPECT_EQ(lock.st_mode & 07777, 0600U);
    EXPECT_EQ(lock.st_size, 0);
}

TEST(EnvelopeItems, CapsHoldWhileReading) {
    StoreWorld world;
    const SecretStoreLock lock = lockOf(world.store);
    EXPECT_TRUE(world.parts.envelopes.readAll(lock).empty());

    // 255 small items and the one largest item below make 256, so the count and the size both sit
    // exactly on their limits and still read.
    for (int i = 0; i < 255; ++i) {
        world.items.setRawData(Items::envelopeService, Uuid::random().uuidString(), bytesOf("{}"));
    }
    const std::string largest(524288, 'x');
    world.items.setRawData(Items::envelopeService, Uuid::random().uuidString(), bytesOf(largest));
    EXPECT_EQ(world.parts.envelopes.readAll(lock).size(), 256U);

    const std::string oversized(524289, 'x');
    world.items.setRawData(Items::envelopeService, "oversized", bytesOf(oversized));
    EXPECT_EQ(hushwardenFailure([&] { (void)world.parts.envelopes.readAll(lock); }), Code::malformedKeychainItem);
    // Back to 256 items, so the small one added next is the 257th and breaks only the count.
    world.items.eraseRaw(Items::envelopeService, "oversized");
    world.items.setRawData(Items::envelopeService, "one-too-many", bytesOf("{}"));
    EXPECT_EQ(hushwardenFailure([&] { (void)world.parts.envelopes.readAll(lock); }), Code::malformedKeychainItem);

    world.items.failCall(1, KeychainStatus::interactionNotAllowed);
    // Returns the status, or 0 if nothing was thrown. The item store's own status has to come
    // through unchanged.
    const auto failure = [&] {
        try {
            (void)world.parts.envelopes.readAll(lock);
        } catch (const HushwardenError& error) {
            return error.keychainStatus();
        }
        return 0;
    }();
    EXPECT_EQ(failure, KeychainStatus::interactionNotAllowed);
}

TEST(EnvelopeItems, WritesNeverFallBackBetweenAddAndUpdate) {
    StoreWorld world;
    const StoredSecretEnvelope record = world.add("SERVICE_TOKEN", "value");
    const SecretStoreLock lock = lockOf(world.store);

    StoredSecretEnvelope missing = record;
    // A random identifier that no item has, with everything else equal to the stored record.
    missing.envelope.metadata.id = Uuid::random();
    try {
        // The last argument chooses between update (true) and add (false); neither may turn into
        // the other.
        world.parts.envelopes.write(lock, missing, true);
        ADD_FAILURE() << "update of a missing item succeeded";
    } catch (const HushwardenError& error) {
        EXPECT_EQ(error.code(), Code::keychain);
        EXPECT_EQ(error.keychainStatus(), KeychainStatus::itemNotFound);
    }
    // The failed update must not have created the item.
    EXPECT_FALSE(world.envelopeItem(missing.envelope.metadata.id));
    try {
        world.parts.envelopes.write(lock, record, false);
        ADD_FAILURE() << "add over an existing item succeeded";
    } catch (const HushwardenError& error) {
        EXPECT_EQ(error.keychainStatus(), KeychainStatus::duplicateItem);
    }
    EXPECT_EQ(world.items.rawLabel(Items::envelopeService, record.envelope.metadata.id.uuidString()), "SERVICE_TOKEN");

    // Removing an absent item is quiet. A deletion relies on this when its item disappears first.
    EXPECT_NO_THROW(world.parts.envelopes.remove(lock, missing.envelope.metadata.id));
    // Absent and damaged differ: an item that cannot be handled makes the removal fail instead of
    // counting as gone.
    world.items.markMalformed(Items::envelopeService, record.envelope.metadata.id.uuidString());
    EXPECT_EQ(hushwardenFailure([&] { world.parts.envelopes.remove(lock, record.envelope.metadata.id); }),
              Code::keychain);
}

TEST(KeychainData, AbsentIsNothingWhileDamagedOrOversizedIsAnError) {
    StoreWorld world;
    EXPECT_FALSE(Items::readKeychainData(world.items, Items::catalogService, Items::catalogAccount, 16));
    // 17 bytes against a cap of 16 is refused, and the same item with a cap of 17 is read: the cap
    // is inclusive.
    world.items.setRawData(Items::catalogService, Items::catalogAccount, bytesOf(std::string(17, 'c')));
    EXPECT_EQ(hushwardenFailure([&] { (void)Items::readKeychainData(world.items, Items::catalogService, Items::catalogAccount, 16); }),
              Code::malformedKeychainItem);
    EXPECT_EQ(Items::readKeychainData(world.items, Items::catalogService, Items::catalogAccount, 17)->size(), 17U);
    // Damage reported by the item store keeps the keychain code, unlike data that is merely too
    // long.
    world.items.markMalformed(Items::catalogService, Items::catalogAccount);
    EXPECT_EQ(hushwardenFailure([&] { (void)Items::readKeychainData(world.items, Items::catalogService, Items::catalogAccount, 17); }),
              Code::keychain);
    EXPECT_NO_THROW(Items::deleteKeychainItem(world.items, Items::masterKeyService, "absent"));
}

}  // namespace
}  // namespace hushwarden
