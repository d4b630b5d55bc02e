#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/ActivationRules.h"
#include "core/model/HushwardenPaths.h"
#include "core/model/ShellReleasePhase.h"
#include "core/model/VariableRecords.h"
#include "core/store/SecretCatalog.h"
#include "core/store/SecretEnvelope.h"
#include "core/store/SecretReleaseProtection.h"
#include "core/store/SecretStoreItems.h"
#include "core/store/SecretStoreOperations.h"
#include "platform/auth/DeviceOwnerAuthenticator.h"
#include "platform/base/SecretBytes.h"
#include "platform/base/UniqueFd.h"
#include "platform/crypto/P256.h"
#include "platform/devicekeys/DeviceKeyBackend.h"
#include "platform/files/LockFile.h"
#include "platform/keychain/ItemStore.h"

namespace hushwarden {

class SecureSecretStore;

// The exclusive hold of secret-catalog.lock for one store operation. Releasing it is the
// held FileLock's job (unlock, then close), so no exit of an operation, a throw included,
// can leave the store locked. Only SecureSecretStore::acquireStoreLock makes one, and
// every helper that reads or writes the store's items takes it as proof that its caller
// holds the lock.
class SecretStoreLock {
public:
    SecretStoreLock(SecretStoreLock&&) noexcept = default;
    SecretStoreLock& operator=(SecretStoreLock&&) noexcept = default;
    SecretStoreLock(const SecretStoreLock&) = delete;
    SecretStoreLock& operator=(const SecretStoreLock&) = delete;
    ~SecretStoreLock() = default;

private:
    friend class SecureSecretStore;
    explicit SecretStoreLock(FileLock lock) noexcept : lock_(std::move(lock)) {}

    FileLock lock_;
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
    // Runs `job` on the application's main thread and returns once it has run there; the
    // store waits for it, still holding the lock. `job` never throws: the store carries
    // the error of what it runs back to its own thread itself. An executor that cannot
    // run the job throws its own error. Empty: the job runs inline on the calling thread.
    // With an executor that posts and waits, call the operations off the main thread (or
    // let the executor run the job inline when it is already there), or they deadlock.
    using MainActorExecutor = std::function<void(const std::function<void()>& job)>;
    // The application's activation step before a prompt at the requireConfirmation level.
    using ActivationStep = std::function<void()>;
    // Establishes the shell's authorization afresh and returns its working folder now;
    // throws to end the release.
    using ShellReauthorization = std::function<ScopedDirectory()>;

    static constexpr std::size_t maximumRecordCount = SecretStoreLimits::maximumRecordCount;
    static constexpr std::size_t maximumValueByteCount = SecretStoreLimits::maximumValueByteCount;
    static constexpr std::size_t maximumEnvelopeByteCount = SecretStoreLimits::maximumEnvelopeByteCount;
    static constexpr std::size_t maximumReleaseByteCount = SecretStoreLimits::maximumReleaseByteCount;

    // The collaborators must outlive the store. layout names the home whose
    // per-application folder holds secret-catalog.lock. mainActor runs the caller's
    // revalidation checks and activation step (empty: inline).
    SecureSecretStore(ItemStore& items, DeviceKeyBackend& deviceKeys, DeviceOwnerAuthenticator& authenticator,
                      HushwardenPaths::Layout layout, MainActorExecutor mainActor = {});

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

    // ---- Protected operations ----
    //
    // Every one has the same frame: check the input without the lock; take the lock
    // (protectedStoreBusy at once when anyone holds it); load the verified state and check
    // the request against it; authenticate the device owner while the lock is held; run
    // the caller's revalidation check on the main actor; load again and require the same
    // catalog snapshot (staleSecretState); seal or open; commit one record per catalog
    // commit, running the revalidation check again before each item change. A throw of
    // the check reaches the caller unchanged and stops the operation before its next item
    // change. The lock is released on every exit.
    //
    // Records are identified by the metadata the caller last listed: same id, name and
    // revision, else staleSecretState. The returned metadata carries the next revision.

