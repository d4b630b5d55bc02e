/*
 * Turns the signed head of an audit log into canonical JSON and back, refusing stored bytes that
 * differ from what the same code would write. On the way out, signedAnchor encodes and signs the
 * content and itemValue wraps those bytes with the signature. On the way in, loadHead unwraps the
 * item, has the signature checked before the content is parsed, applies the rules on digests and
 * pending retention, and last compares the key digests. Content is accepted in a current and an
 * older form, and both leave as the current structure. The functions keep no state between calls.
 */
#include "core/activity/AuditChainHead.h"

#include <algorithm>
#include <string>

#include "core/activity/AuditFailure.h"
#include "core/model/CanonicalJson.h"
#include "platform/crypto/ConstantTime.h"

namespace hushwarden {

using audit_detail::failIntegrity;
using audit_detail::requireIntegrity;

namespace {

// The view borrows the caller's bytes and copies nothing, so it must not outlive them.
std::string_view textOf(std::span<const unsigned char> bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::vector<unsigned char> canonicalBytes(const nlohmann::json& json) {
    const std::string text = CanonicalJson::encode(json);
    return {text.begin(), text.end()};
}

// `json` must be rebuilt from decoded fields, not be the parsed input itself. A member the decoder
// does not know is then lost in the rebuilding, and the bytes no longer match, just as with extra
// spaces or another member order.
bool isCanonicalWritingOf(const nlohmann::json& json, std::span<const unsigned char> stored) {
    const std::string text = CanonicalJson::encode(json);
    return textOf(stored) == text;
}

// An unknown slot throws the same error type that the callers catch for malformed JSON, so it ends
// as one more undecodable head.
AuditLogSlot readSlot(const nlohmann::json& json) {
    const auto slot = auditLogSlotFromRawValue(JsonRead::string(json));
    if (!slot) throw JsonDecodeError(JsonDecodeError::Code::malformed);
    return *slot;
}

// Empty stands for a head without a checkpoint; a digest of any other length, say 31 bytes, is
// refused.
bool isDigestOrEmpty(const std::vector<unsigned char>& digest) noexcept {
    return digest.empty() || digest.size() == kSha256DigestSize;
}

// The last record is named exactly when there is one.
bool namesItsLastRecord(std::uint64_t lastSequence, const std::vector<unsigned char>& lastRecordDigest) noexcept {
    // Sequence 0 with a 32-byte digest fails, and so does sequence 5 with an empty one.
    return lastSequence == 0 ? lastRecordDigest.empty() : lastRecordDigest.size() == kSha256DigestSize;
}

// The content in whichever form it was stored, and the version written in it. Nothing when
// neither form is its own canonical writing.
struct StoredContent {
    AuditAnchorContent content;
    // Held apart from the content because verifiedAnchorContent overwrites content.version, while
    // the stored number still decides whether it is accepted.
    std::int64_t storedVersion;
};

// The same bytes cannot pass as both forms: the current writing always has activeSlot and the
// older one never does. Content that decodes as current but is not canonical also goes on to the
// second attempt and fails there.
std::optional<StoredContent> decodeStoredContent(std::span<const unsigned char> signedContent) {
    nlohmann::json json;
    try {
        json = CanonicalJson::parse(textOf(signedContent));
    } catch (const JsonDecodeError&) {
        return std::nullopt;
    }
    try {
        AuditAnchorContent content = AuditHeadFormat::anchorContentFromJson(json);
        if (isCanonicalWritingOf(AuditHeadFormat::toJson(content), signedContent)) {
            // Copied before the move: braced initializers run left to right, so reading
            // content.version inside the braces would read a moved-from object.
            const std::int64_t version = content.version;
            return StoredContent{std::move(content), version};
        }
    } catch (const JsonDecodeError&) {
        // Not the current form; the older form is tried next.
    }
    try {
        // The decoder drops the version it reads, so the condition below fetches it from the JSON
        // again.
        const LegacyAuditAnchorContent legacy = AuditHeadFormat::legacyAnchorContentFromJson(json);
        // The older form carries only version 1; a seven-field head claiming version 2
        // would be a current head stripped of its slot and retention state.
        if (JsonRead::signedInteger(JsonRead::member(json, "version")) != LegacyAuditAnchorContent::version ||
            !isCanonicalWritingOf(AuditHeadFormat::toJson(legacy), signedContent)) {
            return std::nullopt;
        }
        AuditAnchorContent content;
        content.version = LegacyAuditAnchorContent::version;
        content.chainID = legacy.chainID;
        content.lastSequence = legacy.lastSequence;
        content.lastRecordDigest = legacy.lastRecordDigest;
        content.encryptionPublicKeyDigest = legacy.encryptionPublicKeyDigest;
        content.signingPublicKeyDigest = legacy.signingPublicKeyDigest;
        content.requiresActivityVerification = legacy.requiresActivityVerification;
        // The older form names no slot, so its log is taken to be in slot a. The pending retention
        // and the retirement checkpoint keep their defaults.
        content.activeSlot = AuditLogSlot::a;
        return StoredContent{std::move(content), LegacyAuditAnchorContent::version};
    } catch (const JsonDecodeError&) {
        return std::nullopt;
    }
}

// Call only when pendingRetention is set; it is dereferenced without a test.
void requirePendingRetentionRules(const AuditAnchorContent& content) {
    const AuditPendingRetention& pending = *content.pendingRetention;
    // A move under way always leaves the log needing a full unlock: a crash mid-move must
    // not let protected operations continue on a half-switched log.
    requireIntegrity(content.requiresActivityVerification);
    const AuditChainHead current = content.currentHead();
    // During a move the fields outside pendingRetention still describe the old chain or already
    // describe the new one. A third head would leave no telling which chain is in force.
    requireIntegrity(current == pending.oldHead || current == pending.newHead);
    // With two slots, an old chain in a means a new chain in b, so writing the new one leaves the
    // old file in place.
    requireIntegrity(pending.oldHead.slot != pending.newHead.slot);
    // Records are verified against a chainID, so two distinct ones keep records of one chain from
    // passing as the other's.
    requireIntegrity(pending.oldHead.chainID != pending.newHead.chainID);
    for (const AuditChainHead* head : {&pending.oldHead, &pending.newHead}) {
        // Stricter than namesItsLastRecord: sequence 0 is refused here, since a chain has at least
        // its start record.
        requireIntegrity(head->lastSequence >= 1 && head->lastRecordDigest.size() == kSha256DigestSize &&
                         isDigestOrEmpty(head->retirementCheckpointDigest));
    }
    const Sha256Digest checkpoint = AuditHeadFormat::checkpointDigest(pending.oldHead);
    // The new head carries the digest of the old head's whole JSON, so changing
    // oldHead.lastSequence from 7 to 8 breaks the match. The old head's own checkpoint is part of
    // that JSON, which ties in earlier moves as well.
    requireIntegrity(constantTimeEqual(pending.newHead.retirementCheckpointDigest, checkpoint));
}

}  // namespace

// These letters are part of signed and hashed JSON. They must stay the inverse of
// auditLogSlotFromRawValue, or stored heads can no longer be read.
std::string_view rawValue(AuditLogSlot slot) noexcept { return slot == AuditLogSlot::a ? "a" : "b"; }

std::optional<AuditLogSlot> auditLogSlotFromRawValue(std::string_view text) noexcept {
    if (text == "a") return AuditLogSlot::a;
    if (text == "b") return AuditLogSlot::b;
    return std::nullopt;
}

// The initializers are positional and must follow the member order of AuditChainHead. Swapping the
// two digests would still compile.
AuditChainHead AuditAnchorContent::currentHead() const {
    return AuditChainHead{activeSlot, chainID, lastSequence, lastRecordDigest, retirementCheckpointDigest};
}

// ---------------------------------------------------------------------------------
// JSON

nlohmann::json AuditHeadFormat::toJson(const AuditChainHead& head) {
    // checkpointDigest hashes this writing, so renaming or adding a member changes the checkpoint
    // of heads already stored.
    nlohmann::json json = nlohmann::json::object();
    json["chainID"] = JsonWrite::uuid(head.chainID);
    json["lastRecordDigest"] = JsonWrite::base64(head.lastRecordDigest);
    json["lastSequence"] = head.lastSequence;
    json["retirementCheckpointDigest"] = JsonWrite::base64(head.retirementCheckpointDigest);
    json["slot"] = std::string(rawValue(head.slot));
    return json;
}

nlohmann::json AuditHeadFormat::toJson(const AuditPendingRetention& retention) {
    nlohmann::json json = nlohmann::json::object();
    json["newHead"] = toJson(retention.newHead);
    json["oldHead"] = toJson(retention.oldHead);
    return json;
}

nlohmann::json AuditHeadFormat::toJson(const AuditAnchorContent& content) {
    nlohmann::json json = nlohmann::json::object();
    json["activeSlot"] = std::string(rawValue(content.activeSlot));
    json["chainID"] = JsonWrite::uuid(content.chainID);
    json["encryptionPublicKeyDigest"] = JsonWrite::base64(content.encryptionPublicKeyDigest);
    json["lastRecordDigest"] = JsonWrite::base64(content.lastRecordDigest);
    json["lastSequence"] = content.lastSequence;
    // Left out entirely when no move is under way, never written as null; the byte comparison on
    // reading depends on one fixed writing for that state.
    if (content.pendingRetention) json["pendingRetention"] = toJson(*content.pendingRetention);
    json["requiresActivityVerification"] = content.requiresActivityVerification;
    json["retirementCheckpointDigest"] = JsonWrite::base64(content.retirementCheckpointDigest);
    json["signingPublicKeyDigest"] = JsonWrite::base64(content.signingPublicKeyDigest);
    // Writes the version the content holds, not the current one, so that stored version 1 content
    // in this form can be compared with its own bytes.
    json["version"] = content.version;
    return json;
}

nlohmann::json AuditHeadFormat::toJson(const LegacyAuditAnchorContent& content) {
    // Seven members, without activeSlot, pendingRetention and retirementCheckpointDigest. Used to
    // check older heads against their bytes, so the set must not grow.
    nlohmann::json json = nlohmann::json::object();
    json["chainID"] = JsonWrite::uuid(content.chainID);
    json["encryptionPublicKeyDigest"] = JsonWrite::base64(content.encryptionPublicKeyDigest);
    json["lastRecordDigest"] = JsonWrite::base64(content.lastRecordDigest);
    json["lastSequence"] = content.lastSequence;
    json["requiresActivityVerification"] = content.requiresActivityVerification;
    json["signingPublicKeyDigest"] = JsonWrite::base64(content.signingPublicKeyDigest);
    json["version"] = LegacyAuditAnchorContent::version;
    return json;
}

nlohmann::json AuditHeadFormat::toJson(const AuditAnchor& anchor) {
    nlohmann::json json = nlohmann::json::object();
    json["signature"] = JsonWrite::base64(anchor.signature);
    // The signed bytes travel as base64 text, so the signature is later checked over exactly what
    // was signed and not over a new encoding.
    json["signedContent"] = JsonWrite::base64(anchor.signedContent);
    return json;
}

AuditChainHead AuditHeadFormat::chainHeadFromJson(const nlohmann::json& json) {
    // Only decodes. Digest lengths and the relation between heads are left to
    // requirePendingRetentionRules.
    AuditChainHead head;
    head.chainID = JsonRead::uuid(JsonRead::member(json, "chainID"));
    head.lastRecordDigest = JsonRead::base64(JsonRead::member(json, "lastRecordDigest"));
    head.lastSequence = JsonRead::unsignedInteger(JsonRead::member(json, "lastSequence"));
    head.retirementCheckpointDigest = JsonRead::base64(JsonRead::member(json, "retirementCheckpointDigest"));
    head.slot = readSlot(JsonRead::member(json, "slot"));
    return head;
}

AuditPendingRetention AuditHeadFormat::pendingRetentionFromJson(const nlohmann::json& json) {
    AuditPendingRetention retention;
    retention.newHead = chainHeadFromJson(JsonRead::member(json, "newHead"));
    retention.oldHead = chainHeadFromJson(JsonRead::member(json, "oldHead"));
    return retention;
}

AuditAnchorContent AuditHeadFormat::anchorContentFromJson(const nlohmann::json& json) {
    AuditAnchorContent content;
    content.activeSlot = readSlot(JsonRead::member(json, "activeSlot"));
    content.chainID = JsonRead::uuid(JsonRead::member(json, "chainID"));
    content.encryptionPublicKeyDigest = JsonRead::base64(JsonRead::member(json, "encryptionPublicKeyDigest"));
    content.lastRecordDigest = JsonRead::base64(JsonRead::member(json, "lastRecordDigest"));
    content.lastSequence = JsonRead::unsignedInteger(JsonRead::member(json, "lastSequence"));
    if (const nlohmann::json* pending = JsonRead::presentMember(json, "pendingRetention")) {
        content.pendingRetention = pendingRetentionFromJson(*pending);
    }
    content.requiresActivityVerification = JsonRead::boolean(JsonRead::member(json, "requiresActivityVerification"));
    content.retirementCheckpointDigest = JsonRead::base64(JsonRead::member(json, "retirementCheckpointDigest"));
    content.signingPublicKeyDigest = JsonRead::base64(JsonRead::member(json, "signingPublicKeyDigest"));
    // Any integer is taken here; verifiedAnchorContent limits it to 1 or 2.
    content.version = JsonRead::signedInteger(JsonRead::member(json, "version"));
    return content;
}

LegacyAuditAnchorContent AuditHeadFormat::legacyAnchorContentFromJson(const nlohmann::json& json) {
    LegacyAuditAnchorContent content;
    content.chainID = JsonRead::uuid(JsonRead::member(json, "chainID"));
    content.encryptionPublicKeyDigest = JsonRead::base64(JsonRead::member(json, "encryptionPublicKeyDigest"));
    content.lastRecordDigest = JsonRead::base64(JsonRead::member(json, "lastRecordDigest"));
    content.lastSequence = JsonRead::unsignedInteger(JsonRead::member(json, "lastSequence"));
    content.requiresActivityVerification = JsonRead::boolean(JsonRead::member(json, "requiresActivityVerification"));
    content.signingPublicKeyDigest = JsonRead::base64(JsonRead::member(json, "signingPublicKeyDigest"));
    (void)JsonRead::signedInteger(JsonRead::member(json, "version"));
    return content;
}

AuditAnchor AuditHeadFormat::anchorFromJson(const nlohmann::json& json) {
    AuditAnchor anchor;
    anchor.signature = JsonRead::base64(JsonRead::member(json, "signature"));
    anchor.signedContent = JsonRead::base64(JsonRead::member(json, "signedContent"));
    return anchor;
}

// ---------------------------------------------------------------------------------
// Digests, signing and the item

Sha256Digest AuditHeadFormat::checkpointDigest(const AuditChainHead& head) {
    return Sha256::hash(CanonicalJson::encode(toJson(head)));
}

Sha256Digest AuditHeadFormat::publicKeyDigest(const P256PublicKey& key) {
    // loadHead compares this digest with the one in the head, so hashing another encoding of the
    // key would make existing heads fail.
    const P256PublicKeyBytes bytes = key.x963();
    return Sha256::hash(bytes);
}

// Applies none of the rules of verifiedAnchorContent. The caller must pass content that meets
// them, because otherwise the signed result is refused when loaded.
AuditAnchor AuditHeadFormat::signedAnchor(const AuditAnchorContent& content, const AuditSign& sign) {
    AuditAnchor anchor;
    anchor.signedContent = canonicalBytes(toJson(content));
    const P256Signature signature = sign(anchor.signedContent);
    anchor.signature.assign(signature.begin(), signature.end());
    return anchor;
}

std::vector<unsigned char> AuditHeadFormat::itemValue(const AuditAnchor& anchor) {
    return canonicalBytes(toJson(anchor));
}

AuditAnchor AuditHeadFormat::decodeItemValue(std::span<const unsigned char> value) {
    try {
        AuditAnchor anchor = anchorFromJson(CanonicalJson::parse(textOf(value)));
        // The signature covers only signedContent, not this outer object, so the comparison is
        // what refuses additions or spacing around it.
        requireIntegrity(isCanonicalWritingOf(toJson(anchor), value));
        return anchor;
    } catch (const JsonDecodeError&) {
        failIntegrity();
    }
}

AuditAnchorContent AuditHeadFormat::verifiedAnchorContent(std::span<const unsigned char> signedContent,
                                                          std::span<const unsigned char> signature,
                                                          const P256PublicKey& signingPublicKey) {
    // The length is tested first, so verify runs only on a signature of the expected size. Nothing
    // in the content is parsed until this line has passed.
    requireIntegrity(signature.size() == kP256SignatureSize && signingPublicKey.verify(signedContent, signature));

    std::optional<StoredContent> stored = decodeStoredContent(signedContent);
    requireIntegrity(stored.has_value() && (stored->storedVersion == 1 || stored->storedVersion == 2));
    AuditAnchorContent content = std::move(stored->content);
    // Raised so that signing this content again writes the current form and version. The stored
    // number is lost from the result here.
    content.version = AuditAnchorContent::currentVersion;

    requireIntegrity(namesItsLastRecord(content.lastSequence, content.lastRecordDigest));
    // Only the lengths are checked, as this function has no encryption key to compare with;
    // loadHead compares the values.
    requireIntegrity(content.encryptionPublicKeyDigest.size() == kSha256DigestSize &&
                     content.signingPublicKeyDigest.size() == kSha256DigestSize);
    requireIntegrity(isDigestOrEmpty(content.retirementCheckpointDigest));
    if (content.pendingRetention) requirePendingRetentionRules(content);
    return content;
}

LoadedAuditHead AuditHeadFormat::loadHead(std::span<const unsigned char> value,
                                          const P256PublicKey& encryptionPublicKey,
                                          const P256PublicKey& signingPublicKey) {
    const AuditAnchor anchor = decodeItemValue(value);
    LoadedAuditHead loaded;
    loaded.content = verifiedAnchorContent(anchor.signedContent, anchor.signature, signingPublicKey);
    // The signature proves only that the signing key signed it; the digests prove the head
    // belongs to this very key pair, so keys swapped in under an existing head are refused.
    requireIntegrity(constantTimeEqual(loaded.content.encryptionPublicKeyDigest, publicKeyDigest(encryptionPublicKey)));
    requireIntegrity(constantTimeEqual(loaded.content.signingPublicKeyDigest, publicKeyDigest(signingPublicKey)));
    // Decoded a second time because loaded.content already shows the current version. The optional
    // has a value, since verifiedAnchorContent refuses these same bytes otherwise. Version 1 asks
    // for an upgrade in either form.
    loaded.requiresUpgrade = decodeStoredContent(anchor.signedContent)->storedVersion == 1;
    return loaded;
}

}  // namespace hushwarden
