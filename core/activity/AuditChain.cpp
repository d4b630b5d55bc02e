#include "core/activity/AuditChain.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "core/activity/AuditFailure.h"
#include "core/activity/AuditRecordWorkers.h"
#include "platform/crypto/AesGcm.h"
#include "platform/crypto/ConstantTime.h"

namespace hushwarden {

using audit_detail::failFull;
using audit_detail::failIntegrity;
using audit_detail::requireIntegrity;

namespace {

void stopIfCancelled(const AuditCancellationCheck& isCancelled) {
    if (isCancelled && isCancelled()) throw AuditCancelledError();
}

}  // namespace

AuditEventRole auditEventRole(AuditEventKind kind) noexcept {
    using K = AuditEventKind;
    using R = AuditEventRole::Kind;
    switch (kind) {
    case K::auditTrailStarted:
    case K::auditRetentionWindowStarted:
        return {R::chainStart, std::nullopt};
    case K::environmentReleasePrepared:
    case K::secretValueRevealed:
        return {R::none, std::nullopt};
    default:
        break;
    }
    // Kinds 2 to 19: three per operation, in the order of AuditOperationDescriptorKind.
    const auto index = static_cast<std::size_t>(kind) - 2;
    const auto operation = static_cast<AuditOperationDescriptorKind>(index / 3);
    return {index % 3 == 0 ? R::opens : R::closes, operation};
}

namespace {

// The digest of one record with a context kept by each thread for all the records it
// hashes: making a context costs about as much as hashing a short record.
Sha256Digest recordDigest(std::span<const unsigned char> encoded) {
    thread_local Sha256 context;
    try {
        context.update(encoded);
        return context.finish();
    } catch (...) {
        context = Sha256();  // never a half-fed context for the next record
        throw;
    }
}

// Every check of one record that needs nothing of the record before it.
VerifiedAuditRecord unlinkedRecord(std::span<const unsigned char> encoded, const Uuid& chainID, std::uint64_t sequence,
                                   const P256PublicKey& signingPublicKey, bool checkSignature) {
    requireIntegrity(!encoded.empty() && encoded.size() <= AuditRecordFormat::maximumRecordBytes);
    // A record the head vouches for is pinned by its digest: no other writing of it can
    // link up, so neither its signature nor its canonical form needs checking again, and
    // its fields are read from the places the writer put them.
    AuditSignedContent content;
    if (checkSignature) {
        const AuditDiskRecord record = AuditRecordFormat::decodeDiskRecord(encoded);
        requireIntegrity(record.signature.size() == kP256SignatureSize);
        requireIntegrity(signingPublicKey.verify(record.signedContent, record.signature));
        content = AuditRecordFormat::decodeSignedContent(record.signedContent);
    } else {
        content = AuditRecordFormat::pinnedContent(encoded);
    }
    const AuditRecordHeader& header = content.header;
    // The padded size is checked here, before any decryption, so that a reader never
    // spends a key agreement on a payload the format cannot hold.
    requireIntegrity(content.sealedPayload.size() >= AesGcm::kOverhead &&
                     AuditRecordFormat::isPaddedSize(content.sealedPayload.size() - AesGcm::kOverhead, header.version));
    // Position: a record moved from another chain, reordered, repeated or dropped from
    // the middle breaks this or the link below.
    requireIntegrity(header.chainID == chainID);
    requireIntegrity(header.sequence == sequence);
    requireIntegrity(header.ephemeralPublicKey.size() == kP256PublicKeySize);

    const Sha256Digest digest = recordDigest(encoded);
    return VerifiedAuditRecord{std::vector<unsigned char>(encoded.begin(), encoded.end()), std::move(content), digest};
}

void requireLink(const VerifiedAuditRecord& record, std::span<const unsigned char> previousDigest) {
    const std::vector<unsigned char>& link = record.content.header.previousRecordDigest;
    requireIntegrity(link.size() == previousDigest.size() && constantTimeEqual(link, previousDigest));
}

VerifiedAuditRecord checkedRecord(std::span<const unsigned char> encoded, const Uuid& chainID, std::uint64_t sequence,
                                  std::span<const unsigned char> previousDigest, const P256PublicKey& signingPublicKey,
                                  bool checkSignature) {
    VerifiedAuditRecord record = unlinkedRecord(encoded, chainID, sequence, signingPublicKey, checkSignature);
    requireLink(record, previousDigest);
    return record;
}

// The first failure among the records that ran, in record order. Every refusal of a
// record is the same integrity failure, so which record is met first changes nothing the
// caller sees.
void rethrowFirstFailure(const AuditRecordWorkResult& run) {
    for (const std::exception_ptr& failure : run.failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

template <class Records>
std::vector<VerifiedAuditRecord> checkedRecords(const Records& records, const Uuid& chainID,
                                                const P256PublicKey& signingPublicKey, std::size_t unsignedPrefix,
                                                std::size_t workers = 1) {
    if (records.size() > AuditRecordFormat::maximumRecordCount) failFull();
    std::vector<VerifiedAuditRecord> verified(records.size());
    const AuditRecordWorkResult run = runAuditRecordWork(records.size(), workers, [&](std::size_t i) {
        verified[i] = unlinkedRecord(std::span<const unsigned char>(records[i]), chainID, i + 1, signingPublicKey,
                                     i >= unsignedPrefix);
    });
    rethrowFirstFailure(run);
    std::span<const unsigned char> previousDigest;
    for (const VerifiedAuditRecord& record : verified) {
        requireLink(record, previousDigest);
        previousDigest = record.digest;
    }
    return verified;
}

}  // namespace

VerifiedAuditRecord AuditChain::verifiedRecord(std::span<const unsigned char> encoded, const Uuid& chainID,
                                               std::uint64_t sequence, std::span<const unsigned char> previousDigest,
                                               const P256PublicKey& signingPublicKey) {
    return checkedRecord(encoded, chainID, sequence, previousDigest, signingPublicKey, true);
}

std::vector<VerifiedAuditRecord> AuditChain::verifiedRecords(const std::vector<std::vector<unsigned char>>& records,
                                                             const Uuid& chainID,
                                                             const P256PublicKey& signingPublicKey) {
    return checkedRecords(records, chainID, signingPublicKey, 0);
}

namespace {

void requireHeadCoverage(std::size_t recordCount, const AuditChainHead& head, AuditChain::HeadCoverage coverage) {
    requireIntegrity(recordCount >= head.lastSequence);
    if (coverage == AuditChain::HeadCoverage::exact) requireIntegrity(recordCount == head.lastSequence);
}

template <class Records>
std::vector<VerifiedAuditRecord> recordsForHead(const Records& records, const AuditChainHead& head,
                                                const P256PublicKey& signingPublicKey,
                                                AuditChain::HeadCoverage coverage,
                                                AuditChain::SignatureCheck signatures, std::size_t workers) {
    const std::size_t vouchedFor = signatures == AuditChain::SignatureCheck::beyondHead ? head.lastSequence : 0;
    std::vector<VerifiedAuditRecord> verified =
        checkedRecords(records, head.chainID, signingPublicKey, vouchedFor, workers);
    requireHeadCoverage(verified.size(), head, coverage);
    if (head.lastSequence == 0) {
        requireIntegrity(head.lastRecordDigest.empty());
    } else {
        const Sha256Digest& digest = verified[head.lastSequence - 1].digest;
        requireIntegrity(constantTimeEqual(head.lastRecordDigest, digest));
    }
    return verified;
}

}  // namespace

std::vector<VerifiedAuditRecord> AuditChain::verifiedRecordsForHead(
    const std::vector<std::vector<unsigned char>>& records, const AuditChainHead& head,
    const P256PublicKey& signingPublicKey, HeadCoverage coverage, SignatureCheck signatures, std::size_t workers) {
    return recordsForHead(records, head, signingPublicKey, coverage, signatures, workers);
}

std::vector<VerifiedAuditRecord> AuditChain::verifiedRecordsForHead(const AuditFrameViews& records,
                                                                    const AuditChainHead& head,
                                                                    const P256PublicKey& signingPublicKey,
                                                                    HeadCoverage coverage,
                                                                    SignatureCheck signatures, std::size_t workers) {
    return recordsForHead(records, head, signingPublicKey, coverage, signatures, workers);
}

AuditChainEnd AuditChain::linkedChainForHead(const AuditFrameViews& records, const AuditChainHead& head,
                                             const P256PublicKey& signingPublicKey, HeadCoverage coverage,
                                             std::size_t workers) {
    if (records.size() > AuditRecordFormat::maximumRecordCount) failFull();
    requireHeadCoverage(records.size(), head, coverage);
    const std::size_t pinned = static_cast<std::size_t>(head.lastSequence);
    // Each pinned record on its own first: its links, read where the writer put them,
    // and its digest.
    struct PinnedRecord {
        AuditRecordLinks links;
        Sha256Digest digest{};
    };
    std::vector<PinnedRecord> read(pinned);
    rethrowFirstFailure(runAuditRecordWork(pinned, workers, [&](std::size_t i) {
        const std::span<const unsigned char> encoded = records[i];
        requireIntegrity(!encoded.empty() && encoded.size() <= AuditRecordFormat::maximumRecordBytes);
        read[i].links = AuditRecordFormat::pinnedLinks(encoded);
        read[i].digest = recordDigest(encoded);
    }));
    std::vector<unsigned char> previous;
    for (std::size_t i = 0; i < records.size(); ++i) {
        Sha256Digest digest{};
        if (i < pinned) {
            const AuditRecordLinks& links = read[i].links;
            requireIntegrity(links.chainID == head.chainID && links.sequence == i + 1);
            requireIntegrity(links.previousRecordDigest.size() == previous.size() &&
                             constantTimeEqual(links.previousRecordDigest, previous));
            digest = read[i].digest;
            // The head's own record closes the chain: from here back, every byte is pinned.
            if (i + 1 == pinned) requireIntegrity(constantTimeEqual(head.lastRecordDigest, digest));
        } else {
            digest = checkedRecord(records[i], head.chainID, i + 1, previous, signingPublicKey, true).digest;
        }
        previous.assign(digest.begin(), digest.end());
    }
    if (pinned == 0) requireIntegrity(head.lastRecordDigest.empty());
    return AuditChainEnd{records.size(), std::move(previous)};
}

namespace {

// Steps of opening that one record needs on its own: its key, its decryption, its entry
// and the checks that entry answers alone.
AuditEvent openedEvent(const VerifiedAuditRecord& record, const AuditKeyAgreement& keyAgreement) {
    const AuditRecordHeader& header = record.content.header;
    const P256PublicKey ephemeral = P256PublicKey::fromX963(header.ephemeralPublicKey);
    const SecretBytes key = AuditRecordFormat::recordKey(keyAgreement(ephemeral), header);
    // The associated data is the header written anew, not the stored bytes: the
    // decrypted entry is then bound to the header values every check here used.
    const std::vector<unsigned char> associatedData = AuditRecordFormat::canonicalBytes(header);
    const SecretBytes plaintext = AesGcm::open(key, record.content.sealedPayload, associatedData);
    AuditEvent event = AuditRecordFormat::decodePaddedEvent(plaintext, header.version);

    requireIntegrity(event.id() == header.eventID);
    if (header.version == AuditRecordHeader::legacyVersion) {
        // The older format predates details and value reveals; one claiming either was
        // not written by it.
        requireIntegrity(!event.detail().has_value() && event.kind() != AuditEventKind::secretValueRevealed);
    }
    requireIntegrity(AuditEvent::isConsistent(event.kind(), event.itemCount(), event.operationID(), event.detail()));
    return event;
}

// The checks that tie the entries together, fed in record order.
class EventSequence {
public:
    void add(AuditEvent event) {
        requireIntegrity(seenIds_.insert(event.id()).second);
        const AuditEventRole role = auditEventRole(event.kind());
        if (role.kind == AuditEventRole::Kind::opens && event.operationID()) {
            requireIntegrity(openOperations_.emplace(*event.operationID(), *role.operation).second);
        } else if (role.kind == AuditEventRole::Kind::closes && event.operationID()) {
            const auto open = openOperations_.find(*event.operationID());
            requireIntegrity(open != openOperations_.end() && open->second == *role.operation);
            openOperations_.erase(open);
        }
        events_.push_back(std::move(event));
    }

    void reserve(std::size_t count) { events_.reserve(count); }

    std::vector<AuditEvent> finish(std::span<const AuditEventKind> startKinds) && {
        const auto isStart = [&](const AuditEvent& event) {
            return std::find(startKinds.begin(), startKinds.end(), event.kind()) != startKinds.end();
        };
        // One start, first: a chain with its beginning cut off, or two chains spliced
        // together, fails here even when every record is individually sound.
        requireIntegrity(!events_.empty() && isStart(events_.front()));
        requireIntegrity(std::count_if(events_.begin(), events_.end(), isStart) == 1);
        return std::move(events_);
    }

private:
    std::unordered_set<Uuid> seenIds_;
    std::unordered_map<Uuid, AuditOperationDescriptorKind> openOperations_;
    std::vector<AuditEvent> events_;
};

}  // namespace

std::vector<AuditEvent> AuditChain::openEvents(const std::vector<VerifiedAuditRecord>& records,
                                               const AuditKeyAgreement& keyAgreement,
                                               const AuditCancellationCheck& isCancelled,
                                               std::span<const AuditEventKind> startKinds) {
    EventSequence sequence;
    sequence.reserve(records.size());
    for (const VerifiedAuditRecord& record : records) {
        stopIfCancelled(isCancelled);
        sequence.add(openedEvent(record, keyAgreement));
    }
    return std::move(sequence).finish(startKinds);
}

std::vector<AuditEvent> AuditChain::openEventsInParallel(const std::vector<VerifiedAuditRecord>& records,
                                                         const AuditKeyAgreement& keyAgreement, std::size_t workers,
                                                         const AuditCancellationCheck& isCancelled) {
    if (workers < 2) return openEvents(records, keyAgreement, isCancelled);
    std::vector<std::optional<AuditEvent>> opened(records.size());
    const AuditRecordWorkResult run = runAuditRecordWork(
        records.size(), workers, [&](std::size_t i) { opened[i] = openedEvent(records[i], keyAgreement); },
        isCancelled);
    // In record order, as one thread would have met them: the first record that failed,
    // or that was never reached because the caller withdrew, decides.
    EventSequence sequence;
    sequence.reserve(records.size());
    for (std::size_t i = 0; i < run.completed; ++i) {
        if (run.failures[i]) std::rethrow_exception(run.failures[i]);
        sequence.add(std::move(*opened[i]));
        opened[i].reset();
    }
    if (run.completed < records.size()) throw AuditCancelledError();
    return std::move(sequence).finish(kAuditChainStartKinds);
}

SealedAuditChain AuditChain::sealChain(const std::vector<AuditEvent>& events, const Uuid& chainID,
                                       const P256PublicKey& encryptionPublicKey,
                                       const P256PublicKey& signingPublicKey, const AuditSign& sign,
                                       const AuditCancellationCheck& isCancelled, std::size_t workers) {
    requireIntegrity(!events.empty() && events.size() <= AuditRecordFormat::maximumRecordCount);
    // Each record's one-time key and key agreement need nothing of the records before it
    // and are made on the workers first; sealing and signing follow in order, since each
    // record names the digest of the one before.
    std::vector<AuditRecordKeying> keyings;
    if (workers > 1) {
        keyings.resize(events.size());
        const AuditRecordWorkResult run = runAuditRecordWork(
            events.size(), workers,
            [&](std::size_t i) {
                keyings[i] = AuditRecordFormat::recordKeying(events[i], chainID, i + 1, encryptionPublicKey);
            },
            isCancelled);
        rethrowFirstFailure(run);
        if (run.completed < events.size()) throw AuditCancelledError();
    }
    std::vector<std::vector<unsigned char>> encoded;
    encoded.reserve(events.size());
    std::vector<unsigned char> previousDigest;
    for (std::size_t i = 0; i < events.size(); ++i) {
        stopIfCancelled(isCancelled);
        SealedAuditRecord sealed =
            keyings.empty()
                ? AuditRecordFormat::sealRecord(events[i], chainID, i + 1, previousDigest, encryptionPublicKey, sign)
                : AuditRecordFormat::sealRecord(events[i], chainID, i + 1, previousDigest, keyings[i], sign);
        if (!keyings.empty()) keyings[i].key = SecretBytes();  // wiped as soon as it has served
        previousDigest.assign(sealed.digest.begin(), sealed.digest.end());
        encoded.push_back(std::move(sealed.encoded));
    }
    stopIfCancelled(isCancelled);

    SealedAuditChain chain;
    chain.slotFile = AuditRecordFormat::framedLog(encoded);
    // Read back what will be written: a chain that does not verify must never replace one
    // that does.
    chain.records =
        checkedRecords(AuditRecordFormat::logFrames(chain.slotFile), chainID, signingPublicKey, 0, workers);
    return chain;
}

}  // namespace hushwarden
