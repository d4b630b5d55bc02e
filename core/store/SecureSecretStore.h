#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/model/ActivationRules.h"
#include "core/model/HushwardenPaths.h"
#include "core/model/ShellReleasePhase.h"
#include "core/model/VariableRecords.h"
#include "core/store/SecretCatalog.h"
#include "core/store/SecretEnvelope.h"
#include "core/store/SecretReleaseProtection.h"
#include "core/store/SecretStoreOperations.h"
#include "platform/auth/DeviceOwnerAuthenticator.h"
#include "platform/base/SecretBytes.h"
#include "platform/base/UniqueFd.h"
#include "platform/devicekeys/DeviceKeyBackend.h"
#include "platform/files/LockFile.h"
#include "platform/keychain/ItemStore.h"

namespace hushwarden {

class SecureSecretStore;
class VerifiedSecretState;
struct StoreParts;
struct SecureSecretStoreLocking;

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
    // The caller's re-checks at each point of the frame: `onOperationThread` first, on the
    // thread that runs the operation, for a check that may wait (a folder worker asked with a
    // bound), so that the main actor never waits on it; then `onMainActor`. Either may be
    // empty. Made from a RevalidationCheck alone, that check runs on the main actor.
    struct Revalidation {
        Revalidation() = default;
        // Implicit: every operation takes a plain check (a function or a lambda) too.
        template <class Check>
            requires(std::is_constructible_v<RevalidationCheck, Check> &&
                     !std::is_same_v<std::remove_cvref_t<Check>, Revalidation>)
        // NOLINTNEXTLINE(google-explicit-constructor)
        Revalidation(Check&& mainActorCheck) : onMainActor(std::forward<Check>(mainActorCheck)) {}
        Revalidation(RevalidationCheck operationThreadCheck, RevalidationCheck mainActorCheck)
            : onOperationThread(std::move(operationThreadCheck)), onMainActor(std::move(mainActorCheck)) {}
        RevalidationCheck onOperationThread;
        RevalidationCheck onMainActor;
    };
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

    // The collaborators must outlive the store. supportRoot is the open support-root folder
    // (its per-application folder holds secret-catalog.lock), judged by whoever opened it;
    // the store never walks a path again. mainActor runs the caller's revalidation checks
    // and activation step (empty: inline).
    SecureSecretStore(ItemStore& items, DeviceKeyBackend& deviceKeys, DeviceOwnerAuthenticator& authenticator,
                      UniqueFd supportRoot, MainActorExecutor mainActor = {});

    SecureSecretStore(const SecureSecretStore&) = delete;
    SecureSecretStore& operator=(const SecureSecretStore&) = delete;

    ~SecureSecretStore();

    // Whether the device-key backend can be opened ("secure key storage" to the user).
    [[nodiscard]] bool isDeviceKeyStorageAvailable() noexcept;

    // ---- Reads ----

    // Every record's metadata in the listing order (name by the localized collation, then
    // upper-case id). At the requireConfirmation level it first removes while-unlocked
    // copies and the while-unlocked key that an interrupted change of level left behind.
    [[nodiscard]] std::vector<SecretMetadata> listSecrets();
    [[nodiscard]] SecretReleaseProtectionLevel releaseProtectionLevel();
    [[nodiscard]] SecretStoreCompatibilityState compatibilityState();

    // ---- Protected operations ----
    //
    // Every one has the same frame: check the input without the lock; take the lock
    // (protectedStoreBusy at once when anyone holds it); load the verified state and check
    // the request against it; authenticate the device owner while the lock is held; run
    // the caller's revalidation checks (Revalidation: the operation thread's, then the main
    // actor's); load again and require the same catalog snapshot (staleSecretState); seal or
    // open; commit one record per catalog commit, running the checks again before each item
    // change. A throw of a check reaches the caller unchanged and stops the operation before
    // its next item change. The lock is released on every exit.
    //
    // Records are identified by the metadata the caller last listed: same id, name and
    // revision, else staleSecretState. The returned metadata carries the next revision.

    // Adds one active variable. Checks: the full name rule (invalidEnvironmentName), the
    // value (valueContainsNullByte, then valueTooLarge over 65536 bytes), the description
    // (invalidVariableDescription), the expiration's wire form (malformedKeychainItem),
    // secure key storage (deviceKeyUnavailable), the folders (invalidScopedDirectory);
    // then names with several active records in the store (secretCatalogMigrationRequired)
    // and an active record of the same name (conflictingSecretScope), before the prompt.
    [[nodiscard]] SecretMetadata create(const SecretCreationRequest& request, std::string_view reason,
                                        const RevalidationCheck& revalidate);

