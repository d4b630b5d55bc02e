/*
 * Tests how a secret store's signed catalog, envelope items and key items hold together, on a
 * StoreWorld whose items can be read, altered and made to fail. One group creates new stores, one
 * alters stored items, and one commits changes, some of them interrupted. The usual course is to
 * build a known store, change raw items or arm a fault, load again and compare the snapshot or the
 * error code. An armed fault is lifted with reopen() before that load. The commit tests rest on
 * one order of writes: prepared catalog, record item, committed catalog.
 */
#include <functional>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "core/store/testing/StoreTestSupport.h"
#include "platform/crypto/CryptoError.h"
#include "platform/devicekeys/DeviceKeyError.h"

namespace hushwarden {
namespace {

using namespace store_test;
namespace Items = SecretStoreItems;
using Code = HushwardenError::Code;

// Returns a separate vector, so a test can flip bytes in it or keep an old version of an item and
// write it back later through setRawData().
std::vector<unsigned char> bytesOfItem(const SecretBytes& item) { return {item.expose().begin(), item.expose().end()}; }

// Test cases print as their label.
template <class Case>
    requires requires(const Case& c) { c.label; }
// GoogleTest finds this overload by argument-dependent lookup, so it has to stand in the namespace
// of the case types. The constraint limits it to types with a label member; without it the
// template would also be chosen for other types of this namespace and fail to compile.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.label;
}

// ---- A new store ----

TEST(NewStore, FirstLoadCreatesTheSigningKeyAndAnEmptyCommittedCatalog) {
    // The first load runs in its own block, so the lock and the state are gone before
    // committedSnapshot() is called.
    StoreWorld world;
    {
        const SecretStoreLock lock = lockOf(world.store);
        const VerifiedSecretState state = world.parts.loader.load(lock);
        EXPECT_TRUE(state.records().empty());
        // A new store starts at generation 0 with no entries and no release protection settings;
        // commits count up from there.
        EXPECT_EQ(state.snapshot(), (SecretCatalogSnapshot{0, {}, std::nullopt, false}));
        EXPECT_TRUE(state.compatibility().conflictingNames.empty());
    }
    EXPECT_EQ(world.items.rawLabel(Items::signingKeyService, Items::signingKeyAccount),
              "Hushwarden secret catalog signing key reference");
    EXPECT_EQ(world.items.rawLabel(Items::catalogService, Items::catalogAccount), "Hushwarden signed secret catalog");
    EXPECT_TRUE(world.rawCatalog().state.isCommitted());

    // Loading a committed store must be a pure read. An equal write count before and after shows
    // that the bootstrap is not repeated.
    const std::size_t writes = world.items.writeCount();
    (void)world.committedSnapshot();
    EXPECT_EQ(world.items.writeCount(), writes);
}

TEST(NewStore, WithoutSecureKeyStorageNothingIsWritten) {
    StoreWorld world;
    world.deviceKeys.setAvailable(false);
    EXPECT_FALSE(world.store.isDeviceKeyStorageAvailable());
    EXPECT_EQ(hushwardenFailure([&] { (void)world.committedSnapshot(); }), Code::deviceKeyUnavailable);
    // The refusal has to come before the first item is created, so that no half-made store is left
    // behind.
    EXPECT_TRUE(world.items.items().empty());
}

TEST(NewStore, ABootstrapInterruptedAnywhereLeavesAStoreTheNextLoadCompletes) {
    // Two sweeps over the same bootstrap: kind 0 stops the store after n writes, kind 1 makes the
    // nth call fail. Kind 0 starts at n = 0, which lets no write through, while calls are counted
    // from 1.
    for (int faultKind = 0; faultKind < 2; ++faultKind) {
        for (std::size_t n = faultKind == 0 ? 0 : 1;; ++n) {
            SCOPED_TRACE(::testing::Message() << (faultKind == 0 ? "stop after write " : "fail call ") << n);
            StoreWorld world;
            // Taken after the world is built, so calls made during its construction do not count
            // towards n.
            const std::size_t callsBefore = world.items.callCount();
            if (faultKind == 0) {
                world.items.stopAfterWrites(n);
            } else {
                world.items.failCall(n, KeychainStatus::ioFailure);
            }
            bool completed = true;
            try {
                (void)world.committedSnapshot();
            } catch (const HushwardenError&) {
                completed = false;
            }
            // A load can complete although its fault was reached, so completion alone does not end
            // the sweep. If an undisturbed load makes 6 calls, n = 6 still counts as fired (6 >=
            // 6) and n = 7 does not, which ends the loop. The call count applies to kind 0 as
            // well, so that sweep runs on past the last write.
            const bool faultFired = world.items.crashed() || world.items.callCount() - callsBefore >= n;
            // Whatever the interruption left behind, the load after reopening must end with the
            // same empty catalog as an undisturbed first load.
            world.items.reopen();
            EXPECT_EQ(world.committedSnapshot(), (SecretCatalogSnapshot{0, {}, std::nullopt, false}));
            if (completed && !faultFired) break;
            // Ends the test with a failure if the sweep has not finished by n = 20, instead of
            // looping forever.
            ASSERT_LT(n, 20U);
        }
    }
}

TEST(NewStore, ASigningKeyWithoutCatalogOrRecordsGetsAFirstCatalogSignedByIt) {
    StoreWorld world;
    (void)world.committedSnapshot();
    // Kept to show that the new catalog belongs to the existing key. A load that made a new key
    // would also return an empty snapshot, and the comparison of the key items tells the two
    // apart.
    const auto key = world.items.rawData(Items::signingKeyService, Items::signingKeyAccount);
    world.items.eraseRaw(Items::catalogService, Items::catalogAccount);
    EXPECT_EQ(world.committedSnapshot(), (SecretCatalogSnapshot{0, {}, std::nullopt, false}));
    EXPECT_EQ(*world.items.rawData(Items::signingKeyService, Items::signingKeyAccount), *key);
    EXPECT_TRUE(world.rawCatalog().state.isCommitted());
}

// ---- Tampering ----

// A store with a few records, for attacks on its items.
class Tampering : public ::testing::Test {
protected:
    // Both records are added through the store, so each test starts from a catalog that verifies.
    // They differ in state and scope: first_ is active and limited to a folder, second_ is
    // inactive.
    Tampering() {
        first_ = world_.add("DATABASE_URL", "postgres://db/app", true, store_test::foldersPolicy({"/srv/app"}, 9));
        second_ = world_.add("SERVICE_TOKEN", "token", false);
    }

