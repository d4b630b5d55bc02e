// The copies and the key of the while-unlocked level: whether the level is complete, the
// removal of what an interrupted change of level left behind, and the plan of a change.

#include "core/store/internal/WhileUnlockedMaterial.h"

#include <algorithm>

#include "core/model/HushwardenError.h"
#include "core/store/internal/EnvelopeSealer.h"
#include "platform/crypto/ConstantTime.h"

namespace hushwarden {

namespace {

using Code = HushwardenError::Code;
using Level = SecretReleaseProtectionLevel;
using Step = ReleaseProtectionMigrationStep;

[[noreturn]] void integrityFailure() { throw HushwardenError(Code::secretCatalogIntegrityFailure); }
[[noreturn]] void unavailable() { throw HushwardenError(Code::releaseProtectionUnavailable); }

// Orders ids by their text form and refuses duplicates: [B, A] becomes [A, B], while [A, B, A]
// throws. Each text is made once, up front, not at every comparison.
void sortUnique(std::vector<Uuid>& ids) {
    std::vector<std::pair<std::string, Uuid>> keyed;
    keyed.reserve(ids.size());
    for (const auto& id : ids) keyed.emplace_back(id.uuidString(), id);
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto sameId = [](const auto& a, const auto& b) { return a.first == b.first; };
    // Sorting has put equal texts side by side, so one pass over neighbours finds a repeat. This
    // runs before the write-back, so ids is unchanged when it throws.
    if (std::adjacent_find(keyed.begin(), keyed.end(), sameId) != keyed.end()) integrityFailure();
    for (std::size_t i = 0; i < keyed.size(); ++i) ids[i] = keyed[i].second;
}

std::vector<unsigned char> publicKeyDigest(const DeviceKey& key) {
    const Sha256Digest digest = Sha256::hash(key.publicKeyBytes());
    return {digest.begin(), digest.end()};
}

}  // namespace

// Checks settings, copies and key without opening a copy; verifyReadiness goes further and opens
// each one.
void WhileUnlockedMaterial::validateState(const SecretStoreLock& lock, const VerifiedSecretState& state) {
    const auto& settings = state.snapshot().releaseProtection;
    if (!settings || settings->level != SecretReleaseProtectionLevel::whileUnlocked) {
        throw HushwardenError(Code::releaseProtectionUnavailable);
    }
    // The match is exact in both directions: an active record without a copy fails, and so does an
    // inactive record that still has one.
    for (const auto& record : state.records()) {
        const bool active = record.envelope.metadata.isActive;
        if (active != record.envelope.hasUnlockedCopy()) throw HushwardenError(Code::releaseProtectionUnavailable);
    }
    const auto& digest = settings->unlockedKeyPublicKeyDigest;
    (void)keys_.loadWhileUnlocked(lock, digest ? std::optional<std::span<const unsigned char>>(*digest) : std::nullopt);
}

VerifiedSecretState WhileUnlockedMaterial::removeAll(const SecretStoreLock& lock, VerifiedSecretState state) {
    // The ids are collected first because each removal replaces state, which would invalidate a
    // loop running over its records.
    std::vector<Uuid> withCopy;
    for (const auto& record : state.records()) {
        if (record.envelope.hasUnlockedCopy()) withCopy.push_back(record.envelope.metadata.id);
    }
    // Each commit must build on the state the previous one left. With three copies at generation
    // 7, the removals commit generations 8, 9 and 10.
    for (const auto& id : withCopy) state = removeCopy(lock, id, state);
    // The key goes last, and also when there was no copy. If a removal throws, the key stays and a
    // later call continues with the copies that remain.
    keys_.deleteWhileUnlocked(lock);
    return state;
}

VerifiedSecretState WhileUnlockedMaterial::removeCopy(const SecretStoreLock& lock, const Uuid& secretID,
                                                      const VerifiedSecretState& state) {
    const auto& records = state.records();
    const auto found = std::find_if(records.begin(), records.end(), [&](const StoredSecretEnvelope& record) {
        return record.envelope.metadata.id == secretID;
    });
    // A second call for the same id therefore throws instead of doing nothing.
    if (found == records.end() || !found->envelope.hasUnlockedCopy()) {
        throw HushwardenError(Code::secretCatalogIntegrityFailure);
    }
    // Built field by field so that the copy is left behind. The sealed value is carried over as it
    // is, so nothing is decrypted here. A field added to SecretEnvelope must be carried over here
    // too, or this rewrite drops it.
    SecretEnvelope envelope;
    envelope.version = found->envelope.version;
    envelope.metadata = found->envelope.metadata;
    envelope.ephemeralPublicKey = found->envelope.ephemeralPublicKey;
    envelope.sealedValue = found->envelope.sealedValue;
    const StoredSecretEnvelope rewritten = StoredSecretEnvelope::encoding(std::move(envelope));

    std::vector<StoredSecretEnvelope> newRecords = records;
    // The list was copied from records, so the position found there is valid here too, and the
    // record keeps its place.
    newRecords[static_cast<std::size_t>(found - records.begin())] = rewritten;
    loader_.commit(lock, state, newRecords, [&] { envelopes_.write(lock, rewritten, true); });
    // commit returns no state, so the new one is loaded from the store.
    return loader_.load(lock);
}

// Only builds the list; nothing is changed here. For active A and B with a leftover copy on B,
// going to whileUnlocked gives: remove B, delete key, create key, add A, add B, commit policy.
std::vector<ReleaseProtectionMigrationStep> WhileUnlockedMaterial::migrationPlan(
    Level from, Level to, std::vector<Uuid> activeSecretIds, std::vector<Uuid> unlockedCopySecretIds) {
    sortUnique(activeSecretIds);
    sortUnique(unlockedCopySecretIds);
    std::vector<Step> plan;
    const auto removeCopies = [&] {
        for (const auto& id : unlockedCopySecretIds) plan.push_back(Step::removeUnlockedCopy(id));
    };
    if (from == Level::requireConfirmation && to == Level::whileUnlocked) {
        // Leftovers of an interrupted earlier change go first, with the old key, so every
        // copy the new settings vouch for is sealed to the key they name.
        removeCopies();
        plan.push_back(Step::deleteUnlockedKey());
        plan.push_back(Step::createUnlockedKey());
        for (const auto& id : activeSecretIds) plan.push_back(Step::addUnlockedCopy(id));
        // Last, so that an interrupted change still has requireConfirmation in the settings, and
        // its leftovers can be cleared by the plan from that level to itself.
        plan.push_back(Step::commitPolicy());
    } else if (from == Level::whileUnlocked && to == Level::requireConfirmation) {
        // The key goes before the level changes: from that moment no copy can be opened,
        // even if the rest of the change never happens.
        plan.push_back(Step::deleteUnlockedKey());
        plan.push_back(Step::commitPolicy());
        removeCopies();
    } else if (from == Level::requireConfirmation && to == Level::requireConfirmation) {
        removeCopies();
        plan.push_back(Step::deleteUnlockedKey());
    }
    // From whileUnlocked to whileUnlocked no branch matches and the plan is empty, though
    // duplicate ids have still been refused.
    return plan;
}

void WhileUnlockedMaterial::verifyReadiness(const SecretStoreLock& lock, const VerifiedSecretState& state,
                                            const DeviceKeyAgreementKey* unlockedKey,
                                            const std::optional<SecretReleaseProtectionSettings>& given) {
    const std::optional<SecretReleaseProtectionSettings>& settings = given ? given : state.snapshot().releaseProtection;
    if (!settings || settings->level != Level::whileUnlocked) unavailable();
    for (const auto& record : state.records()) {
        if (record.envelope.hasUnlockedCopy() != record.envelope.metadata.isActive) unavailable();
    }
    const auto& digest = settings->unlockedKeyPublicKeyDigest;
    // Declared outside the branch because unlockedKey may point into it until the last copy is
    // opened.
    std::unique_ptr<DeviceKeyAgreementKey> loaded;
    if (unlockedKey == nullptr) {
        loaded = keys_.loadWhileUnlocked(lock,
                                         digest ? std::optional<std::span<const unsigned char>>(*digest) : std::nullopt);
        unlockedKey = loaded.get();
    }
    // A key handed in by the caller has not been through loadWhileUnlocked, so the digest is
    // compared here for both sources. Settings without a digest fail.
    if (!digest || !constantTimeEqual(publicKeyDigest(*unlockedKey), *digest)) unavailable();
    // Inactive records can be skipped: the loop above has shown that they hold no copy.
    for (const auto& record : state.records()) {
        if (record.envelope.metadata.isActive) (void)EnvelopeSealer::openCopy(record.envelope, *unlockedKey);
    }
}

}  // namespace hushwarden
