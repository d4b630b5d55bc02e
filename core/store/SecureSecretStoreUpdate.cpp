// Changing a record in place: its value and descriptive fields, its active state, or which
// alternative of a name is the active one. Every change writes the record's envelope anew
// into the same item with the next revision, so the metadata a caller held before the
// change no longer identifies the record.

#include <limits>

#include "core/model/ActivationRules.h"
#include "core/model/EnvironmentVariableName.h"
#include "core/model/HushwardenError.h"
#include "core/store/SecureSecretStore.h"

namespace hushwarden {

namespace {

using Code = HushwardenError::Code;

// The records with the one whose id matches replaced by `replacement`, which goes last.
std::vector<StoredSecretEnvelope> replacing(const std::vector<StoredSecretEnvelope>& records,
                                            const StoredSecretEnvelope& replacement) {
    std::vector<StoredSecretEnvelope> result;
    result.reserve(records.size());
    for (const auto& record : records) {
        if (!(record.envelope.metadata.id == replacement.envelope.metadata.id)) result.push_back(record);
    }
    result.push_back(replacement);
    return result;
}

void requireNoActiveConflict(const SecretMetadata& current, const std::vector<SecretMetadata>& records) {
    if (current.isActive &&
        SecretScopeConflictPolicy::hasActiveConflict(current.name, true, current.id, records)) {
        throw HushwardenError(Code::conflictingSecretScope);
    }
}

}  // namespace

SecretMetadata SecureSecretStore::update(const SecretMetadata& secret, const std::optional<SecretBytes>& value,
                                         const std::optional<std::string>& note,
                                         const SecretAccessPolicy& accessPolicy, const std::optional<Date>& expiresAt,
                                         std::string_view reason, const RevalidationCheck& revalidate) {
    if (!EnvironmentVariableName::isValid(secret.name)) throw HushwardenError(Code::invalidEnvironmentName);
    if (secret.recordRevision == 0) throw HushwardenError(Code::staleSecretState);
    if (secret.isLegacy) throw HushwardenError(Code::secretCatalogMigrationRequired);
    if (value) checkValue(*value);
    checkNote(note);
    checkExpiration(expiresAt);
    if (!isDeviceKeyStorageAvailable()) throw HushwardenError(Code::secureEnclaveUnavailable);
    accessPolicy.validate();

    const SecretStoreLock lock = acquireStoreLock();
    const VerifiedSecretState first = loadVerifiedState(lock);
    requireNoConflictingNames(first);
    requireNoActiveConflict(SecretActivationPolicy::revalidated(secret, first.metadata()), first.metadata());

    // Kept to the end: without a new value the stored one is opened under it.
    const AuthenticationContext context = authenticate(reason);
    revalidateOnMainActor(revalidate);

    const VerifiedSecretState current = loadVerifiedState(lock);
    requireSameSnapshot(first, current);
    const SecretMetadata stored = SecretActivationPolicy::revalidated(secret, current.metadata());
    requireNoActiveConflict(stored, current.metadata());
    if (stored.recordRevision == std::numeric_limits<std::uint64_t>::max()) {
        throw HushwardenError(Code::secretCatalogIntegrityFailure);
    }

    SecretMetadata next = stored;
    next.note = note;
    next.expiresAt = expiresAt;
    next.accessPolicy = accessPolicy;
    next.recordRevision = stored.recordRevision + 1;
    next.isLegacy = false;

    std::optional<StoredSecretEnvelope> record;
    if (value) {
        // A new value needs nothing opened: the prompt was approval only.
        record = sealUnder(lock, current, next, *value, loadOrCreateMasterKey(lock)->publicKey());
    } else {
        const StoredSecretEnvelope& old = storedRecord(current, stored.id);
        const auto master = restoreMasterKey(lock, context);
        const SecretBytes kept = openSealedValue(old.envelope, *master);
        record = sealUnder(lock, current, next, kept, master->publicKey());
    }
    const std::vector<StoredSecretEnvelope> records = replacing(current.records(), *record);

    revalidateOnMainActor(revalidate);
    commitCatalog(lock, current, records, [&] { writeEnvelopeItem(lock, *record, true); });
    return next;
}

SecretMetadata SecureSecretStore::setActive(const SecretMetadata& secret, bool isActive, std::string_view reason,
                                            const RevalidationCheck& revalidate) {
    if (!EnvironmentVariableName::isValid(secret.name) || secret.recordRevision == 0) {
        throw HushwardenError(Code::staleSecretState);
    }
    if (secret.isLegacy) throw HushwardenError(Code::secretCatalogMigrationRequired);
    if (!isDeviceKeyStorageAvailable()) throw HushwardenError(Code::secureEnclaveUnavailable);

    const SecretStoreLock lock = acquireStoreLock();
    const VerifiedSecretState first = loadVerifiedState(lock);
    // A deactivation stays possible while names have several active records: it is the
    // way such a store converges.
    if (isActive) requireNoConflictingNames(first);
    const SecretMetadata listed = SecretActivationPolicy::revalidated(secret, first.metadata());
    (void)SecretActivationPolicy::validateActivationChange(listed, isActive, first.metadata());

    const AuthenticationContext context = authenticate(reason);
    revalidateOnMainActor(revalidate);

    const VerifiedSecretState current = loadVerifiedState(lock);
    requireSameSnapshot(first, current);
    if (isActive) requireNoConflictingNames(current);
    const SecretMetadata stored = SecretActivationPolicy::revalidated(secret, current.metadata());
    const SecretMetadata next = SecretActivationPolicy::validateActivationChange(stored, isActive, current.metadata());

    // Sealing for the new state decides the copy: an activation at the while-unlocked
    // level gains one, a deactivation drops it.
    const StoredSecretEnvelope& old = storedRecord(current, stored.id);
    const auto master = restoreMasterKey(lock, context);
    const SecretBytes value = openSealedValue(old.envelope, *master);
    const StoredSecretEnvelope record = sealUnder(lock, current, next, value, master->publicKey());
    const std::vector<StoredSecretEnvelope> records = replacing(current.records(), record);

    revalidateOnMainActor(revalidate);
    commitCatalog(lock, current, records, [&] { writeEnvelopeItem(lock, record, true); });
    return next;
}

SecretMetadata SecureSecretStore::switchActiveAlternative(const SecretMetadata& secret,
                                                          const SecretMetadata& activeAlternative,
                                                          std::string_view reason,
                                                          const RevalidationCheck& revalidate) {
    if (secret.id == activeAlternative.id || secret.name != activeAlternative.name || secret.isActive ||
        !activeAlternative.isActive || secret.isLegacy || activeAlternative.isLegacy ||
        !EnvironmentVariableName::isValid(secret.name)) {
        throw HushwardenError(Code::staleSecretState);
    }
    if (!isDeviceKeyStorageAvailable()) throw HushwardenError(Code::secureEnclaveUnavailable);

    // The current copies of both records, still an inactive and an active alternative of
    // one name.
    const auto currentPair = [&](const VerifiedSecretState& state) {
        const std::vector<SecretMetadata> records = state.metadata();
        std::pair<SecretMetadata, SecretMetadata> pair{SecretActivationPolicy::revalidated(secret, records),
                                                       SecretActivationPolicy::revalidated(activeAlternative, records)};
        if (pair.first.isActive || !pair.second.isActive || pair.first.name != pair.second.name) {
            throw HushwardenError(Code::staleSecretState);
        }
        return pair;
    };

    const SecretStoreLock lock = acquireStoreLock();
    const VerifiedSecretState first = loadVerifiedState(lock);
    requireNoConflictingNames(first);
    (void)currentPair(first);

    // One prompt covers both records.
    const AuthenticationContext context = authenticate(reason);
    revalidateOnMainActor(revalidate);

    const VerifiedSecretState current = loadVerifiedState(lock);
    requireSameSnapshot(first, current);
    const auto [toActivate, toDeactivate] = currentPair(current);

    if (toDeactivate.isLegacy || toDeactivate.recordRevision == 0) throw HushwardenError(Code::staleSecretState);
    if (toDeactivate.recordRevision == std::numeric_limits<std::uint64_t>::max()) {
        throw HushwardenError(Code::secretCatalogIntegrityFailure);
    }
    SecretMetadata deactivated = toDeactivate;
    deactivated.isActive = false;
    deactivated.recordRevision = toDeactivate.recordRevision + 1;
    deactivated.isLegacy = false;

    // Judged as if the deactivation had happened, so the alternative no longer counts as
    // active against the activation.
    std::vector<SecretMetadata> afterDeactivation = current.metadata();
    for (auto& record : afterDeactivation) {
        if (record.id == deactivated.id) record = deactivated;
    }
    const SecretMetadata activated =
        SecretActivationPolicy::validateActivationChange(toActivate, true, afterDeactivation);

    const auto master = restoreMasterKey(lock, context);
    const StoredSecretEnvelope& oldAlternative = storedRecord(current, toDeactivate.id);
    const StoredSecretEnvelope& oldSecret = storedRecord(current, toActivate.id);
    const SecretBytes alternativeValue = openSealedValue(oldAlternative.envelope, *master);
    const SecretBytes secretValue = openSealedValue(oldSecret.envelope, *master);
    const StoredSecretEnvelope deactivatedRecord =
        sealUnder(lock, current, deactivated, alternativeValue, master->publicKey());
    const StoredSecretEnvelope activatedRecord = sealUnder(lock, current, activated, secretValue, master->publicKey());

    revalidateOnMainActor(revalidate);
    commitCatalog(lock, current, replacing(current.records(), deactivatedRecord),
                  [&] { writeEnvelopeItem(lock, deactivatedRecord, true); });

    // The first commit must have stored exactly the deactivation, and nothing else about
    // `secret` may have moved.
    const VerifiedSecretState between = loadVerifiedState(lock);
    (void)SecretActivationPolicy::revalidated(deactivated, between.metadata());
    (void)SecretActivationPolicy::revalidated(toActivate, between.metadata());

    revalidateOnMainActor(revalidate);
    commitCatalog(lock, between, replacing(between.records(), activatedRecord),
                  [&] { writeEnvelopeItem(lock, activatedRecord, true); });
    return activated;
}

}  // namespace hushwarden