    // Adds 1 to 256 variables of pairwise different names under one prompt, one commit
    // each, all with one creation date; returns their metadata in request order. A batch
    // that stops after storing some of its records throws SecretBatchCreationError
    // (partialCompletion with the number found stored, or indeterminate); one that stored
    // nothing throws the error that stopped it. malformedRequest for a bad count or a
    // repeated name; valueTooLarge when the store would exceed 256 records.
    [[nodiscard]] std::vector<SecretMetadata> batchImport(const std::vector<SecretCreationRequest>& requests,
                                                          std::string_view reason, const Revalidation& revalidate);

    // Replaces the description, folders and expiration of `request.edited` (each as a
    // whole: absent removes it) and the value, or keeps the stored value when the request
    // carries none. Never renames and never changes the active state.
    [[nodiscard]] SecretMetadata update(const SecretReplacementRequest& request, std::string_view reason,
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
    // The same with the prompt's reason written only when a prompt shows it (at the
    // confirm-each-release level, once something is selected).
    using PromptReason = std::function<std::string()>;
    [[nodiscard]] std::optional<PreparedShellRelease> prepareShellRelease(
        ShellReleasePhase phase, const std::vector<std::string>& selectedNames, const ScopedDirectory& workingDirectory,
        const PromptReason& reason, const ActivationStep& bringApplicationForward,
        const ShellReauthorization& reauthorizeShell);

    // The last check before delivery, after the release was recorded: the catalog is the
    // one the values were opened from and the credential still matches the level;
    // releaseProtectionUnavailable otherwise. At the while-unlocked level the store must be
    // fully prepared and the key must complete one key agreement now, which the device
    // keys refuse while the session is locked (their error passes on unchanged).
    void revalidateShellRelease(const ShellReleaseAuthorization& authorization);

    // Changes the release-protection level under one prompt: adds or removes every
    // while-unlocked copy, creates or deletes the while-unlocked key and commits new
    // settings, one commit per step. The level already in force is tested (whileUnlocked)
    // or tidied (requireConfirmation) without a prompt.
    void setReleaseProtection(SecretReleaseProtectionLevel target, std::string_view reason);

private:
    friend struct SecureSecretStoreLocking;
    // What one change of level holds between its steps.
    struct MigrationRun;
    // What the frame hands an operation once the prompt is behind it.
    class ProtectedCommit;

    // Takes secret-catalog.lock in the per-application folder, exclusively and without
    // waiting: protectedStoreBusy when anyone holds it, this process included;
    // secretCatalogIntegrityFailure when the folder or the lock file is not the user's
    // own private folder and file. Creates only the last folder: its parent must exist.
    [[nodiscard]] SecretStoreLock acquireStoreLock();

    // The frame of every protected operation (internal/ProtectedOperationFrame.h): take
    // the lock, load, check the state, authenticate, run the caller's check on the main
    // actor, load again and require the same snapshot, check again, then hand the current
    // state to proceed, whose commits each run the caller's check first.
    template <class Check, class Proceed>
    auto protectedOperation(std::string_view reason, const Revalidation& revalidate, const Check& check,
                            Proceed&& proceed);
    // The same frame from a state the operation loaded itself under `lock`.
    template <class Check, class Proceed>
    auto protectedOperationFrom(const SecretStoreLock& lock, const VerifiedSecretState& first, std::string_view reason,
                                const Revalidation& revalidate, const Check& check, Proceed&& proceed);

    // The input checks create, batch import and update share.
    static void checkValue(const SecretBytes& value);
    static void checkNote(const std::optional<std::string>& note);
    static void checkExpiration(const std::optional<Date>& expiresAt);

    // staleSecretState unless the catalog is the one loaded before the prompt.
    static void requireSameSnapshot(const VerifiedSecretState& before, const VerifiedSecretState& after);
    // secretCatalogMigrationRequired while some name has several active records.
    static void requireNoConflictingNames(const VerifiedSecretState& state);

    [[nodiscard]] AuthenticationContext authenticate(std::string_view reason);
    // Runs a step on the main actor; false when the executor returned without running it.
    bool runOnMainActor(const std::function<void()>& step);
    // The caller's check on the main actor. A check that did not run did not pass.
    void revalidateOnMainActor(const RevalidationCheck& revalidate);
    // The caller's checks at one point of the frame: on this thread, then on the main actor.
    void revalidate(const Revalidation& revalidate);

    void performReleaseProtectionStep(const SecretStoreLock& lock, const ReleaseProtectionMigrationStep& step,
                                      MigrationRun& run);
    void deleteLegacyOnly(const SecretStoreLock& lock, const SecretMetadata& secret,
                          const std::vector<SecretBytes>& items, const std::vector<StoredSecretEnvelope>& decoded,
                          std::string_view reason, const RevalidationCheck& revalidate);

    [[nodiscard]] static std::vector<SecretMetadata> sortedForListing(std::vector<SecretMetadata> records);

    DeviceKeyBackend& deviceKeys_;
    DeviceOwnerAuthenticator& authenticator_;
    UniqueFd supportRoot_;
    MainActorExecutor mainActor_;
    std::unique_ptr<StoreParts> parts_;
};

}  // namespace hushwarden
