#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/activity/AuditEvent.h"
#include "core/activity/AuditKeys.h"
#include "core/model/Uuid.h"
#include "platform/base/SecretBytes.h"
#include "platform/crypto/P256.h"
#include "platform/crypto/Sha256.h"

// One activity entry stored as one record of a slot file: sealed to the activity
// encryption key (a one-time P-256 key agreement, HKDF-SHA256, AES-256-GCM), signed by the
// activity signing key and chained to the record before it by the SHA-256 of its bytes.
//
// A slot file is a plain run of frames: a 4-byte big-endian length (1 to 1 MiB), then that
// many bytes of one record's canonical JSON. At most 16384 frames and 64 MiB in all.
namespace hushwarden {

// The record's header: the associated data of its encryption, and what binds it to its
// chain and position.
struct AuditRecordHeader {
    static constexpr std::int64_t currentVersion = 2;
    // Older records, still read: a 2-byte length prefix and exactly 512 padded bytes.
    static constexpr std::int64_t legacyVersion = 1;

    std::int64_t version = currentVersion;
    Uuid chainID;
    std::uint64_t sequence = 0;
    std::vector<unsigned char> previousRecordDigest;  // empty for the first record, else 32 bytes
    Uuid eventID;
    std::vector<unsigned char> ephemeralPublicKey;     // 65 bytes, X9.63 uncompressed

    friend bool operator==(const AuditRecordHeader&, const AuditRecordHeader&) = default;
};

// What the signature covers.
struct AuditSignedContent {
    AuditRecordHeader header;
    std::vector<unsigned char> sealedPayload;  // nonce || ciphertext || tag; 28 bytes over the padded plaintext

    friend bool operator==(const AuditSignedContent&, const AuditSignedContent&) = default;
};

// The unit stored in one frame.
struct AuditDiskRecord {
    std::vector<unsigned char> signedContent;  // the exact canonical JSON of an AuditSignedContent
    std::vector<unsigned char> signature;      // raw r || s, 64 bytes

    friend bool operator==(const AuditDiskRecord&, const AuditDiskRecord&) = default;
};

// A record that passed chain verification, with the bytes exactly as stored.
struct VerifiedAuditRecord {
    std::vector<unsigned char> encoded;
    AuditSignedContent content;
    Sha256Digest digest;  // SHA-256 of `encoded`: what the next record and the head point to
};

// The chain fields of one record, read without decoding it (AuditRecordFormat::pinnedLinks).
struct AuditRecordLinks {
    Uuid chainID;
    std::uint64_t sequence = 0;
    std::vector<unsigned char> previousRecordDigest;
};

struct SealedAuditRecord {
    std::vector<unsigned char> encoded;
    Sha256Digest digest;
};

// What sealing a record needs that does not depend on the record before it: the public
// half of a fresh one-time key and the record key agreed with it.
struct AuditRecordKeying {
    P256PublicKeyBytes ephemeralPublicKey{};
    SecretBytes key;
};

class AuditRecordFormat final {
public:
    AuditRecordFormat() = delete;

    static constexpr std::size_t maximumRecordBytes = 1048576;
    // Room for 90 days of ordinary use in one slot file: at 100 releases a day a window
    // holds about 9000 records of about 1.5 KiB (4.2 KiB for a release of a hundred
    // names). Retention only runs inside an authenticated unlock, so a log that cannot
    // hold its own window would stop every release until the user opened the history.
    static constexpr std::size_t maximumSlotFileBytes = 67108864;
    static constexpr std::size_t maximumRecordCount = 16384;
    static constexpr std::size_t frameLengthBytes = 4;
    static constexpr std::size_t maximumEventJsonBytes = 524284;
    // Padded plaintext sizes of version 2: an entry's length shows only its size class.
    static constexpr std::array<std::size_t, 6> paddedSizes{512, 2048, 8192, 32768, 131072, 524288};
    static constexpr std::size_t legacyPaddedSize = 512;

    // HKDF salts, one per record format version: the same shared secret never yields the
    // same key for two formats. Fixed forever: changing one makes every record unreadable.
    static constexpr std::string_view legacyRecordLabel = "Hushwarden activity record sealing key v1";
    static constexpr std::string_view currentRecordLabel = "Hushwarden activity record sealing key v2";

    // The canonical JSON of each record structure (members sorted, Base64 byte strings,
    // upper-case UUIDs, "/" unescaped), written straight into bytes: what the canonical
    // encoder writes for the structure's tree (testing/AuditRecordReference.h), without
    // the tree. Every value here is a number, a UUID or Base64, none of which a JSON string
    // escapes.
    [[nodiscard]] static std::vector<unsigned char> canonicalBytes(const AuditRecordHeader& header);
    [[nodiscard]] static std::vector<unsigned char> canonicalBytes(const AuditSignedContent& content);
    [[nodiscard]] static std::vector<unsigned char> canonicalBytes(const AuditDiskRecord& record);

