/*
 * Maps signer kinds to their stored texts and back; reading searches through rawValue, so both
 * directions share one set of texts.
 */
#include "core/authorization/ApprovedTerminalSignerKind.h"

namespace hushwarden {

std::string_view rawValue(ApprovedTerminalSignerKind kind) noexcept {
    switch (kind) {
    case ApprovedTerminalSignerKind::platform: return "platform";
    case ApprovedTerminalSignerKind::developer: return "developer";
    case ApprovedTerminalSignerKind::legacyUnverified: return "legacyUnverified";
    }
    // Reached only by a value outside the enumerators.
    return "legacyUnverified";
}

std::optional<ApprovedTerminalSignerKind> signerKindFromRawValue(std::string_view text) noexcept {
    // A new kind must be added here too, or its text is not read back.
    for (ApprovedTerminalSignerKind kind : {ApprovedTerminalSignerKind::platform, ApprovedTerminalSignerKind::developer,
                                            ApprovedTerminalSignerKind::legacyUnverified}) {
        if (rawValue(kind) == text) return kind;
    }
    return std::nullopt;
}

}  // namespace hushwarden
