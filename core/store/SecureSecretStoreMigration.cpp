// The change of release-protection level: a plan of small steps, each committed on its
// own, ordered so that an interruption anywhere never leaves the store releasing more
// without a prompt than the level in force allows.

#include <algorithm>
#include <set>

#include "core/model/HushwardenError.h"
#include "core/store/SecureSecretStore.h"
#include "core/store/internal/StoreParts.h"

namespace hushwarden {

namespace {

using Code = HushwardenError::Code;
using Level = SecretReleaseProtectionLevel;
using Step = ReleaseProtectionMigrationStep;

[[noreturn]] void integrityFailure() { throw HushwardenError(Code::secretCatalogIntegrityFailure); }
[[noreturn]] void unavailable() { throw HushwardenError(Code::releaseProtectionUnavailable); }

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

void SecureSecretStore::setReleaseProtection(Level target, std::string_view reason) {
    if (!isDeviceKeyStorageAvailable()) throw HushwardenError(Code::deviceKeyUnavailable);

    const SecretStoreLock lock = acquireStoreLock();
    VerifiedSecretState state = parts_->loader.load(lock);
    const SecretReleaseProtectionSettings current = state.snapshot().effectiveReleaseProtection();
    if (target == Level::whileUnlocked && current.level != Level::whileUnlocked) requireNoConflictingNames(state);
    // The lists come from this state, before any prompt; under the lock nothing else can
    // change the records before the steps run, so the state is not loaded again.
    const PlanLists lists = planListsOf(state);

    if (target == current.level) {
        if (target == Level::whileUnlocked) {
            parts_->whileUnlocked.verifyReadiness(lock, state, nullptr, std::nullopt);
            return;
        }
        // Tidying needs no key and no prompt: it only removes material.
        MigrationRun run(std::move(state), current, target, nullptr);
        for (const auto& step :
             WhileUnlockedMaterial::migrationPlan(current.level, target, lists.active, lists.withCopy)) {
            performReleaseProtectionStep(lock, step, run);
        }
        return;
    }

    const AuthenticationContext context = authenticate(reason);
    const std::vector<Step> plan =
        WhileUnlockedMaterial::migrationPlan(current.level, target, lists.active, lists.withCopy);
    MigrationRun run(std::move(state), current, target, &context);
    for (const auto& step : plan) performReleaseProtectionStep(lock, step, run);

    if (target == Level::whileUnlocked) {
        try {
            parts_->whileUnlocked.validateState(lock, run.state);
        } catch (const FixedMessageError&) {
            unavailable();
        }
    }
}

void SecureSecretStore::performReleaseProtectionStep(const SecretStoreLock& lock, const Step& step, MigrationRun& run) {
    switch (step.kind) {
    case Step::Kind::removeUnlockedCopy:
        if (!step.secretID) integrityFailure();
        run.state = parts_->whileUnlocked.removeCopy(lock, *step.secretID, run.state);
        return;

    case Step::Kind::addUnlockedCopy: {
        if (!step.secretID || !run.whileUnlockedKey) integrityFailure();
        const StoredSecretEnvelope& old = run.state.record(*step.secretID);
        if (!old.envelope.metadata.isActive) integrityFailure();
        if (!run.masterKey) {
            if (run.context == nullptr) integrityFailure();
            run.masterKey = parts_->keys.restoreMaster(lock, *run.context);
        }
        // Both forms are sealed anew, each with its own one-time key; the metadata and
        // therefore the revision stay, so callers' views of the record stay current.
        const SecretBytes value = EnvelopeSealer::openPrimary(old.envelope, *run.masterKey);
        const StoredSecretEnvelope record = EnvelopeSealer::seal(
            old.envelope.metadata, value, run.masterKey->publicKey(), run.whileUnlockedKey->publicKey());
        std::vector<StoredSecretEnvelope> records = run.state.records();
        for (auto& candidate : records) {
            if (candidate.envelope.metadata.id == *step.secretID) candidate = record;
        }
        parts_->loader.commit(lock, run.state, records, [&] { parts_->envelopes.write(lock, record, true); });
        run.state = parts_->loader.load(lock);
        return;
    }

    case Step::Kind::deleteUnlockedKey:
        parts_->keys.deleteWhileUnlocked(lock);
        return;

    case Step::Kind::createUnlockedKey:
        run.whileUnlockedKey = parts_->keys.createWhileUnlocked(lock);
        run.pending = run.current.transitioned(run.target, publicKeyDigest(*run.whileUnlockedKey));
        return;

    case Step::Kind::commitPolicy: {
        const SecretReleaseProtectionSettings next =
            run.pending ? *run.pending : run.current.transitioned(run.target, std::nullopt);
        if (run.target == Level::whileUnlocked) {
            // The level opens only once every copy it vouches for opens with its key.
            if (!run.whileUnlockedKey) unavailable();
            parts_->whileUnlocked.verifyReadiness(lock, run.state, run.whileUnlockedKey.get(), next);
        }
        run.state = parts_->loader.commitReleaseProtection(lock, run.state, next);
        return;
    }
    }
    integrityFailure();
}

}  // namespace hushwarden
