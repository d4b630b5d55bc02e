// The signed catalog: signature, verification, the signed write with read-back, the match
// of the records against a snapshot and the resolution of an interrupted change.

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <new>
#include <set>
#include <string_view>
#include <utility>

#include "core/model/HushwardenError.h"
#include "core/store/internal/SignedCatalog.h"
#include "platform/crypto/ConstantTime.h"

namespace hushwarden {

namespace {

using Code = HushwardenError::Code;

[[noreturn]] void integrityFailure() { throw HushwardenError(Code::secretCatalogIntegrityFailure); }

std::vector<unsigned char> signedMessage(std::span<const unsigned char> signedContent) {
    std::vector<unsigned char> message(secretCatalogDomainLabel.size() + signedContent.size());
    const auto content = std::copy(secretCatalogDomainLabel.begin(), secretCatalogDomainLabel.end(), message.begin());
    std::copy(signedContent.begin(), signedContent.end(), content);
    return message;
}

std::string_view textOf(std::span<const unsigned char> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool sameBytes(std::span<const unsigned char> a, std::span<const unsigned char> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

std::vector<unsigned char> publicKeyDigest(const DeviceKey& key) {
    const Sha256Digest digest = Sha256::hash(key.publicKeyBytes());
    return {digest.begin(), digest.end()};
}

// The entries and the settings of one snapshot.
void validateSnapshot(const SecretCatalogSnapshot& snapshot) {
    SignedCatalog::validateEntries(snapshot.entries);
    if (snapshot.releaseProtection) snapshot.releaseProtection->validate();
}

// The flag may only go from true to false, and a present flag may never be dropped: a
// change must not hide that some name still has several active alternatives.
void validateFlagTransition(const SecretCatalogTransition& transition) {
    const auto& before = transition.oldSnapshot.legacyActiveScopeCompatibility;
    const auto& after = transition.newSnapshot.legacyActiveScopeCompatibility;
    if (before && !after) integrityFailure();
    if (before && after && !*before && *after) integrityFailure();
}

bool isWhileUnlocked(const SecretCatalogSnapshot& snapshot) {
    return snapshot.releaseProtection && snapshot.releaseProtection->level == SecretReleaseProtectionLevel::whileUnlocked;
}

}  // namespace

// Every check of verify that the bytes alone decide, in verify's order. Throws what
// verify throws for them.
SignedCatalog::CheckedForm SignedCatalog::checkForm(std::span<const unsigned char> data) {
    SignedSecretCatalog catalog = SignedSecretCatalog::decode(textOf(data));
    // One catalog has exactly one byte form: re-encoding what was decoded must give
    // back the stored bytes, so no reordered, padded or extended copy is accepted.
    if (!sameBytes(catalog.canonicalEncoding(), data)) integrityFailure();
    if (catalog.signature.size() != kP256SignatureSize) integrityFailure();
    SecretCatalogContent content = SecretCatalogContent::decode(textOf(catalog.signedContent));
    if (!sameBytes(content.canonicalEncoding(), catalog.signedContent)) integrityFailure();
    validateContent(content);
    return {{data.begin(), data.end()},
            signedMessage(catalog.signedContent),
            std::move(catalog.signature),
            std::move(content)};
}

// The checks that involve the key: made on every verification.
void SignedCatalog::checkSignature(const CheckedForm& form, const DeviceSigningKey& signingKey) {
    if (!signingKey.publicKey().verify(form.signedMessage, form.signature)) integrityFailure();
    if (!constantTimeEqual(publicKeyDigest(signingKey), form.content.signingPublicKeyDigest)) integrityFailure();
}

template <class Body>
auto SignedCatalog::verifying(Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const HushwardenError&) {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        // Malformed JSON, Base64 or signature: whatever the cause, the catalog is not ours.
        integrityFailure();
    }
}

SecretCatalogContent SignedCatalog::verify(std::span<const unsigned char> data, const DeviceSigningKey& signingKey) {
    return verifying([&] {
        CheckedForm form = checkForm(data);
        checkSignature(form, signingKey);
        return std::move(form.content);
    });
}

SecretCatalogContent SignedCatalog::verifyRead(std::span<const unsigned char> data,
                                               const DeviceSigningKey& signingKey) {
    return verifying([&] {
        if (!checkedForm_ || !sameBytes(checkedForm_->data, data)) {
            checkedForm_.reset();
            checkedForm_ = checkForm(data);
        }
        checkSignature(*checkedForm_, signingKey);
        return checkedForm_->content;
    });
}

void SignedCatalog::clearLeftoversOnce() noexcept {
    if (std::exchange(leftoversCleared_, true)) return;
    namespace Items = SecretStoreItems;
    // Every service of the store's is written under the store's lock only, so that none of
    // these can be a write under way; a sealed envelope's would otherwise stay until that
    // variable's next change, and a key's until the key is next replaced.
    for (const std::string_view service :
         {Items::catalogService, Items::envelopeService, Items::signingKeyService, Items::masterKeyService}) {
        items_.clearLeftovers(service);
    }
}

std::optional<SecretBytes> SignedCatalog::read(const SecretStoreLock&) {
    namespace Items = SecretStoreItems;
    clearLeftoversOnce();
    lastRead_.clear();
    lastHeld_.reset();
    std::optional<SecretBytes> data =
        Items::readKeychainData(items_, Items::catalogService, Items::catalogAccount, Items::catalogItemCap);
    if (data) lastRead_.assign(data->expose().begin(), data->expose().end());
    return data;
}

std::optional<SecretBytes> SignedCatalog::readHolding(const SecretStoreLock& lock) {
    namespace Items = SecretStoreItems;
    clearLeftoversOnce();
    HeldItem held = items_.holdItem(Items::catalogService, Items::catalogAccount, Items::catalogItemCap);
    // Anything but a sound item within its cap is read the plain way, so that read's
    // answer and failures stay the ones reported.
    if (held.copy.status != KeychainStatus::success || !held.copy.item || !held.held ||
        held.copy.item->data.size() > Items::catalogItemCap) {
        return read(lock);
    }
    SecretBytes& data = held.copy.item->data;
    lastRead_.assign(data.expose().begin(), data.expose().end());
    lastHeld_ = std::move(held.held);
    return std::move(data);
}

void SignedCatalog::write(const SecretStoreLock& lock, const SecretCatalogState& state,
                          const DeviceSigningKey& signingKey, bool replace, ReadBack readBack,
                          Durability durability) {
    SecretCatalogContent content;
    content.signingPublicKeyDigest = publicKeyDigest(signingKey);
    content.state = state;
    // A content that would not verify is never written.
    validateContent(content);

    SignedSecretCatalog catalog;
    catalog.signedContent = content.canonicalEncoding();
    const P256Signature signature = signingKey.signature(signedMessage(catalog.signedContent));
    catalog.signature.assign(signature.begin(), signature.end());
    const std::vector<unsigned char> data = catalog.canonicalEncoding();
    if (data.size() > SecretStoreItems::catalogItemCap) integrityFailure();
    // Checked before the write, so a signature the next load would refuse never lands;
    // the read-back below then proves these very bytes are what the item holds.
    if (readBack == ReadBack::signature &&
        !signingKey.publicKey().verify(signedMessage(catalog.signedContent), catalog.signature)) {
        integrityFailure();
    }

    namespace Items = SecretStoreItems;
    const std::int32_t status =
        !replace ? items_.add(Items::catalogService, Items::catalogAccount, Items::catalogLabel,
                              ItemAccessibility::whenUnlockedThisDeviceOnly, data)
        : durability == Durability::now
            ? items_.update(Items::catalogService, Items::catalogAccount, Items::catalogLabel, data)
            : items_.updateUntilNextWrite(Items::catalogService, Items::catalogAccount, Items::catalogLabel, data);
    if (status != KeychainStatus::success) throw HushwardenError::keychain(status);

    // The commit protocol depends on this write having landed as written: read it back.
    const std::optional<SecretBytes> stored = read(lock);
    if (!stored || !sameBytes(stored->expose(), data)) integrityFailure();
    if (readBack == ReadBack::signature) return;
    const SecretCatalogContent verified = verify(stored->expose(), signingKey);
    if (!(verified.state == state)) integrityFailure();
}

std::vector<SecretCatalogEntry> SignedCatalog::entries(const std::vector<StoredSecretEnvelope>& records) {
    if (records.size() > SecretStoreLimits::maximumRecordCount) integrityFailure();
    std::vector<std::pair<std::string, SecretCatalogEntry>> keyed;
    keyed.reserve(records.size());
    for (const auto& record : records) {
        const SecretMetadata& metadata = record.envelope.metadata;
        keyed.emplace_back(metadata.id.uuidString(),
                           SecretCatalogEntry{metadata.id, metadata.recordRevision,
                                              std::vector<unsigned char>(record.digest.begin(), record.digest.end())});
    }
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<SecretCatalogEntry> entries;
    entries.reserve(keyed.size());
    for (auto& [id, entry] : keyed) entries.push_back(std::move(entry));
    validateEntries(entries);
    return entries;
}

void SignedCatalog::validateEntries(const std::vector<SecretCatalogEntry>& entries) {
    if (entries.size() > SecretStoreLimits::maximumRecordCount) integrityFailure();
    std::string previous;
    for (const auto& entry : entries) {
        if (entry.recordRevision == 0 || entry.envelopeDigest.size() != kSha256DigestSize) integrityFailure();
        // Strictly ascending ids: one order, and no id twice.
        std::string id = entry.secretID.uuidString();
        if (!previous.empty() && !(previous < id)) integrityFailure();
        previous = std::move(id);
    }
}

void SignedCatalog::validateContent(const SecretCatalogContent& content) {
    if (content.formatVersion != SecretCatalogContent::currentFormatVersion ||
        content.schemaFloor != SecretCatalogContent::currentSchemaFloor ||
        content.signingPublicKeyDigest.size() != kSha256DigestSize) {
        integrityFailure();
    }
    if (content.state.isCommitted()) {
        validateSnapshot(content.state.committedSnapshot());
        return;
    }
    const SecretCatalogTransition& transition = content.state.transition();
    validateSnapshot(transition.oldSnapshot);
    validateSnapshot(transition.newSnapshot);
    if (transition.oldSnapshot.generation == std::numeric_limits<std::uint64_t>::max()) integrityFailure();
    if (transition.newSnapshot.generation != transition.oldSnapshot.generation + 1) integrityFailure();
    if (transition.oldSnapshot == transition.newSnapshot) integrityFailure();
    validateFlagTransition(transition);
}

SecretCatalogSnapshot SignedCatalog::resolvePreparedTransition(const SecretCatalogTransition& transition,
                                                              const std::vector<SecretCatalogEntry>& recordEntries) {
    validateSnapshot(transition.oldSnapshot);
    validateSnapshot(transition.newSnapshot);
    validateFlagTransition(transition);
    validateEntries(recordEntries);

    const bool matchesOld = recordEntries == transition.oldSnapshot.entries;
    const bool matchesNew = recordEntries == transition.newSnapshot.entries;
    if (matchesOld && !matchesNew) return transition.oldSnapshot;  // the item change never happened
    if (!matchesOld && matchesNew) return transition.newSnapshot;  // only the final write is missing
    if (matchesOld && matchesNew) {
        // A change of level, interrupted between its two writes. The records cannot tell
        // which side is true, so the side that releases only after confirmation wins:
        // an interruption never leaves the store more open than before.
        if (isWhileUnlocked(transition.oldSnapshot)) {
            if (!isWhileUnlocked(transition.newSnapshot)) return transition.newSnapshot;
        } else if (isWhileUnlocked(transition.newSnapshot)) {
            return transition.oldSnapshot;
        }
    }
    integrityFailure();
}

void SignedCatalog::validateRecords(const std::vector<StoredSecretEnvelope>& records,
                                    const SecretCatalogSnapshot& snapshot) {
    std::vector<SecretMetadata> metadata;
    metadata.reserve(records.size());
    for (const auto& record : records) metadata.push_back(record.envelope.metadata);
    const std::set<std::string> conflicting = SecretScopeConflictPolicy::validateActiveScopes(metadata);
    for (const auto& record : records) {
        if (record.envelope.version != SecretEnvelope::currentVersion) integrityFailure();
    }
    if (!(entries(records) == snapshot.entries)) integrityFailure();
    if (snapshot.legacyActiveScopeCompatibility && *snapshot.legacyActiveScopeCompatibility != !conflicting.empty()) {
        integrityFailure();
    }
}

}  // namespace hushwarden
