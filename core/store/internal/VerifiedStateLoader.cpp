// The verified state, the creation of a new store and the two commits through which every
// change of the store goes.

#include <algorithm>
#include <limits>
#include <set>
#include <string>

#include "core/model/HushwardenError.h"
#include "core/store/internal/VerifiedStateLoader.h"

namespace hushwarden {

namespace {

using Code = HushwardenError::Code;
namespace Items = SecretStoreItems;

[[noreturn]] void integrityFailure() { throw HushwardenError(Code::secretCatalogIntegrityFailure); }

// The signing key is used only while the session is unlocked, like every key of the store.
constexpr DeviceKeyAccessFlags kSigningKeyAccess =
    DeviceKeyAccessFlags::privateKeyUsage | DeviceKeyAccessFlags::whenUnlocked;

SecretCatalogSnapshot firstSnapshot() {
    SecretCatalogSnapshot snapshot;
    snapshot.generation = 0;
    snapshot.legacyActiveScopeCompatibility = false;
    return snapshot;
}

}  // namespace

std::vector<SecretMetadata> metadataOf(const std::vector<StoredSecretEnvelope>& records) {
    std::vector<SecretMetadata> metadata;
    metadata.reserve(records.size());
    for (const auto& record : records) metadata.push_back(record.envelope.metadata);
    return metadata;
}

std::vector<SecretMetadata> VerifiedSecretState::metadata() const { return hushwarden::metadataOf(records_); }

const StoredSecretEnvelope& VerifiedSecretState::record(const Uuid& id) const {
    for (const auto& record : records_) {
        if (record.envelope.metadata.id == id) return record;
    }
    integrityFailure();
}

VerifiedSecretState VerifiedStateLoader::load(const SecretStoreLock& lock,
                                              std::optional<std::vector<StoredSecretEnvelope>> given) {
    std::vector<StoredSecretEnvelope> records =
        given ? std::move(*given) : envelopes_.decodeRead(envelopes_.readAll(lock), false);
    const std::optional<SecretBytes> keyData =
        Items::readKeychainData(items_, Items::signingKeyService, Items::signingKeyAccount, Items::keyItemCap);
    const std::optional<SecretBytes> catalogData = catalog_.readHolding(lock);

    if (!keyData) {
        // A catalog whose key is gone can no longer be verified, and a fresh key would
        // let anyone who deleted the old one re-pin whatever items are present.
        if (catalogData) integrityFailure();
        if (!records.empty()) throw HushwardenError(Code::secretCatalogMigrationRequired);
        return bootstrap(lock);
    }
    if (!catalogData) {
        // Without a catalog nothing says which items belong: with records present this
        // is a deleted catalog, not a new store.
        if (!records.empty()) integrityFailure();
        std::shared_ptr<DeviceSigningKey> signingKey = keys_.restoreSigning(*keyData);
        const SecretCatalogSnapshot snapshot = firstSnapshot();
        catalog_.write(lock, SecretCatalogState::committed(snapshot), *signingKey, false);
        return completeState(std::move(records), snapshot, std::move(signingKey));
    }

    std::shared_ptr<DeviceSigningKey> signingKey = keys_.restoreSigning(*keyData);
    const SecretCatalogContent content = catalog_.verifyRead(catalogData->expose(), *signingKey);
    SecretCatalogSnapshot snapshot;
    if (content.state.isCommitted()) {
        snapshot = content.state.committedSnapshot();
    } else {
        // An interrupted commit: the records say which side is true. Write that side as
        // committed before anything else acts on the store.
        snapshot = SignedCatalog::resolvePreparedTransition(content.state.transition(), SignedCatalog::entries(records));
        catalog_.write(lock, SecretCatalogState::committed(snapshot), *signingKey, true);
    }
    SignedCatalog::validateRecords(records, snapshot);
    return completeState(std::move(records), std::move(snapshot), std::move(signingKey));
}

VerifiedSecretState VerifiedStateLoader::completeState(std::vector<StoredSecretEnvelope> records,
                                                      SecretCatalogSnapshot snapshot,
                                                      std::shared_ptr<DeviceSigningKey> signingKey) {
    PersistedSecretCompatibilityAnalysis analysis{SecretScopeConflictPolicy::validateActiveScopes(metadataOf(records))};
    if (snapshot.legacyActiveScopeCompatibility &&
        *snapshot.legacyActiveScopeCompatibility != !analysis.conflictingNames.empty()) {
        integrityFailure();
    }
    return VerifiedSecretState(std::move(records), std::move(snapshot), std::move(signingKey), std::move(analysis));
}

VerifiedSecretState VerifiedStateLoader::bootstrap(const SecretStoreLock& lock) {
    if (!deviceKeys_.isAvailable()) throw HushwardenError(Code::deviceKeyUnavailable);
    std::unique_ptr<DeviceSigningKey> signingKey = deviceKeys_.createSigningKey(kSigningKeyAccess);
    const std::int32_t status =
        items_.add(Items::signingKeyService, Items::signingKeyAccount, Items::signingKeyLabel,
                   ItemAccessibility::whenUnlockedThisDeviceOnly, signingKey->dataRepresentation());
    if (status != KeychainStatus::success) throw HushwardenError::keychain(status);

    const SecretCatalogSnapshot snapshot = firstSnapshot();
    try {
        catalog_.write(lock, SecretCatalogState::committed(snapshot), *signingKey, false);
        PersistedSecretCompatibilityAnalysis analysis{SecretScopeConflictPolicy::validateActiveScopes({})};
        if (*snapshot.legacyActiveScopeCompatibility != !analysis.conflictingNames.empty()) integrityFailure();
        return VerifiedSecretState({}, snapshot, std::move(signingKey), std::move(analysis));
    } catch (...) {
        // Leave no half-made store. The catalog goes first: a catalog without its key
        // could never be verified again, while a key without a catalog is taken up by the
        // next load. If the catalog cannot be removed, the key stays for the same reason.
        const std::int32_t catalogRemoval = items_.remove(Items::catalogService, Items::catalogAccount);
        if (catalogRemoval == KeychainStatus::success || catalogRemoval == KeychainStatus::itemNotFound) {
            (void)items_.remove(Items::signingKeyService, Items::signingKeyAccount);
        }
        throw;
    }
}

void VerifiedStateLoader::commit(const SecretStoreLock& lock, const VerifiedSecretState& state,
                                 const std::vector<StoredSecretEnvelope>& newRecords, const ItemChange& change) {
    const SecretCatalogSnapshot& current = state.snapshot();
    if (current.generation == std::numeric_limits<std::uint64_t>::max()) integrityFailure();

    // A change may resolve a name with several active alternatives, never add one.
    const std::set<std::string> conflicting = SecretScopeConflictPolicy::validateActiveScopes(metadataOf(newRecords));
    if (!std::includes(state.compatibility().conflictingNames.begin(), state.compatibility().conflictingNames.end(),
                       conflicting.begin(), conflicting.end())) {
        integrityFailure();
    }

    SecretCatalogSnapshot next;
    next.generation = current.generation + 1;
    next.entries = SignedCatalog::entries(newRecords);
    next.releaseProtection = current.releaseProtection;
    next.legacyActiveScopeCompatibility = !conflicting.empty();

    catalog_.write(lock, SecretCatalogState::prepared({current, next}), state.signingKey(), true);
    change();

    // Commit only what is really there now: re-read every item, legacy refused.
    std::vector<StoredSecretEnvelope> reread = envelopes_.decodeRead(envelopes_.readAll(lock), false);
    if (!(SignedCatalog::entries(reread) == next.entries)) integrityFailure();
    catalog_.write(lock, SecretCatalogState::committed(next), state.signingKey(), true);
    const VerifiedSecretState reloaded = load(lock, std::move(reread));
    if (!(reloaded.snapshot() == next)) integrityFailure();
}

VerifiedSecretState VerifiedStateLoader::commitAddition(const SecretStoreLock& lock, const VerifiedSecretState& state,
                                                        const StoredSecretEnvelope& added, const ItemChange& change,
                                                        SignedCatalog::Durability committed) {
    const SecretCatalogSnapshot& current = state.snapshot();
    if (current.generation == std::numeric_limits<std::uint64_t>::max()) integrityFailure();
    std::vector<StoredSecretEnvelope> newRecords = state.records();
    newRecords.push_back(added);

    const std::set<std::string> conflicting = SecretScopeConflictPolicy::validateActiveScopes(metadataOf(newRecords));
    if (!std::includes(state.compatibility().conflictingNames.begin(), state.compatibility().conflictingNames.end(),
                       conflicting.begin(), conflicting.end())) {
        integrityFailure();
    }
    SecretCatalogSnapshot next;
    next.generation = current.generation + 1;
    next.entries = SignedCatalog::entries(newRecords);
    next.releaseProtection = current.releaseProtection;
    next.legacyActiveScopeCompatibility = !conflicting.empty();

    catalog_.write(lock, SecretCatalogState::prepared({current, next}), state.signingKey(), true,
                   SignedCatalog::ReadBack::signature);
    change();
    // The one item this commit changed must now hold exactly the added bytes.
    if (!envelopes_.holds(lock, added)) integrityFailure();
    // Committed written but not yet durable, a crash leaves the prepared catalog, which the
    // item now in place rolls forward to this same state: either is a state of the store.
    catalog_.write(lock, SecretCatalogState::committed(next), state.signingKey(), true,
                   SignedCatalog::ReadBack::signature, committed);
    return completeState(std::move(newRecords), std::move(next), state.signingKey_);
}

VerifiedSecretState VerifiedStateLoader::commitReleaseProtection(const SecretStoreLock& lock,
                                                                const VerifiedSecretState& state,
                                                                const SecretReleaseProtectionSettings& settings) {
    settings.validate();
    const SecretCatalogSnapshot& current = state.snapshot();
    if (current.generation == std::numeric_limits<std::uint64_t>::max()) integrityFailure();

    SecretCatalogSnapshot next;
    next.generation = current.generation + 1;
    next.entries = current.entries;
    next.releaseProtection = settings;
    next.legacyActiveScopeCompatibility = !state.compatibility().conflictingNames.empty();

    catalog_.write(lock, SecretCatalogState::prepared({current, next}), state.signingKey(), true);
    catalog_.write(lock, SecretCatalogState::committed(next), state.signingKey(), true);
    VerifiedSecretState reloaded = load(lock);
    if (!(reloaded.snapshot() == next)) integrityFailure();
    return reloaded;
}

}  // namespace hushwarden
