#pragma once

#include <optional>
#include <string_view>

namespace hushwarden {

// Why a shell asks for its variables: when it starts (global and folder-limited variables)
// or after it changed folder (folder-limited variables only). Shared by the agent protocol,
// which carries it, and the secret store, which selects by it.
enum class ShellReleasePhase { startup, directoryChange };

[[nodiscard]] constexpr std::string_view rawValue(ShellReleasePhase phase) noexcept {
    switch (phase) {
    case ShellReleasePhase::startup: return "startup";
    case ShellReleasePhase::directoryChange: return "directoryChange";
    }
    return "";
}

// Exact, case-sensitive texts; anything else is nothing.
[[nodiscard]] constexpr std::optional<ShellReleasePhase> shellReleasePhaseFromRawValue(std::string_view raw) noexcept {
    if (raw == "startup") return ShellReleasePhase::startup;
    if (raw == "directoryChange") return ShellReleasePhase::directoryChange;
    return std::nullopt;
}

}  // namespace hushwarden
