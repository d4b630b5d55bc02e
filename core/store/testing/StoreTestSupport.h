#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/file.h>

#include <gtest/gtest.h>

#include "core/model/CanonicalJson.h"
#include "core/model/HushwardenError.h"
#include "core/store/SecretStoreItems.h"
#include "core/store/SecureSecretStore.h"
#include "platform/files/SafeFiles.h"
#include "core/store/internal/OwnerAuthentication.h"
#include "core/store/internal/StoreParts.h"
#include "tests/testkit/Bytes.h"
#include "tests/testkit/Computer.h"
#include "tests/testkit/Errors.h"
#include "tests/testkit/Processes.h"

// Shared by the store's tests: one computer with a temporary home, the in-memory item
// store, the fake device keys and a scripted authenticator, and ways to put records into
// the store through the real seal-and-commit path.
namespace hushwarden::store_test {

namespace Items = SecretStoreItems;

using testing::byLabel;
using testing::bytesOf;
using testing::textOf;

// The HushwardenError case that f throws; fails the test when f throws nothing or another type.
template <class F>
std::optional<HushwardenError::Code> hushwardenFailure(F&& f) {
    return testing::requireThrownCode<HushwardenError>(std::forward<F>(f));
}

// The store's lock, for driving its parts the way its operations do.
inline SecretStoreLock lockOf(SecureSecretStore& store) { return SecureSecretStoreLocking::acquire(store); }

// Seals the way the operations do (StoreParts::seal): to the master key, loaded or made
// for a new store, with the copy the level of the state loaded now gives the record.
// Keys passed in stand in for the loaded ones.
inline StoredSecretEnvelope sealFor(StoreParts& parts, const SecretStoreLock& lock, const SecretMetadata& metadata,
                                    const SecretBytes& value,
                                    const std::optional<P256PublicKey>& masterPublicKey = std::nullopt,
                                    const std::optional<P256PublicKey>& copyPublicKey = std::nullopt) {
    const P256PublicKey master = masterPublicKey ? *masterPublicKey : parts.keys.loadOrCreateMaster(lock)->publicKey();
    if (copyPublicKey) return EnvelopeSealer::seal(metadata, value, master, copyPublicKey);
    return parts.seal(lock, parts.loader.load(lock), metadata, value, master);
}

inline SecretMetadata metadataNamed(std::string name, bool active = true,
                                    SecretAccessPolicy policy = SecretAccessPolicy::global()) {
    SecretMetadata metadata;
    metadata.id = Uuid::random();
    metadata.name = std::move(name);
    metadata.createdAt = Date(760000000.5);
    metadata.accessPolicy = std::move(policy);
    metadata.isActive = active;
    metadata.recordRevision = 1;
    return metadata;
}

// A folder-limited policy over made-up folders (only the numbers matter to the store).
inline SecretAccessPolicy foldersPolicy(std::vector<std::string> paths, std::uint64_t firstInode) {
    std::vector<ScopedDirectory> directories;
    for (auto& path : paths) directories.emplace_back(std::move(path), 42, firstInode++);
    return SecretAccessPolicy::exactDirectories(SecretAccessPolicy::canonicalDirectories(std::move(directories)));
}

// The computer (home, items, device keys, owner) comes from the test kit; the store and its
// parts sit on top of it.
class StoreWorld : public testing::FakeComputer {
public:
    StoreWorld() : store(items, deviceKeys, authenticator, home.openSupportRoot()) {}

    [[nodiscard]] std::string applicationFolder() const {
        return HushwardenPaths::Layout(home.path()).applicationSupportDirectory();
    }

    // Seals value for metadata and commits it as a new item, the way create does.
    StoredSecretEnvelope add(const SecretMetadata& metadata, std::string_view value) {
        const SecretStoreLock lock = lockOf(store);
        const VerifiedSecretState state = parts.loader.load(lock);
        const P256PublicKey master = parts.keys.loadOrCreateMaster(lock)->publicKey();
        StoredSecretEnvelope record = parts.seal(lock, state, metadata, SecretBytes::copyOf(value), master);
        std::vector<StoredSecretEnvelope> records = state.records();
        records.push_back(record);
        parts.loader.commit(lock, state, records, [&] { parts.envelopes.write(lock, record, false); });
        return record;
    }

