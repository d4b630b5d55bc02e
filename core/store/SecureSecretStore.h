#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/model/ActivationRules.h"
#include "core/model/HushwardenPaths.h"
#include "core/model/VariableRecords.h"
#include "core/store/SecretCatalog.h"
#include "core/store/SecretEnvelope.h"
#include "core/store/SecretReleaseProtection.h"
#include "core/store/SecretStoreItems.h"
#include "platform/auth/DeviceOwnerAuthenticator.h"
#include "platform/base/SecretBytes.h"
#include "platform/base/UniqueFd.h"
#include "platform/crypto/P256.h"
#include "platform/devicekeys/DeviceKeyBackend.h"
#include "platform/keychain/ItemStore.h"

namespace hushwarden {

class SecureSecretStore;

// The exclusive hold of secret-catalog.lock for one store operation. Releasing it is the
// destructor's job (LOCK_UN, then close), so no exit of an operation, a throw included,
// can leave the store locked. Only SecureSecretStore::acquireStoreLock makes one, and
// every helper that reads or writes the store's items takes it as proof that its caller
// holds the lock.
class SecretStoreLock {
public:
    SecretStoreLock(SecretStoreLock&&) noexcept = default;
    SecretStoreLock& operator=(SecretStoreLock&& other) noexcept;
    SecretStoreLock(const SecretStoreLock&) = delete;
    SecretStoreLock& operator=(const SecretStoreLock&) = delete;
    ~SecretStoreLock();

private:
    friend class SecureSecretStore;
    explicit SecretStoreLock(UniqueFd fd) noexcept : fd_(std::move(fd)) {}
    void release() noexcept;

    UniqueFd fd_;
};

// Every envelope item of the store, matched against the signed catalog: what each
// operation loads first and works on. Only the store makes one, after verification;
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

private:
    friend class SecureSecretStore;
    VerifiedSecretState(std::vector<StoredSecretEnvelope> records, SecretCatalogSnapshot snapshot,
                        std::unique_ptr<DeviceSigningKey> signingKey, PersistedSecretCompatibilityAnalysis compatibility)
        : records_(std::move(records)),
          snapshot_(std::move(snapshot)),
          signingKey_(std::move(signingKey)),
          compatibility_(std::move(compatibility)) {}

    std::vector<StoredSecretEnvelope> records_;
    SecretCatalogSnapshot snapshot_;
    std::unique_ptr<DeviceSigningKey> signingKey_;
    PersistedSecretCompatibilityAnalysis compatibility_;
};

// The protected secret store: one envelope item per variable, the set of items pinned by
// one signed catalog, keys held by the device-key backend.
//
// The store keeps nothing between operations: every operation takes the store lock,
// reads every item afresh and verifies it against the catalog, so it always sees what
// another process or an interrupted operation left behind. Every change goes through a
// two-phase catalog commit (prepared, the one item change, committed) that the next load
// resolves from the records themselves if it was interrupted.
//
// Errors: HushwardenError for the store's own cases; errors of the item store arrive as
// HushwardenError::keychain with the status; DeviceKeyError, CryptoError,
// DeviceOwnerAuthenticationError and JsonDecodeError from the layers below pass through
// unchanged, as the callers report them.
class SecureSecretStore final {
public:
    // The caller's re-check of its own preconditions (a command-line request still
    // authorized, an import's source files unchanged); the store relies only on whether it
    // throws, and a throw stops the operation before its next change.
    using RevalidationCheck = std::function<void()>;
    // The one item change of a record commit.
    using ItemChange = std::function<void()>;

    static constexpr std::size_t maximumRecordCount = SecretStoreLimits::maximumRecordCount;
    static constexpr std::size_t maximumValueByteCount = SecretStoreLimits::maximumValueByteCount;
    static constexpr std::size_t maximumEnvelopeByteCount = SecretStoreLimits::maximumEnvelopeByteCount;
    static constexpr std::size_t maximumReleaseByteCount = SecretStoreLimits::maximumReleaseByteCount;

    // The collaborators must outlive the store. layout names the home whose
    // per-application folder holds secret-catalog.lock.
    SecureSecretStore(ItemStore& items, DeviceKeyBackend& deviceKeys, DeviceOwnerAuthenticator& authenticator,
                      HushwardenPaths::Layout layout);

    SecureSecretStore(const SecureSecretStore&) = delete;
    SecureSecretStore& operator=(const SecureSecretStore&) = delete;

    // ---- Frame ----

    // Whether the device-key backend can be opened ("secure key storage" to the user).
    [[nodiscard]] bool isDeviceKeyStorageAvailable() noexcept;

