// The reading side of the activity log: unlock with device-owner authentication, the
// readiness question, and the 90-day retention that every unlock applies.

#include <algorithm>

#include "core/activity/AuditFailure.h"
#include "core/activity/AuditRecordWorkers.h"
#include "core/activity/SecureAuditLogStore.h"
#include "core/model/HushwardenError.h"
#include "platform/crypto/ConstantTime.h"

namespace hushwarden {

namespace {

using Code = HushwardenError::Code;
using audit_detail::failFull;
using audit_detail::failIntegrity;
using audit_detail::requireIntegrity;

void stopIfCancelled(const AuditCancellationCheck& isCancelled) {
    if (isCancelled && isCancelled()) throw AuditCancelledError();
}

// base with the chain of `chain` as its active one.
AuditAnchorContent namingChain(AuditAnchorContent base, const AuditChainHead& chain) {
    base.activeSlot = chain.slot;
    base.chainID = chain.chainID;
    base.lastSequence = chain.lastSequence;
    base.lastRecordDigest = chain.lastRecordDigest;
    base.retirementCheckpointDigest = chain.retirementCheckpointDigest;
    return base;
}

AuditAnchorContent finishedMove(AuditAnchorContent head) {
    head.requiresActivityVerification = false;
    head.pendingRetention.reset();
    return head;
}

// Runs `action` with the operation mutex released, and takes it back on every way out.
template <class Action>
auto withoutLock(std::unique_lock<std::mutex>& lock, Action&& action) {
    lock.unlock();
    struct Relock {
        std::unique_lock<std::mutex>& lock;
        ~Relock() { lock.lock(); }
    } relock{lock};
    return action();
}

}  // namespace

// ---------------------------------------------------------------------------------
// The pending unlock

bool SecureAuditLogStore::unlockIsActive(const Uuid& requestID) const {
    const std::lock_guard lock(authenticationMutex_);
    return activeAuthentication_ && activeAuthentication_->requestID == requestID;
}

void SecureAuditLogStore::clearAuthenticationContext(const Uuid& requestID) noexcept {
    const std::lock_guard lock(authenticationMutex_);
    // Only our own: a newer unlock that replaced this one keeps its prompt.
    if (activeAuthentication_ && activeAuthentication_->requestID == requestID) activeAuthentication_.reset();
}

void SecureAuditLogStore::cancelUnlock(const Uuid& requestID) noexcept {
    std::shared_ptr<AuthenticationCancellation> cancellation;
    {
        const std::lock_guard lock(authenticationMutex_);
        if (!activeAuthentication_ || activeAuthentication_->requestID != requestID) return;
        cancellation = std::move(activeAuthentication_->cancellation);
        activeAuthentication_.reset();
    }
    // Closes a prompt still on screen, or invalidates the context it produced, so the
    // encryption key stops working inside that unlock.
    cancellation->cancel(AuthenticationCancellation::Source::application);
}

void SecureAuditLogStore::ensureUnlockIsCurrent(const Uuid& requestID,
                                                const AuditCancellationCheck& isCancelled) const {
    stopIfCancelled(isCancelled);
    // A superseded or withdrawn unlock, or one that an audited operation overtook while
    // its prompt was open, must not trim the history or clear its flag.
    if (!unlockIsActive(requestID) || !reservedOperations_.empty()) {
        throw HushwardenError(Code::authenticationFailed);
    }
}

// ---------------------------------------------------------------------------------
// Readiness

bool SecureAuditLogStore::requiresActivityVerificationHeld() {
    AuditLogFiles::Folder folder = files_.openFolder();
    acquireWriterLock(folder);
    const KeysAndHead loaded = loadKeysAndAnchor();
    const AuditReadiness readiness =
        files_.withSlotFile(std::move(folder), loaded.head.activeSlot, false, [&](AuditLogFiles::SlotFile& file) {
            checkSlotAgainstHead(file.descriptor(), loaded.keys.signing->publicKey(), loaded.head.currentHead());
            return readinessOf(file, loaded.head);
        });
    if (readiness.failure) throw HushwardenError(*readiness.failure);
    return readiness.requiresVerification;
}

AuditReadiness SecureAuditLogStore::readinessOf(const AuditLogFiles::SlotFile& file, const AuditAnchorContent& head) {
    const std::uint64_t size = files_.fileSize(file.descriptor());
    constexpr std::size_t twoRecords = 2 * AuditLogCapacity::reservedRecordBytes;
    if (head.lastSequence > capacity_.maximumRecords - 2 || size > capacity_.maximumBytes - twoRecords) {
        return AuditReadiness{false, Code::auditLogFull};
    }
    const bool secondChain = files_.slotFileExists(otherSlot(head.activeSlot), file.folder());
    return AuditReadiness{head.requiresActivityVerification || head.pendingRetention.has_value() || secondChain,
                          std::nullopt};
}

bool SecureAuditLogStore::requiresActivityVerification() {
    const std::lock_guard lock(operationMutex_);
    return requiresActivityVerificationHeld();
}

// ---------------------------------------------------------------------------------
// Unlock

AuditUnlockResult SecureAuditLogStore::unlock(std::string_view reason, const Uuid& requestID,
                                              const AuditCancellationCheck& isCancelled) {
    std::unique_lock lock(operationMutex_);
    acquireWriterLock();
    if (!reservedOperations_.empty()) throw HushwardenError(Code::auditLogRequiresVerification);

    // A damaged or foreign history fails here, before the owner is asked anything.
    {
        const KeysAndHead loaded = loadKeysAndAnchor();
        files_.withSlotFile(loaded.head.activeSlot, loaded.head.lastSequence == 0, [&](AuditLogFiles::SlotFile& file) {
            (void)loadVerifiedState(file, loaded.keys, loaded.head, LoadPurpose::chain);
        });
    }

    AuthenticationRequest request;
    request.reason = std::string(reason);
    request.cancelTitle = std::string(unlockCancelTitle);
    request.cancellation = std::make_shared<AuthenticationCancellation>();
    std::shared_ptr<AuthenticationCancellation> superseded;
    {
        const std::lock_guard authentication(authenticationMutex_);
        if (activeAuthentication_) superseded = std::move(activeAuthentication_->cancellation);
        activeAuthentication_ = PendingUnlock{requestID, request.cancellation};
    }
    if (superseded) superseded->cancel(AuthenticationCancellation::Source::application);
    struct ClearOnExit {
        SecureAuditLogStore& store;
        const Uuid& requestID;
        ~ClearOnExit() { store.clearAuthenticationContext(requestID); }
    } clearOnExit{*this, requestID};

    // Other operations, a newer unlock and cancelUnlock run while the prompt is open.
    const AuthenticationContext context = withoutLock(lock, [&] { return authenticator_.authenticate(request); });

    stopIfCancelled(isCancelled);
    if (!unlockIsActive(requestID)) throw HushwardenError(Code::authenticationFailed);
    if (!reservedOperations_.empty()) throw HushwardenError(Code::auditLogRequiresVerification);
    const AuditTimestamp now = now_();

    const std::optional<SecretBytes> reference = readKeychainItem(keyItemService, encryptionKeyAccount);
    if (!reference) throw HushwardenError(Code::orphanedAuditLog);
    // Restored with the evaluated context: opening every record asks nothing more, and
    // cancelling this unlock makes the key refuse at once.
    const std::unique_ptr<DeviceKeyAgreementKey> encryptionKey =
        deviceKeys_.restoreKeyAgreementKey(reference->expose(), &context);

    // Verified again: the file or the head may have moved while the prompt was open.
    const KeysAndHead loaded = loadKeysAndAnchor();
    VerifiedState state = files_.withSlotFile(
        loaded.head.activeSlot, loaded.head.lastSequence == 0, [&](AuditLogFiles::SlotFile& file) {
            return loadVerifiedState(file, loaded.keys, loaded.head, LoadPurpose::open);
        });
    std::vector<AuditEvent> events =
        AuditChain::openEventsInParallel(state.records, auditKeyAgreementWith(*encryptionKey),
                                         auditRecordWorkerCount(), isCancelled);
    stopIfCancelled(isCancelled);
    if (!unlockIsActive(requestID)) throw HushwardenError(Code::authenticationFailed);

    RetentionOutcome outcome =
        applyRetention(state, std::move(events), loaded.keys, *encryptionKey, now, requestID, isCancelled);
    if (requiresActivityVerificationHeld()) throw HushwardenError(Code::auditLogRequiresVerification);

    AuditUnlockResult result;
    result.events = std::move(outcome.first);
    std::reverse(result.events.begin(), result.events.end());
    result.retentionStatus = outcome.second;
    return result;
}

// ---------------------------------------------------------------------------------
// Retention

std::vector<AuditEvent> SecureAuditLogStore::openSlot(const AuditChainHead& chainHead, const Keys& keys,
                                                      const DeviceKeyAgreementKey& encryptionKey,
                                                      const AuditCancellationCheck& isCancelled) {
    const SlotRead read = readSlotAgainst(chainHead, keys.signing->publicKey());
    return AuditChain::openEventsInParallel(read.records, auditKeyAgreementWith(encryptionKey),
                                            auditRecordWorkerCount(), isCancelled);
}

void SecureAuditLogStore::removeVerifiedSlot(const AuditChainHead& chainHead, const Keys& keys) {
    const SlotRead read = readSlotAgainst(chainHead, keys.signing->publicKey());
    files_.removeSlotFile(chainHead.slot, read.fingerprint);
}

SecureAuditLogStore::RetentionOutcome SecureAuditLogStore::applyRetention(
    const VerifiedState& state, std::vector<AuditEvent> events, const Keys& keys,
    const DeviceKeyAgreementKey& encryptionKey, AuditTimestamp now, const Uuid& requestID,
    const AuditCancellationCheck& isCancelled) {
    const AuditAnchorContent& head = state.anchor;
    if (!unlockIsActive(requestID) || !reservedOperations_.empty()) throw HushwardenError(Code::authenticationFailed);

    if (head.pendingRetention) {
        // An earlier move was interrupted: finish it before judging the window again.
        std::vector<AuditEvent> moved = completeRetention(head, events, keys, encryptionKey, isCancelled);
        stopIfCancelled(isCancelled);
        const KeysAndHead reloaded = loadKeysAndAnchor();
        VerifiedState next;
        next.anchor = reloaded.head;
        next.records = readSlotAgainst(reloaded.head.currentHead(), reloaded.keys.signing->publicKey()).records;
        next.recordCount = next.records.size();
        return applyRetention(next, std::move(moved), reloaded.keys, encryptionKey, now, requestID, isCancelled);
    }

    // A file in the other slot with no move recorded is what a move left behind before
    // its first head write: never a chain the head vouches for, so it goes.
    const AuditLogSlot inactive = otherSlot(head.activeSlot);
    if (files_.slotEntryExists(inactive)) {
        if (!files_.slotFileExists(inactive)) failIntegrity();
        files_.removeSlotFile(inactive);
    }

    AuditRetentionPartition partition = AuditRetentionPolicy::partition(events, now);
    if (!partition.changed) {
        if (!head.requiresActivityVerification) return {std::move(events), partition.status};
        // The whole history was opened and checked: the flag may come down, provided the
        // head and the file are still the ones that were checked.
        const KeysAndHead reloaded = loadKeysAndAnchor();
        requireIntegrity(reloaded.head == head);
        const SlotRead read = readSlotAgainst(head.currentHead(), reloaded.keys.signing->publicKey());
        requireIntegrity(read.records.size() == state.recordCount &&
                         (read.records.empty() ? state.lastRecordDigest.empty()
                                               : constantTimeEqual(read.records.back().digest, state.lastRecordDigest)));
        const AuditAnchorContent cleared = finishedMove(head);
        storeAnchor(cleared, *reloaded.keys.signing);
        (void)readSlotAgainst(cleared.currentHead(), reloaded.keys.signing->publicKey());
        return {std::move(events), partition.status};
    }

    ensureUnlockIsCurrent(requestID, isCancelled);
    const Uuid newChainId = Uuid::random();
    const SealedAuditChain sealed =
        AuditChain::sealChain(partition.events, newChainId, keys.encryption->publicKey(), keys.signing->publicKey(),
                              auditSignWith(*keys.signing), isCancelled, auditRecordWorkerCount());
    requireIntegrity(AuditRetentionPolicy::matchesIgnoringIdentifiers(
        AuditChain::openEventsInParallel(sealed.records, auditKeyAgreementWith(encryptionKey),
                                         auditRecordWorkerCount(), isCancelled),
        partition.events));

    const AuditChainHead oldHead = head.currentHead();
    AuditChainHead newHead;
    newHead.slot = inactive;
    newHead.chainID = newChainId;
    newHead.lastSequence = sealed.records.size();
    newHead.lastRecordDigest.assign(sealed.records.back().digest.begin(), sealed.records.back().digest.end());
    const Sha256Digest checkpoint = AuditHeadFormat::checkpointDigest(oldHead);
    newHead.retirementCheckpointDigest.assign(checkpoint.begin(), checkpoint.end());

    AuditAnchorContent recorded = head;
    recorded.requiresActivityVerification = true;
    recorded.pendingRetention = AuditPendingRetention{oldHead, newHead};
    const AuditAnchorContent switched = namingChain(recorded, newHead);
    const AuditAnchorContent finished = finishedMove(switched);

    // The new chain goes into the other slot whole, then the head moves in three writes:
    // at every moment it names one complete, verified chain, and records the move until
    // the old file is gone.
    ensureUnlockIsCurrent(requestID, isCancelled);
    files_.writeSlotFile(inactive, sealed.slotFile, [&](const UniqueFd& file) {
        (void)readVerifiedSlot(file, keys.signing->publicKey(), newHead);
    });
    std::vector<AuditEvent> kept;
    try {
        kept = openSlot(newHead, keys, encryptionKey, isCancelled);
        requireIntegrity(AuditRetentionPolicy::matchesIgnoringIdentifiers(kept, partition.events));
        ensureUnlockIsCurrent(requestID, isCancelled);
    } catch (...) {
        // No head names the new file yet: a retention stopped here (withdrawn, or its
        // file unreadable) takes the file away again and leaves the log as it was, rather
        // than a second chain that pauses recording until the next unlock.
        try {
            if (files_.slotEntryExists(inactive)) removeVerifiedSlot(newHead, keys);
        } catch (...) {
        }
        throw;
    }
    storeAnchor(recorded, *keys.signing);
    ensureUnlockIsCurrent(requestID, isCancelled);
    storeAnchor(switched, *keys.signing);
    ensureUnlockIsCurrent(requestID, isCancelled);
    requireIntegrity(AuditRetentionPolicy::matchesIgnoringIdentifiers(
        openSlot(newHead, keys, encryptionKey, isCancelled), kept));
    ensureUnlockIsCurrent(requestID, isCancelled);
    if (files_.slotEntryExists(oldHead.slot)) removeVerifiedSlot(oldHead, keys);
    storeAnchor(finished, *keys.signing);

    std::vector<AuditEvent> settled = openSlot(finished.currentHead(), keys, encryptionKey, {});
    requireIntegrity(AuditRetentionPolicy::matchesIgnoringIdentifiers(settled, kept));
    return {std::move(settled), AuditRetentionStatus::applied};
}

std::vector<AuditEvent> SecureAuditLogStore::completeRetention(const AuditAnchorContent& head,
                                                               const std::vector<AuditEvent>& events,
                                                               const Keys& keys,
                                                               const DeviceKeyAgreementKey& encryptionKey,
                                                               const AuditCancellationCheck& isCancelled) {
    const AuditRetentionPhase phase = AuditRetentionPolicy::phase(head);
    if (phase == AuditRetentionPhase::none) failIntegrity();
    const AuditChainHead& oldHead = head.pendingRetention->oldHead;
    const AuditChainHead& newHead = head.pendingRetention->newHead;

    if (phase == AuditRetentionPhase::recorded) {
        // The head still names the old chain: the new file must be exactly what a
        // retention of these entries makes, or it is not switched to.
        const std::vector<AuditEvent> newEvents = openSlot(newHead, keys, encryptionKey, isCancelled);
        requireIntegrity(AuditRetentionPolicy::isRetentionOf(events, newEvents));
        const AuditAnchorContent switched = namingChain(head, newHead);
        stopIfCancelled(isCancelled);
        storeAnchor(switched, *keys.signing);
        stopIfCancelled(isCancelled);
        requireIntegrity(AuditRetentionPolicy::matchesIgnoringIdentifiers(
            openSlot(newHead, keys, encryptionKey, isCancelled), newEvents));
        stopIfCancelled(isCancelled);
        if (files_.slotEntryExists(oldHead.slot)) removeVerifiedSlot(oldHead, keys);
        const AuditAnchorContent finished = finishedMove(switched);
        storeAnchor(finished, *keys.signing);
        std::vector<AuditEvent> settled = openSlot(finished.currentHead(), keys, encryptionKey, {});
        requireIntegrity(AuditRetentionPolicy::matchesIgnoringIdentifiers(settled, newEvents));
        return settled;
    }

    // Switched: the entries are already the new chain's. The old file, while it is
    // still there, must be what they were trimmed from.
    if (files_.slotEntryExists(oldHead.slot)) {
        requireIntegrity(
            AuditRetentionPolicy::isRetentionOf(openSlot(oldHead, keys, encryptionKey, isCancelled), events));
    }
    stopIfCancelled(isCancelled);
    requireIntegrity(AuditRetentionPolicy::matchesIgnoringIdentifiers(
        openSlot(newHead, keys, encryptionKey, isCancelled), events));
    stopIfCancelled(isCancelled);
    if (files_.slotEntryExists(oldHead.slot)) removeVerifiedSlot(oldHead, keys);
    const AuditAnchorContent finished = finishedMove(namingChain(head, newHead));
    storeAnchor(finished, *keys.signing);
    std::vector<AuditEvent> settled = openSlot(finished.currentHead(), keys, encryptionKey, isCancelled);
    requireIntegrity(AuditRetentionPolicy::matchesIgnoringIdentifiers(settled, events));
    return settled;
}

}  // namespace hushwarden
