// The frame of the activity log: the writer lock, the keys and the head item, and the
// verified load every operation starts from.

#include "core/activity/SecureAuditLogStore.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/activity/AuditFailure.h"
#include "core/activity/AuditRecordWorkers.h"
#include "core/model/Date.h"
#include "core/model/HushwardenError.h"
#include "platform/crypto/ConstantTime.h"
#include "platform/keychain/ItemStoreReads.h"

namespace hushwarden {

namespace {

using Code = HushwardenError::Code;
using audit_detail::failFull;
using audit_detail::failIntegrity;
using audit_detail::requireIntegrity;

AuditLogCapacity boundedCapacity(AuditLogCapacity capacity) {
    // Never more than the format parses back, never less than a start and its end.
    constexpr std::size_t twoRecords = 2;
    constexpr std::size_t twoBudgets = 2 * AuditLogCapacity::reservedRecordBytes;
    capacity.maximumRecords =
        std::clamp(capacity.maximumRecords, twoRecords, AuditRecordFormat::maximumRecordCount);
    capacity.maximumBytes = std::clamp(capacity.maximumBytes, twoBudgets, AuditRecordFormat::maximumSlotFileBytes);
    return capacity;
}

// The complete frames at the start of a slot file, and where each one begins. Stops at
// the first place that does not hold a whole frame of an allowed length: what follows is
// either the torn end of an interrupted append or damage, which the caller tells apart
// by what the head counts.
struct FrameScan {
    AuditFrameViews frames;
    std::vector<std::size_t> starts;
    std::size_t end = 0;  // where the last complete frame ends
};

FrameScan scanFrames(std::span<const unsigned char> bytes) {
    FrameScan scan;
    constexpr std::size_t prefix = AuditRecordFormat::frameLengthBytes;
    while (bytes.size() - scan.end >= prefix) {
        const unsigned char* at = bytes.data() + scan.end;
        const std::size_t length = (std::size_t{at[0]} << 24) | (std::size_t{at[1]} << 16) |
                                   (std::size_t{at[2]} << 8) | std::size_t{at[3]};
        if (length == 0 || length > AuditRecordFormat::maximumRecordBytes) break;
        if (bytes.size() - scan.end - prefix < length) break;
        if (scan.frames.size() == AuditRecordFormat::maximumRecordCount) failFull();
        scan.starts.push_back(scan.end);
        scan.frames.emplace_back(at + prefix, length);
        scan.end += prefix + length;
    }
    return scan;
}

// The key service holds the encryption and the signing key item, and nothing else.
constexpr std::size_t keyItemCount = 2;

std::vector<unsigned char> digestBytes(const Sha256Digest& digest) { return {digest.begin(), digest.end()}; }

bool sameBytes(const std::vector<unsigned char>& kept, const SecretBytes& item) {
    return std::equal(kept.begin(), kept.end(), item.expose().begin(), item.expose().end());
}

}  // namespace

SecureAuditLogStore::SecureAuditLogStore(ItemStore& items, DeviceKeyBackend& deviceKeys,
                                         DeviceOwnerAuthenticator& authenticator, UniqueFd supportFolder, Clock now,
                                         Options options)
    : items_(items),
      deviceKeys_(deviceKeys),
      authenticator_(authenticator),
      now_(std::move(now)),
      capacity_(boundedCapacity(options.capacity)),
      files_(std::move(supportFolder), AuditLogFiles::standardNames(), capacity_.maximumBytes, options.fileChanges) {}

SecureAuditLogStore::SecureAuditLogStore(ItemStore& items, DeviceKeyBackend& deviceKeys,
                                         DeviceOwnerAuthenticator& authenticator, UniqueFd supportFolder, Clock now)
    : SecureAuditLogStore(items, deviceKeys, authenticator, std::move(supportFolder), std::move(now), Options{}) {}

// The writer lock goes with its descriptor.
SecureAuditLogStore::~SecureAuditLogStore() = default;

SecureAuditLogStore::Clock SecureAuditLogStore::systemClock() {
    return [] { return AuditTimestamp::fromDate(Date::now()); };
}

AuditLogSlot SecureAuditLogStore::otherSlot(AuditLogSlot slot) noexcept {
    return slot == AuditLogSlot::a ? AuditLogSlot::b : AuditLogSlot::a;
}

// ---------------------------------------------------------------------------------
// The writer lock

void SecureAuditLogStore::acquireWriterLock() {
    if (!writerLock_) {
        FileLock lock = files_.acquireLockFile(AuditLogFiles::writerLockName);
        files_.revalidateLockFile(lock, AuditLogFiles::writerLockName);
        writerLock_ = std::move(lock);
        return;
    }
    // Held since an earlier call: still our private file under its name, or the lock
    // no longer excludes anyone who opens that name now.
    files_.revalidateLockFile(*writerLock_, AuditLogFiles::writerLockName);
}

void SecureAuditLogStore::acquireWriterLock(const AuditLogFiles::Folder& folder) {
    if (!writerLock_) {
        acquireWriterLock();
        return;
    }
    files_.revalidateLockFile(*writerLock_, AuditLogFiles::writerLockName, folder);
}

// ---------------------------------------------------------------------------------
// Keys and head

std::optional<SecretBytes> SecureAuditLogStore::readKeychainItem(std::string_view service, std::string_view account) {
    using Outcome = ItemStoreReads::DataRead::Outcome;
    ItemStoreReads::DataRead read = ItemStoreReads::readData(items_, service, account, itemCap);
    switch (read.outcome) {
    case Outcome::absent: return std::nullopt;
    case Outcome::failed: throw HushwardenError::keychain(read.status);
    case Outcome::oversized: failIntegrity();
    case Outcome::present: break;
    }
    if (read.data.empty()) failIntegrity();
    return std::move(read.data);
}

void SecureAuditLogStore::writeAnchor(const AuditAnchorContent& content, const DeviceSigningKey& signingKey,
                                      bool update) {
    const std::vector<unsigned char> value =
        AuditHeadFormat::itemValue(AuditHeadFormat::signedAnchor(content, auditSignWith(signingKey)));
    // No fall-back between add and update: an add over an existing head would replace a
    // log's head with a new one, an update of a missing head would resurrect a deleted log.
    judgedHead_.reset();
    // Every entry rewrites the head: its folder is looked through for what killed writers
    // left only at the first write of this open and after a write that failed: from the
    // first write on this log holds the writer lock, so no other writer can leave one.
    const bool leftoversCleared = std::exchange(headFolderCleared_, false);
    const std::int32_t status =
        !update ? items_.add(AuditHeadFormat::itemService, AuditHeadFormat::itemAccount, AuditHeadFormat::itemLabel,
                             ItemAccessibility::whenUnlockedThisDeviceOnly, value)
        : leftoversCleared
            ? items_.updateSkippingLeftovers(AuditHeadFormat::itemService, AuditHeadFormat::itemAccount,
                                             AuditHeadFormat::itemLabel, value)
            : items_.update(AuditHeadFormat::itemService, AuditHeadFormat::itemAccount, AuditHeadFormat::itemLabel,
                            value);
    if (status != KeychainStatus::success) throw HushwardenError::keychain(status);
    headFolderCleared_ = true;
    // Signed here, in the current form: a later read that finds exactly these bytes needs
    // no second look at the signature.
    if (content.version == AuditAnchorContent::currentVersion) {
        judgedHead_ = JudgedHead{value, signingKey.publicKey().x963(), content};
    }
}

void SecureAuditLogStore::storeAnchor(const AuditAnchorContent& content, const DeviceSigningKey& signingKey) {
    writeAnchor(content, signingKey, true);
    requireIntegrity(loadKeysAndAnchor().head == content);
}

void SecureAuditLogStore::deleteLogItems() {
    const auto remove = [this](std::string_view service, std::string_view account) {
        const std::int32_t status = ItemStoreReads::removeIfPresent(items_, service, account);
        if (status != KeychainStatus::success) throw HushwardenError::keychain(status);
    };
    remove(keyItemService, encryptionKeyAccount);
    remove(keyItemService, signingKeyAccount);
    remove(AuditHeadFormat::itemService, AuditHeadFormat::itemAccount);
}

SecureAuditLogStore::Keys SecureAuditLogStore::createKeys() {
    Keys keys;
    keys.encryption = deviceKeys_.createKeyAgreementKey(encryptionKeyAccess);
    keys.signing = deviceKeys_.createSigningKey(signingKeyAccess);
    return keys;
}

SecureAuditLogStore::KeysAndHead SecureAuditLogStore::restoreKeysAndAnchor(
    const std::optional<SecretBytes>& encryptionReference, const std::optional<SecretBytes>& signingReference,
    const std::optional<SecretBytes>& headItem) {
    if (!encryptionReference || !signingReference || !headItem) throw HushwardenError(Code::orphanedAuditLog);
    KeysAndHead result;
    result.keys = restoredKeys(*encryptionReference, *signingReference);
    const P256PublicKey& encryptionPublic = result.keys.encryption->publicKey();
    const P256PublicKey& signingPublic = result.keys.signing->publicKey();

    const LoadedAuditHead loaded = judgedHead(*headItem, result.keys);
    if (loaded.requiresUpgrade) {
        // The older head is rewritten once in the current form and must read back as
        // exactly what was meant; it is never used in its old form beyond this point.
        writeAnchor(loaded.content, *result.keys.signing, true);
        const std::optional<SecretBytes> again =
            readKeychainItem(AuditHeadFormat::itemService, AuditHeadFormat::itemAccount);
        if (!again) failIntegrity();
        const LoadedAuditHead reread = AuditHeadFormat::loadHead(again->expose(), encryptionPublic, signingPublic);
        requireIntegrity(!reread.requiresUpgrade && reread.content == loaded.content);
    }
    result.head = loaded.content;
    return result;
}

SecureAuditLogStore::Keys SecureAuditLogStore::restoredKeys(const SecretBytes& encryptionReference,
                                                            const SecretBytes& signingReference) {
    // The same item bytes under the same device key restore the same keys: restoring again
    // would only repeat the unwrapping. Items that changed in any byte are restored (and
    // judged) afresh, and so are both keys whenever the backend can no longer be opened or
    // holds another device key (gone or replaced), so that the restore reports that as it
    // always has, as the secret store's own keys do.
    if (restoredKeys_ && sameBytes(restoredKeys_->encryptionItem, encryptionReference) &&
        sameBytes(restoredKeys_->signingItem, signingReference) && deviceKeys_.isAvailable() &&
        deviceKeys_.heldKeyGeneration() == restoredKeys_->deviceKeyGeneration) {
        return restoredKeys_->keys;
    }
    restoredKeys_.reset();
    const std::optional<std::uint64_t> before = deviceKeys_.heldKeyGeneration();
    Keys keys;
    keys.encryption = deviceKeys_.restoreKeyAgreementKey(encryptionReference.expose(), nullptr);
    keys.signing = deviceKeys_.restoreSigningKey(signingReference.expose(), nullptr);
    const std::optional<std::uint64_t> after = deviceKeys_.heldKeyGeneration();
    // Kept only when the backend vouches that the device key did not change under the restore.
    if (after && before == after) {
        restoredKeys_ = RestoredKeys{{encryptionReference.expose().begin(), encryptionReference.expose().end()},
                                     {signingReference.expose().begin(), signingReference.expose().end()},
                                     *after,
                                     keys};
    }
    return keys;
}

LoadedAuditHead SecureAuditLogStore::judgedHead(const SecretBytes& item, const Keys& keys) {
    const P256PublicKey& encryptionPublic = keys.encryption->publicKey();
    const P256PublicKey& signingPublic = keys.signing->publicKey();
    // The same bytes under the same signing key carry the same valid signature: only its
    // check and the decoding would be repeated. The head must still name both keys. Any
    // other byte, or another signing key, and the item is judged afresh.
    if (judgedHead_ && sameBytes(judgedHead_->item, item) && judgedHead_->signingKey == signingPublic.x963()) {
        const AuditAnchorContent& content = judgedHead_->content;
        requireIntegrity(constantTimeEqual(content.encryptionPublicKeyDigest,
                                           AuditHeadFormat::publicKeyDigest(encryptionPublic)));
        requireIntegrity(
            constantTimeEqual(content.signingPublicKeyDigest, AuditHeadFormat::publicKeyDigest(signingPublic)));
        return LoadedAuditHead{content, false};
    }
    judgedHead_.reset();
    LoadedAuditHead loaded = AuditHeadFormat::loadHead(item.expose(), encryptionPublic, signingPublic);
    if (!loaded.requiresUpgrade) {
        judgedHead_ = JudgedHead{{item.expose().begin(), item.expose().end()}, signingPublic.x963(), loaded.content};
    }
    return loaded;
}

std::pair<std::optional<SecretBytes>, std::optional<SecretBytes>> SecureAuditLogStore::keyItems() {
    if (heldKeyItems_ && heldKeyItems_->held->unchanged()) {
        return {heldKeyItems_->encryption.clone(), heldKeyItems_->signing.clone()};
    }
    heldKeyItems_.reset();
    // Held first and read second: a change in between shows as a hold that disagrees with
    // the read, and then nothing is held. The read alone judges the items, as it always has.
    HeldItemList hold = items_.holdAll(keyItemService, keyItemCount, itemCap);
    std::optional<SecretBytes> encryption = readKeychainItem(keyItemService, encryptionKeyAccount);
    std::optional<SecretBytes> signing = readKeychainItem(keyItemService, signingKeyAccount);
    if (hold.list.status == KeychainStatus::success && hold.held && encryption && signing &&
        hold.list.items.size() == keyItemCount && hold.list.accounts.size() == keyItemCount) {
        const auto heldAs = [&](std::string_view account, const SecretBytes& data) {
            for (std::size_t i = 0; i < hold.list.items.size(); ++i) {
                if (hold.list.accounts[i] == account) return hold.list.items[i] == data;
            }
            return false;
        };
        if (heldAs(encryptionKeyAccount, *encryption) && heldAs(signingKeyAccount, *signing)) {
            heldKeyItems_ = HeldKeyItems{std::move(hold.held), encryption->clone(), signing->clone()};
        }
    }
    return {std::move(encryption), std::move(signing)};
}

SecureAuditLogStore::KeysAndHead SecureAuditLogStore::loadKeysAndAnchor() {
    auto [encryption, signing] = keyItems();
    std::optional<SecretBytes> head = readKeychainItem(AuditHeadFormat::itemService, AuditHeadFormat::itemAccount);
    return restoreKeysAndAnchor(encryption, signing, head);
}

SecureAuditLogStore::KeysAndHead SecureAuditLogStore::bootstrapKeysAndAnchor() {
    std::optional<SecretBytes> encryption = readKeychainItem(keyItemService, encryptionKeyAccount);
    std::optional<SecretBytes> signing = readKeychainItem(keyItemService, signingKeyAccount);
    std::optional<SecretBytes> head = readKeychainItem(AuditHeadFormat::itemService, AuditHeadFormat::itemAccount);

    // A slot file or a head proves a log existed: missing keys or head then mean its
    // history can no longer be verified, and a fresh log must not quietly replace it.
    const bool anySlotFile = files_.slotFileExists(AuditLogSlot::a) || files_.slotFileExists(AuditLogSlot::b);
    if (anySlotFile || head) return restoreKeysAndAnchor(encryption, signing, head);

    // No log yet, or the key items of a first start that stopped before its head.
    if (!deviceKeys_.isAvailable()) throw HushwardenError(Code::deviceKeyUnavailable);
    deleteLogItems();
    KeysAndHead created;
    created.keys = createKeys();
    try {
        const auto addKey = [&](std::string_view account, std::string_view label, const DeviceKey& key) {
            const std::int32_t status = items_.add(keyItemService, account, label,
                                                   ItemAccessibility::whenUnlockedThisDeviceOnly,
                                                   key.dataRepresentation());
            if (status != KeychainStatus::success) throw HushwardenError::keychain(status);
        };
        addKey(encryptionKeyAccount, encryptionKeyLabel, *created.keys.encryption);
        addKey(signingKeyAccount, signingKeyLabel, *created.keys.signing);

        AuditAnchorContent& first = created.head;
        first.version = AuditAnchorContent::currentVersion;
        first.chainID = Uuid::random();
        first.lastSequence = 0;
        first.encryptionPublicKeyDigest =
            digestBytes(AuditHeadFormat::publicKeyDigest(created.keys.encryption->publicKey()));
        first.signingPublicKeyDigest = digestBytes(AuditHeadFormat::publicKeyDigest(created.keys.signing->publicKey()));
        first.requiresActivityVerification = false;
        first.activeSlot = AuditLogSlot::a;
        writeAnchor(first, *created.keys.signing, false);
    } catch (...) {
        // Without its head the new log does not exist; leave no half of it behind.
        try {
            deleteLogItems();
        } catch (...) {
        }
        throw;
    }
    return created;
}

SecureAuditLogStore::KeysAndHead SecureAuditLogStore::bootstrapUnderInitializationLock() {
    // Two processes starting together must not both create a log.
    const FileLock lock = files_.acquireLockFile(AuditLogFiles::initializationLockName);
    KeysAndHead result = bootstrapKeysAndAnchor();
    files_.revalidateLockFile(lock, AuditLogFiles::initializationLockName);
    return result;
}

// ---------------------------------------------------------------------------------
// Verified load

bool SecureAuditLogStore::tailStillVerified(const UniqueFd& file, const AuditChainHead& chainHead,
                                            const P256PublicKey& signingKey) const {
    if (!verifiedTail_ || !(verifiedTail_->chainHead == chainHead) || verifiedTail_->signingKey != signingKey.x963()) {
        return false;
    }
    const std::optional<FileIdentity> now = FileIdentity::ofDescriptor(file);
    if (!now || !now->unmodified(verifiedTail_->file)) return false;
    const auto size = static_cast<std::uint64_t>(now->size);
    if (chainHead.lastSequence == 0) return size == 0;
    // The last frame must end the file exactly and hold the record the head names.
    const std::uint64_t start = verifiedTail_->lastFrameStart;
    constexpr std::size_t prefix = AuditRecordFormat::frameLengthBytes;
    if (size < start + prefix + 1 || size - start - prefix > AuditRecordFormat::maximumRecordBytes) return false;
    const std::vector<unsigned char> frame = files_.readAt(file, start, static_cast<std::size_t>(size - start));
    const std::size_t length = (std::size_t{frame[0]} << 24) | (std::size_t{frame[1]} << 16) |
                               (std::size_t{frame[2]} << 8) | std::size_t{frame[3]};
    if (length != frame.size() - prefix) return false;
    return constantTimeEqual(chainHead.lastRecordDigest, Sha256::hash(std::span(frame).subspan(prefix)));
}

void SecureAuditLogStore::rememberVerified(const UniqueFd& file, const AuditChainHead& chainHead,
                                           const P256PublicKey& signingKey, std::uint64_t lastFrameStart) {
    verifiedTail_.reset();
    const std::optional<FileIdentity> identity = FileIdentity::ofDescriptor(file);
    if (!identity) return;
    verifiedTail_ = VerifiedTail{chainHead, signingKey.x963(), *identity, lastFrameStart};
}

namespace {

// Where the last frame of a verified slot file starts.
std::uint64_t lastFrameStartOf(std::uint64_t fileSize, const std::vector<VerifiedAuditRecord>& records) {
    if (records.empty()) return 0;
    return fileSize - AuditRecordFormat::frameLengthBytes - records.back().encoded.size();
}

}  // namespace

std::vector<VerifiedAuditRecord> SecureAuditLogStore::readVerifiedSlot(const UniqueFd& file,
                                                                       const P256PublicKey& signingKey,
                                                                       const AuditChainHead& chainHead,
                                                                       Signatures signatures) {
    verifiedTail_.reset();
    const AuditLogFiles::FileBytes bytes = files_.readWholeFile(file);
    std::vector<VerifiedAuditRecord> records =
        AuditChain::verifiedRecordsForHead(AuditRecordFormat::logFrames(bytes), chainHead, signingKey,
                                           AuditChain::HeadCoverage::exact, signatures, auditRecordWorkerCount());
    rememberVerified(file, chainHead, signingKey, lastFrameStartOf(bytes.size(), records));
    return records;
}

void SecureAuditLogStore::checkSlotAgainstHead(const UniqueFd& file, const P256PublicKey& signingKey,
                                               const AuditChainHead& chainHead) {
    if (tailStillVerified(file, chainHead, signingKey)) return;
    verifiedTail_.reset();
    const AuditLogFiles::FileBytes bytes = files_.readWholeFile(file);
    const FrameScan scan = scanFrames(bytes);
    requireIntegrity(scan.end == bytes.size());
    (void)AuditChain::linkedChainForHead(scan.frames, chainHead, signingKey, AuditChain::HeadCoverage::exact,
                                         auditRecordWorkerCount());
    rememberVerified(file, chainHead, signingKey, scan.starts.empty() ? 0 : scan.starts.back());
}

SecureAuditLogStore::SlotRead SecureAuditLogStore::readSlotAgainst(const AuditChainHead& chainHead,
                                                                   const P256PublicKey& signingKey) {
    return files_.withSlotFile(chainHead.slot, false, [&](AuditLogFiles::SlotFile& file) {
        SlotRead read;
        read.records = readVerifiedSlot(file.descriptor(), signingKey, chainHead, Signatures::beyondHead);
        read.fingerprint = SafeFiles::identityOf(file.descriptor());
        return read;
    });
}

SecureAuditLogStore::VerifiedState SecureAuditLogStore::loadVerifiedState(AuditLogFiles::SlotFile& file,
                                                                          const Keys& keys,
                                                                          const AuditAnchorContent& head,
                                                                          LoadPurpose purpose) {
    const AuditChainHead chainHead = head.currentHead();
    const P256PublicKey& signingKey = keys.signing->publicKey();
    if (purpose == LoadPurpose::append && tailStillVerified(file.descriptor(), chainHead, signingKey)) {
        VerifiedState state;
        state.anchor = head;
        state.fileSize = static_cast<std::uint64_t>(verifiedTail_->file.size);
        state.recordCount = static_cast<std::size_t>(head.lastSequence);
        state.lastRecordDigest = head.lastRecordDigest;
        return state;
    }
    // Forgotten until this load has proved the file again, whatever happens below.
    verifiedTail_.reset();
    const AuditLogFiles::FileBytes bytes = files_.readWholeFile(file.descriptor());

    FrameScan scan = scanFrames(bytes);
    // The chain's end, and for an unlock its records.
    AuditChainEnd end;
    std::vector<VerifiedAuditRecord> records;
    const std::size_t workers = auditRecordWorkerCount();
    const auto verify = [&] {
        if (purpose == LoadPurpose::open) {
            records = AuditChain::verifiedRecordsForHead(scan.frames, chainHead, signingKey,
                                                         AuditChain::HeadCoverage::headOrMore, Signatures::beyondHead,
                                                         workers);
            end.recordCount = records.size();
            end.lastRecordDigest = records.empty() ? std::vector<unsigned char>{} : digestBytes(records.back().digest);
        } else {
            end = AuditChain::linkedChainForHead(scan.frames, chainHead, signingKey,
                                                 AuditChain::HeadCoverage::headOrMore, workers);
        }
    };
    try {
        verify();
    } catch (const HushwardenError& e) {
        // A power loss can leave the last append's frame at full length but not all of
        // its bytes on disk. That frame was never acknowledged (the head does not count
        // it), so it may go like a frame cut short; one the head counts never may.
        if (e.code() != Code::auditLogIntegrityFailure || scan.frames.size() <= head.lastSequence) throw;
        scan.end = scan.starts.back();
        scan.frames.pop_back();
        scan.starts.pop_back();
        verify();
    }
    const auto stateOf = [&](AuditAnchorContent anchor) {
        VerifiedState state;
        state.anchor = std::move(anchor);
        state.recordCount = end.recordCount;
        state.lastRecordDigest = end.lastRecordDigest;
        state.records = std::move(records);
        state.fileSize = scan.end;
        rememberVerified(file.descriptor(), state.anchor.currentHead(), signingKey,
                         scan.starts.empty() ? 0 : scan.starts.back());
        return state;
    };
    const bool tornTail = scan.end != bytes.size();
    if (!tornTail && end.recordCount == head.lastSequence) return stateOf(head);

    // An append stopped between its write and its head update (a whole record the head
    // does not count yet), or in the middle of its write (a torn tail). The head is moved
    // first and the tail cut second, so a crash in between leaves a head that already
    // requires verification and a tail the next load cuts again. Either way the log now
    // needs an unlock: something was written that its caller never saw confirmed.
    AuditAnchorContent rolled = head;
    rolled.version = AuditAnchorContent::currentVersion;
    rolled.lastSequence = end.recordCount;
    rolled.lastRecordDigest = end.lastRecordDigest;
    rolled.requiresActivityVerification = true;
    const std::string& name = files_.slotName(file.slot());

    if (rolled != head) {
        // The records the new head will count must be on the disk before it is.
        files_.synchronize(file.descriptor());
        files_.validateFile(file.descriptor(), file.folder(), name);
        writeAnchor(rolled, *keys.signing, true);
        files_.validateFile(file.descriptor(), file.folder(), name);
        const std::optional<SecretBytes> stored =
            readKeychainItem(AuditHeadFormat::itemService, AuditHeadFormat::itemAccount);
        if (!stored) throw HushwardenError(Code::orphanedAuditLog);
        const AuditAnchor anchor = AuditHeadFormat::decodeItemValue(stored->expose());
        requireIntegrity(AuditHeadFormat::verifiedAnchorContent(anchor.signedContent, anchor.signature, signingKey) ==
                         rolled);
    }
    if (tornTail) {
        files_.cutTail(file, scan.end);
        files_.validateFile(file.descriptor(), file.folder(), name);
    }

    // What is on disk now must be exactly the bytes just verified.
    requireIntegrity(files_.holdsExactly(file.descriptor(), std::span(bytes).first(scan.end)));
    VerifiedState settled = stateOf(std::move(rolled));
    settled.settledInterruptedAppend = true;
    return settled;
}

}  // namespace hushwarden
