#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/activity/AuditChain.h"
#include "core/activity/AuditChainHead.h"
#include "core/activity/AuditEvent.h"
#include "core/activity/AuditKeys.h"
#include "core/activity/AuditLogFiles.h"
#include "core/activity/AuditRecordFormat.h"
#include "core/activity/AuditRetention.h"
#include "core/model/DeviceKeyItemServices.h"
#include "core/model/HushwardenError.h"
#include "core/model/Uuid.h"
#include "core/model/VariableRecords.h"
#include "platform/auth/DeviceOwnerAuthenticator.h"
#include "platform/base/SecretBytes.h"
#include "platform/base/UniqueFd.h"
#include "platform/crypto/P256.h"
#include "platform/crypto/Sha256.h"
#include "platform/devicekeys/DeviceKeyBackend.h"
#include "platform/files/FileIdentity.h"
#include "platform/keychain/ItemStore.h"

namespace hushwarden {

// What an unlock hands to the application.
struct AuditUnlockResult {
    std::vector<AuditEvent> events;  // every entry that remains after retention, newest first
    AuditRetentionStatus retentionStatus = AuditRetentionStatus::current;
};

// What requiresActivityVerification would answer at the end of a record, taken from what
// that record itself proved under the writer lock: the head it wrote, the slot file it
// checked against that head, and the other slot looked at again after the write.
struct AuditReadiness {
    bool requiresVerification = false;
    // What the question would have failed with instead of answering: auditLogFull when
    // fewer than two records of room are left, an integrity failure for a planted file in
    // the other slot.
    std::optional<HushwardenError::Code> failure;
    friend bool operator==(const AuditReadiness&, const AuditReadiness&) = default;
};

// How much one slot file may hold before recording pauses. Tests choose small figures
// to reach the edges; the application keeps the defaults, which are also the most the
// record format parses.
struct AuditLogCapacity {
    std::size_t maximumRecords = AuditRecordFormat::maximumRecordCount;
    std::size_t maximumBytes = AuditRecordFormat::maximumSlotFileBytes;
    // Budget of every record still owed (an operation's end), whatever its real size.
    static constexpr std::size_t reservedRecordBytes = 4096;
};

// The encrypted activity log: one chain of sealed, signed records in the active slot
// file, and a signed head item that says where the chain ends. The application creates
// exactly one and keeps it for its whole life.
//
// Every record is written before the thing it records may happen: an operation's start
// before the change, a release before any value reaches a shell, a display before the
// value is shown. A started operation keeps room for its end, and while any operation is
// open the head says the log needs verification. Appends never need the user: sealing
// uses the public half of the encryption key only. Reading the history needs the private
// half, which works only inside an unlock after device-owner authentication; that unlock
// also drops what is older than 90 days (by moving the kept entries to the other slot
// file under a new chain, in steps a crash cannot break) and is the one way back to
// normal operation once verification is required.
//
// Nothing is taken on trust between calls: every operation takes the writer lock (held
// for the object's life, so a second writer in any process fails at once), looks at both
// key items and reads the head item and judges it against the keys. What a record costs
// does not grow with the log: the key items stay held (ItemStore::holdAll) and are read
// again only when the store sees them changed, the keys stay restored while their items
// hold the very bytes they were restored from, a head item holding exactly the bytes this
// store last verified or signed with the same key is not verified again, and a
// recording or readiness check compares the slot
// file with the head at its end only (the file untouched since this object last proved
// it, its size, and its last record's digest against the head). Whatever fails that
// comparison, and every first start and unlock, checks the whole chain: the records the
// head counts by their digest links, those past it in full. A slot file holds 90 days of
// ordinary use (see AuditRecordFormat), so that work is what a release would wait for.
//
// Operations run one at a time (a mutex stands in for a serial executor), except that an
// unlock lets others run while its prompt is on screen and cancelUnlock never waits.
//
// Errors: HushwardenError for the log's own cases; DeviceKeyError, CryptoError and
// DeviceOwnerAuthenticationError from the layers below pass through unchanged;
// AuditCancelledError when the caller's cancellation check fires during an unlock.
class SecureAuditLogStore final {
public:
    // The clock of every entry and of retention.
    using Clock = std::function<AuditTimestamp()>;

