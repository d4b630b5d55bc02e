// The reads the application shows the store through, and the clean-up of while-unlocked
// material that an interrupted change of level left behind.

#include <algorithm>

#include "core/model/HushwardenError.h"
#include "core/model/Unicode.h"
#include "core/store/SecureSecretStore.h"

namespace hushwarden {

namespace {

using Code = HushwardenError::Code;
namespace Items = SecretStoreItems;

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
    const std::vector<SecretBytes> items = readEnvelopeItems(lock);
    std::optional<std::vector<StoredSecretEnvelope>> records;
    if (items.empty()) {
        records.emplace();
    } else {
        records = decodeStoredEnvelopes(items, true);
        if (onlyLegacy(*records)) {
            // A store from before the catalog: listed so the records can be removed, and
            // nothing is created. Beside a catalog, legacy items were planted.
            if (readKeychainData(lock, Items::catalogService, Items::catalogAccount, Items::catalogItemCap)) {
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
    VerifiedSecretState state = loadVerifiedState(lock, std::move(records));
    if (atWhileUnlockedLevel(state.snapshot())) {
        validateWhileUnlockedState(lock, state);
    } else {
        state = removeWhileUnlockedMaterial(lock, std::move(state));
    }
    return sortedForListing(state.metadata());
}

SecretReleaseProtectionLevel SecureSecretStore::releaseProtectionLevel() {
    const SecretStoreLock lock = acquireStoreLock();
    const std::vector<SecretBytes> items = readEnvelopeItems(lock);
    if (!items.empty() && onlyLegacy(decodeStoredEnvelopes(items, true))) {
        if (readKeychainData(lock, Items::catalogService, Items::catalogAccount, Items::catalogItemCap)) {
            throw HushwardenError(Code::secretCatalogIntegrityFailure);
        }
        return SecretReleaseProtectionLevel::requireConfirmation;
    }
    return loadVerifiedState(lock).snapshot().effectiveReleaseProtection().level;
}

SecretStoreCompatibilityState SecureSecretStore::compatibilityState() {
    const SecretStoreLock lock = acquireStoreLock();
    const std::vector<SecretBytes> items = readEnvelopeItems(lock);
    std::vector<StoredSecretEnvelope> records;
    if (!items.empty()) {
        records = decodeStoredEnvelopes(items, true);
        if (onlyLegacy(records)) return SecretStoreCompatibilityState::current;
    }
    const VerifiedSecretState state = loadVerifiedState(lock, std::move(records));
    return state.compatibility().conflictingNames.empty() ? SecretStoreCompatibilityState::current
                                                          : SecretStoreCompatibilityState::requiresActiveNameConvergence;
}

void SecureSecretStore::validateWhileUnlockedState(const SecretStoreLock& lock, const VerifiedSecretState& state) {
    const auto& settings = state.snapshot().releaseProtection;
    if (!settings || settings->level != SecretReleaseProtectionLevel::whileUnlocked) {
        throw HushwardenError(Code::releaseProtectionUnavailable);
    }
    for (const auto& record : state.records()) {
        const bool active = record.envelope.metadata.isActive;
        if (active != record.envelope.hasUnlockedCopy()) throw HushwardenError(Code::releaseProtectionUnavailable);
    }
    const auto& digest = settings->unlockedKeyPublicKeyDigest;
    (void)loadWhileUnlockedKey(lock, digest ? std::optional<std::span<const unsigned char>>(*digest) : std::nullopt);
}

VerifiedSecretState SecureSecretStore::removeWhileUnlockedMaterial(const SecretStoreLock& lock,
                                                                   VerifiedSecretState state) {
    std::vector<Uuid> withCopy;
    for (const auto& record : state.records()) {
        if (record.envelope.hasUnlockedCopy()) withCopy.push_back(record.envelope.metadata.id);
    }
    for (const auto& id : withCopy) state = removeUnlockedCopy(lock, id, state);
    SecretStoreItems::deleteKeychainItem(items_, Items::masterKeyService, Items::whileUnlockedKeyAccount);
    return state;
}

VerifiedSecretState SecureSecretStore::removeUnlockedCopy(const SecretStoreLock& lock, const Uuid& secretID,
                                                          const VerifiedSecretState& state) {
    const auto& records = state.records();
    const auto found = std::find_if(records.begin(), records.end(), [&](const StoredSecretEnvelope& record) {
        return record.envelope.metadata.id == secretID;
    });
    if (found == records.end() || !found->envelope.hasUnlockedCopy()) {
        throw HushwardenError(Code::secretCatalogIntegrityFailure);
    }
    SecretEnvelope envelope;
    envelope.version = found->envelope.version;
    envelope.metadata = found->envelope.metadata;
    envelope.ephemeralPublicKey = found->envelope.ephemeralPublicKey;
    envelope.sealedValue = found->envelope.sealedValue;
    const StoredSecretEnvelope rewritten = StoredSecretEnvelope::encoding(std::move(envelope));

    std::vector<StoredSecretEnvelope> newRecords = records;
    newRecords[static_cast<std::size_t>(found - records.begin())] = rewritten;
    commitCatalog(lock, state, newRecords, [&] { writeEnvelopeItem(lock, rewritten, true); });
    return loadVerifiedState(lock);
}

}  // namespace hushwarden
