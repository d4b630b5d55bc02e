#pragma once

#include <optional>
#include <string_view>

namespace hushwarden {

// Who signed a terminal's code. On Linux, `platform` is a program of the system itself
// (root's program in root's program folders) and `developer` is our signature block with
// a trusted team. `legacyUnverified` marks a stored entry without a verified identity; it
// is never accepted in current settings and never describes a running process.
enum class ApprovedTerminalSignerKind { platform, developer, legacyUnverified };

// The stored text of a kind: "platform", "developer", "legacyUnverified".
[[nodiscard]] std::string_view rawValue(ApprovedTerminalSignerKind kind) noexcept;
// Exactly those three texts, case-sensitive; nothing for any other.
[[nodiscard]] std::optional<ApprovedTerminalSignerKind> signerKindFromRawValue(std::string_view text) noexcept;

}  // namespace hushwarden