    struct Options {
        AuditLogCapacity capacity;
        // Asked before each change to a slot file. The application keeps the default,
        // which lets every change through; crash tests stop the process there. Must
        // outlive the store.
        AuditFileChangeGate& fileChanges = AuditFileChangeGate::alwaysOpen();
    };

    // The items of the two key references; the head item is AuditHeadFormat's.
    static constexpr std::string_view keyItemService = "com.hushwarden.Hushwarden.audit-keys";
    static_assert(holdsDeviceKeyItems(keyItemService),
                  "a lost device key must never be replaced while these keys are stored");
    static constexpr std::string_view encryptionKeyAccount = "encryption-v1";
    static constexpr std::string_view signingKeyAccount = "signing-v1";
    static constexpr std::string_view encryptionKeyLabel = "Hushwarden audit encryption key reference";
    static constexpr std::string_view signingKeyLabel = "Hushwarden audit signing key reference";
    // Every item of the log is 1 to this many bytes.
    static constexpr std::size_t itemCap = 65536;
    static constexpr std::string_view unlockCancelTitle = "Keep Locked";

    // Both keys work only while the session is unlocked, like every item of the log;
    // the encryption key also needs a fresh device-owner authentication for each use.
    static constexpr DeviceKeyAccessFlags encryptionKeyAccess =
        DeviceKeyAccessFlags::privateKeyUsage | DeviceKeyAccessFlags::userPresence | DeviceKeyAccessFlags::whenUnlocked;
    static constexpr DeviceKeyAccessFlags signingKeyAccess =
        DeviceKeyAccessFlags::privateKeyUsage | DeviceKeyAccessFlags::whenUnlocked;

    // The collaborators must outlive the store. supportFolder is the open support root
    // (HushwardenPaths supportRootDirectory), already walked and judged by the caller; the
    // log lives below it under AuditLogFiles::standardNames. Touches no file and no item.
    SecureAuditLogStore(ItemStore& items, DeviceKeyBackend& deviceKeys, DeviceOwnerAuthenticator& authenticator,
                        UniqueFd supportFolder, Clock now, Options options);
    // The default options (Options' defaults cannot serve as a default argument inside
    // this class).
    SecureAuditLogStore(ItemStore& items, DeviceKeyBackend& deviceKeys, DeviceOwnerAuthenticator& authenticator,
                        UniqueFd supportFolder, Clock now = systemClock());
    // Releases the writer lock; writes and removes nothing.
    ~SecureAuditLogStore();

    SecureAuditLogStore(const SecureAuditLogStore&) = delete;
    SecureAuditLogStore& operator=(const SecureAuditLogStore&) = delete;

    [[nodiscard]] static Clock systemClock();

    // ---- Recording ----

    // Creates the keys and the head on first use (deviceKeyUnavailable without a
    // device-key backend), the active slot file while the chain is empty, and its first
    // entry auditTrailStarted. Also where an append interrupted by a crash is settled: a
    // whole record the head does not count yet is adopted, a torn one is cut off, and
    // either way the head then requires verification. auditLogFull when fewer than two
    // records of room are left.
    void ensureInitialized();

    // Records the start of an audited operation and reserves room for its end; the
    // operation may go ahead only once this returns. auditLogRequiresVerification while
    // the head requires verification, a retention move is pending or a file lies in the
    // other slot.
    [[nodiscard]] AuditOperationToken beginOperation(AuditedOperationKind kind,
                                                     const std::optional<AuditEventDetail>& detail);
    // Records the outcome. The token is spent by the first call, whatever its outcome;
    // an unknown or spent token is auditLogIntegrityFailure and writes nothing.
    void finishOperation(const AuditOperationToken& token, bool succeeded);
    // Records a release of the named values to a shell; nothing may be released unless
    // this returns. scope is global or one working folder. Answers what a readiness
    // question asked right after it would answer, so the caller need not ask again.
    AuditReadiness recordEnvironmentRelease(const AuditAccessScope& scope, std::vector<std::string> variableNames);
    // Records that one value is about to be shown; it may be shown only if this returns.
    // Answers the readiness as recordEnvironmentRelease does.
    AuditReadiness recordSecretValueRevealed(std::string name, const SecretAccessPolicy& accessPolicy);

