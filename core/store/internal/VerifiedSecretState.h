#pragma once

#include <memory>
#include <vector>

#include "core/model/ActivationRules.h"
#include "core/model/VariableRecords.h"
#include "core/store/SecretCatalog.h"
#include "core/store/SecretEnvelope.h"
#include "platform/devicekeys/DeviceKeyBackend.h"

namespace hushwarden {

class VerifiedStateLoader;

// The metadata of each record, in record order.
[[nodiscard]] std::vector<SecretMetadata> metadataOf(const std::vector<StoredSecretEnvelope>& records);

// Every envelope item of the store, matched against the signed catalog: what each
// operation loads first and works on. Only the loader makes one, after verification;
// it lives for one operation under one hold of the lock.
class VerifiedSecretState {
public:
    VerifiedSecretState(VerifiedSecretState&&) noexcept = default;
    VerifiedSecretState& operator=(VerifiedSecretState&&) noexcept = default;

    // Every record, each of envelope version 3, whose catalog entries equal the snapshot's.
    [[nodiscard]] const std::vector<StoredSecretEnvelope>& records() const noexcept { return records_; }
    // The committed catalog state that matches the records.
    [[nodiscard]] const SecretCatalogSnapshot& snapshot() const noexcept { return snapshot_; }
    // The catalog signing key; every catalog write of the operation uses it.
    [[nodiscard]] const DeviceSigningKey& signingKey() const noexcept { return *signingKey_; }
    // The names that have more than one active record.
    [[nodiscard]] const PersistedSecretCompatibilityAnalysis& compatibility() const noexcept { return compatibility_; }

    [[nodiscard]] std::vector<SecretMetadata> metadata() const;
    // The stored record with this id; secretCatalogIntegrityFailure when there is none.
    [[nodiscard]] const StoredSecretEnvelope& record(const Uuid& id) const;

private:
    friend class VerifiedStateLoader;

// The metadata of each record, in record order.
[[nodiscard]] std::vector<SecretMetadata> metadataOf(const std::vector<StoredSecretEnvelope>& records);
    VerifiedSecretState(std::vector<StoredSecretEnvelope> records, SecretCatalogSnapshot snapshot,
                        std::shared_ptr<DeviceSigningKey> signingKey, PersistedSecretCompatibilityAnalysis compatibility)
        : records_(std::move(records)),
          snapshot_(std::move(snapshot)),
          signingKey_(std::move(signingKey)),
          compatibility_(std::move(compatibility)) {}

    std::vector<StoredSecretEnvelope> records_;
    SecretCatalogSnapshot snapshot_;
    // Shared with the states that commits of one import build from this one.
    std::shared_ptr<DeviceSigningKey> signingKey_;
    PersistedSecretCompatibilityAnalysis compatibility_;
};

}  // namespace hushwarden
