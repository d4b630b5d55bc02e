// The writing side of the activity log: first start, operations, releases and displays,
// each written by the one append procedure.

#include <algorithm>

#include "core/activity/AuditFailure.h"
#include "core/activity/SecureAuditLogStore.h"
#include "core/model/HushwardenError.h"

namespace hushwarden {

namespace {

using Code = HushwardenError::Code;
using audit_detail::failFull;
using audit_detail::requireIntegrity;

constexpr std::size_t kReservedBytes = AuditLogCapacity::reservedRecordBytes;

}  // namespace

bool SecureAuditLogStore::allowsAppend(const AuditAnchorContent& head, bool inactiveSlotExists, bool finishing) {
    // During a retention move, or with a second chain lying around, there is no single
    // chain to extend: only an unlock may settle which one is the log.
    if (head.pendingRetention) return false;
    if (inactiveSlotExists) return false;
    // An end record is owed by its start, whose own record raised the flag.
    if (finishing) return true;
    return !head.requiresActivityVerification;
}

void SecureAuditLogStore::ensureCapacity(std::size_t recordCount, std::uint64_t fileSize,
                                         std::size_t additionalRecords) const {
    if (additionalRecords < 1) failFull();
    if (recordCount + additionalRecords > capacity_.maximumRecords) failFull();
    if (fileSize + additionalRecords * kReservedBytes > capacity_.maximumBytes) failFull();
}

SecureAuditLogStore::VerifiedState SecureAuditLogStore::appendRecord(const AppendRequest& request,
                                                                     AuditLogFiles::SlotFile& file, const Keys& keys,
                                                                     VerifiedState state) {
    const std::size_t count = state.recordCount;
    if (count >= capacity_.maximumRecords) failFull();
    const std::vector<unsigned char>& previousDigest = state.lastRecordDigest;
    requireIntegrity(count == 0 ? previousDigest.empty() : previousDigest.size() == kSha256DigestSize);

    const AuditEvent event(Uuid::random(), now_(), request.kind, request.itemCount, request.operationID,
                           request.detail);
    const AuditAnchorContent& head = state.anchor;
    const SealedAuditRecord sealed = AuditRecordFormat::sealRecord(
        event, head.chainID, count + 1, previousDigest, keys.encryption->publicKey(), auditSignWith(*keys.signing));
    const std::vector<unsigned char> frame = AuditRecordFormat::framedLog({sealed.encoded});

    const std::uint64_t size = files_.fileSize(file.descriptor());
    if (size > capacity_.maximumBytes) failFull();
    // Nothing may follow the last verified record: the new frame must land right after it.
    requireIntegrity(size == state.fileSize);
    if (frame.size() + request.reservedRecords * kReservedBytes > capacity_.maximumBytes - size) failFull();

    files_.appendFrame(file, frame);
    files_.synchronize(file.descriptor());
    const std::string& name = files_.slotName(file.slot());
    files_.validateFile(file.descriptor(), file.folder(), name);

    // The file must now end in exactly this frame, right after the verified bytes: what
    // was written is read back and compared, and the bytes before it are the ones the
    // load proved (this object holds the slot's lock and the only writer lock).
    requireIntegrity(files_.holdsAt(file.descriptor(), size, frame));

    AuditAnchorContent next = head;
    next.version = AuditAnchorContent::currentVersion;
    next.lastSequence = count + 1;
    next.lastRecordDigest.assign(sealed.digest.begin(), sealed.digest.end());
    next.requiresActivityVerification = request.requiresVerification.value_or(head.requiresActivityVerification);
    writeAnchor(next, *keys.signing, true);

    files_.validateFile(file.descriptor(), file.folder(), name);
    requireIntegrity(files_.holdsAt(file.descriptor(), size, frame));
    rememberVerified(file.descriptor(), next.currentHead(), keys.signing->publicKey(), size);

    state.fileSize = size + frame.size();
    state.recordCount = count + 1;
    state.lastRecordDigest = next.lastRecordDigest;
    state.records.clear();
    state.anchor = std::move(next);
    return state;
}

SecureAuditLogStore::VerifiedState SecureAuditLogStore::startChainIfEmpty(AuditLogFiles::SlotFile& file,
                                                                          const Keys& keys, VerifiedState state) {
    if (state.recordCount > 0) return state;
    return appendRecord(AppendRequest{AuditEventKind::auditTrailStarted, std::nullopt, std::nullopt, std::nullopt,
                                      std::nullopt, 0},
                        file, keys, std::move(state));
}

void SecureAuditLogStore::ensureInitialized() {
    const std::lock_guard lock(operationMutex_);
    acquireWriterLock();
    const KeysAndHead loaded = bootstrapUnderInitializationLock();
    files_.withSlotFile(
        loaded.head.activeSlot, loaded.head.lastSequence == 0, [&](AuditLogFiles::SlotFile& file) {
            VerifiedState state = loadVerifiedState(file, loaded.keys, loaded.head, LoadPurpose::chain);
            state = startChainIfEmpty(file, loaded.keys, std::move(state));
            // Room for a start and its end: less than that and the first audited operation
            // would be refused anyway, so say it now, at start.
            const std::uint64_t size = files_.fileSize(file.descriptor());
            if (size > capacity_.maximumBytes - 2 * kReservedBytes ||
                state.recordCount > capacity_.maximumRecords - 2) {
                failFull();
            }
        });
}

SecureAuditLogStore::VerifiedState SecureAuditLogStore::loadForNewEntry(AuditLogFiles::SlotFile& file,
                                                                        const KeysAndHead& loaded,
                                                                        std::size_t additionalRecords) {
    VerifiedState state = loadVerifiedState(file, loaded.keys, loaded.head, LoadPurpose::append);
    if (!allowsAppend(state.anchor, files_.slotFileExists(otherSlot(file.slot()), file.folder()), false)) {
        throw HushwardenError(Code::auditLogRequiresVerification);
    }
    state = startChainIfEmpty(file, loaded.keys, std::move(state));
    const std::uint64_t size = files_.fileSize(file.descriptor());
    if (size > capacity_.maximumBytes) failFull();
    ensureCapacity(state.recordCount, size, additionalRecords);
    return state;
}

AuditOperationToken SecureAuditLogStore::beginOperation(AuditedOperationKind kind,
                                                        const std::optional<AuditEventDetail>& detail) {
    const std::lock_guard lock(operationMutex_);
    AuditLogFiles::Folder folder = files_.openFolder();
    acquireWriterLock(folder);
    const AuditOperationToken token{Uuid::random()};
    const KeysAndHead loaded = bootstrapUnderInitializationLock();
    files_.withSlotFile(
        std::move(folder), loaded.head.activeSlot, loaded.head.lastSequence == 0, [&](AuditLogFiles::SlotFile& file) {
            // Its own start and end, and the end of every operation still open.
            const std::size_t open = reservedOperations_.size();
            VerifiedState state = loadForNewEntry(file, loaded, open + 2);
            (void)appendRecord(AppendRequest{startKind(kind), std::nullopt, token.id, detail, true, open + 1}, file,
                               loaded.keys, std::move(state));
        });
    // Reserved only once the start is on disk and the head counts it.
    reservedOperations_.emplace(token.id, kind);
    return token;
}

void SecureAuditLogStore::finishOperation(const AuditOperationToken& token, bool succeeded) {
    const std::lock_guard lock(operationMutex_);
    AuditLogFiles::Folder folder = files_.openFolder();
    acquireWriterLock(folder);
    const auto reserved = reservedOperations_.find(token.id);
    if (reserved == reservedOperations_.end()) throw HushwardenError(Code::auditLogIntegrityFailure);
    const AuditedOperationKind kind = reserved->second;
    // Spent by this call whatever happens next: a second finish can never write a
    // second outcome for one start.
    const std::size_t open = reservedOperations_.size();
    reservedOperations_.erase(reserved);

    const KeysAndHead loaded = loadKeysAndAnchor();
    const bool inactiveExists = files_.slotFileExists(otherSlot(loaded.head.activeSlot), folder);
    if (!allowsAppend(loaded.head, inactiveExists, true)) throw HushwardenError(Code::auditLogRequiresVerification);
    files_.withSlotFile(std::move(folder), loaded.head.activeSlot, false, [&](AuditLogFiles::SlotFile& file) {
        VerifiedState state = loadVerifiedState(file, loaded.keys, loaded.head, LoadPurpose::append);
        // No capacity check: the start reserved this record's room. The flag stays up
        // while any other operation is still open, and when this load had to settle an
        // interrupted append: only an unlock may vouch for what that left.
        const bool keepFlag = open > 1 || state.settledInterruptedAppend;
        (void)appendRecord(AppendRequest{succeeded ? successKind(kind) : failureKind(kind), std::nullopt, token.id,
                                         std::nullopt, keepFlag, open - 1},
                           file, loaded.keys, std::move(state));
    });
}

AuditReadiness SecureAuditLogStore::recordUnreservedEntry(AuditEventKind kind, std::optional<std::int64_t> itemCount,
                                                          AuditEventDetail detail) {
    // One walk of the folders for the whole record, judged again at its end.
    AuditLogFiles::Folder folder = files_.openFolder();
    acquireWriterLock(folder);
    const KeysAndHead loaded = loadKeysAndAnchor();
    return files_.withSlotFile(
        std::move(folder), loaded.head.activeSlot, false, [&](AuditLogFiles::SlotFile& file) {
            const std::size_t open = reservedOperations_.size();
            VerifiedState state = loadForNewEntry(file, loaded, open + 1);
            state = appendRecord(AppendRequest{kind, itemCount, std::nullopt, std::move(detail), std::nullopt, open},
                                 file, loaded.keys, std::move(state));
            // The append left the file proved against the head it wrote, still under the
            // slot's lock: the readiness question would find exactly this. The record is
            // written whatever the other slot holds, so a failure of that look is the
            // answer, not the record's.
            try {
                return readinessOf(file, state.anchor);
            } catch (const HushwardenError& error) {
                return AuditReadiness{false, error.code()};
            }
        });
}

AuditReadiness SecureAuditLogStore::recordEnvironmentRelease(const AuditAccessScope& scope,
                                                             std::vector<std::string> variableNames) {
    const std::lock_guard lock(operationMutex_);
    const auto count = static_cast<std::int64_t>(variableNames.size());
    // The group is built (names sorted, unique and valid) before anything is touched.
    AuditEventDetail detail = AuditEventDetail::releasedVariables(std::move(variableNames), scope);
    return recordUnreservedEntry(AuditEventKind::environmentReleasePrepared, count, std::move(detail));
}

AuditReadiness SecureAuditLogStore::recordSecretValueRevealed(std::string name, const SecretAccessPolicy& accessPolicy) {
    const std::lock_guard lock(operationMutex_);
    AuditEventDetail detail = AuditEventDetail::variables({std::move(name)}, accessPolicy);
    return recordUnreservedEntry(AuditEventKind::secretValueRevealed, std::nullopt, std::move(detail));
}

}  // namespace hushwarden
