// Changing a record in place: its value and descriptive fields, its active state, or which
// alternative of a name is the active one. Every change writes the record's envelope anew
// into the same item with the next revision, so the metadata a caller held before the
// change no longer identifies the record.

#include <limits>

#include "core/model/ActivationRules.h"
#include "core/model/EnvironmentVariableName.h"
#include "core/model/HushwardenError.h"
#include "core/store/SecureSecretStore.h"
#include "core/store/internal/ProtectedOperationFrame.h"

namespace hushwarden {

namespace {

using Code = HushwardenError::Code;

// The records with the one whose id matches replaced by `replacement`, which goes last.
std::vector<StoredSecretEnvelope> replacing(const std::vector<StoredSecretEnvelope>& records,
                                            const StoredSecretEnvelope& replacement) {
    // With records A, B, C and a new version of B, the result is A, C, B. A replacement whose id
    // is not in the list would be added to it, so the callers first look the record up with
    // revalidated().
    std::vector<StoredSecretEnvelope> result;
    result.reserve(records.size());
    for (const auto& record : records) {
        if (!(record.envelope.metadata.id == replacement.envelope.metadata.id)) result.push_back(record);
    }
    result.push_back(replacement);
    return result;
}

// An inactive record passes at once. The record is itself among those in the list, so its id goes
// along with its name to tell it from the others.
void requireNoActiveConflict(const SecretMetadata& current, const std::vector<SecretMetadata>& records) {
    if (current.isActive &&
        SecretScopeConflictPolicy::hasActiveConflict(current.name, true, current.id, records)) {
        throw HushwardenError(Code::conflictingSecretScope);
    }
}

}  // namespace

// Works in two callbacks: the first checks the state, the second builds the new record and commits
// it. Both look the record up from the caller's metadata, since nothing found by the check is
// carried over to the commit. The returned metadata has the new revision, which the caller needs
// for its next change.
SecretMetadata SecureSecretStore::update(const SecretReplacementRequest& request, std::string_view reason,
                                         const RevalidationCheck& revalidate) {
    const SecretMetadata& secret = request.edited;
    const std::optional<SecretBytes>& value = request.value;
    const std::optional<std::string>& note = request.note;
    const SecretAccessPolicy& accessPolicy = request.accessPolicy;
    const std::optional<Date>& expiresAt = request.expiresAt;
    // The arguments are checked first, so a bad request is refused before the protected operation
    // starts. A missing value is allowed and means that the stored one stays.
    if (!EnvironmentVariableName::isValid(secret.name)) throw HushwardenError(Code::invalidEnvironmentName);
    if (secret.recordRevision == 0) throw HushwardenError(Code::staleSecretState);
    if (secret.isLegacy) throw HushwardenError(Code::secretCatalogMigrationRequired);
    if (value) checkValue(*value);
    checkNote(note);
    checkExpiration(expiresAt);
    if (!isDeviceKeyStorageAvailable()) throw HushwardenError(Code::deviceKeyUnavailable);
    accessPolicy.validate();

    // The context is kept to the end: without a new value the stored one is opened under it.
    return protectedOperation(
        reason, revalidate,
        [&](const VerifiedSecretState& state) {
            requireNoConflictingNames(state);
            requireNoActiveConflict(SecretActivationPolicy::revalidated(secret, state.metadata()), state.metadata());
        },
        [&](ProtectedCommit& step) {
            StoreParts& parts = step.parts();
            const SecretMetadata stored = SecretActivationPolicy::revalidated(secret, step.state.metadata());
            // The revision is a 64-bit counter: 18446744073709551615 + 1 would wrap to 0, a
            // revision that the check at the top refuses as stale.
            if (stored.recordRevision == std::numeric_limits<std::uint64_t>::max()) {
                throw HushwardenError(Code::secretCatalogIntegrityFailure);
            }

            // Starting from the stored metadata keeps the id, the name and the active state. Note
            // and expiry are replaced even when the request leaves them empty, so an omitted note
            // clears the old one.
            SecretMetadata next = stored;
            next.note = note;
            next.expiresAt = expiresAt;
            next.accessPolicy = accessPolicy;
            next.recordRevision = stored.recordRevision + 1;
            next.isLegacy = false;

            std::optional<StoredSecretEnvelope> record;
            if (value) {
                // A new value needs nothing opened: the prompt was approval only.
                record = parts.seal(step.lock, step.state, next, *value,
                                    parts.keys.loadOrCreateMaster(step.lock)->publicKey());
            } else {
                // The envelope holds the metadata along with the value, so even a change of the
                // note has to open the old envelope and seal its value again. The restored master
                // key serves for both: it opens the value, and its public key seals it.
                const StoredSecretEnvelope& old = step.state.record(stored.id);
                const auto master = parts.keys.restoreMaster(step.lock, step.context);
                const SecretBytes kept = EnvelopeSealer::openPrimary(old.envelope, *master);
                record = parts.seal(step.lock, step.state, next, kept, master->publicKey());
            }
            // The list and the item written by the callback must hold the same record, because a
            // commit whose items do not match its declared records stays uncommitted.
            const std::vector<StoredSecretEnvelope> records = replacing(step.state.records(), *record);
            step.commit(step.state, records, [&] { parts.envelopes.write(step.lock, *record, true); });
            return next;
        });
}

// Follows the same two steps as update(), but no value comes from the caller, so the stored one is
// opened and sealed again for the new state.
SecretMetadata SecureSecretStore::setActive(const SecretMetadata& secret, bool isActive, std::string_view reason,
                                            const RevalidationCheck& revalidate) {
    // An unusable name counts as stale here, while update() reports it as invalidEnvironmentName.
    if (!EnvironmentVariableName::isValid(secret.name) || secret.recordRevision == 0) {
        throw HushwardenError(Code::staleSecretState);
    }
    if (secret.isLegacy) throw HushwardenError(Code::secretCatalogMigrationRequired);
    if (!isDeviceKeyStorageAvailable()) throw HushwardenError(Code::deviceKeyUnavailable);

    return protectedOperation(
        reason, revalidate,
        [&](const VerifiedSecretState& state) {
            // A deactivation stays possible while names have several active records: it is
            // the way such a store converges.
            if (isActive) requireNoConflictingNames(state);
            // The activation rules are run here for their refusals alone. The commit step works
            // out the next metadata again from its own state.
            const SecretMetadata listed = SecretActivationPolicy::revalidated(secret, state.metadata());
            (void)SecretActivationPolicy::validateActivationChange(listed, isActive, state.metadata());
        },
        [&](ProtectedCommit& step) {
            StoreParts& parts = step.parts();
            const SecretMetadata stored = SecretActivationPolicy::revalidated(secret, step.state.metadata());
            const SecretMetadata next =
                SecretActivationPolicy::validateActivationChange(stored, isActive, step.state.metadata());

            // Sealing for the new state decides the copy: an activation at the while-unlocked
            // level gains one, a deactivation drops it.
            const StoredSecretEnvelope& old = step.state.record(stored.id);
            const auto master = parts.keys.restoreMaster(step.lock, step.context);
            const SecretBytes value = EnvelopeSealer::openPrimary(old.envelope, *master);
            const StoredSecretEnvelope record = parts.seal(step.lock, step.state, next, value, master->publicKey());
            const std::vector<StoredSecretEnvelope> records = replacing(step.state.records(), record);
            step.commit(step.state, records, [&] { parts.envelopes.write(step.lock, record, true); });
            return next;
        });
}

// Makes two commits, the deactivation first, so that the name does not have both records active in
// between. If the second commit is refused, the first one stands and both records are inactive.
SecretMetadata SecureSecretStore::switchActiveAlternative(const SecretMetadata& secret,
                                                          const SecretMetadata& activeAlternative,
                                                          std::string_view reason,
                                                          const RevalidationCheck& revalidate) {
    // The caller must pass two different records of one name, the first inactive and the second
    // active. Anything else is treated as an outdated view of the store.
    if (secret.id == activeAlternative.id || secret.name != activeAlternative.name || secret.isActive ||
        !activeAlternative.isActive || secret.isLegacy || activeAlternative.isLegacy ||
        !EnvironmentVariableName::isValid(secret.name)) {
        throw HushwardenError(Code::staleSecretState);
    }
    if (!isDeviceKeyStorageAvailable()) throw HushwardenError(Code::deviceKeyUnavailable);

    // The current copies of both records, still an inactive and an active alternative of
    // one name.
    const auto currentPair = [&](const VerifiedSecretState& state) {
        // Both records are looked up in the same list. Their states and names are then compared on
        // the stored copies, because the checks above saw just what the caller passed in.
        const std::vector<SecretMetadata> records = state.metadata();
        std::pair<SecretMetadata, SecretMetadata> pair{SecretActivationPolicy::revalidated(secret, records),
                                                       SecretActivationPolicy::revalidated(activeAlternative, records)};
        if (pair.first.isActive || !pair.second.isActive || pair.first.name != pair.second.name) {
            throw HushwardenError(Code::staleSecretState);
        }
        return pair;
    };

    // One prompt covers both records.
    return protectedOperation(
        reason, revalidate,
        [&](const VerifiedSecretState& state) {
            requireNoConflictingNames(state);
            (void)currentPair(state);
        },
        [&](ProtectedCommit& step) {
            StoreParts& parts = step.parts();
            const auto [toActivate, toDeactivate] = currentPair(step.state);

            // The deactivation is put together by hand and not by validateActivationChange(), so
            // its revision is checked here: it must be above 0 and below the 64-bit maximum, where
            // adding 1 would wrap.
            if (toDeactivate.isLegacy || toDeactivate.recordRevision == 0) {
                throw HushwardenError(Code::staleSecretState);
            }
            if (toDeactivate.recordRevision == std::numeric_limits<std::uint64_t>::max()) {
                throw HushwardenError(Code::secretCatalogIntegrityFailure);
            }
            // An alternative that is active at revision 4 becomes an inactive one at revision 5.
            SecretMetadata deactivated = toDeactivate;
            deactivated.isActive = false;
            deactivated.recordRevision = toDeactivate.recordRevision + 1;
            deactivated.isLegacy = false;

            // Judged as if the deactivation had happened, so the alternative no longer
            // counts as active against the activation.
            std::vector<SecretMetadata> afterDeactivation = step.state.metadata();
            for (auto& record : afterDeactivation) {
                if (record.id == deactivated.id) record = deactivated;
            }
            const SecretMetadata activated =
                SecretActivationPolicy::validateActivationChange(toActivate, true, afterDeactivation);

            // Both values are opened and both envelopes sealed before the first commit. A failure
            // with either record then comes while nothing has been written, and not after the
            // alternative has been switched off.
            const auto master = parts.keys.restoreMaster(step.lock, step.context);
            const StoredSecretEnvelope& oldAlternative = step.state.record(toDeactivate.id);
            const StoredSecretEnvelope& oldSecret = step.state.record(toActivate.id);
            const SecretBytes alternativeValue = EnvelopeSealer::openPrimary(oldAlternative.envelope, *master);
            const SecretBytes secretValue = EnvelopeSealer::openPrimary(oldSecret.envelope, *master);
            const StoredSecretEnvelope deactivatedRecord =
                parts.seal(step.lock, step.state, deactivated, alternativeValue, master->publicKey());
            const StoredSecretEnvelope activatedRecord =
                parts.seal(step.lock, step.state, activated, secretValue, master->publicKey());

            // Declares the deactivation alone: the list still holds the old, inactive version of
            // the record to activate.
            step.commit(step.state, replacing(step.state.records(), deactivatedRecord),
                        [&] { parts.envelopes.write(step.lock, deactivatedRecord, true); });

            // The first commit must have stored exactly the deactivation, and nothing else
            // about `secret` may have moved.
            const VerifiedSecretState between = parts.loader.load(step.lock);
            (void)SecretActivationPolicy::revalidated(deactivated, between.metadata());
            (void)SecretActivationPolicy::revalidated(toActivate, between.metadata());

            // Starts from the state loaded after the first commit. The earlier state still lists
            // the alternative as active and is a generation behind, so a commit based on it would
            // not describe the stored items.
            step.commit(between, replacing(between.records(), activatedRecord),
                        [&] { parts.envelopes.write(step.lock, activatedRecord, true); });
            // The alternative's new metadata is not returned. The caller's copy of it is out of
            // date from here on, for example at revision 4 while the store holds 5.
            return activated;
        });
}

}  // namespace hushwarden
