#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/activity/AuditChainHead.h"
#include "core/activity/AuditEvent.h"
#include "core/activity/AuditKeys.h"
#include "core/activity/AuditRecordFormat.h"
#include "core/model/Uuid.h"
#include "platform/crypto/P256.h"

// A slot file is trusted only as a whole chain: every record verified against the
// signing key and linked to the one before it, every entry opened and checked as part of
// one sequence. All operations here are all-or-nothing and touch no file.
namespace hushwarden {

// The operations whose start and end are recorded: the five current ones and the shell
// install of older logs, which nothing records any more.
enum class AuditOperationDescriptorKind : std::uint8_t {
    secretAdd,
    secretReplace,
    secretDelete,
    terminalChange,
    releaseProtectionChange,
    legacyShellInstall,
};

// What a kind does in a chain.
struct AuditEventRole {
    enum class Kind : std::uint8_t { chainStart, opens, closes, none };
    Kind kind = Kind::none;
    std::optional<AuditOperationDescriptorKind> operation;  // present for opens and closes

    friend bool operator==(const AuditEventRole&, const AuditEventRole&) = default;
};

[[nodiscard]] AuditEventRole auditEventRole(AuditEventKind kind) noexcept;

// Every chain begins with exactly one of these: a new log, or a chain rebuilt at retention.
inline constexpr std::array<AuditEventKind, 2> kAuditChainStartKinds{AuditEventKind::auditTrailStarted,
                                                                    AuditEventKind::auditRetentionWindowStarted};

// The records of a slot file as views into its bytes, in file order.
using AuditFrameViews = std::vector<std::span<const unsigned char>>;

// Where a chain ends: its number of records and the digest of the last one (empty without
// records).
struct AuditChainEnd {
    std::size_t recordCount = 0;
    std::vector<unsigned char> lastRecordDigest;
};

struct SealedAuditChain {
    std::vector<unsigned char> slotFile;
    std::vector<VerifiedAuditRecord> records;
};

class AuditChain final {
public:
    AuditChain() = delete;

    // Checks every record without decrypting anything: canonical record JSON, a 64-byte
    // signature valid under the signing key, a sealed payload of a size its version
    // allows, the given chainID, sequence i + 1 at position i, the previous record's
    // digest, a 65-byte one-time key. More than maximumRecordCount records is auditLogFull;
    // every other refusal auditLogIntegrityFailure. Says nothing about the head: see
    // verifiedRecordsForHead.
    [[nodiscard]] static std::vector<VerifiedAuditRecord> verifiedRecords(
        const std::vector<std::vector<unsigned char>>& records, const Uuid& chainID,
        const P256PublicKey& signingPublicKey);

    // The checks of verifiedRecords for the one record at `sequence` (from 1), whose
    // predecessor has the digest `previousDigest` (empty for sequence 1).
    [[nodiscard]] static VerifiedAuditRecord verifiedRecord(std::span<const unsigned char> encoded, const Uuid& chainID,
                                                            std::uint64_t sequence,
                                                            std::span<const unsigned char> previousDigest,
                                                            const P256PublicKey& signingPublicKey);

    // How many records a reader accepts beyond what the head vouches for.
    enum class HeadCoverage : std::uint8_t {
        exact,       // exactly lastSequence records
        headOrMore,  // records appended after the last head write are kept (and then re-verified)
    };

    // Which records' signatures a head-bound verification checks.
    enum class SignatureCheck : std::uint8_t {
        everyRecord,
        // Only the records beyond the head's lastSequence. The head is signed and names the
        // digest of the record at lastSequence, and every record names the digest of the
        // one before it: a verified head already fixes every byte of the records it
        // counts, so a changed record breaks a link exactly as a bad signature would. This
        // keeps the load before each append from costing one ECDSA verification per record
        // of a full log. Only for a head whose own signature the caller has verified.
        beyondHead,
    };

