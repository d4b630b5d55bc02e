// The envelope items: the capped read of all of them, the checks every stored envelope
// passes, and the one-item writes.

#include "core/store/internal/EnvelopeItems.h"

#include <set>

#include "core/model/ActivationRules.h"
#include "core/model/EnvironmentVariableName.h"
#include "core/model/HushwardenError.h"
#include "core/model/MetadataRules.h"

namespace hushwarden {

namespace {

using Code = HushwardenError::Code;

[[noreturn]] void malformed() { throw HushwardenError(Code::malformedKeychainItem); }

bool sealedValueSizeIsValid(std::size_t size) noexcept {
    return size >= SecretStoreLimits::minimumSealedValueByteCount && size <= SecretStoreLimits::maximumEnvelopeByteCount;
}

// The per-envelope checks, in their fixed order: the first failing one decides.
void validateEnvelope(const SecretEnvelope& envelope, bool allowingLegacy, std::set<Uuid>& seenIds) {
    const bool legacy = envelope.version == 1 || envelope.version == 2;
    if (envelope.version != SecretEnvelope::currentVersion) {
        if (!legacy) malformed();
        if (!allowingLegacy) throw HushwardenError(Code::legacyEnvelopeUnsupported);
    }
    const SecretMetadata& metadata = envelope.metadata;
    // Dates must have a wire form: finite, not before 1970, within 2^63 milliseconds.
    try {
        (void)SecretMetadataDatePolicy::millisecondsSince1970(metadata.createdAt);
        if (metadata.expiresAt) (void)SecretMetadataDatePolicy::millisecondsSince1970(*metadata.expiresAt);
    } catch (const HushwardenError&) {
        malformed();
    }
    if (!EnvironmentVariableName::matchesSyntax(metadata.name)) malformed();
    if (metadata.note && !SecretNotePolicy::isValid(std::string_view(*metadata.note))) malformed();
    if (!seenIds.insert(metadata.id).second) malformed();
    if (metadata.recordRevision == 0) malformed();
    if (envelope.ephemeralPublicKey.size() != SecretStoreLimits::ephemeralPublicKeyByteCount) malformed();
    if (!sealedValueSizeIsValid(envelope.sealedValue.size())) malformed();
    if (envelope.unlockedEphemeralPublicKey.has_value() != envelope.unlockedSealedValue.has_value()) malformed();
    if (envelope.hasUnlockedCopy() &&
        (envelope.unlockedEphemeralPublicKey->size() != SecretStoreLimits::ephemeralPublicKeyByteCount ||
         !sealedValueSizeIsValid(envelope.unlockedSealedValue->size()))) {
        malformed();
    }
    // The development formats predate folder validation; they are only listed and deleted.
    if (!legacy) {
        try {
            metadata.accessPolicy.validate();
        } catch (const HushwardenError&) {
            malformed();
        }
    }
}

void checkCountAndSizes(const std::vector<SecretBytes>& items) {
    if (items.size() > SecretStoreLimits::maximumRecordCount) malformed();
    for (const auto& item : items) {
        if (item.size() > SecretStoreLimits::maximumEnvelopeByteCount) malformed();
    }
}

std::vector<StoredSecretEnvelope> decodeEach(const std::vector<SecretBytes>& items) {
    std::vector<StoredSecretEnvelope> records;
    records.reserve(items.size());
    for (const auto& item : items) {
        StoredSecretEnvelope record;
        record.envelope = SecretEnvelope::decode(item.exposeText());
        record.encoded.assign(item.expose().begin(), item.expose().end());
        record.digest = Sha256::hash(item.expose());
        records.push_back(std::move(record));
    }
    return records;
}

// The account is a file name that any process of this user can change; the record id is
// inside the signed and sealed envelope. A mismatch is tampering, not damage.
void requireStoredUnderOwnIds(const std::vector<StoredSecretEnvelope>& records,
                              const std::vector<std::string>& accounts) {
    if (accounts.size() != records.size()) throw HushwardenError(Code::secretCatalogIntegrityFailure);
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].envelope.metadata.id.uuidString() != accounts[i]) {
            throw HushwardenError(Code::secretCatalogIntegrityFailure);
        }
    }
}