    // ---- Reading ----

    // Verifies the whole history, asks the device owner (reason shown in the prompt, cancel
    // button unlockCancelTitle), opens every entry, applies the 90-day retention and
    // clears the head's verification flag. requestID names this attempt: a later unlock
    // or cancelUnlock with it withdraws the prompt (the authenticator's error passes up),
    // and an attempt withdrawn after its prompt ends in authenticationFailed.
    // isCancelled stands for the caller abandoning the call: checked before each entry is
    // opened and between the steps of a retention (AuditCancelledError).
    // auditLogRequiresVerification while an operation is open.
    [[nodiscard]] AuditUnlockResult unlock(std::string_view reason, const Uuid& requestID,
                                           const AuditCancellationCheck& isCancelled = {});

    // Whether protected operations must wait for an unlock: the head's flag, a pending
    // retention, or a file in the other slot. auditLogFull when fewer than two records of
    // room are left.
    [[nodiscard]] bool requiresActivityVerification();

    // Withdraws the unlock of requestID, if it is the pending one: its prompt closes, or
    // its authentication stops being valid. Any other id changes nothing. Never waits for
    // a running operation.
    void cancelUnlock(const Uuid& requestID) noexcept;

private:
    // Shared with the restored-key cache, which hands the same objects to later operations.
    struct Keys {
        std::shared_ptr<const DeviceKeyAgreementKey> encryption;  // restored without a context: public half only
        std::shared_ptr<const DeviceSigningKey> signing;
    };
    // The keys as last restored, with the item bytes they came from and the device key they
    // were unwrapped under: reused only while both items still hold exactly those bytes and
    // the backend still holds that device key. Each use is still judged by the key itself.
    struct RestoredKeys {
        std::vector<unsigned char> encryptionItem;
        std::vector<unsigned char> signingItem;
        std::uint64_t deviceKeyGeneration = 0;
        Keys keys;
    };
    struct KeysAndHead {
        Keys keys;
        AuditAnchorContent head;
    };
    // The key items as last read, held so that a later look can tell they are still the
    // store's items without reading them again.
    struct HeldKeyItems {
        std::unique_ptr<HeldItems> held;
        SecretBytes encryption;
        SecretBytes signing;
    };
    // The head item bytes this store last verified or signed itself, with what they say
    // and the signing key that verified or made their signature.
    struct JudgedHead {
        std::vector<unsigned char> item;
        P256PublicKeyBytes signingKey;
        AuditAnchorContent content;
    };
    // The active slot file as verified against its head.
    struct VerifiedState {
        AuditAnchorContent anchor;
        std::uint64_t fileSize = 0;                    // the verified bytes end here
        std::size_t recordCount = 0;
        std::vector<unsigned char> lastRecordDigest;   // empty without records
        std::vector<VerifiedAuditRecord> records;      // every record, for a load that opens them
        // This load settled an interrupted append (adopted a record, cut a torn tail).
        bool settledInterruptedAppend = false;
    };
    enum class LoadPurpose : std::uint8_t {
        // Recording: a file this store proved against the same head and that nobody has
        // touched since is compared at its end only (verifiedTail_); any other file is
        // checked as for `chain`.
        append,
        // First start and the check before an unlock's prompt: the whole chain, the
        // records the head counts by their digest links, those past it in full.
        chain,
        // Unlock: every record decoded, those past the head with their signatures, the
        // records returned.
        open,
    };
    // The slot file this store last proved to be exactly the chain a head names, and where
    // its last record starts. Nobody else writes while the writer lock is held; this is
    // only trusted while the file is the same inode, unmodified (size, times, mode,
    // links), and its last record still has the head's digest.
    struct VerifiedTail {
        AuditChainHead chainHead;
        P256PublicKeyBytes signingKey;
        FileIdentity file;
        std::uint64_t lastFrameStart = 0;
    };
    struct SlotRead {
        std::vector<VerifiedAuditRecord> records;
        FileIdentity fingerprint;
    };
    struct PendingUnlock {
        Uuid requestID;
        std::shared_ptr<AuthenticationCancellation> cancellation;
    };
    using Signatures = AuditChain::SignatureCheck;
    using RetentionOutcome = std::pair<std::vector<AuditEvent>, AuditRetentionStatus>;