    // Takes secret-catalog.lock in the per-application folder, exclusively and without
    // waiting: protectedStoreBusy when anyone holds it, this process included;
    // secretCatalogIntegrityFailure when the folder or the lock file is not the user's
    // own private folder and file. Creates only the last folder: its parent must exist.
    [[nodiscard]] SecretStoreLock acquireStoreLock();

    // One item's data or nothing when absent (SecretStoreItems::readKeychainData).
    [[nodiscard]] std::optional<SecretBytes> readKeychainData(const SecretStoreLock& lock, std::string_view service,
                                                              std::string_view account, std::size_t cap);

    // The data of every envelope item, in no particular order. More than 256 items or one
    // over 524288 bytes is malformedKeychainItem, decided while reading: the item store
    // never hands over more than one item or one byte beyond either cap.
    [[nodiscard]] std::vector<SecretBytes> readEnvelopeItems(const SecretStoreLock& lock);

    // Decodes the items in order and checks them as a whole (validateEnvelopes). All sizes
    // are checked before anything is decoded.
    [[nodiscard]] static std::vector<StoredSecretEnvelope> decodeStoredEnvelopes(const std::vector<SecretBytes>& items,
                                                                               bool allowingLegacy);

    // Adds the record's item (update false; duplicateItem if it exists) or replaces its
    // label and data (update true; item-not-found if it is missing). Never falls back
    // from one to the other.
    void writeEnvelopeItem(const SecretStoreLock& lock, const StoredSecretEnvelope& record, bool update);
    // An item already gone counts as deleted.
    void deleteEnvelopeItem(const SecretStoreLock& lock, const Uuid& secretID);

    // The checks every envelope read from the store passes; returns the metadata in order.
    [[nodiscard]] static std::vector<SecretMetadata> validateEnvelopes(const std::vector<SecretEnvelope>& envelopes,
                                                                       bool allowingLegacy);

    // Checks an opened plaintext against the envelope it came from and returns the value.
    [[nodiscard]] static SecretBytes decodePayload(const SecretBytes& plaintext, const SecretEnvelope& envelope);

    // ---- Sealing and opening ----

    // Seals value for metadata into a version-3 envelope, encoded and digested; does not
    // store it. Without a master public key the master key is loaded or created. Without
    // a while-unlocked public key the verified state decides: an active record at the
    // whileUnlocked level gets a copy for the while-unlocked key.
    [[nodiscard]] StoredSecretEnvelope sealEnvelope(const SecretStoreLock& lock, const SecretMetadata& metadata,
                                                    const SecretBytes& value,
                                                    const std::optional<P256PublicKey>& masterPublicKey,
                                                    const std::optional<P256PublicKey>& whileUnlockedPublicKey);

    // Opens the primary sealed value with the master key (restored with an authenticated
    // context), or the while-unlocked copy with the while-unlocked key.
    [[nodiscard]] static SecretBytes openSealedValue(const SecretEnvelope& envelope,
                                                     const DeviceKeyAgreementKey& masterKey);
    [[nodiscard]] static SecretBytes openUnlockedCopy(const SecretEnvelope& envelope,
                                                      const DeviceKeyAgreementKey& whileUnlockedKey);

    // ---- Keys and device-owner authentication ----

    // The master key, restored without a context (usable only for its public key),
    // created when the store is new. orphanedStore when envelopes exist without it.
    [[nodiscard]] std::unique_ptr<DeviceKeyAgreementKey> loadOrCreateMasterKey(const SecretStoreLock& lock);
    // The master key restored under an evaluated context, for opening primary values.
    // A missing item is HushwardenError::keychain(-25300). The context must outlive the key.
    [[nodiscard]] std::unique_ptr<DeviceKeyAgreementKey> restoreMasterKey(const SecretStoreLock& lock,
                                                                          const AuthenticationContext& context);
    // The while-unlocked key, created when its item is absent; an existing one is taken
    // without a digest check.
    [[nodiscard]] std::unique_ptr<DeviceKeyAgreementKey> createWhileUnlockedKey(const SecretStoreLock& lock);
    // The while-unlocked key; with an expected digest, only when it is 32 bytes and equals
    // the SHA-256 of the key's public key. Every failure is releaseProtectionUnavailable.
    [[nodiscard]] std::unique_ptr<DeviceKeyAgreementKey> loadWhileUnlockedKey(
        const SecretStoreLock& lock, std::optional<std::span<const unsigned char>> expectedDigest);
    // releaseProtectionUnavailable when the item cannot be read.
    [[nodiscard]] bool whileUnlockedKeyExists(const SecretStoreLock& lock);

    // Asks the device owner; every call prompts. The context belongs to the calling
    // operation and ends with it. Errors of the authenticator pass on unchanged.
    [[nodiscard]] AuthenticationContext authenticate(const AuthenticationRequest& request);
    [[nodiscard]] AuthenticationContext authenticate(std::string_view reason);

