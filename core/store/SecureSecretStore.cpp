#include "core/store/SecureSecretStore.h"

#include <set>

#include "core/model/ActivationRules.h"
#include "core/model/EnvironmentVariableName.h"
#include "core/model/HushwardenError.h"
#include "core/model/MetadataRules.h"
#include "platform/files/LockFile.h"
#include "platform/files/SafeFiles.h"

namespace hushwarden {

namespace {

using Code = HushwardenError::Code;

[[noreturn]] void malformed() { throw HushwardenError(Code::malformedKeychainItem); }

bool sealedValueSizeIsValid(std::size_t size) noexcept {
    return size >= SecretStoreLimits::minimumSealedValueByteCount && size <= SecretStoreLimits::maximumEnvelopeByteCount;
}

// The per-envelope checks, in their fixed order: the first failing one decides.
void validateEnvelope(const SecretEnvelope& envelope, bool allowingLegacy, std::set<Uuid>& seenIDs) {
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
    if (!seenIDs.insert(metadata.id).second) malformed();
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

}  // namespace

std::vector<SecretMetadata> VerifiedSecretState::metadata() const {
    std::vector<SecretMetadata> result;
    result.reserve(records_.size());
    for (const auto& record : records_) result.push_back(record.envelope.metadata);
    return result;
}

// ---- Frame ----

SecureSecretStore::SecureSecretStore(ItemStore& items, DeviceKeyBackend& deviceKeys,
                                     DeviceOwnerAuthenticator& authenticator, HushwardenPaths::Layout layout,
                                     MainActorExecutor mainActor)
    : items_(items),
      deviceKeys_(deviceKeys),
      authenticator_(authenticator),
      layout_(std::move(layout)),
      mainActor_(std::move(mainActor)) {}

bool SecureSecretStore::isDeviceKeyStorageAvailable() noexcept { return deviceKeys_.isAvailable(); }

SecretStoreLock SecureSecretStore::acquireStoreLock() {
    UniqueFd folder;
    try {
        // Walked from "/" without following links; only the last folder is created, the
        // support root above it is made by the single-instance lock at start-up.
        const UniqueFd supportRoot = SafeFiles::openAbsoluteDirectory(layout_.supportRootDirectory());
        folder = SafeFiles::ensureDirectoryAt(supportRoot, HushwardenPaths::applicationSupportName, 0700);
    } catch (const SafeFilesError&) {
        throw HushwardenError(Code::secretCatalogIntegrityFailure);
    }
    // Never waits: a contender fails at once rather than queueing behind an open prompt.
    std::optional<FileLock> lock;
    try {
        lock = LockFile::tryExclusiveAt(folder, HushwardenPaths::secretCatalogLockName);
    } catch (const SafeFilesError&) {
        throw HushwardenError(Code::secretCatalogIntegrityFailure);
    }
    if (!lock) throw HushwardenError(Code::protectedStoreBusy);
    return SecretStoreLock(std::move(*lock));
}

std::optional<SecretBytes> SecureSecretStore::readKeychainData(const SecretStoreLock&, std::string_view service,
                                                               std::string_view account, std::size_t cap) {
    return SecretStoreItems::readKeychainData(items_, service, account, cap);
}

std::vector<SecretBytes> SecureSecretStore::readEnvelopeItems(const SecretStoreLock&) {
    ItemListResult result = items_.copyAll(SecretStoreItems::envelopeService, maximumRecordCount,
                                           maximumEnvelopeByteCount);
    if (result.status == KeychainStatus::itemNotFound) return {};
    if (result.status != KeychainStatus::success) throw HushwardenError::keychain(result.status);
    if (result.items.size() > maximumRecordCount) malformed();
    for (const auto& item : result.items) {
        if (item.size() > maximumEnvelopeByteCount) malformed();
    }
    return std::move(result.items);
}

std::vector<StoredSecretEnvelope> SecureSecretStore::decodeStoredEnvelopes(const std::vector<SecretBytes>& items,
                                                                         bool allowingLegacy) {
    if (items.size() > maximumRecordCount) malformed();
    for (const auto& item : items) {
        if (item.size() > maximumEnvelopeByteCount) malformed();
    }
    std::vector<StoredSecretEnvelope> records;
    records.reserve(items.size());
    for (const auto& item : items) {
        StoredSecretEnvelope record;
        record.envelope = SecretEnvelope::decode(item.exposeText());
        record.encoded.assign(item.expose().begin(), item.expose().end());
        record.digest = Sha256::hash(item.expose());
        records.push_back(std::move(record));
    }
    std::vector<SecretEnvelope> envelopes;
    envelopes.reserve(records.size());
    for (const auto& record : records) envelopes.push_back(record.envelope);
    (void)validateEnvelopes(envelopes, allowingLegacy);
    return records;
}

void SecureSecretStore::writeEnvelopeItem(const SecretStoreLock&, const StoredSecretEnvelope& record, bool update) {
    const std::string account = record.envelope.metadata.id.uuidString();
    const std::string& label = record.envelope.metadata.name;
    const std::int32_t status =
        update ? items_.update(SecretStoreItems::envelopeService, account, label, record.encoded)
               : items_.add(SecretStoreItems::envelopeService, account, label,
                            ItemAccessibility::whenUnlockedThisDeviceOnly, record.encoded);
    if (status != KeychainStatus::success) throw HushwardenError::keychain(status);
}

void SecureSecretStore::deleteEnvelopeItem(const SecretStoreLock&, const Uuid& secretID) {
    SecretStoreItems::deleteKeychainItem(items_, SecretStoreItems::envelopeService, secretID.uuidString());
}

std::vector<SecretMetadata> SecureSecretStore::validateEnvelopes(const std::vector<SecretEnvelope>& envelopes,
                                                                 bool allowingLegacy) {
    if (envelopes.size() > maximumRecordCount) malformed();
    std::set<Uuid> seenIDs;
    std::vector<SecretMetadata> metadata;
    metadata.reserve(envelopes.size());
    for (const auto& envelope : envelopes) {
        validateEnvelope(envelope, allowingLegacy, seenIDs);
        metadata.push_back(envelope.metadata);
    }
    try {
        (void)SecretScopeConflictPolicy::validateActiveScopes(metadata);
    } catch (const HushwardenError&) {
        malformed();
    }
    return metadata;
}

SecretBytes SecureSecretStore::decodePayload(const SecretBytes& plaintext, const SecretEnvelope& envelope) {
    SecretPayloadV3 payload = SecretPayloadV3::decode(plaintext.expose());
    if (payload.formatVersion != SecretPayloadV3::currentFormatVersion) malformed();
    // The plaintext repeats what it was sealed for: a value moved under other metadata,
    // or an older value replayed under a newer revision, does not open.
    if (!(payload.accessPolicy == envelope.metadata.accessPolicy)) malformed();
    if (payload.recordRevision != envelope.metadata.recordRevision) malformed();
    const std::string_view value = payload.value.exposeText();
    if (value.find('\0') != std::string_view::npos || value.size() > maximumValueByteCount) malformed();
    return std::move(payload.value);
}

}  // namespace hushwarden
