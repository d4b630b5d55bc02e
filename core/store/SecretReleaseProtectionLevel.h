#pragma once

#include <optional>
#include <string_view>

namespace hushwarden {

// How releases of protected values are guarded: a device-owner prompt for every release,
// or releases without a prompt while the user's session is unlocked. Written in JSON as
// the case name and read back only from those two texts.
enum class SecretReleaseProtectionLevel { requireConfirmation, whileUnlocked };

[[nodiscard]] constexpr std::string_view rawValue(SecretReleaseProtectionLevel level) noexcept {
    switch (level) {
    case SecretReleaseProtectionLevel::requireConfirmation: return "requireConfirmation";
    case SecretReleaseProtectionLevel::whileUnlocked: return "whileUnlocked";
    }
    return "";
}

[[nodiscard]] constexpr std::optional<SecretReleaseProtectionLevel> secretReleaseProtectionLevelFromRawValue(
    std::string_view text) noexcept {
    if (text == "requireConfirmation") return SecretReleaseProtectionLevel::requireConfirmation;
    if (text == "whileUnlocked") return SecretReleaseProtectionLevel::whileUnlocked;
    return std::nullopt;
}

}  // namespace hushwarden
