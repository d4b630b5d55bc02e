/*
 * Maps signer kinds and protection levels onto the activity log's own types; the terminal mapping
 * can refuse its input, while the level mapping is noexcept and answers for any value.
 */
#include "app/modelrules/AuditDetails.h"

#include <utility>

#include "core/activity/AuditFailure.h"

namespace hushwarden {

AuditTerminalDetail auditTerminalDetail(AuditTerminalAction action, std::string displayName,
                                        ApprovedTerminalSignerKind signerKind,
                                        const std::optional<std::string>& teamIdentifier) {
    switch (signerKind) {
    case ApprovedTerminalSignerKind::platform:
        return AuditTerminalDetail(action, std::move(displayName), AuditTerminalAuthority::platform());
    case ApprovedTerminalSignerKind::developer:
        // Must come before the dereference below, which is undefined on an empty optional. It
        // checks presence alone: a team of the wrong length passes here and is left to the types
        // built next.
        audit_detail::requireIntegrity(teamIdentifier.has_value());
        return AuditTerminalDetail(action, std::move(displayName),
                                   AuditTerminalAuthority::developerTeam(*teamIdentifier));
    case ApprovedTerminalSignerKind::legacyUnverified:
        break;
    }
    // Shared by the legacy kind and any value outside the enumeration; it must not return, as no
    // result follows.
    audit_detail::failIntegrity();
}

AuditReleaseProtectionLevel auditReleaseProtectionLevel(SecretReleaseProtectionLevel level) noexcept {
    switch (level) {
    case SecretReleaseProtectionLevel::requireConfirmation: return AuditReleaseProtectionLevel::requireConfirmation;
    case SecretReleaseProtectionLevel::whileUnlocked: return AuditReleaseProtectionLevel::whileUnlocked;
    }
    // Unreachable for a level of the enumeration; the stronger guard is the safe answer.
    return AuditReleaseProtectionLevel::requireConfirmation;
}

}  // namespace hushwarden
