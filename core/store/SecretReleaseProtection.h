#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/store/SecretReleaseProtectionLevel.h"

namespace hushwarden {

inline constexpr std::array<SecretReleaseProtectionLevel, 2> allSecretReleaseProtectionLevels{
    SecretReleaseProtectionLevel::requireConfirmation, SecretReleaseProtectionLevel::whileUnlocked};


// The level in force, as the signed catalog records it. The revision grows with every
// change, so settings changed away and back still differ from every earlier value: an
// operation that compares the settings before and after its work sees any change.
struct SecretReleaseProtectionSettings {
    static constexpr std::int64_t currentFormatVersion = 1;
    static constexpr std::size_t digestSize = 32;

    std::int64_t formatVersion = currentFormatVersion;
    std::uint64_t revision = 1;
    SecretReleaseProtectionLevel level = SecretReleaseProtectionLevel::requireConfirmation;
    // SHA-256 of the while-unlocked key's 65-byte public key; present exactly at whileUnlocked.
    std::optional<std::vector<unsigned char>> unlockedKeyPublicKeyDigest;

    // What a catalog without settings stands for.
    static SecretReleaseProtectionSettings initial() { return {}; }

    // Throws HushwardenError(releaseProtectionUnavailable) when a rule above is broken.
    void validate() const;

    // The settings after a change to `target`: unchanged (same revision) when neither the
    // level nor the digest changes, else the next revision. Throws
    // releaseProtectionUnavailable for invalid current or resulting settings and when the
    // revision cannot grow any more.
    [[nodiscard]] SecretReleaseProtectionSettings transitioned(
        SecretReleaseProtectionLevel target,
        const std::optional<std::vector<unsigned char>>& unlockedKeyPublicKeyDigest) const;

    friend bool operator==(const SecretReleaseProtectionSettings& a, const SecretReleaseProtectionSettings& b) noexcept;
};

// {"formatVersion", "revision", "level", "unlockedKeyPublicKeyDigest" (omitted when absent)}.
// Reading checks only the JSON types and the level's raw value (JsonDecodeError), not the
// rules of validate().
nlohmann::json toJson(const SecretReleaseProtectionSettings& settings);
SecretReleaseProtectionSettings releaseProtectionSettingsFromJson(const nlohmann::json& json);

// The generic notice after a release without a prompt. It names nothing: no variable,
// folder, count, terminal or value, because notifications are shown on the lock screen
// and kept in the desktop's history.
class WhileUnlockedReleaseNotificationPolicy final {
public:
    WhileUnlockedReleaseNotificationPolicy() = delete;

    static constexpr std::string_view title = "Protected variable release prepared";
    static constexpr std::string_view body =
        "Hushwarden prepared protected variables for an approved shell without another prompt while this computer "
        "was unlocked.";

    // Due only after a release that used the while-unlocked key, delivered at least one
    // record and passed its last check before delivery.
    [[nodiscard]] static bool shouldNotify(bool usedUnlockedCredential, std::size_t releasedRecordCount,
                                           bool deliveryConfirmed) noexcept;
};

}  // namespace hushwarden