    // verifiedRecords under the head's chainID, and then the head itself: at least
    // lastSequence records (exactly, for HeadCoverage::exact), and when lastSequence is above
    // 0 the record at that sequence has the digest lastRecordDigest. A chain cut short at the
    // end verifies on its own; only this comparison finds it. auditLogIntegrityFailure.
    [[nodiscard]] static std::vector<VerifiedAuditRecord> verifiedRecordsForHead(
        const std::vector<std::vector<unsigned char>>& records, const AuditChainHead& head,
        const P256PublicKey& signingPublicKey, HeadCoverage coverage,
        SignatureCheck signatures = SignatureCheck::everyRecord, std::size_t workers = 1);

    // The same over views into a slot file's bytes, the records checked on up to `workers`
    // threads (see AuditRecordWorkers.h); their links are compared in order afterwards.
    [[nodiscard]] static std::vector<VerifiedAuditRecord> verifiedRecordsForHead(
        const AuditFrameViews& records, const AuditChainHead& head, const P256PublicKey& signingPublicKey,
        HeadCoverage coverage, SignatureCheck signatures = SignatureCheck::everyRecord, std::size_t workers = 1);

    // What verifiedRecordsForHead with SignatureCheck::beyondHead proves, at the cost of
    // hashing the records: a verified head pins the bytes of every record it counts
    // through the digest links, so those are only hashed and linked (chain id, position
    // and previous digest read with AuditRecordFormat::pinnedLinks; no JSON decoded, no
    // signature checked). Records past the head are verified in full, one by one, as
    // verifiedRecords does. The same refusals: auditLogFull beyond maximumRecordCount,
    // auditLogIntegrityFailure otherwise. Only for a head whose signature the caller has
    // verified. The pinned records are read and hashed on up to `workers` threads.
    [[nodiscard]] static AuditChainEnd linkedChainForHead(const AuditFrameViews& records, const AuditChainHead& head,
                                                          const P256PublicKey& signingPublicKey,
                                                          HeadCoverage coverage, std::size_t workers = 1);

    // Decrypts verified records with the encryption key and checks the entries as one
    // sequence: each entry's id equals its header's eventID and is not repeated; version 1
    // records hold no detail and no value reveal; an operation id is opened once and
    // closed only by the same operation (operations left open are allowed); the first entry
    // and only it has a start kind. Cryptographic failures (an invalid one-time key, a
    // refused agreement, a payload that does not authenticate) pass up unchanged; a
    // cancellation seen before a record is AuditCancelledError; everything else is
    // auditLogIntegrityFailure. Entries come back oldest first.
    [[nodiscard]] static std::vector<AuditEvent> openEvents(
        const std::vector<VerifiedAuditRecord>& records, const AuditKeyAgreement& keyAgreement,
        const AuditCancellationCheck& isCancelled = {},
        std::span<const AuditEventKind> startKinds = kAuditChainStartKinds);

    // openEvents with the records decrypted on up to `workers` threads, the calling thread
    // one of them; the entries are then checked as one sequence in record order. The same
    // entries and the same refusals: the first record in file order that fails, or that
    // was not reached because isCancelled answered true, decides. keyAgreement must be
    // safe to call from several threads at once; isCancelled is asked on the calling
    // thread only, before each record it takes. One worker is openEvents itself.
    [[nodiscard]] static std::vector<AuditEvent> openEventsInParallel(const std::vector<VerifiedAuditRecord>& records,
                                                                      const AuditKeyAgreement& keyAgreement,
                                                                      std::size_t workers,
                                                                      const AuditCancellationCheck& isCancelled = {});

    // Seals 1 to maximumRecordCount entries (else auditLogIntegrityFailure) as a complete new chain from
    // sequence 1, frames it and proves it readable by verifying it again. Entries keep
    // their ids, times and details; only the records are new. With several workers the
    // records' key agreements, and the verification at the end, are spread over that many
    // threads (isCancelled still asked on the calling thread only); the signing stays on
    // the calling thread, in order.
    [[nodiscard]] static SealedAuditChain sealChain(const std::vector<AuditEvent>& events, const Uuid& chainID,
                                                    const P256PublicKey& encryptionPublicKey,
                                                    const P256PublicKey& signingPublicKey, const AuditSign& sign,
                                                    const AuditCancellationCheck& isCancelled = {},
                                                    std::size_t workers = 1);
};

}  // namespace hushwarden
