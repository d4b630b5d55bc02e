// The change of release-protection level: a plan of small steps, each committed on its
// own, ordered so that an interruption anywhere never leaves the store releasing more
// without a prompt than the level in force allows.

#include <algorithm>
#include <set>

#include "core/model/HushwardenError.h"
#include "core/store/SecureSecretStore.h"
#include "platform/crypto/ConstantTime.h"

namespace hushwarden {

namespace {

using Code = HushwardenError::Code;
using Level = SecretReleaseProtectionLevel;
using Step = ReleaseProtectionMigrationStep;
namespace Items = SecretStoreItems;

[[noreturn]] void integrityFailure() { throw HushwardenError(Code::secretCatalogIntegrityFailure); }
[[noreturn]] void unavailable() { throw HushwardenError(Code::releaseProtectionUnavailable); }

void sortUnique(std::vector<Uuid>& ids) {
    std::vector<std::pair<std::string, Uuid>> keyed;
    keyed.reserve(ids.size());
    for (const auto& id : ids) keyed.emplace_back(id.uuidString(), id);
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    const auto sameID = [](const auto& a, const auto& b) { return a.first == b.first; };
    if (std::adjacent_find(keyed.begin(), keyed.end(), sameID) != keyed.end()) integrityFailure();
    for (std::size_t i = 0; i < keyed.size(); ++i) ids[i] = keyed[i].second;
}

// The ids a plan is made from, in record order: A, the active records; B, the records
// whose envelope carries a copy.
struct PlanLists {
    std::vector<Uuid> active;
    std::vector<Uuid> withCopy;
};

PlanLists planListsOf(const VerifiedSecretState& state) {
    PlanLists lists;
    for (const auto& record : state.records()) {
        if (record.envelope.metadata.isActive) lists.active.push_back(record.envelope.metadata.id);
        if (record.envelope.hasUnlockedCopy()) lists.withCopy.push_back(record.envelope.metadata.id);
    }
    return lists;
}

std::vector<unsigned char> publicKeyDigest(const DeviceKey& key) {
    const Sha256Digest digest = Sha256::hash(key.publicKeyBytes());
    return {digest.begin(), digest.end()};
}

}  // namespace

// Dropped, keys and context included, when the call ends on any path. The master key
// borrows the context, so it is declared after it and goes first.
struct SecureSecretStore::MigrationRun {
    MigrationRun(VerifiedSecretState loaded, SecretReleaseProtectionSettings settings, Level targetLevel,
                 const AuthenticationContext* authenticated)
        : state(std::move(loaded)), current(std::move(settings)), target(targetLevel), context(authenticated) {}