    // Adds one active variable. Checks: the full name rule (invalidEnvironmentName), the
    // value (valueContainsNullByte, then valueTooLarge over 65536 bytes), the description
    // (invalidVariableDescription), the expiration's wire form (malformedKeychainItem),
    // secure key storage (secureEnclaveUnavailable), the folders (invalidScopedDirectory);
    // then names with several active records in the store (secretCatalogMigrationRequired)
    // and an active record of the same name (conflictingSecretScope), before the prompt.
    [[nodiscard]] SecretMetadata create(std::string_view name, const SecretBytes& value,
                                        const std::optional<std::string>& note, const SecretAccessPolicy& accessPolicy,
                                        const std::optional<Date>& expiresAt, std::string_view reason,
                                        const RevalidationCheck& revalidate);

    // Adds 1 to 256 variables of pairwise different names under one prompt, one commit
    // each, all with one creation date; returns their metadata in request order. A batch
    // that stops after storing some of its records throws SecretBatchCreationError
    // (partialCompletion with the number found stored, or indeterminate); one that stored
    // nothing throws the error that stopped it. malformedRequest for a bad count or a
    // repeated name; valueTooLarge when the store would exceed 256 records.
    [[nodiscard]] std::vector<SecretMetadata> batchImport(const std::vector<SecretCreationRequest>& requests,
                                                          std::string_view reason, const RevalidationCheck& revalidate);

    // Replaces the description, folders and expiration (each as a whole: absent removes
    // it) and the value, or keeps the stored value when none is given. Never renames and
    // never changes the active state.
    [[nodiscard]] SecretMetadata update(const SecretMetadata& secret, const std::optional<SecretBytes>& value,
                                        const std::optional<std::string>& note, const SecretAccessPolicy& accessPolicy,
                                        const std::optional<Date>& expiresAt, std::string_view reason,
                                        const RevalidationCheck& revalidate);

    // Activates or deactivates one record. A deactivation is allowed while names with
    // several active records remain: it is how such a store converges.
    [[nodiscard]] SecretMetadata setActive(const SecretMetadata& secret, bool isActive, std::string_view reason,
                                           const RevalidationCheck& revalidate);

    // Activates the inactive `secret` in place of the active `activeAlternative` of the
    // same name: two commits, the deactivation first, so no moment has two active values
    // for one name. A failure between them leaves the name with no active record.
    [[nodiscard]] SecretMetadata switchActiveAlternative(const SecretMetadata& secret,
                                                         const SecretMetadata& activeAlternative,
                                                         std::string_view reason, const RevalidationCheck& revalidate);

    // Deletes one record's item and catalog entry. In a store of only legacy items and no
    // catalog the item is deleted without a catalog, after checking that no item changed
    // while the prompt was open.
    void deleteSecret(const SecretMetadata& secret, std::string_view reason, const RevalidationCheck& revalidate);

    // One record's value from its primary sealed form, after a prompt, whatever the level.
    [[nodiscard]] SecretBytes reveal(const SecretMetadata& secret, std::string_view reason);

    // Selects, unlocks and opens the values one shell may receive: at startup the active
    // global variables, and at either phase the active folder-limited variables named in
    // selectedNames whose folders include workingDirectory exactly. Nothing when nothing
    // is selected (no prompt, no key touched). The credential follows the level: a prompt
    // (after bringApplicationForward on the main actor) or the while-unlocked key.
    // reauthorizeShell runs after the credential, off the main actor; its failure ends the
    // release unchanged, a different folder is workingDirectoryChanged.
    [[nodiscard]] std::optional<PreparedShellRelease> prepareShellRelease(
        ShellReleasePhase phase, const std::vector<std::string>& selectedNames, const ScopedDirectory& workingDirectory,
        std::string_view reason, const ActivationStep& bringApplicationForward,
        const ShellReauthorization& reauthorizeShell);

    // The last check before delivery, after the release was recorded: the catalog is the
    // one the values were opened from and the credential still matches the level;
    // releaseProtectionUnavailable otherwise. At the while-unlocked level the store must be
    // fully prepared and the key must complete one key agreement now, which the device
    // keys refuse while the session is locked (their error passes on unchanged).
    void revalidateShellRelease(const ShellReleaseAuthorization& authorization);

    // The selection rule of a release, in release order. Cannot fail; the pointers are
    // into state.
    [[nodiscard]] static std::vector<const StoredSecretEnvelope*> releaseFilter(
        const VerifiedSecretState& state, ShellReleasePhase phase, const std::set<std::string>& requestedNames,
        const ScopedDirectory& workingDirectory);

