#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "core/store/SecureSecretStore.h"
#include "core/store/internal/EnvelopeItems.h"
#include "core/store/internal/SignedCatalog.h"
#include "core/store/internal/StoreKeys.h"
#include "core/store/internal/VerifiedSecretState.h"
#include "platform/devicekeys/DeviceKeyBackend.h"
#include "platform/keychain/ItemStore.h"

namespace hushwarden {

// The verified state every operation works on, and the two commits through which every
// change of the store goes.
class VerifiedStateLoader {
public:
    // The one item change of a record commit.
    using ItemChange = std::function<void()>;

    VerifiedStateLoader(ItemStore& items, DeviceKeyBackend& deviceKeys, EnvelopeItems& envelopes,
                        SignedCatalog& catalog, StoreKeys& keys) noexcept
        : items_(items), deviceKeys_(deviceKeys), envelopes_(envelopes), catalog_(catalog), keys_(keys) {}

    // Loads every item and verifies it against the catalog; creates a new store on first
    // use and resolves a prepared catalog. records: already decoded items to use instead
    // of reading them (legacy ones included, which then fail the match).
    [[nodiscard]] VerifiedSecretState load(const SecretStoreLock& lock,
                                           std::optional<std::vector<StoredSecretEnvelope>> records = std::nullopt);

    // The one way a record changes: newRecords is the complete list after the change, and
    // change performs exactly that one item change (add, update or delete one envelope
    // item). It runs between the prepared and the committed catalog write; if it throws,
    // the commit stops there and the next load resolves the prepared catalog.
    void commit(const SecretStoreLock& lock, const VerifiedSecretState& state,
                const std::vector<StoredSecretEnvelope>& newRecords, const ItemChange& change);

    // The commit of an import that adds many records: the same steps as commit for a list
    // that is state's records followed by `added`, except that only the added item is read
    // back (and must be exactly its bytes), each catalog write is checked by its bytes and
    // signature (SignedCatalog::ReadBack::signature), and the new state is built from what
    // was just committed and read back rather than loaded again, so each record costs the
    // same however many came before it. The caller loads and matches the whole store, and
    // verifies its last catalog in full, once after the last record. committed: how soon
    // the committed catalog must be durable; byNextWrite only when another record's
    // commit follows at once, whose prepared write replaces it.
    [[nodiscard]] VerifiedSecretState commitAddition(const SecretStoreLock& lock, const VerifiedSecretState& state,
                                                     const StoredSecretEnvelope& added, const ItemChange& change,
                                                     SignedCatalog::Durability committed);

    // Commits new release-protection settings with the records unchanged.
    [[nodiscard]] VerifiedSecretState commitReleaseProtection(const SecretStoreLock& lock,
                                                              const VerifiedSecretState& state,
                                                              const SecretReleaseProtectionSettings& settings);

private:
    // The signing key and the first catalog of a new store.
    [[nodiscard]] VerifiedSecretState bootstrap(const SecretStoreLock& lock);
    [[nodiscard]] static VerifiedSecretState completeState(std::vector<StoredSecretEnvelope> records,
                                                           SecretCatalogSnapshot snapshot,
                                                           std::shared_ptr<DeviceSigningKey> signingKey);

    ItemStore& items_;
    DeviceKeyBackend& deviceKeys_;
    EnvelopeItems& envelopes_;
    SignedCatalog& catalog_;
    StoreKeys& keys_;
};

}  // namespace hushwarden
