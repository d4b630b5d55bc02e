#pragma once

#include "core/store/internal/EnvelopeItems.h"
#include "core/store/internal/EnvelopeSealer.h"
#include "core/store/internal/SignedCatalog.h"
#include "core/store/internal/StoreKeys.h"
#include "core/store/internal/VerifiedSecretState.h"
#include "core/store/internal/VerifiedStateLoader.h"
#include "core/store/internal/WhileUnlockedMaterial.h"

namespace hushwarden {

// The store's machinery, wired once over the item store and the device keys. The parts
// refer to each other, so the whole stays where it was made.
struct StoreParts {
    StoreParts(ItemStore& items, DeviceKeyBackend& deviceKeys) noexcept
        : envelopes(items),
          catalog(items),
          keys(items, deviceKeys, envelopes),
          loader(items, deviceKeys, envelopes, catalog, keys),
          whileUnlocked(envelopes, keys, loader) {}

    StoreParts(const StoreParts&) = delete;
    StoreParts& operator=(const StoreParts&) = delete;

    // Seals for state's level, the way every operation seals: the copy follows the level
    // and the record's active state.
    [[nodiscard]] StoredSecretEnvelope seal(const SecretStoreLock& lock, const VerifiedSecretState& state,
                                            const SecretMetadata& metadata, const SecretBytes& value,
                                            const P256PublicKey& masterPublicKey) {
        return EnvelopeSealer::seal(metadata, value, masterPublicKey, keys.copyKeyFor(lock, state.snapshot(), metadata));
    }

    EnvelopeItems envelopes;
    SignedCatalog catalog;
    StoreKeys keys;
    VerifiedStateLoader loader;
    WhileUnlockedMaterial whileUnlocked;
};

// The store's lock for its own tests, which drive the parts directly.
struct SecureSecretStoreLocking {
    [[nodiscard]] static SecretStoreLock acquire(SecureSecretStore& store) { return store.acquireStoreLock(); }
};

}  // namespace hushwarden