    // An envelope item is stored under the id of its record, so this account leads to the item of
    // exactly that record.
    std::string itemAccount(const StoredSecretEnvelope& record) const {
        return record.envelope.metadata.id.uuidString();
    }

    // Loads afresh; the failure, or nothing when the store verifies.
    std::optional<Code> load() {
        // HushwardenError is the type turned into a code here. Tests that expect DeviceKeyError,
        // CryptoError or JsonDecodeError catch it themselves.
        return testing::thrownCode<HushwardenError>([&] { (void)world_.committedSnapshot(); });
    }

    StoreWorld world_;
    StoredSecretEnvelope first_;
    StoredSecretEnvelope second_;
};

TEST_F(Tampering, EveryByteOfTheCatalogItemIsGuarded) {
    const auto original = bytesOfItem(*world_.items.rawData(Items::catalogService, Items::catalogAccount));
    // Each round starts from the original again, so exactly one bit is wrong at a time. The length
    // never changes, so a check of the size alone could not notice the damage.
    for (std::size_t i = 0; i < original.size(); ++i) {
        auto damaged = original;
        damaged[i] ^= 0x01;
        world_.items.setRawData(Items::catalogService, Items::catalogAccount, damaged);
        ASSERT_EQ(load(), Code::secretCatalogIntegrityFailure) << "byte " << i;
    }
    // The restored original must verify again. This shows that the refusals came from the flipped
    // bits and that a refused load did not alter the store.
    world_.items.setRawData(Items::catalogService, Items::catalogAccount, original);
    EXPECT_EQ(load(), std::nullopt);
}

TEST_F(Tampering, EveryByteOfAnEnvelopeItemIsGuarded) {
    const auto original = first_.encoded;
    for (std::size_t i = 0; i < original.size(); ++i) {
        // Flipping the lowest bit gives both kinds of damage. The digit '4' (0x34) becomes '5'
        // (0x35) and the text still parses, while a quotation mark (0x22) becomes '#' (0x23) and
        // breaks the JSON.
        auto damaged = original;
        damaged[i] ^= 0x01;
        world_.items.setRawData(Items::envelopeService, itemAccount(first_), damaged);
        // The exceptions are caught here and not through load(), because broken JSON surfaces as
        // JsonDecodeError, for which load() has no code.
        try {
            (void)world_.committedSnapshot();
            FAIL() << "byte " << i << " was accepted";
        } catch (const JsonDecodeError&) {
            // No longer an envelope at all.
        } catch (const HushwardenError& error) {
            // The digest no longer matches, or the reader's own checks found it first.
            static const std::set<Code> refusals{Code::secretCatalogIntegrityFailure, Code::malformedKeychainItem,
                                                 Code::legacyEnvelopeUnsupported, Code::invalidScopedDirectory};
            // Other codes fail the test, so an unrelated error such as unavailable key storage is
            // not mistaken for a detected change.
            ASSERT_TRUE(refusals.count(error.code())) << "byte " << i << ": " << error.what();
        }
    }
    world_.items.setRawData(Items::envelopeService, itemAccount(first_), original);
    EXPECT_EQ(load(), std::nullopt);
}

// One way to alter whole items, with the code the next load must give. The callback receives the
// world and the first of its two records, and may ignore the record.
struct Attack {
    const char* label;
    std::function<void(StoreWorld&, const StoredSecretEnvelope&)> apply;
    Code expected;
};

// Joins the fixture with the parameter, so each attack runs on its own newly built store of two
// records.
class WholeItemAttack : public Tampering, public ::testing::WithParamInterface<Attack> {};

TEST_P(WholeItemAttack, IsRefused) {
    GetParam().apply(world_, first_);
    EXPECT_EQ(load(), GetParam().expected);
}

// Swaps the bytes and leaves the account as it is. The item still sits where its record belongs,
// so its content has to give the change away.
const auto replaceEnvelope = [](StoreWorld& w, const StoredSecretEnvelope& record, const std::string& text) {
    w.items.setRawData(Items::envelopeService, record.envelope.metadata.id.uuidString(), bytesOf(text));
};

INSTANTIATE_TEST_SUITE_P(
    Attacks, WholeItemAttack,
    ::testing::Values(
        Attack{"EnvelopeReEncodedWithSpaces",
               [](StoreWorld& w, const StoredSecretEnvelope& r) {
                   // The JSON values stay the same and the bytes do not: an indent of 1 adds line
                   // breaks and spaces. This is refused because the digest covers the stored bytes
                   // and not their meaning.
                   replaceEnvelope(w, r, nlohmann::json::parse(textOf(r.encoded)).dump(1));
               },
               Code::secretCatalogIntegrityFailure},
        Attack{"EnvelopeMembersReordered",
               [](StoreWorld& w, const StoredSecretEnvelope& r) {
                   // ordered_json keeps the members in the order of the text, where plain json
                   // would sort them by key. The keys are collected first and then walked
                   // backwards, so members a, b, c come out as c, b, a.
                   const auto sorted = nlohmann::ordered_json::parse(textOf(r.encoded));
                   std::vector<std::string> keys;
                   for (const auto& item : sorted.items()) keys.push_back(item.key());
                   nlohmann::ordered_json reversed = nlohmann::ordered_json::object();
                   for (auto key = keys.rbegin(); key != keys.rend(); ++key) reversed[*key] = sorted[*key];
                   replaceEnvelope(w, r, reversed.dump());
               },
               Code::secretCatalogIntegrityFailure},
        Attack{"EnvelopeWithEscapedSlashes",
               [](StoreWorld& w, const StoredSecretEnvelope& r) {
                   // A slash written with a backslash before it is the same character to a JSON
                   // reader, so again the bytes differ while the parsed values are equal.
                   replaceEnvelope(w, r,
                                   CanonicalJson::encode(nlohmann::json::parse(textOf(r.encoded)), {.escapeSlash = true}));
               },
               Code::secretCatalogIntegrityFailure},
        Attack{"EnvelopeDeleted",
               [](StoreWorld& w, const StoredSecretEnvelope& r) {
                   w.items.eraseRaw(Items::envelopeService, r.envelope.metadata.id.uuidString());
               },
               Code::secretCatalogIntegrityFailure},
        Attack{"EnvelopePlanted",
               [](StoreWorld& w, const StoredSecretEnvelope&) {
                   // The planted envelope is sealed with the store's own parts, so nothing is
                   // wrong with the item itself. It is refused because the catalog has no entry
                   // for it.
                   const SecretStoreLock lock = lockOf(w.store);
                   const auto planted =
                       sealFor(w.parts, lock, metadataNamed("PLANTED"), SecretBytes::copyOf(std::string_view("x")));
                   w.items.setRawData(Items::envelopeService, planted.envelope.metadata.id.uuidString(), planted.encoded);
               },
               Code::secretCatalogIntegrityFailure},
        Attack{"EnvelopeCopiedUnderAnotherAccount",
               [](StoreWorld& w, const StoredSecretEnvelope& r) {
                   // The original stays in place, so no listed record is missing and the extra
                   // item alone causes the refusal.
                   w.items.setRawData(Items::envelopeService, Uuid::random().uuidString(), r.encoded);
               },
               // Stored under a name that is not its id: moved by hand, not damaged.
               Code::secretCatalogIntegrityFailure},
        Attack{"CatalogDeleted",
               [](StoreWorld& w, const StoredSecretEnvelope&) { w.items.eraseRaw(Items::catalogService, Items::catalogAccount); },
               Code::secretCatalogIntegrityFailure},
        Attack{"SigningKeyDeleted",
               [](StoreWorld& w, const StoredSecretEnvelope&) {
                   // While a catalog exists, a missing signing key must not be replaced by a new
                   // one as in a new store, since a new key could not verify the existing
                   // signature.
                   w.items.eraseRaw(Items::signingKeyService, Items::signingKeyAccount);
               },
               Code::secretCatalogIntegrityFailure},
        Attack{"SigningKeySwapped",
               [](StoreWorld& w, const StoredSecretEnvelope&) {
                   // The replacement is a genuine key of the same device key store. The failure is
                   // therefore that the catalog's signature does not belong to it, whereas a
                   // damaged key item ends in DeviceKeyError.
                   const auto other = w.deviceKeys.createSigningKey(DeviceKeyAccessFlags::privateKeyUsage);
                   w.items.setRawData(Items::signingKeyService, Items::signingKeyAccount, other->dataRepresentation());
               },
               Code::secretCatalogIntegrityFailure},
        Attack{"SigningKeyAndCatalogDeleted",
               [](StoreWorld& w, const StoredSecretEnvelope&) {
                   // With both items gone and envelopes still stored, the load must not take the
                   // store for a new one. An empty first catalog would leave the records out, so a
                   // migration is asked for instead.
                   w.items.eraseRaw(Items::signingKeyService, Items::signingKeyAccount);
                   w.items.eraseRaw(Items::catalogService, Items::catalogAccount);
               },
               Code::secretCatalogMigrationRequired}),
    byLabel);

TEST_F(Tampering, AnOlderCopyOfAnEnvelopeOrOfTheCatalogIsRefused) {
    // This catalog was properly signed in its time, so its signature alone cannot give it away. It
    // has no entry for THIRD, whose envelope is stored by the time the old catalog is put back.
    const auto olderCatalog = bytesOfItem(*world_.items.rawData(Items::catalogService, Items::catalogAccount));
    (void)world_.add("THIRD", "three");
    const auto currentCatalog = bytesOfItem(*world_.items.rawData(Items::catalogService, Items::catalogAccount));
    world_.items.setRawData(Items::catalogService, Items::catalogAccount, olderCatalog);
    EXPECT_EQ(load(), Code::secretCatalogIntegrityFailure);
    world_.items.setRawData(Items::catalogService, Items::catalogAccount, currentCatalog);
    EXPECT_EQ(load(), std::nullopt);

    // The same record sealed again (same id and revision): other bytes, other digest.
    {
        const SecretStoreLock lock = lockOf(world_.store);
        const auto resealed = sealFor(world_.parts, lock, first_.envelope.metadata,
                                      SecretBytes::copyOf(std::string_view("swapped value")));
        world_.items.setRawData(Items::envelopeService, itemAccount(first_), resealed.encoded);
    }
    EXPECT_EQ(load(), Code::secretCatalogIntegrityFailure);
}

TEST_F(Tampering, ADamagedKeyItemIsTheDeviceKeyErrorAndASwappedMasterKeyOpensNothing) {
    auto signing = bytesOfItem(*world_.items.rawData(Items::signingKeyService, Items::signingKeyAccount));
    // Flipping the same bit twice restores the byte. The repair is needed before the second half,
    // because a store that does not load could not get as far as opening a value.
    signing.back() ^= 0x01;
    world_.items.setRawData(Items::signingKeyService, Items::signingKeyAccount, signing);
    EXPECT_THROW((void)world_.committedSnapshot(), DeviceKeyError);
    signing.back() ^= 0x01;
    world_.items.setRawData(Items::signingKeyService, Items::signingKeyAccount, signing);

    const auto other = world_.deviceKeys.createKeyAgreementKey(DeviceKeyAccessFlags::privateKeyUsage |
                                                               DeviceKeyAccessFlags::userPresence);
    // The swapped key shows when a value is opened: the envelopes were sealed for the public key
    // of the earlier master key, so this one cannot open them.
    world_.items.setRawData(Items::masterKeyService, Items::masterKeyAccount, other->dataRepresentation());
    EXPECT_THROW((void)world_.reveal(first_.envelope.metadata.id), CryptoError);
}

// ---- Commits ----

enum class Change { add, update, remove };
// The first kind lets n writes through and then stops the store until reopen(). The second gives
// the nth call an ioFailure and counts calls, not writes.
enum class Fault { crashAfterWrites, failCall };

struct CommitCase {
    const char* label;
    Change change;
    Fault fault;
};

class InterruptedCommit : public ::testing::TestWithParam<CommitCase> {};

// Runs one record commit on a store of two records, with the fault armed at n.
void commitOnce(StoreWorld& world, Change change, const StoredSecretEnvelope& existing) {
    // The lock is held from the load to the end of the commit, so the loaded state still describes
    // the store when the commit starts. The list of records is the full set that must hold
    // afterwards, and itemChange is the one item operation that leads there; the two have to
    // describe the same change.
    const SecretStoreLock lock = lockOf(world.store);
    const VerifiedSecretState state = world.parts.loader.load(lock);
    std::vector<StoredSecretEnvelope> records = state.records();
    std::function<void()> itemChange;
    StoredSecretEnvelope changed;
    switch (change) {
    case Change::add:
        changed = sealFor(world.parts, lock, metadataNamed("ADDED"), SecretBytes::copyOf(std::string_view("new")));
        records.push_back(changed);
        // The last argument is false for a record without an item and true for the update below,
        // which writes into an existing one. The capture by reference works because the callback
        // runs while this function's locals are alive.
        itemChange = [&] { world.parts.envelopes.write(lock, changed, false); };
        break;
    case Change::update: {
        SecretMetadata next = existing.envelope.metadata;
        // The id stays and the revision goes up by one, which makes this a newer version of the
        // same record and not a second one.
        next.recordRevision += 1;
        next.note = "changed";
        changed = sealFor(world.parts, lock, next, SecretBytes::copyOf(std::string_view("newer")));
        for (auto& record : records) {
            if (record.envelope.metadata.id == next.id) record = changed;
        }
        itemChange = [&] { world.parts.envelopes.write(lock, changed, true); };
        break;
    }
    case Change::remove:
        std::erase_if(records, [&](const StoredSecretEnvelope& r) {
            return r.envelope.metadata.id == existing.envelope.metadata.id;
        });
        itemChange = [&] { world.parts.envelopes.remove(lock, existing.envelope.metadata.id); };
        break;
    }
    // Writes the prepared catalog, runs itemChange and then writes the committed catalog. After an
    // interruption, the side that the stored items match is the one the next load settles on.
    world.parts.loader.commit(lock, state, records, itemChange);
}

TEST_P(InterruptedCommit, ResolvesToTheSideTheRecordsShow) {
    bool sawRollBack = false;
    bool sawRollForward = false;
    // Each round builds a new world with the same two records and moves the fault one step later,
    // until a commit runs through without reaching it.
    for (std::size_t n = GetParam().fault == Fault::failCall ? 1 : 0;; ++n) {
        SCOPED_TRACE(::testing::Message() << "fault at " << n);
        StoreWorld world;
        const StoredSecretEnvelope existing = world.add("EXISTING", "old value");
        (void)world.add("OTHER", "other value", false);
        const SecretCatalogSnapshot before = world.committedSnapshot();
        // The bytes of the existing record are kept as well, because an update writes into the
        // same item and the collection of items need not show that.
        const auto itemsBefore = world.items.items();
        const auto existingBytes = world.envelopeItem(existing.envelope.metadata.id);

        // The commit's own calls start after the setup's load and sealing.
        const std::size_t callsBefore = world.items.callCount();
        bool completed = true;
        try {
            if (GetParam().fault == Fault::crashAfterWrites) {
                world.items.stopAfterWrites(n);
                commitOnce(world, GetParam().change, existing);
            } else {
                world.items.failCall(n, KeychainStatus::ioFailure);
                commitOnce(world, GetParam().change, existing);
            }
        } catch (const HushwardenError&) {
            completed = false;
        }
        // In a crash sweep the call count also stands for a fired fault, so the rounds go on past
        // the last write until n exceeds the number of calls. Those rounds complete and are
        // checked as full commits.
        const bool faultFired = world.items.crashed() || world.items.callCount() - callsBefore >= n;
        world.items.reopen();

        // This load settles a prepared catalog. The check after it shows that the outcome was also
        // stored as committed, and not just returned.
        const SecretCatalogSnapshot after = world.committedSnapshot();
        EXPECT_TRUE(world.rawCatalog().state.isCommitted());
        const auto existingNow = world.envelopeItem(existing.envelope.metadata.id);
        const bool itemUnchanged = world.items.items() == itemsBefore && existingNow.has_value() == existingBytes.has_value() &&
                                   (!existingNow || *existingNow == *existingBytes);
        // The stored records decide which result is right. With the old catalog at generation 2, a
        // stop after the prepared catalog leaves the records untouched and must give 2 again,
        // while a stop after the item change must give 3.
        if (itemUnchanged) {
            EXPECT_EQ(after, before);
            // An interrupted commit alone counts as a roll back or a roll forward, since one that
            // completed proves nothing about recovery.
            sawRollBack = sawRollBack || !completed;
        } else {
            EXPECT_EQ(after.generation, before.generation + 1);
            EXPECT_EQ(after.releaseProtection, before.releaseProtection);
            sawRollForward = sawRollForward || !completed;
        }
        if (completed && !faultFired) {
            // A commit that met no fault must have changed the items. Otherwise the sweep could
            // pass on a commit that does nothing.
            EXPECT_FALSE(itemUnchanged);
            break;
        }
        ASSERT_LT(n, 60U);
    }
    // A crash sweep must have met both outcomes, or one of the branches above would have gone
    // untested. The sweeps with a failing call have to show just the roll back.
    EXPECT_TRUE(sawRollBack);
    if (GetParam().fault == Fault::crashAfterWrites) {
        EXPECT_TRUE(sawRollForward);
    }
}

INSTANTIATE_TEST_SUITE_P(Commits, InterruptedCommit,
                         ::testing::Values(CommitCase{"AddCrash", Change::add, Fault::crashAfterWrites},
                                           CommitCase{"UpdateCrash", Change::update, Fault::crashAfterWrites},
                                           CommitCase{"DeleteCrash", Change::remove, Fault::crashAfterWrites},
                                           CommitCase{"AddFailingCall", Change::add, Fault::failCall},
                                           CommitCase{"UpdateFailingCall", Change::update, Fault::failCall},
                                           CommitCase{"DeleteFailingCall", Change::remove, Fault::failCall}),
                         byLabel);

TEST(Commit, ANewSecondActiveAlternativeIsRefusedBeforeAnyWrite) {
    StoreWorld world;
    (void)world.add("SHARED", "a", true, store_test::foldersPolicy({"/srv/a"}, 1));
    const SecretStoreLock lock = lockOf(world.store);
    const VerifiedSecretState state = world.parts.loader.load(lock);
    const std::size_t writes = world.items.writeCount();
    // Both attempts start from the same state, which stays current because a refused commit writes
    // nothing. The empty callback stands in the place of the item write, which must not be
    // reached.
    const auto attempt = [&](SecretAccessPolicy policy) {
        auto records = state.records();
        records.push_back(sealFor(world.parts, lock, metadataNamed("SHARED", true, std::move(policy)),
                                  SecretBytes::copyOf(std::string_view("b"))));
        return hushwardenFailure([&] { world.parts.loader.commit(lock, state, records, [] {}); });
    };
    // The code depends on the scope of the second record. Another folder, /srv/b beside /srv/a, is
    // an integrity failure, and a global record of the same name is a conflicting scope.
    EXPECT_EQ(attempt(store_test::foldersPolicy({"/srv/b"}, 2)), Code::secretCatalogIntegrityFailure);
    EXPECT_EQ(attempt(SecretAccessPolicy::global()), Code::conflictingSecretScope);
    EXPECT_EQ(world.items.writeCount(), writes);
}

TEST(Commit, The257thRecordIsRefusedBeforeAnyWrite) {
    StoreWorld world;
    const StoredSecretEnvelope sample = world.add("SAMPLE", "v", false);
    const SecretStoreLock lock = lockOf(world.store);
    const VerifiedSecretState state = world.parts.loader.load(lock);
    // The copies are inactive, so their shared name causes no conflict between active records.
    // They get distinct ids so that their number, and not a repeated id, is the reason for the
    // refusal.
    std::vector<StoredSecretEnvelope> records(257, sample);
    for (auto& record : records) record.envelope.metadata.id = Uuid::random();
    const std::size_t writes = world.items.writeCount();
    EXPECT_EQ(hushwardenFailure([&] { world.parts.loader.commit(lock, state, records, [] {}); }),
              Code::secretCatalogIntegrityFailure);
    EXPECT_EQ(world.items.writeCount(), writes);
}

TEST(Commit, AChangeThatIsNotTheDeclaredOneStaysUncommitted) {
    StoreWorld world;
    const SecretStoreLock lock = lockOf(world.store);
    const VerifiedSecretState state = world.parts.loader.load(lock);
    // Both records are properly sealed. What is wrong is that the one written is not the one in
    // the list handed to commit().
    const auto declared =
        sealFor(world.parts, lock, metadataNamed("DECLARED"), SecretBytes::copyOf(std::string_view("d")));
    const auto written =
        sealFor(world.parts, lock, metadataNamed("WRITTEN"), SecretBytes::copyOf(std::string_view("w")));
    EXPECT_EQ(hushwardenFailure([&] {
                  world.parts.loader.commit(lock, state, {declared},
                                            [&] { world.parts.envelopes.write(lock, written, false); });
              }),
              Code::secretCatalogIntegrityFailure);
    // The prepared catalog describes a change from an empty store to one holding DECLARED. The
    // stored WRITTEN fits neither, so the final write is withheld.
    EXPECT_TRUE(world.rawCatalog().state.isPrepared());
    // Neither side of the prepared change matches what is stored: nothing is trusted.
    EXPECT_EQ(hushwardenFailure([&] { (void)world.parts.loader.load(lock); }), Code::secretCatalogIntegrityFailure);
}

TEST(Commit, TheLastGenerationRefusesEveryFurtherCommit) {
    StoreWorld world;
    const SecretStoreLock lock = lockOf(world.store);
    {
        const VerifiedSecretState fresh = world.parts.loader.load(lock);
        SecretCatalogSnapshot last = fresh.snapshot();
        // One more than 18446744073709551615 would wrap to generation 0, so a commit has to refuse
        // here. The catalog is written directly because nobody can count that far with real
        // commits.
        last.generation = std::numeric_limits<std::uint64_t>::max();
        world.parts.catalog.write(lock, SecretCatalogState::committed(last), fresh.signingKey(), true);
    }
    const VerifiedSecretState state = world.parts.loader.load(lock);
    const std::size_t writes = world.items.writeCount();
    EXPECT_EQ(hushwardenFailure([&] { world.parts.loader.commit(lock, state, {}, [] {}); }),
              Code::secretCatalogIntegrityFailure);
    // A change of the settings raises the same generation as a change of records, so the same
    // limit must stop it.
    EXPECT_EQ(hushwardenFailure([&] {
                  (void)world.parts.loader.commitReleaseProtection(lock, state,
                                                                   SecretReleaseProtectionSettings::initial());
              }),
              Code::secretCatalogIntegrityFailure);
    EXPECT_EQ(world.items.writeCount(), writes);
}

TEST(ReleaseProtectionCommit, RaisesTheGenerationAndKeepsTheEntries) {
    StoreWorld world;
    (void)world.add("SERVICE_TOKEN", "v");
    const SecretCatalogSnapshot before = world.committedSnapshot();
    const auto digest = world.enterWhileUnlockedLevel();
    const SecretCatalogSnapshot after = world.committedSnapshot();
    EXPECT_EQ(after.generation, before.generation + 1);
    EXPECT_EQ(after.entries, before.entries);
    ASSERT_TRUE(after.releaseProtection);
    // The settings must name the very key that was made for this level, which the digest returned
    // above identifies.
    EXPECT_EQ(after.releaseProtection->unlockedKeyPublicKeyDigest, digest);
    EXPECT_EQ(after.releaseProtection->revision, 2U);

    const SecretStoreLock lock = lockOf(world.store);
    const VerifiedSecretState state = world.parts.loader.load(lock);
    // Sets the level and nothing else. Without the digest of a key to go with it, whileUnlocked is
    // refused.
    SecretReleaseProtectionSettings invalid;
    invalid.level = SecretReleaseProtectionLevel::whileUnlocked;
    EXPECT_EQ(hushwardenFailure([&] { (void)world.parts.loader.commitReleaseProtection(lock, state, invalid); }),
              Code::releaseProtectionUnavailable);
}

TEST(ReleaseProtectionCommit, AnInterruptionInEitherDirectionKeepsTheConfirmationSide) {
    // A change to whileUnlocked must be undone and a change away from it carried through, so both
    // end at the level that asks for confirmation. Starting from generation 5, the first ends at 5
    // and the second at 6.
    for (const bool towardsWhileUnlocked : {true, false}) {
        SCOPED_TRACE(towardsWhileUnlocked ? "to whileUnlocked" : "to requireConfirmation");
        StoreWorld world;
        (void)world.add("SERVICE_TOKEN", "v", false);
        if (!towardsWhileUnlocked) world.enterWhileUnlockedLevel();
        const SecretCatalogSnapshot before = world.committedSnapshot();
        // Only the prepared catalog write lands (after the new key's item, when one is made).
        world.items.stopAfterWrites(towardsWhileUnlocked ? 2 : 1);
        if (towardsWhileUnlocked) {
            EXPECT_THROW(world.enterWhileUnlockedLevel(), HushwardenError);
        } else {
            EXPECT_THROW(world.commitConfirmationLevelOnly(), HushwardenError);
        }
        world.items.reopen();
        // Confirms that the interruption fell between the prepared and the committed catalog.
        // Otherwise the checks below could pass on a store that had nothing to settle.
        ASSERT_TRUE(world.rawCatalog().state.isPrepared());
        const SecretCatalogSnapshot after = world.committedSnapshot();
        EXPECT_EQ(after.effectiveReleaseProtection().level, SecretReleaseProtectionLevel::requireConfirmation);
        EXPECT_EQ(after.generation, towardsWhileUnlocked ? before.generation : before.generation + 1);
        EXPECT_TRUE(world.rawCatalog().state.isCommitted());
    }
}

}  // namespace
}  // namespace hushwarden