    // Changes the release-protection level under one prompt: adds or removes every
    // while-unlocked copy, creates or deletes the while-unlocked key and commits new
    // settings, one commit per step. The level already in force is tested (whileUnlocked)
    // or tidied (requireConfirmation) without a prompt.
    void setReleaseProtection(SecretReleaseProtectionLevel target, std::string_view reason);

    // The ordered steps from one level to another; ids sorted by their upper-case text.
    // secretCatalogIntegrityFailure when a list holds an id twice.
    [[nodiscard]] static std::vector<ReleaseProtectionMigrationStep> releaseProtectionMigrationPlan(
        SecretReleaseProtectionLevel from, SecretReleaseProtectionLevel to, std::vector<Uuid> activeSecretIDs,
        std::vector<Uuid> unlockedCopySecretIDs);

    // The while-unlocked level is ready: settings (given, else the catalog's) at
    // whileUnlocked, a copy exactly on the active records, the key (given, else loaded)
    // matching the settings' digest and opening every copy.
    void verifyWhileUnlockedReadiness(const SecretStoreLock& lock, const VerifiedSecretState& state,
                                      const DeviceKeyAgreementKey* unlockedKey,
                                      const std::optional<SecretReleaseProtectionSettings>& settings);

private:
    // What one change of level holds between its steps.
    struct MigrationRun;

    // The input checks create, batch import and update share.
    static void checkValue(const SecretBytes& value);
    static void checkNote(const std::optional<std::string>& note);
    static void checkExpiration(const std::optional<Date>& expiresAt);

    // staleSecretState unless the catalog is the one loaded before the prompt.
    static void requireSameSnapshot(const VerifiedSecretState& before, const VerifiedSecretState& after);
    // secretCatalogMigrationRequired while some name has several active records.
    static void requireNoConflictingNames(const VerifiedSecretState& state);
    // The stored record with this id; secretCatalogIntegrityFailure when there is none.
    [[nodiscard]] static const StoredSecretEnvelope& storedRecord(const VerifiedSecretState& state, const Uuid& id);

    // Runs a step on the main actor; false when the executor returned without running it.
    bool runOnMainActor(const std::function<void()>& step);
    // The caller's check on the main actor. A check that did not run did not pass.
    void revalidateOnMainActor(const RevalidationCheck& revalidate);

    // Seals with the keys already chosen; no item is read.
    [[nodiscard]] static StoredSecretEnvelope sealWithKeys(const SecretMetadata& metadata, const SecretBytes& value,
                                                           const P256PublicKey& masterPublicKey,
                                                           const std::optional<P256PublicKey>& whileUnlockedPublicKey);
    // The while-unlocked key's public key when state's level gives an active record a
    // copy; nothing otherwise.
    [[nodiscard]] std::optional<P256PublicKey> copyKeyFor(const SecretStoreLock& lock, const VerifiedSecretState& state,
                                                          const SecretMetadata& metadata);
    // Seals for state's level as sealEnvelope would, without loading the state again.
    [[nodiscard]] StoredSecretEnvelope sealUnder(const SecretStoreLock& lock, const VerifiedSecretState& state,
                                                 const SecretMetadata& metadata, const SecretBytes& value,
                                                 const P256PublicKey& masterPublicKey);

    void performReleaseProtectionStep(const SecretStoreLock& lock, const ReleaseProtectionMigrationStep& step,
                                      MigrationRun& run);
    void deleteLegacyOnly(const SecretStoreLock& lock, const SecretMetadata& secret,
                          const std::vector<SecretBytes>& items, const std::vector<StoredSecretEnvelope>& decoded,
                          std::string_view reason, const RevalidationCheck& revalidate);

    [[nodiscard]] std::unique_ptr<DeviceSigningKey> restoreSigningKey(const SecretBytes& data);
    [[nodiscard]] VerifiedSecretState completeState(std::vector<StoredSecretEnvelope> records,
                                                    SecretCatalogSnapshot snapshot,
                                                    std::unique_ptr<DeviceSigningKey> signingKey);
    [[nodiscard]] static std::vector<SecretMetadata> sortedForListing(std::vector<SecretMetadata> records);

    ItemStore& items_;
    DeviceKeyBackend& deviceKeys_;
    DeviceOwnerAuthenticator& authenticator_;
    HushwardenPaths::Layout layout_;
    MainActorExecutor mainActor_;
};

}  // namespace hushwarden
