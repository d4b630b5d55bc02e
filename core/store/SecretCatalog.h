#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model/Uuid.h"
#include "core/store/SecretReleaseProtection.h"

// The records of the signed catalog: the one item that pins the exact set of envelope
// items of the store. Every record is written as canonical JSON and accepted only when
// re-encoding what was decoded gives back the stored bytes exactly, so one catalog has one
// byte form and nothing unsigned can ride along in it.
namespace hushwarden {

// Prepended to the signed content before signing and verifying, so a signature the same
// key made for any other purpose never verifies as a catalog. 43 printable characters and
// a zero byte; fixed for the life of the stored data.
inline constexpr std::string_view secretCatalogDomainLabel{"hushwarden.store.signed-catalog.content.v01\0", 44};
static_assert(secretCatalogDomainLabel.size() == 44 && secretCatalogDomainLabel.back() == '\0');

// One pinned record: its id, its revision and the SHA-256 of its item's stored bytes.
struct SecretCatalogEntry {
    Uuid secretID;
    std::uint64_t recordRevision = 0;
    std::vector<unsigned char> envelopeDigest;

    friend bool operator==(const SecretCatalogEntry& a, const SecretCatalogEntry& b) noexcept;
};

// One committed state of the store.
struct SecretCatalogSnapshot {
    std::uint64_t generation = 0;
    // Ascending by the upper-case id text; at most 256.
    std::vector<SecretCatalogEntry> entries;
    // Absent until a level was first committed; absent stands for the initial settings.
    std::optional<SecretReleaseProtectionSettings> releaseProtection;
    // True while some name has several active records (carried over from an older rule);
    // may go from true to false, never back. Absent only in catalogs written before it.
    std::optional<bool> legacyActiveScopeCompatibility;

    // The settings in force: the recorded ones, or the initial settings.
    [[nodiscard]] SecretReleaseProtectionSettings effectiveReleaseProtection() const {
        return releaseProtection.value_or(SecretReleaseProtectionSettings::initial());
    }

    friend bool operator==(const SecretCatalogSnapshot& a, const SecretCatalogSnapshot& b) noexcept;
};

// A change under way: the committed snapshot before it and the snapshot after it.
struct SecretCatalogTransition {
    SecretCatalogSnapshot oldSnapshot;
    SecretCatalogSnapshot newSnapshot;

    friend bool operator==(const SecretCatalogTransition& a, const SecretCatalogTransition& b) noexcept = default;
};

// Either one committed snapshot, or a prepared transition that the next load resolves.
class SecretCatalogState {
public:
    static SecretCatalogState committed(SecretCatalogSnapshot snapshot) { return SecretCatalogState(std::move(snapshot)); }
    static SecretCatalogState prepared(SecretCatalogTransition transition) {
        return SecretCatalogState(std::move(transition));
    }

    [[nodiscard]] bool isCommitted() const noexcept { return std::holds_alternative<SecretCatalogSnapshot>(value_); }
    [[nodiscard]] bool isPrepared() const noexcept { return !isCommitted(); }
    // Only for the matching phase; std::bad_variant_access otherwise.
    [[nodiscard]] const SecretCatalogSnapshot& committedSnapshot() const {
        return std::get<SecretCatalogSnapshot>(value_);
    }
    [[nodiscard]] const SecretCatalogTransition& transition() const { return std::get<SecretCatalogTransition>(value_); }

    friend bool operator==(const SecretCatalogState& a, const SecretCatalogState& b) noexcept = default;

    // {"phase": "committed", "committed": snapshot} or {"phase": "prepared", "transition": ...};
    // the phase is read first and only its own member after it.
    [[nodiscard]] nlohmann::json toJson() const;
    [[nodiscard]] static SecretCatalogState fromJson(const nlohmann::json& json);

private:
    enum class Phase { committed, prepared };

    explicit SecretCatalogState(SecretCatalogSnapshot snapshot) : value_(std::move(snapshot)) {}
    explicit SecretCatalogState(SecretCatalogTransition transition) : value_(std::move(transition)) {}

    std::variant<SecretCatalogSnapshot, SecretCatalogTransition> value_;
};

// What the signature covers.
struct SecretCatalogContent {
    static constexpr std::int64_t currentFormatVersion = 1;
    static constexpr std::int64_t currentSchemaFloor = 3;

    std::int64_t formatVersion = currentFormatVersion;
    std::int64_t schemaFloor = currentSchemaFloor;
    // SHA-256 of the signing key's 65-byte public key.
    std::vector<unsigned char> signingPublicKeyDigest;
    SecretCatalogState state = SecretCatalogState::committed({});

    [[nodiscard]] std::vector<unsigned char> canonicalEncoding() const;
    // Throws JsonDecodeError; checks no catalog rule.
    [[nodiscard]] static SecretCatalogContent decode(std::string_view json);
};

// The catalog item's data: the content exactly as signed, and the raw 64-byte signature.
struct SignedSecretCatalog {
    std::vector<unsigned char> signedContent;
    std::vector<unsigned char> signature;

    [[nodiscard]] std::vector<unsigned char> canonicalEncoding() const;
    [[nodiscard]] static SignedSecretCatalog decode(std::string_view json);
};

nlohmann::json toJson(const SecretCatalogEntry& entry);
nlohmann::json toJson(const SecretCatalogSnapshot& snapshot);
nlohmann::json toJson(const SecretCatalogTransition& transition);
SecretCatalogEntry secretCatalogEntryFromJson(const nlohmann::json& json);
SecretCatalogSnapshot secretCatalogSnapshotFromJson(const nlohmann::json& json);
SecretCatalogTransition secretCatalogTransitionFromJson(const nlohmann::json& json);

}  // namespace hushwarden
