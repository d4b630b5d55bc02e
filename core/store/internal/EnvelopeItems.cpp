// The envelope items: the capped read of all of them, the checks every stored envelope
// passes, and the one-item writes.

#include "core/store/internal/EnvelopeItems.h"

#include <algorithm>
#include <set>

#include "core/model/ActivationRules.h"
#include "core/model/EnvironmentVariableName.h"
#include "core/model/HushwardenError.h"
#include "core/model/MetadataRules.h"

namespace hushwarden {

namespace {

using Code = HushwardenError::Code;

// Gives every structural defect the same error code. Since it never returns, the checks below can
// rely on what the earlier ones established.
[[noreturn]] void malformed() { throw HushwardenError(Code::malformedKeychainItem); }

// Both bounds are inclusive. The upper one is the limit for a whole envelope, so it is only a
// coarse cap on the sealed part.
bool sealedValueSizeIsValid(std::size_t size) noexcept {
    return size >= SecretStoreLimits::minimumSealedValueByteCount && size <= SecretStoreLimits::maximumEnvelopeByteCount;
}

// The per-envelope checks, in their fixed order: the first failing one decides.
void validateEnvelope(const SecretEnvelope& envelope, bool allowingLegacy, std::set<Uuid>& seenIds) {
    // Versions 1 and 2 are known but old: they pass only if the caller allows them and otherwise
    // get their own error code. Any other version that is not the current one is malformed,
    // whatever the caller allows.
    const bool legacy = envelope.version == 1 || envelope.version == 2;
    if (envelope.version != SecretEnvelope::currentVersion) {
        if (!legacy) malformed();
        if (!allowingLegacy) throw HushwardenError(Code::legacyEnvelopeUnsupported);
    }
    const SecretMetadata& metadata = envelope.metadata;
    // Dates must have a wire form: finite, not before 1970, within 2^63 milliseconds.
    try {
        (void)SecretMetadataDatePolicy::millisecondsSince1970(metadata.createdAt);
        // The converted number is thrown away; the call matters only because it throws for a date
        // that cannot be written.
        if (metadata.expiresAt) (void)SecretMetadataDatePolicy::millisecondsSince1970(*metadata.expiresAt);
    } catch (const HushwardenError&) {
        malformed();
    }
    if (!EnvironmentVariableName::matchesSyntax(metadata.name)) malformed();
    if (metadata.note && !SecretNotePolicy::isValid(std::string_view(*metadata.note))) malformed();
    // The set is shared by all envelopes of one list, so the second envelope with the same id
    // fails here.
    if (!seenIds.insert(metadata.id).second) malformed();
    // Zero is never a valid stored revision, which is why a revision must not wrap around.
    if (metadata.recordRevision == 0) malformed();
    if (envelope.ephemeralPublicKey.size() != SecretStoreLimits::ephemeralPublicKeyByteCount) malformed();
    if (!sealedValueSizeIsValid(envelope.sealedValue.size())) malformed();
    // The key and the sealed value of the unlocked copy come together or not at all. This has to
    // be tested before the sizes below, which dereference both.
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

// Runs before anything is parsed, so an oversized list or item is turned away without the cost of
// decoding it.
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
        // Keeps the exact bytes that were read and hashes those, not a fresh encoding of the
        // parsed envelope. Later comparisons with the stored item depend on byte equality.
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
    // The lists are matched by position, so a different length already means that some record
    // cannot be tied to its account.
    if (accounts.size() != records.size()) throw HushwardenError(Code::secretCatalogIntegrityFailure);
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].envelope.metadata.id.uuidString() != accounts[i]) {
            throw HushwardenError(Code::secretCatalogIntegrityFailure);
        }
    }
}