    // ---- Files and locks ----
    void acquireWriterLock();
    // The same with the folder chain this operation opened, which it goes on to use.
    void acquireWriterLock(const AuditLogFiles::Folder& folder);
    [[nodiscard]] static AuditLogSlot otherSlot(AuditLogSlot slot) noexcept;

    // ---- Keys and head ----
    [[nodiscard]] KeysAndHead bootstrapUnderInitializationLock();
    [[nodiscard]] KeysAndHead bootstrapKeysAndAnchor();
    [[nodiscard]] KeysAndHead loadKeysAndAnchor();
    [[nodiscard]] KeysAndHead restoreKeysAndAnchor(const std::optional<SecretBytes>& encryptionReference,
                                                   const std::optional<SecretBytes>& signingReference,
                                                   const std::optional<SecretBytes>& headItem);
    [[nodiscard]] Keys createKeys();
    // The keys of these two items: the ones restored before when the items are unchanged.
    [[nodiscard]] Keys restoredKeys(const SecretBytes& encryptionReference, const SecretBytes& signingReference);
    [[nodiscard]] std::optional<SecretBytes> readKeychainItem(std::string_view service, std::string_view account);
    // Both key items: the held ones while the store shows them unchanged, else read afresh
    // (as readKeychainItem judges them) and held again when a hold agrees with the read.
    [[nodiscard]] std::pair<std::optional<SecretBytes>, std::optional<SecretBytes>> keyItems();
    // The head item's content judged against keys (AuditHeadFormat::loadHead), or, for the
    // very bytes this store last verified or signed with the same signing key, the content
    // remembered, checked against both keys' digests as loadHead checks it.
    [[nodiscard]] LoadedAuditHead judgedHead(const SecretBytes& item, const Keys& keys);
    void writeAnchor(const AuditAnchorContent& content, const DeviceSigningKey& signingKey, bool update);
    // writeAnchor in update mode, then the head read back must be exactly content.
    void storeAnchor(const AuditAnchorContent& content, const DeviceSigningKey& signingKey);
    void deleteLogItems();

    // ---- Verified load ----
    [[nodiscard]] VerifiedState loadVerifiedState(AuditLogFiles::SlotFile& file, const Keys& keys,
                                                  const AuditAnchorContent& head, LoadPurpose purpose);
    // Every record of the file, exactly the chain chainHead names. Each signature is checked
    // unless signatures says the head is one this store verified or made itself, whose
    // digest links then pin every record it counts.
    [[nodiscard]] std::vector<VerifiedAuditRecord> readVerifiedSlot(const UniqueFd& file,
                                                                    const P256PublicKey& signingKey,
                                                                    const AuditChainHead& chainHead,
                                                                    Signatures signatures = Signatures::everyRecord);
    // The file is exactly the chain chainHead names (links checked against the head).
    void checkSlotAgainstHead(const UniqueFd& file, const P256PublicKey& signingKey, const AuditChainHead& chainHead);
    // readVerifiedSlot inside withSlotFile, never creating the file, for a head read from the
    // verified head item or built by this store (the records it counts are pinned by it).
    [[nodiscard]] SlotRead readSlotAgainst(const AuditChainHead& chainHead, const P256PublicKey& signingKey);
    // The file is the one remembered in verifiedTail_ for chainHead, untouched, and its last
    // record still has the head's digest: a read of one record, whatever the log's length.
    [[nodiscard]] bool tailStillVerified(const UniqueFd& file, const AuditChainHead& chainHead,
                                         const P256PublicKey& signingKey) const;
    // Remembers the file as it stands now as proved against chainHead.
    void rememberVerified(const UniqueFd& file, const AuditChainHead& chainHead, const P256PublicKey& signingKey,
                          std::uint64_t lastFrameStart);

