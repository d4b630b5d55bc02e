// Deleting a record, and revealing one record's value once.

#include <algorithm>
#include <set>

#include "core/model/ActivationRules.h"
#include "core/model/EnvironmentVariableName.h"
#include "core/model/HushwardenError.h"
#include "core/store/SecureSecretStore.h"
#include "core/store/internal/ProtectedOperationFrame.h"

namespace hushwarden {

namespace {

using Code = HushwardenError::Code;

std::set<Sha256Digest> digestsOf(const std::vector<SecretBytes>& items) {
    std::set<Sha256Digest> digests;
    for (const auto& item : items) digests.insert(Sha256::hash(item.expose()));
    return digests;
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
    const EnvelopeItemList items = parts_->envelopes.readAll(lock);
    if (items.empty()) throw HushwardenError(Code::staleSecretState);
    std::vector<StoredSecretEnvelope> decoded = parts_->envelopes.decodeRead(items, true);
    const bool anyCurrent = std::any_of(decoded.begin(), decoded.end(), [](const StoredSecretEnvelope& record) {
        return !record.envelope.isLegacyVersion();
    });
    if (!anyCurrent) {
        deleteLegacyOnly(lock, secret, items.items, decoded, reason, revalidate);
        return;
    }

    // A mix of legacy and current items fails here, in the record match.
    const VerifiedSecretState first = parts_->loader.load(lock, std::move(decoded));
    protectedOperationFrom(
        lock, first, reason, revalidate,
        [&](const VerifiedSecretState& state) { (void)SecretActivationPolicy::revalidated(secret, state.metadata()); },
        [&](ProtectedCommit& step) {
            const SecretMetadata stored = SecretActivationPolicy::revalidated(secret, step.state.metadata());
            std::vector<StoredSecretEnvelope> records;
            records.reserve(step.state.records().size());
            for (const auto& record : step.state.records()) {
                if (!(record.envelope.metadata.id == stored.id)) records.push_back(record);
            }
            step.commit(step.state, records, [&] { step.parts().envelopes.remove(step.lock, stored.id); });
        });
}

void SecureSecretStore::deleteLegacyOnly(const SecretStoreLock& lock, const SecretMetadata& secret,
                                         const std::vector<SecretBytes>& items,
                                         const std::vector<StoredSecretEnvelope>& decoded, std::string_view reason,
                                         const RevalidationCheck& revalidate) {
    // A store from before the catalog has nothing signed to compare against. A catalog
    // beside legacy-only items means items were planted or the catalog's records removed.
    if (parts_->catalog.read(lock)) {
        throw HushwardenError(Code::secretCatalogIntegrityFailure);
    }
    (void)SecretActivationPolicy::revalidated(secret, metadataOf(decoded));

    (void)authenticate(reason);
    revalidateOnMainActor(revalidate);

    // Without a snapshot, the items' digests stand in for one: any item added, removed or
    // changed while the prompt was open makes the approval stale.
    if (digestsOf(parts_->envelopes.readAll(lock).items) != digestsOf(items)) throw HushwardenError(Code::staleSecretState);

    revalidateOnMainActor(revalidate);
    parts_->envelopes.remove(lock, secret.id);
}

SecretBytes SecureSecretStore::reveal(const SecretMetadata& secret, std::string_view reason) {
    if (!EnvironmentVariableName::isValid(secret.name) || secret.recordRevision == 0 || secret.isLegacy) {
        throw HushwardenError(Code::secretCatalogMigrationRequired);
    }
    if (!isDeviceKeyStorageAvailable()) throw HushwardenError(Code::deviceKeyUnavailable);

    // No caller's check: a value shown once changes nothing the caller holds.
    return protectedOperation(
        reason, RevalidationCheck(),
        [&](const VerifiedSecretState& state) { (void)SecretActivationPolicy::revalidated(secret, state.metadata()); },
        [&](ProtectedCommit& step) {
            const SecretMetadata stored = SecretActivationPolicy::revalidated(secret, step.state.metadata());
            const StoredSecretEnvelope& record = step.state.record(stored.id);
            // Always the primary form: showing a value is an act of the device owner, never
            // of the while-unlocked key.
            const auto master = step.parts().keys.restoreMaster(step.lock, step.context);
            return EnvelopeSealer::openPrimary(record.envelope, *master);
        });
}

}  // namespace hushwarden
