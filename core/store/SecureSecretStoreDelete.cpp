// Deleting a record, and revealing one record's value once.

#include <algorithm>
#include <set>

#include "core/model/ActivationRules.h"
#include "core/model/EnvironmentVariableName.h"
#include "core/model/HushwardenError.h"
#include "core/store/SecureSecretStore.h"

namespace hushwarden {

namespace {

using Code = HushwardenError::Code;
namespace Items = SecretStoreItems;

std::set<Sha256Digest> digestsOf(const std::vector<SecretBytes>& items) {
    std::set<Sha256Digest> digests;
    for (const auto& item : items) digests.insert(Sha256::hash(item.expose()));
    return digests;
}

std::vector<SecretMetadata> metadataOf(const std::vector<StoredSecretEnvelope>& records) {
    std::vector<SecretMetadata> metadata;
    metadata.reserve(records.size());
    for (const auto& record : records) metadata.push_back(record.envelope.metadata);
    return metadata;
}

}  // namespace

void SecureSecretStore::deleteSecret(const SecretMetadata& secret, std::string_view reason,
                                     const RevalidationCheck& revalidate) {
    // Only the syntax: a record stored under a name that a later rule reserved must still
    // be deletable.
    if (!EnvironmentVariableName::matchesSyntax(secret.name) || secret.recordRevision == 0) {
        throw HushwardenError(Code::staleSecretState);
    }

    const SecretStoreLock lock = acquireStoreLock();
    const std::vector<SecretBytes> items = readEnvelopeItems(lock);
    if (items.empty()) throw HushwardenError(Code::staleSecretState);
    std::vector<StoredSecretEnvelope> decoded = decodeStoredEnvelopes(items, true);
    const bool anyCurrent = std::any_of(decoded.begin(), decoded.end(), [](const StoredSecretEnvelope& record) {
        return !record.envelope.isLegacyVersion();
    });
    if (!anyCurrent) {
        deleteLegacyOnly(lock, secret, items, decoded, reason, revalidate);
        return;
    }

    // A mix of legacy and current items fails here, in the record match.
    const VerifiedSecretState first = loadVerifiedState(lock, std::move(decoded));
    (void)SecretActivationPolicy::revalidated(secret, first.metadata());

    (void)authenticate(reason);
    revalidateOnMainActor(revalidate);

    const VerifiedSecretState current = loadVerifiedState(lock);
    requireSameSnapshot(first, current);
    const SecretMetadata stored = SecretActivationPolicy::revalidated(secret, current.metadata());
    std::vector<StoredSecretEnvelope> records;
    records.reserve(current.records().size());
    for (const auto& record : current.records()) {
        if (!(record.envelope.metadata.id == stored.id)) records.push_back(record);
    }

    revalidateOnMainActor(revalidate);
    commitCatalog(lock, current, records, [&] { deleteEnvelopeItem(lock, stored.id); });
}

void SecureSecretStore::deleteLegacyOnly(const SecretStoreLock& lock, const SecretMetadata& secret,
                                         const std::vector<SecretBytes>& items,
                                         const std::vector<StoredSecretEnvelope>& decoded, std::string_view reason,
                                         const RevalidationCheck& revalidate) {
    // A store from before the catalog has nothing signed to compare against. A catalog
    // beside legacy-only items means items were planted or the catalog's records removed.
    if (readKeychainData(lock, Items::catalogService, Items::catalogAccount, Items::catalogItemCap)) {
        throw HushwardenError(Code::secretCatalogIntegrityFailure);
    }
    (void)SecretActivationPolicy::revalidated(secret, metadataOf(decoded));

    (void)authenticate(reason);
    revalidateOnMainActor(revalidate);

    // Without a snapshot, the items' digests stand in for one: any item added, removed or
    // changed while the prompt was open makes the approval stale.
    if (digestsOf(readEnvelopeItems(lock)) != digestsOf(items)) throw HushwardenError(Code::staleSecretState);

    revalidateOnMainActor(revalidate);
    deleteEnvelopeItem(lock, secret.id);
}

SecretBytes SecureSecretStore::reveal(const SecretMetadata& secret, std::string_view reason) {
    if (!EnvironmentVariableName::isValid(secret.name) || secret.recordRevision == 0 || secret.isLegacy) {
        throw HushwardenError(Code::secretCatalogMigrationRequired);
    }
    if (!isDeviceKeyStorageAvailable()) throw HushwardenError(Code::secureEnclaveUnavailable);

    const SecretStoreLock lock = acquireStoreLock();
    const VerifiedSecretState first = loadVerifiedState(lock);
    (void)SecretActivationPolicy::revalidated(secret, first.metadata());

    const AuthenticationContext context = authenticate(reason);

    const VerifiedSecretState current = loadVerifiedState(lock);
    requireSameSnapshot(first, current);
    const SecretMetadata stored = SecretActivationPolicy::revalidated(secret, current.metadata());
    const StoredSecretEnvelope& record = storedRecord(current, stored.id);
    // Always the primary form: showing a value is an act of the device owner, never of
    // the while-unlocked key.
    const auto master = restoreMasterKey(lock, context);
    return openSealedValue(record.envelope, *master);
}

}  // namespace hushwarden