    // ---- Recording ----
    struct AppendRequest {
        AuditEventKind kind;
        std::optional<std::int64_t> itemCount;
        std::optional<Uuid> operationID;
        std::optional<AuditEventDetail> detail;
        std::optional<bool> requiresVerification;  // absent: the head's flag stays
        std::size_t reservedRecords = 0;           // records whose room must stay free afterwards
    };
    [[nodiscard]] VerifiedState appendRecord(const AppendRequest& request, AuditLogFiles::SlotFile& file,
                                             const Keys& keys, VerifiedState state);
    [[nodiscard]] VerifiedState startChainIfEmpty(AuditLogFiles::SlotFile& file, const Keys& keys,
                                                  VerifiedState state);
    [[nodiscard]] static bool allowsAppend(const AuditAnchorContent& head, bool inactiveSlotExists, bool finishing);
    void ensureCapacity(std::size_t recordCount, std::uint64_t fileSize, std::size_t additionalRecords) const;
    // What every new entry (not an operation's end) goes through: the verified state, the
    // append rule, the chain start when the slot is empty, and room for additionalRecords.
    [[nodiscard]] VerifiedState loadForNewEntry(AuditLogFiles::SlotFile& file, const KeysAndHead& loaded,
                                                std::size_t additionalRecords);
    // Records one release or display: the steps both share.
    AuditReadiness recordUnreservedEntry(AuditEventKind kind, std::optional<std::int64_t> itemCount,
                                         AuditEventDetail detail);
    // The readiness of a slot file proved against head: its room, the head's flags, and
    // whether the other slot holds a file (whose failures it throws).
    [[nodiscard]] AuditReadiness readinessOf(const AuditLogFiles::SlotFile& file, const AuditAnchorContent& head);

    // ---- Unlock and retention ----
    [[nodiscard]] bool requiresActivityVerificationHeld();
    [[nodiscard]] bool unlockIsActive(const Uuid& requestID) const;
    void clearAuthenticationContext(const Uuid& requestID) noexcept;
    // authenticationFailed unless requestID is still the pending unlock and no operation
    // is open; AuditCancelledError first when the caller gave up.
    void ensureUnlockIsCurrent(const Uuid& requestID, const AuditCancellationCheck& isCancelled) const;
    [[nodiscard]] RetentionOutcome applyRetention(const VerifiedState& state, std::vector<AuditEvent> events,
                                                  const Keys& keys, const DeviceKeyAgreementKey& encryptionKey,
                                                  AuditTimestamp now, const Uuid& requestID,
                                                  const AuditCancellationCheck& isCancelled);
    [[nodiscard]] std::vector<AuditEvent> completeRetention(const AuditAnchorContent& head,
                                                            const std::vector<AuditEvent>& events, const Keys& keys,
                                                            const DeviceKeyAgreementKey& encryptionKey,
                                                            const AuditCancellationCheck& isCancelled);
    // The entries of a slot file read against chainHead.
    [[nodiscard]] std::vector<AuditEvent> openSlot(const AuditChainHead& chainHead, const Keys& keys,
                                                   const DeviceKeyAgreementKey& encryptionKey,
                                                   const AuditCancellationCheck& isCancelled);
    // Removes the slot file of chainHead after reading it against that head, so only the
    // very file that was verified goes.
    void removeVerifiedSlot(const AuditChainHead& chainHead, const Keys& keys);

    ItemStore& items_;
    DeviceKeyBackend& deviceKeys_;
    DeviceOwnerAuthenticator& authenticator_;
    Clock now_;
    AuditLogCapacity capacity_;
    AuditLogFiles files_;

    // Serializes the operations. unlock releases it while its prompt is on screen.
    std::mutex operationMutex_;
    std::optional<FileLock> writerLock_;
    std::map<Uuid, AuditedOperationKind> reservedOperations_;
    std::optional<VerifiedTail> verifiedTail_;
    std::optional<RestoredKeys> restoredKeys_;
    std::optional<HeldKeyItems> heldKeyItems_;
    std::optional<JudgedHead> judgedHead_;
    // The head's folder has been cleared of leftovers by this open's last head write,
    // which succeeded.
    bool headFolderCleared_ = false;

    // The pending unlock, guarded on its own so that cancelUnlock never waits behind a
    // running operation.
    mutable std::mutex authenticationMutex_;
    std::optional<PendingUnlock> activeAuthentication_;
};

}  // namespace hushwarden
