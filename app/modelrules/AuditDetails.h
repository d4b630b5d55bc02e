#pragma once

#include <optional>
#include <string>

#include "core/activity/AuditEvent.h"
#include "core/authorization/ApprovedTerminal.h"
#include "core/authorization/ApprovedTerminalSignerKind.h"
#include "core/store/SecretReleaseProtectionLevel.h"

// The activity log records terminals and release protection in words of its own. The
// application model is the one place that knows the terminal settings, the secret store
// and the log together, so the translation lives here and the log's library stays free
// of the other two.
namespace hushwarden {

// From an approved terminal's record: a platform-signed terminal gives the platform
// authority (a stored team is ignored); a developer-signed one needs its team; a terminal
// of the legacy unverified kind has no identity to record and is refused. Refusals and a
// name the log does not accept are auditLogIntegrityFailure.
[[nodiscard]] AuditTerminalDetail auditTerminalDetail(AuditTerminalAction action, std::string displayName,
                                                      ApprovedTerminalSignerKind signerKind,
                                                      const std::optional<std::string>& teamIdentifier);
[[nodiscard]] inline AuditTerminalDetail auditTerminalDetail(AuditTerminalAction action,
                                                             const ApprovedTerminal& terminal) {
    return auditTerminalDetail(action, terminal.displayName, terminal.signerKind, terminal.teamIdentifier);
}

// The same level in the log's words; both are written as the same case name.
[[nodiscard]] AuditReleaseProtectionLevel auditReleaseProtectionLevel(SecretReleaseProtectionLevel level) noexcept;

}  // namespace hushwarden