    VerifiedSecretState state;
    SecretReleaseProtectionSettings current;
    Level target;
    const AuthenticationContext* context = nullptr;
    std::unique_ptr<DeviceKeyAgreementKey> whileUnlockedKey;
    std::optional<SecretReleaseProtectionSettings> pending;
    std::unique_ptr<DeviceKeyAgreementKey> masterKey;
};

std::vector<ReleaseProtectionMigrationStep> SecureSecretStore::releaseProtectionMigrationPlan(
    Level from, Level to, std::vector<Uuid> activeSecretIDs, std::vector<Uuid> unlockedCopySecretIDs) {
    sortUnique(activeSecretIDs);
    sortUnique(unlockedCopySecretIDs);
    std::vector<Step> plan;
    const auto removeCopies = [&] {
        for (const auto& id : unlockedCopySecretIDs) plan.push_back(Step::removeUnlockedCopy(id));
    };
    if (from == Level::requireConfirmation && to == Level::whileUnlocked) {
        // Leftovers of an interrupted earlier change go first, with the old key, so every
        // copy the new settings vouch for is sealed to the key they name.
        removeCopies();
        plan.push_back(Step::deleteUnlockedKey());
        plan.push_back(Step::createUnlockedKey());
        for (const auto& id : activeSecretIDs) plan.push_back(Step::addUnlockedCopy(id));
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
    return plan;
}

void SecureSecretStore::setReleaseProtection(Level target, std::string_view reason) {
    if (!isDeviceKeyStorageAvailable()) throw HushwardenError(Code::secureEnclaveUnavailable);

    const SecretStoreLock lock = acquireStoreLock();
    VerifiedSecretState state = loadVerifiedState(lock);
    const SecretReleaseProtectionSettings current = state.snapshot().effectiveReleaseProtection();
    if (target == Level::whileUnlocked && current.level != Level::whileUnlocked) requireNoConflictingNames(state);
    // The lists come from this state, before any prompt; under the lock nothing else can
    // change the records before the steps run, so the state is not loaded again.
    const PlanLists lists = planListsOf(state);

    if (target == current.level) {
        if (target == Level::whileUnlocked) {
            verifyWhileUnlockedReadiness(lock, state, nullptr, std::nullopt);
            return;
        }
        // Tidying needs no key and no prompt: it only removes material.
        MigrationRun run(std::move(state), current, target, nullptr);
        for (const auto& step : releaseProtectionMigrationPlan(current.level, target, lists.active, lists.withCopy)) {
            performReleaseProtectionStep(lock, step, run);
        }
        return;
    }

    const AuthenticationContext context = authenticate(reason);
    const std::vector<Step> plan = releaseProtectionMigrationPlan(current.level, target, lists.active, lists.withCopy);
    MigrationRun run(std::move(state), current, target, &context);
    for (const auto& step : plan) performReleaseProtectionStep(lock, step, run);

    if (target == Level::whileUnlocked) {
        try {
            validateWhileUnlockedState(lock, run.state);
        } catch (const FixedMessageError&) {
            unavailable();
        }
    }
}

void SecureSecretStore::performReleaseProtectionStep(const SecretStoreLock& lock, const Step& step, MigrationRun& run) {
    switch (step.kind) {
    case Step::Kind::removeUnlockedCopy:
        if (!step.secretID) integrityFailure();
        run.state = removeUnlockedCopy(lock, *step.secretID, run.state);
        return;

    case Step::Kind::addUnlockedCopy: {
        if (!step.secretID || !run.whileUnlockedKey) integrityFailure();
        const StoredSecretEnvelope& old = storedRecord(run.state, *step.secretID);
        if (!old.envelope.metadata.isActive) integrityFailure();
        if (!run.masterKey) {
            if (run.context == nullptr) integrityFailure();
            run.masterKey = restoreMasterKey(lock, *run.context);
        }
        // Both forms are sealed anew, each with its own one-time key; the metadata and
        // therefore the revision stay, so callers' views of the record stay current.
        const SecretBytes value = openSealedValue(old.envelope, *run.masterKey);
        const StoredSecretEnvelope record = sealWithKeys(old.envelope.metadata, value, run.masterKey->publicKey(),
                                                         run.whileUnlockedKey->publicKey());
        std::vector<StoredSecretEnvelope> records = run.state.records();
        for (auto& candidate : records) {
            if (candidate.envelope.metadata.id == *step.secretID) candidate = record;
        }
        commitCatalog(lock, run.state, records, [&] { writeEnvelopeItem(lock, record, true); });
        run.state = loadVerifiedState(lock);
        return;
    }

    case Step::Kind::deleteUnlockedKey:
        SecretStoreItems::deleteKeychainItem(items_, Items::masterKeyService, Items::whileUnlockedKeyAccount);
        return;

    case Step::Kind::createUnlockedKey:
        run.whileUnlockedKey = createWhileUnlockedKey(lock);
        run.pending = run.current.transitioned(run.target, publicKeyDigest(*run.whileUnlockedKey));
        return;

    case Step::Kind::commitPolicy: {
        const SecretReleaseProtectionSettings next =
            run.pending ? *run.pending : run.current.transitioned(run.target, std::nullopt);
        if (run.target == Level::whileUnlocked) {
            // The level opens only once every copy it vouches for opens with its key.
            if (!run.whileUnlockedKey) unavailable();
            verifyWhileUnlockedReadiness(lock, run.state, run.whileUnlockedKey.get(), next);
        }
        run.state = commitReleaseProtection(lock, run.state, next);
        return;
    }
    }
    integrityFailure();
}

void SecureSecretStore::verifyWhileUnlockedReadiness(const SecretStoreLock& lock, const VerifiedSecretState& state,
                                                     const DeviceKeyAgreementKey* unlockedKey,
                                                     const std::optional<SecretReleaseProtectionSettings>& given) {
    const std::optional<SecretReleaseProtectionSettings>& settings = given ? given : state.snapshot().releaseProtection;
    if (!settings || settings->level != Level::whileUnlocked) unavailable();
    for (const auto& record : state.records()) {
        if (record.envelope.hasUnlockedCopy() != record.envelope.metadata.isActive) unavailable();
    }
    const auto& digest = settings->unlockedKeyPublicKeyDigest;
    std::unique_ptr<DeviceKeyAgreementKey> loaded;
    if (unlockedKey == nullptr) {
        loaded = loadWhileUnlockedKey(lock,
                                      digest ? std::optional<std::span<const unsigned char>>(*digest) : std::nullopt);
        unlockedKey = loaded.get();
    }
    if (!digest || !constantTimeEqual(publicKeyDigest(*unlockedKey), *digest)) unavailable();
    for (const auto& record : state.records()) {
        if (record.envelope.metadata.isActive) (void)openUnlockedCopy(record.envelope, *unlockedKey);
    }
}

}  // namespace hushwarden
