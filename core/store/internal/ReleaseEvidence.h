#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/store/SecretCatalog.h"
#include "core/store/SecretEnvelope.h"
#include "core/store/SecretStoreOperations.h"
#include "core/store/internal/EnvelopeItems.h"
#include "core/store/internal/SignedCatalog.h"
#include "platform/devicekeys/DeviceKeyBackend.h"

namespace hushwarden {

// The items one verified load read, as bytes: the catalog item and each envelope item
// with the account it is stored under. When a later look finds the very same accounts
// and bytes, the state that load verified is still the store's state, and nothing needs
// decoding or verifying again. The account counts: an item renamed or swapped with
// another keeps its bytes. Anything else, a read that fails included, sends the caller
// back to a full load, which reports what is wrong exactly as it always has.
struct VerifiedItemBytes {
    using StoredItem = std::pair<std::string, std::vector<unsigned char>>;  // account, the item's bytes

    std::vector<unsigned char> catalog;
    std::vector<StoredItem> envelopes;  // sorted by account, each account once
    // The envelope items the load read, still open: when present, a later look compares
    // their status instead of reading every item again. Shared by the copies of one
    // release's evidence and closed with the last of them.
    std::shared_ptr<HeldItems> held;
    // The catalog item as that load read it, still open, when it could be held: the same
    // for its look.
    std::shared_ptr<HeldItems> catalogHeld;

    // Right after the load that produced state (the catalog remembers what it read);
    // held: the items that load decoded, as readAll handed them out.
    [[nodiscard]] static VerifiedItemBytes of(const SignedCatalog& catalog,
                                              const std::vector<StoredSecretEnvelope>& records,
                                              std::shared_ptr<HeldItems> held) {
        VerifiedItemBytes seen;
        seen.held = std::move(held);
        seen.catalog = catalog.lastRead();
        seen.catalogHeld = catalog.lastHeld();
        seen.envelopes.reserve(records.size());
        // The load refused any item not stored under its own record id, and two records
        // with one id.
        for (const auto& record : records) {
            seen.envelopes.emplace_back(record.envelope.metadata.id.uuidString(), record.encoded);
        }
        std::sort(seen.envelopes.begin(), seen.envelopes.end(),
                  [](const StoredItem& a, const StoredItem& b) { return a.first < b.first; });
        return seen;
    }

    // The store's items now are exactly these bytes. Never throws: a failed read is a
    // change, for the full load to explain.
    [[nodiscard]] bool stillHeld(const SecretStoreLock& lock, SignedCatalog& signedCatalog, EnvelopeItems& items) const {
        try {
            if (held) return held->unchanged() && catalogStillHeld(lock, signedCatalog);
            const EnvelopeItemList now = items.readAll(lock);
            if (now.items.size() != envelopes.size() || now.accounts.size() != envelopes.size()) return false;
            // A folder lists each name once and an account is its own name decoded, so as
            // many items, each found here with the same bytes, are exactly these items.
            for (std::size_t i = 0; i < now.items.size(); ++i) {
                const std::string& account = now.accounts[i];
                const auto found = std::lower_bound(
                    envelopes.begin(), envelopes.end(), account,
                    [](const StoredItem& item, const std::string& name) { return item.first < name; });
                if (found == envelopes.end() || found->first != account) return false;
                const std::span<const unsigned char> bytes = now.items[i].expose();
                if (!std::equal(bytes.begin(), bytes.end(), found->second.begin(), found->second.end())) return false;
            }
            return catalogStillHeld(lock, signedCatalog);
        } catch (...) {
            return false;
        }
    }

private:
    [[nodiscard]] bool catalogStillHeld(const SecretStoreLock& lock, SignedCatalog& signedCatalog) const {
        if (catalogHeld && catalogHeld->unchanged()) return true;
        const std::optional<SecretBytes> stored = signedCatalog.read(lock);
        return stored &&
               std::equal(catalog.begin(), catalog.end(), stored->expose().begin(), stored->expose().end());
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
    // The key item's service as that read found it, still open: while unchanged, the
    // bytes above are still the item's (nothing when it could not be held).
    std::shared_ptr<HeldItems> whileUnlockedHeld;
    std::shared_ptr<const DeviceKeyAgreementKey> whileUnlockedKey;
};

}  // namespace hushwarden