    // Readers of the same structures; JsonDecodeError for a wrong shape or type.
    [[nodiscard]] static AuditRecordHeader headerFromJson(const nlohmann::json& json);
    [[nodiscard]] static AuditSignedContent signedContentFromJson(const nlohmann::json& json);
    [[nodiscard]] static AuditDiskRecord diskRecordFromJson(const nlohmann::json& json);

    // A stored record: it must be, byte for byte, the canonical writing of what it decodes
    // to. Every failure is auditLogIntegrityFailure.
    [[nodiscard]] static AuditDiskRecord decodeDiskRecord(std::span<const unsigned char> record);
    // The chain fields of a record whose every byte a verified head pins through the digest
    // chain, read from the fixed places of the canonical writing the appender produced and
    // checked: no JSON is decoded and only the front of the signed content is unpacked.
    // Pinned bytes are the writer's own, so the fixed places are where those fields are;
    // bytes of any other shape are auditLogIntegrityFailure. Not for records the head does
    // not pin: their writing is proved by decodeDiskRecord and the signature.
    [[nodiscard]] static AuditRecordLinks pinnedLinks(std::span<const unsigned char> record);
    // The signed content of a pinned record, read the same way (the whole content unpacked,
    // no JSON decoded): what opening a record the head vouches for needs.
    [[nodiscard]] static AuditSignedContent pinnedContent(std::span<const unsigned char> record);
    // The signed content of a record whose signature was verified. It is not compared with
    // its re-encoding: the signature already pins its bytes. auditLogIntegrityFailure.
    [[nodiscard]] static AuditSignedContent decodeSignedContent(std::span<const unsigned char> signedContent);

    // HKDF-SHA256 of the ECDH secret into the record's AES-256 key. Salt: the label of
    // the header's version; info: "CHAINID:sequence:EVENTID" (upper-case UUIDs, decimal
    // sequence), so a record's key is bound to its chain, position and entry.
    [[nodiscard]] static SecretBytes recordKey(const SecretBytes& sharedSecret, const AuditRecordHeader& header);

    // Version 2: a 4-byte big-endian length, the entry's canonical JSON, then random fill
    // up to the smallest size class that holds it. JSON over 524284 bytes is refused.
    [[nodiscard]] static SecretBytes paddedEventPlaintext(const AuditEvent& event);
    // The same layout around any JSON bytes. The largest classes are beyond what a valid
    // entry reaches (about 200 KB of names and folders) but stay part of the format.
    [[nodiscard]] static SecretBytes paddedPlaintext(std::span<const unsigned char> json);
    // Whether a padded plaintext (or a sealed payload less 28 bytes) has a size of `version`.
    [[nodiscard]] static bool isPaddedSize(std::size_t size, std::int64_t version) noexcept;
    // The entry inside a decrypted plaintext of the given header version. The JSON must be
    // the entry's canonical writing exactly; fill bytes are ignored. auditLogIntegrityFailure.
    [[nodiscard]] static AuditEvent decodePaddedEvent(const SecretBytes& plaintext, std::int64_t version);

    // Seals one entry as a version 2 record at `sequence` of chain `chainID`. The previous
    // digest must be empty exactly for sequence 1 and 32 bytes otherwise
    // (auditLogIntegrityFailure). Errors of `sign` pass up unchanged; a record over 1 MiB is
    // auditLogFull.
    [[nodiscard]] static SealedAuditRecord sealRecord(const AuditEvent& event, const Uuid& chainID,
                                                      std::uint64_t sequence,
                                                      std::span<const unsigned char> previousRecordDigest,
                                                      const P256PublicKey& encryptionPublicKey, const AuditSign& sign);
    // The same in two steps: the keying of the record at `sequence` of chain `chainID` for
    // this entry (a key agreement, needing nothing of the records before it), then the
    // record sealed with it once the previous digest is known.
    [[nodiscard]] static AuditRecordKeying recordKeying(const AuditEvent& event, const Uuid& chainID,
                                                        std::uint64_t sequence,
                                                        const P256PublicKey& encryptionPublicKey);
    [[nodiscard]] static SealedAuditRecord sealRecord(const AuditEvent& event, const Uuid& chainID,
                                                      std::uint64_t sequence,
                                                      std::span<const unsigned char> previousRecordDigest,
                                                      const AuditRecordKeying& keying, const AuditSign& sign);

    // Joins records into slot-file bytes. An empty or oversized record is
    // auditLogIntegrityFailure; a total over maximumSlotFileBytes is auditLogFull.
    [[nodiscard]] static std::vector<unsigned char> framedLog(const std::vector<std::vector<unsigned char>>& records);
    // Splits slot-file bytes into records in file order. Over maximumSlotFileBytes or a
    // frame beyond maximumRecordCount is auditLogFull; a zero or oversized length, or a file ending inside a frame, is
    // auditLogIntegrityFailure.
    [[nodiscard]] static std::vector<std::vector<unsigned char>> logFrames(std::span<const unsigned char> slotFile);
};

static_assert(AuditRecordFormat::legacyRecordLabel.size() == 41);
static_assert(AuditRecordFormat::currentRecordLabel.size() == 41);

}  // namespace hushwarden
