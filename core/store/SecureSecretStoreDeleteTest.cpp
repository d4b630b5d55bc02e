/*
 * Drives deletions and reveals through a StoreWorld, whose items and authenticator are scripted,
 * and checks the error code together with what is left in the item store. Records come from
 * createVariable, from world.add, or from plantLegacyEnvelope, which writes raw bytes without
 * going through the store. A successful prompt has to be queued with willSucceed before the
 * operation that needs it. Where a test queues none and expects a refusal, the refusal has to come
 * before authentication.
 */
#include <gtest/gtest.h>

#include "core/model/CanonicalJson.h"
#include "core/store/testing/OperationTestSupport.h"

namespace hushwarden {
namespace {

using namespace store_test;
using Code = HushwardenError::Code;
namespace Items = SecretStoreItems;

// An envelope item of a development format, as an older build wrote it; returns its metadata
// as the listing shows it.
SecretMetadata plantLegacyEnvelope(StoreWorld& world, const std::string& name) {
    SecretMetadata metadata = metadataNamed(name);
    // The key and the value are filler bytes: the legacy-only deletion compares metadata and item
    // digests and never opens a value.
    const nlohmann::json envelope{{"version", 2},
                                  {"metadata", toJson(metadata)},
                                  {"ephemeralPublicKey", Base64::encode(std::vector<unsigned char>(65, 4))},
                                  {"sealedValue", Base64::encode(std::vector<unsigned char>(28, 1))}};
    // Written straight to the item store, without taking the store lock, so this also works while
    // a deletion is waiting in its prompt and holds that lock.
    world.items.setRawData(Items::envelopeService, metadata.id.uuidString(), bytesOf(envelope.dump()));
    // Set after the JSON was built, so only the returned copy carries the flag. The comparisons
    // with listSecrets need it there.
    metadata.isLegacy = true;
    return metadata;
}

TEST(Delete, RemovesTheItemAndItsEntryInOneCommit) {
    StoreWorld world;
    const SecretMetadata kept = createVariable(world, "KEPT", "k");
    const SecretMetadata doomed = createVariable(world, "DOOMED", "d");
    // Read after both creates, so the difference measured below belongs to the deletion alone.
    const std::uint64_t generation = world.committedSnapshot().generation;
    world.authenticator.willSucceed();
    world.store.deleteSecret(doomed, "delete DOOMED", noCheck);

    EXPECT_EQ(world.store.listSecrets(), std::vector<SecretMetadata>{kept});
    EXPECT_FALSE(world.envelopeItem(doomed.id));
    EXPECT_EQ(world.committedSnapshot().generation, generation + 1);
    // KEPT still leaves an item, so this is not the empty-store refusal: the record match no
    // longer finds DOOMED.
    EXPECT_EQ(hushwardenFailure([&] { world.store.deleteSecret(doomed, "again", noCheck); }), Code::staleSecretState);
}

TEST(Delete, StaleRecordsAndEmptyStoresAreRefusedBeforeThePrompt) {
    StoreWorld world;
    SecretMetadata record = metadataNamed("API_TOKEN");
    // Nothing is stored yet, so the empty item list alone makes the record stale.
    EXPECT_EQ(hushwardenFailure([&] { world.store.deleteSecret(record, "delete", noCheck); }), Code::staleSecretState);
    record = createVariable(world, "API_TOKEN", "v");
    SecretMetadata older = record;
    // Non-zero, so it passes the entry check and is refused only when compared with the stored
    // record's revision.
    older.recordRevision = 2;
    EXPECT_EQ(hushwardenFailure([&] { world.store.deleteSecret(older, "delete", noCheck); }), Code::staleSecretState);
    SecretMetadata unnamed = record;
    // A name starting with a digit fails the syntax check, which runs before the store lock is
    // taken.
    unnamed.name = "1BAD";
    EXPECT_EQ(hushwardenFailure([&] { world.store.deleteSecret(unnamed, "delete", noCheck); }), Code::staleSecretState);
    EXPECT_EQ(world.authenticator.reasons().size(), 1U);  // the create only
}

TEST(Delete, AnItemAlreadyGoneWhenTheDeletionRunsCountsAsDeleted) {
    StoreWorld world;
    const SecretMetadata record = createVariable(world, "API_TOKEN", "v");
    int runs = 0;
    world.authenticator.willSucceed();
    // The second run of the check comes just before the item change.
    world.store.deleteSecret(record, "delete", [&] {
        // The item goes behind the store's back after approval. Removing an absent item is no
        // error, so the commit still completes and drops the catalog entry, and the listing below
        // finds nothing to disagree about.
        if (++runs == 2) world.items.eraseRaw(Items::envelopeService, record.id.uuidString());
    });
    EXPECT_TRUE(world.store.listSecrets().empty());
}

TEST(Delete, NamesReservedSinceAreStillDeletableButNeverShownOrReleased) {
    StoreWorld world;
    // PATH passes matchesSyntax, which is all deleteSecret asks for, but fails isValid, which
    // reveal asks for first.
    const SecretMetadata reserved = world.add("PATH", "/evil/bin").envelope.metadata;
    EXPECT_FALSE(store_test::releaseFor(world, ShellReleasePhase::startup));
    EXPECT_EQ(hushwardenFailure([&] { (void)world.store.reveal(reserved, "reveal"); }),
              Code::secretCatalogMigrationRequired);
    world.authenticator.willSucceed();
    world.store.deleteSecret(reserved, "delete", noCheck);
    EXPECT_TRUE(world.store.listSecrets().empty());
}

TEST(Delete, ALegacyOnlyStoreLosesTheItemWithoutGainingACatalog) {
    StoreWorld world;
    const SecretMetadata doomed = plantLegacyEnvelope(world, "OLD_TOKEN");
    const SecretMetadata kept = plantLegacyEnvelope(world, "OTHER_TOKEN");
    world.authenticator.willSucceed();
    world.store.deleteSecret(doomed, "delete", noCheck);
    EXPECT_EQ(world.store.listSecrets(), std::vector<SecretMetadata>{kept});
    // The legacy path only reads the catalog and then removes the item. Going through a commit
    // instead would leave a catalog and a signing key behind.
    EXPECT_FALSE(world.items.rawData(Items::catalogService, Items::catalogAccount));
    EXPECT_FALSE(world.items.rawData(Items::signingKeyService, Items::signingKeyAccount));
}

TEST(Delete, ALegacyOnlyStoreIsProtectedByTheDigestsOfAllItems) {
    StoreWorld world;
    const SecretMetadata doomed = plantLegacyEnvelope(world, "OLD_TOKEN");
    const SecretMetadata other = plantLegacyEnvelope(world, "OTHER_TOKEN");
    // Any item changed while the prompt was open, even another record's, stops it.
    world.authenticator.whilePrompting([&](const AuthenticationPrompt&) { (void)plantLegacyEnvelope(world, "NEW_TOKEN"); });
    world.authenticator.willSucceed();
    // Two digests were taken before the prompt and three are found after it, so the sets differ
    // although the doomed item itself is unchanged.
    EXPECT_EQ(hushwardenFailure([&] { world.store.deleteSecret(doomed, "delete", noCheck); }), Code::staleSecretState);
    // The digests are compared before the removal, so a refused approval leaves the item in place.
    EXPECT_TRUE(world.envelopeItem(doomed.id));
    (void)other;
}

TEST(Delete, LegacyItemsBesideACatalogOrBesideCurrentItemsAreAnIntegrityFailure) {
    {
        StoreWorld world;
        (void)world.committedSnapshot();  // a catalog, no records
        const SecretMetadata legacy = plantLegacyEnvelope(world, "OLD_TOKEN");
        // With legacy items only, the deletion takes the legacy path, which stops as soon as it
        // can read a catalog and before any prompt.
        EXPECT_EQ(hushwardenFailure([&] { world.store.deleteSecret(legacy, "delete", noCheck); }),
                  Code::secretCatalogIntegrityFailure);
    }
    {
        StoreWorld world;
        const SecretMetadata current = createVariable(world, "API_TOKEN", "v");
        (void)plantLegacyEnvelope(world, "OLD_TOKEN");
        // One current item is enough to take the normal path, where loading the state fails on the
        // legacy item that the catalog does not record.
        EXPECT_EQ(hushwardenFailure([&] { world.store.deleteSecret(current, "delete", noCheck); }),
                  Code::secretCatalogIntegrityFailure);
        EXPECT_TRUE(world.envelopeItem(current.id));
    }
}

// ---- reveal ----

TEST(Reveal, OpensThePrimaryValueOfAnyRecordAtEitherLevel) {
    StoreWorld world;
    store_test::changeLevel(world, Level::whileUnlocked);
    const SecretMetadata active = createVariable(world, "ACTIVE", "active-value");
    const SecretMetadata inactive = world.add("INACTIVE", "inactive-value", false).envelope.metadata;
    // Without the while-unlocked key the primary values still open: reveal never uses it.
    world.items.eraseRaw(Items::masterKeyService, Items::whileUnlockedKeyAccount);
    // One success for each reveal: an approval is not carried over to the next value.
    world.authenticator.willSucceed(2);
    EXPECT_EQ(world.store.reveal(active, "reveal ACTIVE").exposeText(), "active-value");
    EXPECT_EQ(world.store.reveal(inactive, "reveal INACTIVE").exposeText(), "inactive-value");
    EXPECT_EQ(world.authenticator.reasons().back(), "reveal INACTIVE");
}

TEST(Reveal, RefusesLegacyStaleAndKeylessRecords) {
    StoreWorld world;
    const SecretMetadata record = createVariable(world, "API_TOKEN", "v");
    SecretMetadata legacy = record;
    // The flag alone is enough for the refusal, even though the stored record is current.
    legacy.isLegacy = true;
    EXPECT_EQ(hushwardenFailure([&] { (void)world.store.reveal(legacy, "reveal"); }), Code::secretCatalogMigrationRequired);
    SecretMetadata stale = record;
    // Passes the entry checks and fails in the comparison with the stored metadata, so no prompt
    // needs to be queued.
    stale.recordRevision = 5;
    EXPECT_EQ(hushwardenFailure([&] { (void)world.store.reveal(stale, "reveal"); }), Code::staleSecretState);

    world.items.eraseRaw(Items::masterKeyService, Items::masterKeyAccount);
    // The prompt must succeed here: the master key is restored with the context it yields, so the
    // missing key shows only afterwards.
    world.authenticator.willSucceed();
    // Caught by hand because the keychain status is checked as well as the code.
    try {
        (void)world.store.reveal(record, "reveal");
        ADD_FAILURE() << "no error";
    } catch (const HushwardenError& error) {
        EXPECT_EQ(error.code(), Code::keychain);
        EXPECT_EQ(error.keychainStatus(), KeychainStatus::itemNotFound);
    }
}

}  // namespace
}  // namespace hushwarden
