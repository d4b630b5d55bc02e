#pragma once

#include <optional>
#include <vector>

#include "core/store/SecretReleaseProtection.h"
#include "core/store/SecureSecretStore.h"
#include "core/store/internal/EnvelopeItems.h"
#include "core/store/internal/StoreKeys.h"
#include "core/store/internal/VerifiedStateLoader.h"

namespace hushwarden {

// The copies and the key of the while-unlocked level: checking that the level is
// complete, removing what an interrupted change of level left behind, and the plan of a
// change of level.
class WhileUnlockedMaterial {
public:
    WhileUnlockedMaterial(EnvelopeItems& envelopes, StoreKeys& keys, VerifiedStateLoader& loader) noexcept
        : envelopes_(envelopes), keys_(keys), loader_(loader) {}

    // Throws releaseProtectionUnavailable unless the state is a complete while-unlocked
    // state: settings at whileUnlocked, a copy on every active record and on no inactive
    // one, and the while-unlocked key matching the settings' digest.
    void validateState(const SecretStoreLock& lock, const VerifiedSecretState& state);
    // The while-unlocked level is ready: settings (given, else the catalog's) at
    // whileUnlocked, a copy exactly on the active records, the key (given, else loaded)
    // matching the settings' digest and opening every copy.
    void verifyReadiness(const SecretStoreLock& lock, const VerifiedSecretState& state,
                         const DeviceKeyAgreementKey* unlockedKey,
                         const std::optional<SecretReleaseProtectionSettings>& settings);

    // Removes every while-unlocked copy (one commit each), then the while-unlocked key.
    [[nodiscard]] VerifiedSecretState removeAll(const SecretStoreLock& lock, VerifiedSecretState state);
    // Rewrites one record's envelope without its copy and commits; returns the new state.
    [[nodiscard]] VerifiedSecretState removeCopy(const SecretStoreLock& lock, const Uuid& secretID,
                                                 const VerifiedSecretState& state);

    // The ordered steps from one level to another; ids sorted by their upper-case text.
    // secretCatalogIntegrityFailure when a list holds an id twice.
    [[nodiscard]] static std::vector<ReleaseProtectionMigrationStep> migrationPlan(
        SecretReleaseProtectionLevel from, SecretReleaseProtectionLevel to, std::vector<Uuid> activeSecretIds,
        std::vector<Uuid> unlockedCopySecretIds);

private:
    EnvelopeItems& envelopes_;
    StoreKeys& keys_;
    VerifiedStateLoader& loader_;
};

}  // namespace hushwarden