// The checks of validate over any list of envelopes, without copying them.
template <class Envelopes, class EnvelopeOf>
std::vector<SecretMetadata> validateEach(const Envelopes& envelopes, EnvelopeOf envelopeOf, bool allowingLegacy) {
    // Repeats the count limit because envelopes passed to validate have not gone through
    // checkCountAndSizes.
    if (envelopes.size() > SecretStoreLimits::maximumRecordCount) malformed();
    std::set<Uuid> seenIds;
    std::vector<SecretMetadata> metadata;
    metadata.reserve(envelopes.size());
    for (const auto& item : envelopes) {
        const SecretEnvelope& envelope = envelopeOf(item);
        validateEnvelope(envelope, allowingLegacy, seenIds);
        metadata.push_back(envelope.metadata);
    }
    // Looks at the list as a whole once each envelope has passed by itself. Only a thrown error
    // counts here; the returned result is not used.
    try {
        (void)SecretScopeConflictPolicy::validateActiveScopes(metadata);
    } catch (const HushwardenError&) {
        malformed();
    }
    // The metadata is in the order of the input.
    return metadata;
}

std::vector<SecretMetadata> validateAll(const std::vector<StoredSecretEnvelope>& records, bool allowingLegacy) {
    // The explicit reference return type matters: without it the lambda would return a copy of
    // each envelope.
    return validateEach(
        records, [](const StoredSecretEnvelope& record) -> const SecretEnvelope& { return record.envelope; },
        allowingLegacy);
}

}  // namespace

// The unnamed lock parameter is never used; it makes the caller show that it holds the store lock.
EnvelopeItemList EnvelopeItems::readAll(const SecretStoreLock&) {
    HeldItemList read = items_.holdAll(SecretStoreItems::envelopeService, SecretStoreLimits::maximumRecordCount,
                                       SecretStoreLimits::maximumEnvelopeByteCount);
    // A reference into the read, so the items, the accounts and what is held with them can all be
    // moved out together at the end.
    ItemListResult& result = read.list;
    // A store without any envelope item is an empty list, not an error.
    if (result.status == KeychainStatus::itemNotFound) return {};
    if (result.status != KeychainStatus::success) throw HushwardenError::keychain(result.status);
    checkCountAndSizes(result.items);
    return EnvelopeItemList{std::move(result.items), std::move(result.accounts), std::move(read.held)};
}

// For bytes that come without account names: everything is checked except that each record is
// stored under its own id.
std::vector<StoredSecretEnvelope> EnvelopeItems::decode(const std::vector<SecretBytes>& items, bool allowingLegacy) {
    checkCountAndSizes(items);
    std::vector<StoredSecretEnvelope> records = decodeEach(items);
    (void)validateAll(records, allowingLegacy);
    return records;
}

std::vector<StoredSecretEnvelope> EnvelopeItems::decode(const EnvelopeItemList& list, bool allowingLegacy) {
    checkCountAndSizes(list.items);
    std::vector<StoredSecretEnvelope> records = decodeEach(list.items);
    // Comes before validation so that a misplaced item is reported as an integrity failure. If the
    // file of record A is copied to account B, both items carry A's id; validating first would
    // stop at the duplicate and call it malformed.
    requireStoredUnderOwnIds(records, list.accounts);
    (void)validateAll(records, allowingLegacy);
    return records;
}

// Gives the same checks as decode but reuses records parsed by an earlier read. Only parsing and
// hashing are skipped; the id check and the full validation run every time, because a record is
// remembered before it has been validated.
std::vector<StoredSecretEnvelope> EnvelopeItems::decodeRead(const EnvelopeItemList& list, bool allowingLegacy) {
    checkCountAndSizes(list.items);
    // The remembering variant indexes the accounts by item position, so lists of unequal length
    // take the plain path and are then refused by the id check.
    std::vector<StoredSecretEnvelope> records =
        list.accounts.size() == list.items.size() ? decodeEachRemembering(list) : decodeEach(list.items);
    requireStoredUnderOwnIds(records, list.accounts);
    (void)validateAll(records, allowingLegacy);
    return records;
}

