#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/model/VariableRecords.h"
#include "platform/base/SecretBytes.h"
#include "platform/crypto/Sha256.h"

namespace hushwarden {

// The bounds of one store. Every one is checked while reading outside input, before
// anything is decoded or allocated for it.
namespace SecretStoreLimits {
inline constexpr std::size_t maximumRecordCount = 256;
// UTF-8 bytes of one value.
inline constexpr std::size_t maximumValueByteCount = 65536;
// Bytes of one stored envelope item, and of each sealed value inside an envelope.
inline constexpr std::size_t maximumEnvelopeByteCount = 524288;
// UTF-8 bytes of the names and values of one shell release.
inline constexpr std::size_t maximumReleaseByteCount = 524288;
// A sealed value holds at least its nonce and its tag.
inline constexpr std::size_t minimumSealedValueByteCount = 28;
// X9.63 uncompressed P-256 public key.
inline constexpr std::size_t ephemeralPublicKeyByteCount = 65;
}  // namespace SecretStoreLimits

// One protected variable as stored: its metadata in plain, authenticated as associated
// data, and its value sealed for the master key and, at the while-unlocked level, a second
// time for the while-unlocked key.
struct SecretEnvelope {
    // Every envelope written has this version. 1 and 2 were development formats without
    // authenticated metadata: listed as legacy, never opened.
    static constexpr std::int64_t currentVersion = 3;

    std::int64_t version = currentVersion;
    SecretMetadata metadata;
    std::vector<unsigned char> ephemeralPublicKey;
    std::vector<unsigned char> sealedValue;
    std::optional<std::vector<unsigned char>> unlockedEphemeralPublicKey;
    std::optional<std::vector<unsigned char>> unlockedSealedValue;

    [[nodiscard]] bool hasUnlockedCopy() const noexcept {
        return unlockedEphemeralPublicKey.has_value() && unlockedSealedValue.has_value();
    }
    [[nodiscard]] bool isLegacyVersion() const noexcept { return version < currentVersion; }

    // The bytes stored in the item: compact, members sorted, "/" unescaped. Throws
    // HushwardenError(invalidScopedDirectory) for an access policy that may not be stored.
    [[nodiscard]] std::vector<unsigned char> canonicalEncoding() const;
    // The associated data of the primary sealed value, and of the while-unlocked copy
    // (releaseProtectionUnavailable when the envelope has no copy's public key).
    [[nodiscard]] std::vector<unsigned char> associatedDataEncoding() const;
    [[nodiscard]] std::vector<unsigned char> unlockedAssociatedDataEncoding() const;

    // Reads an item's JSON (any member order or white space; unknown members ignored; a
    // null unlocked member counts as absent). Throws JsonDecodeError, or the metadata
    // decoder's HushwardenError(invalidScopedDirectory); checks no store rule.
    [[nodiscard]] static SecretEnvelope decode(std::string_view json);
};

// What AES-GCM authenticates with the primary sealed value. Encoded sorted and compact with
// "/" escaped: a pure function of the decoded values, so the bytes rebuilt from a stored
// envelope are exactly the bytes authenticated when it was sealed.
struct SecretEnvelopeAssociatedData {
    std::int64_t version = SecretEnvelope::currentVersion;
    SecretMetadata metadata;
    std::vector<unsigned char> ephemeralPublicKey;

    [[nodiscard]] static SecretEnvelopeAssociatedData of(const SecretEnvelope& envelope);
    [[nodiscard]] std::vector<unsigned char> encoding() const;
};

// The same for the while-unlocked copy, bound to that copy's own one-time key.
struct UnlockedSecretEnvelopeAssociatedData {
    std::int64_t version = SecretEnvelope::currentVersion;
    SecretMetadata metadata;
    std::vector<unsigned char> ephemeralPublicKey;

    // releaseProtectionUnavailable when the envelope carries no copy's public key.
    [[nodiscard]] static UnlockedSecretEnvelopeAssociatedData of(const SecretEnvelope& envelope);
    [[nodiscard]] std::vector<unsigned char> encoding() const;
};

// The plaintext both sealed forms carry. It repeats the access policy and the revision, so
// an opened value is checked against the metadata it is released under.
struct SecretPayloadV3 {
    static constexpr std::int64_t currentFormatVersion = 1;

    std::int64_t formatVersion = currentFormatVersion;
    SecretBytes value;
    SecretAccessPolicy accessPolicy = SecretAccessPolicy::global();
    std::uint64_t recordRevision = 1;

    // Built in wiped memory from its first byte.
    [[nodiscard]] SecretBytes canonicalEncoding() const;
    // Throws JsonDecodeError; checks nothing beyond the JSON types.
    [[nodiscard]] static SecretPayloadV3 decode(std::span<const unsigned char> plaintext);
};

// One envelope item as read (encoded: the item's bytes exactly as stored, never a
// re-encoding) or about to be written (encoded: its canonical encoding), with the SHA-256
// of those bytes, which the catalog pins.
struct StoredSecretEnvelope {
    SecretEnvelope envelope;
    std::vector<unsigned char> encoded;
    Sha256Digest digest{};

    // The canonical encoding of a new or rewritten envelope and its digest. Throws
    // valueTooLarge when the encoding exceeds the item limit.
    [[nodiscard]] static StoredSecretEnvelope encoding(SecretEnvelope envelope);
};

}  // namespace hushwarden
