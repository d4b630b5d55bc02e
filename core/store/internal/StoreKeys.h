#pragma once

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/store/SecretCatalog.h"
#include "core/store/SecretStoreItems.h"
#include "core/store/SecureSecretStore.h"
#include "core/store/internal/EnvelopeItems.h"
#include "platform/auth/DeviceOwnerAuthenticator.h"
#include "platform/base/SecretBytes.h"
#include "platform/crypto/P256.h"
#include "platform/devicekeys/DeviceKeyBackend.h"
#include "platform/keychain/ItemStore.h"

namespace hushwarden {

// The store's three device keys, each kept as an item: the master key every value is
// sealed to, the while-unlocked key of the copies, and the catalog signing key.
class StoreKeys {
public:
    StoreKeys(ItemStore& items, DeviceKeyBackend& deviceKeys, EnvelopeItems& envelopes) noexcept
        : items_(items), deviceKeys_(deviceKeys), envelopes_(envelopes) {}

    // The master key, restored without a context (usable only for its public key),
    // created when the store is new. orphanedStore when envelopes exist without it.
    [[nodiscard]] std::unique_ptr<DeviceKeyAgreementKey> loadOrCreateMaster(const SecretStoreLock& lock);
    // The master key restored under an evaluated context, for opening primary values.
    // A missing item is HushwardenError::keychain(-25300). The context must outlive the key.
    [[nodiscard]] std::unique_ptr<DeviceKeyAgreementKey> restoreMaster(const SecretStoreLock& lock,
                                                                       const AuthenticationContext& context);

    // The while-unlocked key, created when its item is absent; an existing one is taken
    // without a digest check.
    [[nodiscard]] std::unique_ptr<DeviceKeyAgreementKey> createWhileUnlocked(const SecretStoreLock& lock);
    // The while-unlocked key; with an expected digest, only when it is 32 bytes and equals
    // the SHA-256 of the key's public key. Every failure is releaseProtectionUnavailable.
    [[nodiscard]] std::unique_ptr<DeviceKeyAgreementKey> loadWhileUnlocked(
        const SecretStoreLock& lock, std::optional<std::span<const unsigned char>> expectedDigest);
    // releaseProtectionUnavailable when the item cannot be read.
    [[nodiscard]] bool whileUnlockedExists(const SecretStoreLock& lock);
    // The while-unlocked key item's data, nothing when it is absent; releaseProtectionUnavailable
    // when it cannot be read.
    [[nodiscard]] std::optional<SecretBytes> whileUnlockedItem(const SecretStoreLock& lock);
    // The while-unlocked key item's data as whileUnlockedItem reads it, with the items of
    // its service kept open, so that the later looks of one release can tell it unchanged
    // without reading it again.
    struct HeldWhileUnlockedItem {
        std::optional<SecretBytes> data;
        // Absent when the service could not be held as a whole (then every look reads).
        std::shared_ptr<HeldItems> held;
    };
    [[nodiscard]] HeldWhileUnlockedItem holdWhileUnlockedItem(const SecretStoreLock& lock);
    // The item now: the held bytes while nothing in its service changed, a fresh read
    // otherwise (with whileUnlockedItem's answers).
    [[nodiscard]] std::optional<SecretBytes> whileUnlockedItemAgain(const SecretStoreLock& lock,
                                                                    const std::optional<SecretBytes>& data,
                                                                    const std::shared_ptr<HeldItems>& held);
    // The while-unlocked key from item data read before, checked like loadWhileUnlocked.
    [[nodiscard]] std::unique_ptr<DeviceKeyAgreementKey> restoreWhileUnlocked(
        const SecretBytes& data, std::optional<std::span<const unsigned char>> expectedDigest);
    // The same, for a release: the key restored from the same item bytes under the same
    // device key is kept and handed out again (its digest still checked at every call).
    [[nodiscard]] std::shared_ptr<const DeviceKeyAgreementKey> whileUnlockedForRelease(
        const SecretBytes& data, std::optional<std::span<const unsigned char>> expectedDigest);
    // An item already gone counts as deleted.
    void deleteWhileUnlocked(const SecretStoreLock& lock);
    // The while-unlocked key's public key when the snapshot's level gives the record a
    // copy (an active record at whileUnlocked); nothing otherwise. Only the key the
    // signed settings name is used.
    [[nodiscard]] std::optional<P256PublicKey> copyKeyFor(const SecretStoreLock& lock,
                                                          const SecretCatalogSnapshot& snapshot,
                                                          const SecretMetadata& metadata);

    // The device-key backend can be opened now (it never throws).
    [[nodiscard]] bool backendAvailable() noexcept { return deviceKeys_.isAvailable(); }

    // The signing key from its item's data. The same item bytes under the same device key
    // give the same key: that key is kept and handed out again rather than restored anew.
    [[nodiscard]] std::shared_ptr<DeviceSigningKey> restoreSigning(const SecretBytes& data);

private:
    struct RestoredSigningKey {
        std::vector<unsigned char> item;
        std::uint64_t deviceKeyGeneration = 0;
        std::shared_ptr<DeviceSigningKey> key;
    };
    struct RestoredAgreementKey {
        std::vector<unsigned char> item;
        std::uint64_t deviceKeyGeneration = 0;
        std::shared_ptr<const DeviceKeyAgreementKey> key;
    };
    // The item is byte for byte `item` and the backend, checked against its source just
    // now, holds device key `generation`.
    [[nodiscard]] bool stillRestores(std::span<const unsigned char> data, const std::vector<unsigned char>& item,
                                     std::uint64_t generation) noexcept;

    ItemStore& items_;
    DeviceKeyBackend& deviceKeys_;
    EnvelopeItems& envelopes_;
    std::optional<RestoredSigningKey> signing_;
    std::optional<RestoredAgreementKey> whileUnlocked_;
};

}  // namespace hushwarden
