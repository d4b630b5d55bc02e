#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/activity/AuditKeys.h"
#include "core/model/Uuid.h"
#include "platform/crypto/P256.h"
#include "platform/crypto/Sha256.h"

// The signed head: what the log must contain, stated outside the slot files and signed by
// the activity signing key. Records chain to each other; only the head says where the
// chain ends, so dropping the newest records, or swapping in an older slot file, shows.
namespace hushwarden {

// Slot a is the log file itself; slot b the file of the same name with ".b" appended,
// which exists only during (or after an interrupted) retention move.
enum class AuditLogSlot : std::uint8_t { a, b };

[[nodiscard]] std::string_view rawValue(AuditLogSlot slot) noexcept;
[[nodiscard]] std::optional<AuditLogSlot> auditLogSlotFromRawValue(std::string_view text) noexcept;

// One chain as the head names it.
struct AuditChainHead {
    AuditLogSlot slot = AuditLogSlot::a;
    Uuid chainID;
    std::uint64_t lastSequence = 0;                          // 0: the chain has no record yet
    std::vector<unsigned char> lastRecordDigest;             // empty exactly when lastSequence is 0
    std::vector<unsigned char> retirementCheckpointDigest;   // empty, or the checkpoint of the chain this one replaced

    friend bool operator==(const AuditChainHead&, const AuditChainHead&) = default;
};

// A retention move under way: the chain being retired and the one replacing it.
struct AuditPendingRetention {
    AuditChainHead oldHead;
    AuditChainHead newHead;

    friend bool operator==(const AuditPendingRetention&, const AuditPendingRetention&) = default;
};

// The head's signed content. Every head written has version 2.
struct AuditAnchorContent {
    static constexpr std::int64_t currentVersion = 2;

    std::int64_t version = currentVersion;
    Uuid chainID;
    std::uint64_t lastSequence = 0;
    std::vector<unsigned char> lastRecordDigest;
    std::vector<unsigned char> encryptionPublicKeyDigest;  // SHA-256 of the 65-byte public key
    std::vector<unsigned char> signingPublicKeyDigest;
    bool requiresActivityVerification = false;
    AuditLogSlot activeSlot = AuditLogSlot::a;
    std::vector<unsigned char> retirementCheckpointDigest;
    std::optional<AuditPendingRetention> pendingRetention;

    // The active chain: slot, chainID, lastSequence, lastRecordDigest, checkpoint digest.
    [[nodiscard]] AuditChainHead currentHead() const;

    friend bool operator==(const AuditAnchorContent&, const AuditAnchorContent&) = default;
};

// The older, seven-field head content (version 1 only). Read, never written: it is
// upgraded to the current form on first load.
struct LegacyAuditAnchorContent {
    static constexpr std::int64_t version = 1;

    Uuid chainID;
    std::uint64_t lastSequence = 0;
    std::vector<unsigned char> lastRecordDigest;
    std::vector<unsigned char> encryptionPublicKeyDigest;
    std::vector<unsigned char> signingPublicKeyDigest;
    bool requiresActivityVerification = false;

    friend bool operator==(const LegacyAuditAnchorContent&, const LegacyAuditAnchorContent&) = default;
};

// The stored head: the exact bytes of the signed content and their signature.
struct AuditAnchor {
    std::vector<unsigned char> signedContent;
    std::vector<unsigned char> signature;  // raw r || s, 64 bytes

    friend bool operator==(const AuditAnchor&, const AuditAnchor&) = default;
};

// A head item that passed every check, and whether it was stored in the version 1 form
// (either shape) and must be signed and written again as version 2.
struct LoadedAuditHead {
    AuditAnchorContent content;
    bool requiresUpgrade = false;
};

class AuditHeadFormat final {
public:
    AuditHeadFormat() = delete;

    // The item that holds the head.
    static constexpr std::string_view itemService = "com.hushwarden.Hushwarden.audit-anchor";
    static constexpr std::string_view itemAccount = "head-v1";
    static constexpr std::string_view itemLabel = "Hushwarden signed audit head";

    [[nodiscard]] static nlohmann::json toJson(const AuditChainHead& head);
    [[nodiscard]] static nlohmann::json toJson(const AuditPendingRetention& retention);
    [[nodiscard]] static nlohmann::json toJson(const AuditAnchorContent& content);
    [[nodiscard]] static nlohmann::json toJson(const LegacyAuditAnchorContent& content);
    [[nodiscard]] static nlohmann::json toJson(const AuditAnchor& anchor);

    // JsonDecodeError for a wrong shape or type. "pendingRetention" may be missing or null.
    [[nodiscard]] static AuditChainHead chainHeadFromJson(const nlohmann::json& json);
    [[nodiscard]] static AuditPendingRetention pendingRetentionFromJson(const nlohmann::json& json);
    [[nodiscard]] static AuditAnchorContent anchorContentFromJson(const nlohmann::json& json);
    [[nodiscard]] static LegacyAuditAnchorContent legacyAnchorContentFromJson(const nlohmann::json& json);
    [[nodiscard]] static AuditAnchor anchorFromJson(const nlohmann::json& json);

    // SHA-256 of the canonical JSON of a whole chain head, slot included: what the chain
    // that replaces it at retention carries as its retirementCheckpointDigest.
    [[nodiscard]] static Sha256Digest checkpointDigest(const AuditChainHead& head);
    // SHA-256 of a public key's 65-byte X9.63 form.
    [[nodiscard]] static Sha256Digest publicKeyDigest(const P256PublicKey& key);

    // Signs the canonical JSON of the content. Errors of `sign` pass up unchanged.
    [[nodiscard]] static AuditAnchor signedAnchor(const AuditAnchorContent& content, const AuditSign& sign);
    // The item's value: the canonical JSON of the anchor.
    [[nodiscard]] static std::vector<unsigned char> itemValue(const AuditAnchor& anchor);
    // An item's value; it must be the canonical JSON of what it decodes to.
    // auditLogIntegrityFailure.
    [[nodiscard]] static AuditAnchor decodeItemValue(std::span<const unsigned char> value);

    // Verifies the signature over the exact bytes, then reads the content in the current
    // form (version 1 or 2) or else the older seven-field form (version 1 only), either one
    // only when it is its own canonical writing. The result always has version 2 (the
    // older form gets slot a, no checkpoint and no pending retention) and obeys the field
    // and pending-retention rules. Every refusal is auditLogIntegrityFailure.
    [[nodiscard]] static AuditAnchorContent verifiedAnchorContent(std::span<const unsigned char> signedContent,
                                                                  std::span<const unsigned char> signature,
                                                                  const P256PublicKey& signingPublicKey);

    // A stored head item with the restored keys: canonical item, valid signature and
    // content, and key digests of exactly these two keys (keys replaced under an existing
    // head are refused). auditLogIntegrityFailure.
    [[nodiscard]] static LoadedAuditHead loadHead(std::span<const unsigned char> itemValue,
                                                  const P256PublicKey& encryptionPublicKey,
                                                  const P256PublicKey& signingPublicKey);
};

}  // namespace hushwarden
