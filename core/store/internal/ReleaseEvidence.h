#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "core/store/SecretCatalog.h"
#include "core/store/SecretEnvelope.h"
#include "core/store/SecretStoreOperations.h"
#include "core/store/internal/EnvelopeItems.h"
#include "core/store/internal/SignedCatalog.h"
#include "platform/crypto/Sha256.h"
#include "platform/devicekeys/DeviceKeyBackend.h"

namespace hushwarden {

// The items one verified load read, as bytes: the catalog item and the digests of the
// envelope items. When a later look finds the very same bytes, the state that load
// verified is still the store's state, and nothing needs decoding or verifying again.
// Anything else, a read that fails included, sends the caller back to a full load, which
// reports what is wrong exactly as it always has.
struct VerifiedItemBytes {
    std::vector<unsigned char> catalog;
    std::vector<Sha256Digest> envelopes;  // sorted: the item store lists items in no set order

    // Right after the load that produced state (the catalog remembers what it read).
    [[nodiscard]] static VerifiedItemBytes of(const SignedCatalog& catalog,
                                              const std::vector<StoredSecretEnvelope>& records) {
        VerifiedItemBytes seen;
        seen.catalog = catalog.lastRead();
        seen.envelopes.reserve(records.size());
        for (const auto& record : records) seen.envelopes.push_back(record.digest);
        std::sort(seen.envelopes.begin(), seen.envelopes.end());
        return seen;
    }

    // The store's items now are exactly these bytes. Never throws: a failed read is a
    // change, for the full load to explain.
    [[nodiscard]] bool stillHeld(const SecretStoreLock& lock, SignedCatalog& signedCatalog, EnvelopeItems& items) const {
        try {
            const std::vector<SecretBytes> now = items.readAll(lock);
            if (now.size() != envelopes.size()) return false;
            std::vector<Sha256Digest> digests;
            digests.reserve(now.size());
            for (const auto& item : now) digests.push_back(Sha256::hash(item.expose()));
            std::sort(digests.begin(), digests.end());
            if (digests != envelopes) return false;
            const std::optional<SecretBytes> stored = signedCatalog.read(lock);
            return stored && std::equal(catalog.begin(), catalog.end(), stored->expose().begin(),
                                        stored->expose().end());
        } catch (...) {
            return false;
        }
    }
};

// The last check's evidence (ShellReleaseAuthorization::evidence): what the values were
// opened from.
struct ShellReleaseEvidence {
    VerifiedItemBytes items;
    SecretCatalogSnapshot snapshot;
    // Every active record carries a while-unlocked copy, and no inactive one a complete one.
    bool copiesFollowActivity = false;
    bool everyActiveRecordHasCopy = false;
    // The while-unlocked key item as read (absent: no item) and, at that level, the key
    // restored from it and matched against the settings' digest.
    std::optional<std::vector<unsigned char>> whileUnlockedItem;
    std::shared_ptr<const DeviceKeyAgreementKey> whileUnlockedKey;
};

}  // namespace hushwarden
