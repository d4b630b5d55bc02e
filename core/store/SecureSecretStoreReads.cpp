// The reads the application shows the store through.

#include <algorithm>

#include "core/model/HushwardenError.h"
#include "core/model/Unicode.h"
#include "core/store/SecureSecretStore.h"
#include "core/store/internal/StoreParts.h"

namespace hushwarden {

namespace {

using Code = HushwardenError::Code;

bool onlyLegacy(const std::vector<StoredSecretEnvelope>& records) {
    return std::all_of(records.begin(), records.end(),
                       [](const StoredSecretEnvelope& record) { return record.envelope.isLegacyVersion(); });
}

bool atWhileUnlockedLevel(const SecretCatalogSnapshot& snapshot) {
    return snapshot.releaseProtection && snapshot.releaseProtection->level == SecretReleaseProtectionLevel::whileUnlocked;
}

}  // namespace

std::vector<SecretMetadata> SecureSecretStore::sortedForListing(std::vector<SecretMetadata> records) {
    const unicode::LocalizedCollator collator;
    std::vector<std::pair<std::string, SecretMetadata>> keyed;
    keyed.reserve(records.size());
    for (auto& record : records) keyed.emplace_back(record.id.uuidString(), std::move(record));
    std::sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
        const int byName = collator.compare(a.second.name, b.second.name);
        return byName != 0 ? byName < 0 : a.first < b.first;
    });
    std::vector<SecretMetadata> sorted;
    sorted.reserve(keyed.size());
    for (auto& [id, record] : keyed) sorted.push_back(std::move(record));
    return sorted;
}

std::vector<SecretMetadata> SecureSecretStore::listSecrets() {
    const SecretStoreLock lock = acquireStoreLock();
    const EnvelopeItemList items = parts_->envelopes.readAll(lock);
    std::optional<std::vector<StoredSecretEnvelope>> records;
    if (items.empty()) {
        records.emplace();
    } else {
        records = parts_->envelopes.decodeRead(items, true);
        if (onlyLegacy(*records)) {
            // A store from before the catalog: listed so the records can be removed, and
            // nothing is created. Beside a catalog, legacy items were planted.
            if (parts_->catalog.read(lock)) {
                throw HushwardenError(Code::secretCatalogIntegrityFailure);
            }
            std::vector<SecretMetadata> legacy;
            legacy.reserve(records->size());
            for (const auto& record : *records) {
                legacy.push_back(record.envelope.metadata);
                legacy.back().isLegacy = true;
            }
            return sortedForListing(std::move(legacy));
        }
    }
    VerifiedSecretState state = parts_->loader.load(lock, std::move(records));
    if (atWhileUnlockedLevel(state.snapshot())) {
        parts_->whileUnlocked.validateState(lock, state);
    } else {
        state = parts_->whileUnlocked.removeAll(lock, std::move(state));
    }
    return sortedForListing(state.metadata());
}

SecretReleaseProtectionLevel SecureSecretStore::releaseProtectionLevel() {
    const SecretStoreLock lock = acquireStoreLock();
    const EnvelopeItemList items = parts_->envelopes.readAll(lock);
    if (!items.empty() && onlyLegacy(parts_->envelopes.decodeRead(items, true))) {
        if (parts_->catalog.read(lock)) {
            throw HushwardenError(Code::secretCatalogIntegrityFailure);
        }
        return SecretReleaseProtectionLevel::requireConfirmation;
    }
    return parts_->loader.load(lock).snapshot().effectiveReleaseProtection().level;
}

SecretStoreCompatibilityState SecureSecretStore::compatibilityState() {
    const SecretStoreLock lock = acquireStoreLock();
    const EnvelopeItemList items = parts_->envelopes.readAll(lock);
    std::vector<StoredSecretEnvelope> records;
    if (!items.empty()) {
        records = parts_->envelopes.decodeRead(items, true);
        if (onlyLegacy(records)) return SecretStoreCompatibilityState::current;
    }
    const VerifiedSecretState state = parts_->loader.load(lock, std::move(records));
    return state.compatibility().conflictingNames.empty() ? SecretStoreCompatibilityState::current
                                                          : SecretStoreCompatibilityState::requiresActiveNameConvergence;
}

}  // namespace hushwarden
