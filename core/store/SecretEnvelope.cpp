/*
 * Turns envelopes and their payloads into JSON bytes and back. An envelope has two encodings: the
 * stored one with every field it holds, and the associated data, which leaves out the sealed
 * values and escapes slashes. Both sealed copies share one associated data writer and differ only
 * in the one-time public key passed to it. Payloads hold the secret value, so they are built and
 * parsed in wiping types instead of ordinary strings.
 */
#include "core/store/SecretEnvelope.h"

#include <string>

#include "core/model/CanonicalJson.h"
#include "core/model/HushwardenError.h"

namespace hushwarden {

namespace {

std::vector<unsigned char> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Sealed values are authenticated against these exact bytes. Adding a member, renaming one or
// changing the escaping would make values sealed earlier fail to open.
std::vector<unsigned char> associatedData(std::int64_t version, const SecretMetadata& metadata,
                                          std::span<const unsigned char> ephemeralPublicKey) {
    nlohmann::json json = nlohmann::json::object();
    json["version"] = version;
    json["metadata"] = toJson(metadata);
    json["ephemeralPublicKey"] = JsonWrite::base64(ephemeralPublicKey);
    return bytesOf(CanonicalJson::encode(json, CanonicalJson::Options{.escapeSlash = true}));
}

// Only an absent member gives nullopt; one that is present goes through the base64 reader like a
// required field.
std::optional<std::vector<unsigned char>> optionalBytes(const nlohmann::json& object, std::string_view key) {
    if (const auto* member = JsonRead::presentMember(object, key)) return JsonRead::base64(*member);
    return std::nullopt;
}

}  // namespace

std::vector<unsigned char> SecretEnvelope::canonicalEncoding() const {
    nlohmann::json json = nlohmann::json::object();
    json["version"] = version;
    json["metadata"] = toJson(metadata);
    json["ephemeralPublicKey"] = JsonWrite::base64(ephemeralPublicKey);
    json["sealedValue"] = JsonWrite::base64(sealedValue);
    // An absent field is left out, not written as null. The two fields are written independently,
    // so an envelope with only one of them keeps that shape, and EnvelopeItems::validate refuses
    // it later.
    if (unlockedEphemeralPublicKey) json["unlockedEphemeralPublicKey"] = JsonWrite::base64(*unlockedEphemeralPublicKey);
    if (unlockedSealedValue) json["unlockedSealedValue"] = JsonWrite::base64(*unlockedSealedValue);
    return bytesOf(CanonicalJson::encode(json));
}

std::vector<unsigned char> SecretEnvelope::associatedDataEncoding() const {
    return SecretEnvelopeAssociatedData::of(*this).encoding();
}

std::vector<unsigned char> SecretEnvelope::unlockedAssociatedDataEncoding() const {
    return UnlockedSecretEnvelopeAssociatedData::of(*this).encoding();
}

SecretEnvelope SecretEnvelope::decode(std::string_view json) {
    const nlohmann::json object = CanonicalJson::parse(json);
    SecretEnvelope envelope;
    envelope.version = JsonRead::signedInteger(JsonRead::member(object, "version"));
    envelope.metadata = secretMetadataFromJson(JsonRead::member(object, "metadata"));
    envelope.ephemeralPublicKey = JsonRead::base64(JsonRead::member(object, "ephemeralPublicKey"));
    envelope.sealedValue = JsonRead::base64(JsonRead::member(object, "sealedValue"));
    envelope.unlockedEphemeralPublicKey = optionalBytes(object, "unlockedEphemeralPublicKey");
    envelope.unlockedSealedValue = optionalBytes(object, "unlockedSealedValue");
    return envelope;
}

SecretEnvelopeAssociatedData SecretEnvelopeAssociatedData::of(const SecretEnvelope& envelope) {
    return {envelope.version, envelope.metadata, envelope.ephemeralPublicKey};
}

std::vector<unsigned char> SecretEnvelopeAssociatedData::encoding() const {
    return associatedData(version, metadata, ephemeralPublicKey);
}

UnlockedSecretEnvelopeAssociatedData UnlockedSecretEnvelopeAssociatedData::of(const SecretEnvelope& envelope) {
    // Only the key is required here, since the associated data does not contain the sealed value.
    if (!envelope.unlockedEphemeralPublicKey) {
        throw HushwardenError(HushwardenError::Code::releaseProtectionUnavailable);
    }
    return {envelope.version, envelope.metadata, *envelope.unlockedEphemeralPublicKey};
}

std::vector<unsigned char> UnlockedSecretEnvelopeAssociatedData::encoding() const {
    return associatedData(version, metadata, ephemeralPublicKey);
}

SecretBytes SecretPayloadV3::canonicalEncoding() const {
    SecretJson json = SecretJson::object();
    json["formatVersion"] = formatVersion;
    json["value"] = WipingString(value.exposeText());
    json["accessPolicy"] = SecretJson(toJson(accessPolicy));
    json["recordRevision"] = recordRevision;
    const WipingString text = CanonicalJson::encode(json);
    return SecretBytes::copyOf(std::string_view(text.data(), text.size()));
}

SecretPayloadV3 SecretPayloadV3::decode(std::span<const unsigned char> plaintext) {
    const SecretJson json = CanonicalJson::parseSecret(plaintext);
    SecretPayloadV3 payload;
    payload.formatVersion = JsonRead::signedInteger(JsonRead::member(json, "formatVersion"));
    // A reference into json, so the value is copied to SecretBytes while the tree is still alive.
    const auto& value = JsonRead::string(JsonRead::member(json, "value"));
    payload.value = SecretBytes::copyOf(std::string_view(value.data(), value.size()));
    // Only the policy leaves the wiping tree for an ordinary JSON value; the envelope's metadata
    // holds it in plain anyway.
    payload.accessPolicy = accessPolicyFromJson(nlohmann::json(JsonRead::member(json, "accessPolicy")));
    payload.recordRevision = JsonRead::unsignedInteger(JsonRead::member(json, "recordRevision"));
    return payload;
}

StoredSecretEnvelope StoredSecretEnvelope::encoding(SecretEnvelope envelope) {
    std::vector<unsigned char> encoded = envelope.canonicalEncoding();
    // The limit applies to the encoded text: 524288 bytes pass, 524289 do not. Base64 makes 4
    // characters of 3 bytes, so a sealed value of 393216 bytes fills it alone and cannot be
    // stored.
    if (encoded.size() > SecretStoreLimits::maximumEnvelopeByteCount) {
        throw HushwardenError(HushwardenError::Code::valueTooLarge);
    }
    const Sha256Digest digest = Sha256::hash(encoded);
    return {std::move(envelope), std::move(encoded), digest};
}

}  // namespace hushwarden