    StoredSecretEnvelope add(std::string name, std::string_view value, bool active = true,
                             SecretAccessPolicy policy = SecretAccessPolicy::global()) {
        return add(metadataNamed(std::move(name), active, std::move(policy)), value);
    }

    // Puts the store at the while-unlocked level with a new while-unlocked key; records
    // sealed afterwards carry their copies. Returns the key's public-key digest.
    std::vector<unsigned char> enterWhileUnlockedLevel() {
        const SecretStoreLock lock = lockOf(store);
        const VerifiedSecretState state = parts.loader.load(lock);
        const auto key = parts.keys.createWhileUnlocked(lock);
        const Sha256Digest digest = Sha256::hash(key->publicKeyBytes());
        std::vector<unsigned char> bytes(digest.begin(), digest.end());
        const auto settings = state.snapshot().effectiveReleaseProtection().transitioned(
            SecretReleaseProtectionLevel::whileUnlocked, bytes);
        (void)parts.loader.commitReleaseProtection(lock, state, settings);
        return bytes;
    }

    // Commits new settings at the requireConfirmation level without touching any copy:
    // what an interrupted change of level leaves behind.
    void commitConfirmationLevelOnly() {
        const SecretStoreLock lock = lockOf(store);
        const VerifiedSecretState state = parts.loader.load(lock);
        const auto settings = state.snapshot().effectiveReleaseProtection().transitioned(
            SecretReleaseProtectionLevel::requireConfirmation, std::nullopt);
        (void)parts.loader.commitReleaseProtection(lock, state, settings);
    }

    [[nodiscard]] SecretCatalogSnapshot committedSnapshot() {
        const SecretStoreLock lock = lockOf(store);
        return parts.loader.load(lock).snapshot();
    }

    // The catalog item's content as it stands, verified with the stored signing key.
    [[nodiscard]] SecretCatalogContent rawCatalog() {
        const auto keyData = items.rawData(Items::signingKeyService, Items::signingKeyAccount);
        const auto catalogData = items.rawData(Items::catalogService, Items::catalogAccount);
        EXPECT_TRUE(keyData && catalogData);
        const auto key = deviceKeys.restoreSigningKey(keyData->expose(), nullptr);
        return SignedCatalog::verify(catalogData->expose(), *key);
    }

    [[nodiscard]] std::optional<SecretBytes> envelopeItem(const Uuid& id) const {
        return items.rawData(Items::envelopeService, id.uuidString());
    }

    // Opens a record's primary value with a fresh device-owner authentication.
    SecretBytes reveal(const Uuid& id) {
        const SecretStoreLock lock = lockOf(store);
        const VerifiedSecretState state = parts.loader.load(lock);
        authenticator.willSucceed();
        const AuthenticationContext context = authenticateOwner(authenticator, "reveal a value");
        const auto masterKey = parts.keys.restoreMaster(lock, context);
        for (const auto& record : state.records()) {
            if (record.envelope.metadata.id == id) return EnvelopeSealer::openPrimary(record.envelope, *masterKey);
        }
        ADD_FAILURE() << "no such record";
        return {};
    }

    SecureSecretStore store;
    // The store's machinery over the same items and keys, for tests that drive it directly.
    StoreParts parts{items, deviceKeys};
};

// Another process holding the store's lock, as a second instance in the middle of an
// operation. The lock file is made first by taking the lock once here.
inline testing::LockHolder holdStoreLockInChild(StoreWorld& world) {
    (void)lockOf(world.store);
    return testing::holdLockInChild(
        world.applicationFolder() + "/" + std::string(HushwardenPaths::secretCatalogLockName), LOCK_EX);
}

}  // namespace hushwarden::store_test
