/*
 * Converts window roles to and from text, and picks the window to focus by matching candidates
 * against the identifier built from the role.
 */
#include "app/modelrules/WindowRoles.h"

namespace hushwarden {

std::string_view rawValue(AppWindowRole role) noexcept {
    switch (role) {
    case AppWindowRole::management: return "management";
    case AppWindowRole::settings: return "settings";
    }
    return "";
}

std::optional<AppWindowRole> appWindowRoleFromRawValue(std::string_view raw) noexcept {
    // The match is exact, so "Settings" gives nothing; these strings must stay in step with
    // rawValue().
    if (raw == "management") return AppWindowRole::management;
    if (raw == "settings") return AppWindowRole::settings;
    return std::nullopt;
}

std::string windowIdentifier(AppWindowRole role) { return "com.hushwarden.window." + std::string(rawValue(role)); }

std::optional<std::size_t> AppWindowFocusPolicy::candidateIndex(AppWindowRole role,
                                                                const std::vector<AppWindowFocusCandidate>& candidates) {
    const std::string wanted = windowIdentifier(role);
    for (std::size_t index = 0; index < candidates.size(); ++index) {
        const auto& candidate = candidates[index];
        // Presence is tested before the identifier is dereferenced. The first fit in list order
        // wins: if window 0 is hidden and 1 and 2 both fit, the result is 1.
        if (candidate.identifier && *candidate.identifier == wanted && candidate.canBecomeKey &&
            candidate.isVisible && !candidate.isSheet) {
            return index;
        }
    }
    return std::nullopt;
}

}  // namespace hushwarden