std::vector<SecretMetadata> validateAll(const std::vector<StoredSecretEnvelope>& records, bool allowingLegacy) {
    std::vector<SecretEnvelope> envelopes;
    envelopes.reserve(records.size());
    for (const auto& record : records) envelopes.push_back(record.envelope);
    return EnvelopeItems::validate(envelopes, allowingLegacy);
}

}  // namespace

EnvelopeItemList EnvelopeItems::readAll(const SecretStoreLock&) {
    HeldItemList read = items_.holdAll(SecretStoreItems::envelopeService, SecretStoreLimits::maximumRecordCount,
                                       SecretStoreLimits::maximumEnvelopeByteCount);
    ItemListResult& result = read.list;
    if (result.status == KeychainStatus::itemNotFound) return {};
    if (result.status != KeychainStatus::success) throw HushwardenError::keychain(result.status);
    checkCountAndSizes(result.items);
    return EnvelopeItemList{std::move(result.items), std::move(result.accounts), std::move(read.held)};
}

std::vector<StoredSecretEnvelope> EnvelopeItems::decode(const std::vector<SecretBytes>& items, bool allowingLegacy) {
    checkCountAndSizes(items);
    std::vector<StoredSecretEnvelope> records = decodeEach(items);
    (void)validateAll(records, allowingLegacy);
    return records;
}

std::vector<StoredSecretEnvelope> EnvelopeItems::decode(const EnvelopeItemList& list, bool allowingLegacy) {
    checkCountAndSizes(list.items);
    std::vector<StoredSecretEnvelope> records = decodeEach(list.items);
    requireStoredUnderOwnIds(records, list.accounts);
    (void)validateAll(records, allowingLegacy);
    return records;
}

void EnvelopeItems::write(const SecretStoreLock&, const StoredSecretEnvelope& record, bool update) {
    const std::string account = record.envelope.metadata.id.uuidString();
    const std::string& label = record.envelope.metadata.name;
    const std::int32_t status =
        update ? items_.update(SecretStoreItems::envelopeService, account, label, record.encoded)
               : items_.add(SecretStoreItems::envelopeService, account, label,
                            ItemAccessibility::whenUnlockedThisDeviceOnly, record.encoded);
    if (status != KeychainStatus::success) throw HushwardenError::keychain(status);
}

void EnvelopeItems::remove(const SecretStoreLock&, const Uuid& secretID) {
    SecretStoreItems::deleteKeychainItem(items_, SecretStoreItems::envelopeService, secretID.uuidString());
}

bool EnvelopeItems::holds(const SecretStoreLock&, const StoredSecretEnvelope& record) {
    const ItemCopyResult result = items_.copy(SecretStoreItems::envelopeService, record.envelope.metadata.id.uuidString(),
                                              SecretStoreLimits::maximumEnvelopeByteCount);
    if (result.status != KeychainStatus::success || !result.item) return false;
    const std::span<const unsigned char> stored = result.item->data.expose();
    return std::equal(stored.begin(), stored.end(), record.encoded.begin(), record.encoded.end());
}

std::vector<SecretMetadata> EnvelopeItems::validate(const std::vector<SecretEnvelope>& envelopes,
                                                    bool allowingLegacy) {
    if (envelopes.size() > SecretStoreLimits::maximumRecordCount) malformed();
    std::set<Uuid> seenIds;
    std::vector<SecretMetadata> metadata;
    metadata.reserve(envelopes.size());
    for (const auto& envelope : envelopes) {
        validateEnvelope(envelope, allowingLegacy, seenIds);
        metadata.push_back(envelope.metadata);
    }
    try {
        (void)SecretScopeConflictPolicy::validateActiveScopes(metadata);
    } catch (const HushwardenError&) {
        malformed();
    }
    return metadata;
}

}  // namespace hushwarden