std::vector<StoredSecretEnvelope> EnvelopeItems::decodeEachRemembering(const EnvelopeItemList& list) {
    // Enough for a store of small values many times over; beyond it, envelopes are simply
    // parsed on every read.
    constexpr std::size_t rememberedBytes = std::size_t{1} << 20;
    std::vector<StoredSecretEnvelope> records;
    records.reserve(list.items.size());
    // Built anew on each read, so records that are no longer in the store drop out of memory when
    // it replaces decoded_.
    std::map<std::string, Decoded, std::less<>> kept;
    std::size_t keptBytes = 0;
    // Held for the whole loop, since entries are moved out of decoded_ along the way. If an
    // envelope fails to parse, the entries already moved are lost and decoded_ keeps the rest,
    // which costs only a new parse later.
    const std::lock_guard lock(decodedMutex_);
    for (std::size_t i = 0; i < list.items.size(); ++i) {
        const std::span<const unsigned char> bytes = list.items[i].expose();
        const std::string& account = list.accounts[i];
        auto known = decoded_.find(account);
        // The account alone is not enough for a hit: all bytes must be equal, so a changed item is
        // always parsed again.
        if (known != decoded_.end() && std::equal(bytes.begin(), bytes.end(), known->second.record.encoded.begin(),
                                                  known->second.record.encoded.end())) {
            records.push_back(known->second.record);
            keptBytes += bytes.size();
            // Moves the map node instead of copying it, which also keeps the associated data
            // already worked out for this record.
            kept.insert(decoded_.extract(known));
            continue;
        }
        StoredSecretEnvelope record;
        record.envelope = SecretEnvelope::decode(list.items[i].exposeText());
        record.encoded.assign(bytes.begin(), bytes.end());
        record.digest = Sha256::hash(bytes);
        records.push_back(record);
        // The budget of 1 MiB is tested for newly parsed records, counting the bytes kept so far.
        // With 1,000,000 bytes kept, a record of 40,000 still fits (1,040,000 of 1,048,576), while
        // one of 50,000 is returned but not remembered.
        if (keptBytes + bytes.size() <= rememberedBytes && !kept.contains(account)) {
            keptBytes += bytes.size();
            // The associated data starts out empty and is filled in by associatedData on first
            // use.
            kept.try_emplace(account, Decoded{std::move(record), {}, {}});
        }
    }
    decoded_ = std::move(kept);
    return records;
}

// Returns the associated data for the primary value or for the unlocked copy, working each out at
// most once while the record is remembered. The result is a copy, so it stays valid after the lock
// is released and the entry is gone.
std::vector<unsigned char> EnvelopeItems::associatedData(const StoredSecretEnvelope& record, bool copy) {
    {
        const std::lock_guard lock(decodedMutex_);
        const auto known = decoded_.find(record.envelope.metadata.id.uuidString());
        // Compares the full bytes because the same id can belong to an older or newer revision,
        // whose associated data must not be handed out for this one.
        if (known != decoded_.end() && known->second.record.encoded == record.encoded) {
            std::vector<unsigned char>& data = copy ? known->second.copyData : known->second.primaryData;
            if (data.empty()) {
                data =
                    copy ? record.envelope.unlockedAssociatedDataEncoding() : record.envelope.associatedDataEncoding();
            }
            return data;
        }
    }
    // Reached when the record is not remembered or has other bytes; the result is computed without
    // the lock and not stored.
    return copy ? record.envelope.unlockedAssociatedDataEncoding() : record.envelope.associatedDataEncoding();
}

void EnvelopeItems::write(const SecretStoreLock&, const StoredSecretEnvelope& record, bool update) {
    // The account is taken from the record itself, which is what the id check expects on the next
    // read.
    const std::string account = record.envelope.metadata.id.uuidString();
    const std::string& label = record.envelope.metadata.name;
    // The accessibility is passed only when the item is added; an update sends just the label and
    // the bytes.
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
    // False also covers an item that is absent or cannot be read, so it means "not confirmed"
    // rather than "different".
    if (result.status != KeychainStatus::success || !result.item) return false;
    const std::span<const unsigned char> stored = result.item->data.expose();
    // Giving both ends makes a difference in length count as unequal, so a stored item that merely
    // begins with the expected bytes does not match.
    return std::equal(stored.begin(), stored.end(), record.encoded.begin(), record.encoded.end());
}

// For envelopes that are not tied to stored items: the same checks as for a read, but with no
// account or encoded size to compare.
std::vector<SecretMetadata> EnvelopeItems::validate(const std::vector<SecretEnvelope>& envelopes,
                                                    bool allowingLegacy) {
    return validateEach(
        envelopes, [](const SecretEnvelope& envelope) -> const SecretEnvelope& { return envelope; }, allowingLegacy);
}

}  // namespace hushwarden