    // ---- Signed catalog ----

    // Verifies the catalog item's data against the signing key: canonical bytes, content
    // rules, signature over the domain label and the content, key digest.
    [[nodiscard]] static SecretCatalogContent verifySignedCatalog(std::span<const unsigned char> data,
                                                                  const DeviceSigningKey& signingKey);
    // Signs and writes the state (replace: update the item; else add it), then reads the
    // item back and requires exactly the written bytes and state.
    void writeSignedCatalog(const SecretStoreLock& lock, const SecretCatalogState& state,
                            const DeviceSigningKey& signingKey, bool replace);
    [[nodiscard]] static std::vector<SecretCatalogEntry> catalogEntries(const std::vector<StoredSecretEnvelope>& records);
    static void validateCatalogEntries(const std::vector<SecretCatalogEntry>& entries);
    static void validateCatalogContent(const SecretCatalogContent& content);
    // Which side of an interrupted change the records show to be true.
    [[nodiscard]] static SecretCatalogSnapshot resolvePreparedTransition(
        const SecretCatalogTransition& transition, const std::vector<SecretCatalogEntry>& recordEntries);
    // Throws unless the records are exactly the ones the snapshot pins.
    static void validateRecords(const std::vector<StoredSecretEnvelope>& records, const SecretCatalogSnapshot& snapshot);

    // ---- Verified state and commits ----

    // Loads every item and verifies it against the catalog; creates a new store on first
    // use and resolves a prepared catalog. records: already decoded items to use instead
    // of reading them (legacy ones included, which then fail the match).
    [[nodiscard]] VerifiedSecretState loadVerifiedState(
        const SecretStoreLock& lock, std::optional<std::vector<StoredSecretEnvelope>> records = std::nullopt);

    // The one way a record changes: newRecords is the complete list after the change, and
    // change performs exactly that one item change (add, update or delete one envelope
    // item). It runs between the prepared and the committed catalog write; if it throws,
    // the commit stops there and the next load resolves the prepared catalog.
    void commitCatalog(const SecretStoreLock& lock, const VerifiedSecretState& state,
                       const std::vector<StoredSecretEnvelope>& newRecords, const ItemChange& change);

    // Commits new release-protection settings with the records unchanged.
    [[nodiscard]] VerifiedSecretState commitReleaseProtection(const SecretStoreLock& lock,
                                                              const VerifiedSecretState& state,
                                                              const SecretReleaseProtectionSettings& settings);

    // The signing key and the first catalog of a new store.
    [[nodiscard]] VerifiedSecretState bootstrapCatalog(const SecretStoreLock& lock);

    // ---- Reads ----

    // Every record's metadata in the listing order (name by the localized collation, then
    // upper-case id). At the requireConfirmation level it first removes while-unlocked
    // copies and the while-unlocked key that an interrupted change of level left behind.
    [[nodiscard]] std::vector<SecretMetadata> listSecrets();
    [[nodiscard]] SecretReleaseProtectionLevel releaseProtectionLevel();
    [[nodiscard]] SecretStoreCompatibilityState compatibilityState();

    // Throws releaseProtectionUnavailable unless the state is a complete while-unlocked
    // state: settings at whileUnlocked, a copy on every active record and on no inactive
    // one, and the while-unlocked key matching the settings' digest.
    void validateWhileUnlockedState(const SecretStoreLock& lock, const VerifiedSecretState& state);
    // Removes every while-unlocked copy (one commit each), then the while-unlocked key.
    [[nodiscard]] VerifiedSecretState removeWhileUnlockedMaterial(const SecretStoreLock& lock, VerifiedSecretState state);
    // Rewrites one record's envelope without its copy and commits; returns the new state.
    [[nodiscard]] VerifiedSecretState removeUnlockedCopy(const SecretStoreLock& lock, const Uuid& secretID,
                                                         const VerifiedSecretState& state);

private:
    [[nodiscard]] std::unique_ptr<DeviceSigningKey> restoreSigningKey(const SecretBytes& data);
    [[nodiscard]] VerifiedSecretState completeState(std::vector<StoredSecretEnvelope> records,
                                                    SecretCatalogSnapshot snapshot,
                                                    std::unique_ptr<DeviceSigningKey> signingKey);
    [[nodiscard]] static std::vector<SecretMetadata> sortedForListing(std::vector<SecretMetadata> records);

    ItemStore& items_;
    DeviceKeyBackend& deviceKeys_;
    DeviceOwnerAuthenticator& authenticator_;
    HushwardenPaths::Layout layout_;
};

}  // namespace hushwarden
