#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/model/CanonicalJson.h"
#include "core/model/Date.h"
#include "core/model/Uuid.h"
#include "core/model/VariableRecords.h"
#include "platform/base/SecretBytes.h"

// What one entry of the encrypted activity history says. Every value here is valid by
// construction: each factory checks its whole input and throws
// HushwardenError(auditLogIntegrityFailure) instead of repairing it (no sorting of paths,
// no merging of duplicate names, no truncation), so a value that exists can always be
// sealed and a value that was read back obeys the same rules as a new one.
//
// The log keeps its own words for what it records about terminals and release
// protection: the stored entries must read the same whatever the terminal settings or
// the secret store later call things, and this library links neither. The application,
// which knows all three, translates its terms into these.
namespace hushwarden {

// ---------------------------------------------------------------------------------
// Kinds

// The closed list of activity kinds. The order is fixed: tables indexed by kind and the
// operation-to-kind arithmetic below depend on it.
enum class AuditEventKind : std::uint8_t {
    auditTrailStarted,
    auditRetentionWindowStarted,
    secretAddStarted,
    secretAddSucceeded,
    secretAddFailed,
    secretReplaceStarted,
    secretReplaceSucceeded,
    secretReplaceFailed,
    secretDeleteStarted,
    secretDeleteSucceeded,
    secretDeleteFailed,
    terminalChangeStarted,
    terminalChangeSucceeded,
    terminalChangeFailed,
    releaseProtectionChangeStarted,
    releaseProtectionChangeSucceeded,
    releaseProtectionChangeFailed,
    shellInstallStarted,
    shellInstallSucceeded,
    shellInstallFailed,
    environmentReleasePrepared,
    secretValueRevealed,
};

inline constexpr std::size_t kAuditEventKindCount = 22;
inline constexpr std::array<AuditEventKind, kAuditEventKindCount> kAllAuditEventKinds = [] {
    std::array<AuditEventKind, kAuditEventKindCount> kinds{};
    for (std::size_t i = 0; i < kinds.size(); ++i) kinds[i] = static_cast<AuditEventKind>(i);
    return kinds;
}();
static_assert(kAllAuditEventKinds.back() == AuditEventKind::secretValueRevealed);

// The JSON text of a kind: its case name.
[[nodiscard]] std::string_view rawValue(AuditEventKind kind) noexcept;
// The kind whose raw value is exactly `text` (case-sensitive), or nothing.
[[nodiscard]] std::optional<AuditEventKind> auditEventKindFromRawValue(std::string_view text) noexcept;
// The English display title.
[[nodiscard]] std::string_view title(AuditEventKind kind) noexcept;
// Opens one of the six recorded operations (the three shell-install kinds included).
[[nodiscard]] bool isInProgress(AuditEventKind kind) noexcept;
// Closes one of the six operations with a failure.
[[nodiscard]] bool isFailure(AuditEventKind kind) noexcept;
// Shown in the activity list: every kind except the two chain starts and shell install.
[[nodiscard]] bool isDisplayedActivity(AuditEventKind kind) noexcept;

// The operations recorded as a start followed by an outcome. Never written anywhere.
// Operation k owns the three consecutive kinds 3k + 2 (start), 3k + 3 (success) and
// 3k + 4 (failure).
enum class AuditedOperationKind : std::uint8_t {
    secretAdd,
    secretReplace,
    secretDelete,
    terminalChange,
    releaseProtectionChange,
};

inline constexpr std::array<AuditedOperationKind, 5> kAllAuditedOperationKinds{
    AuditedOperationKind::secretAdd, AuditedOperationKind::secretReplace, AuditedOperationKind::secretDelete,
    AuditedOperationKind::terminalChange, AuditedOperationKind::releaseProtectionChange};

[[nodiscard]] AuditEventKind startKind(AuditedOperationKind operation) noexcept;
[[nodiscard]] AuditEventKind successKind(AuditedOperationKind operation) noexcept;
[[nodiscard]] AuditEventKind failureKind(AuditedOperationKind operation) noexcept;

// Handed out when an operation's start is recorded and handed back to record its outcome;
// `id` becomes the operationID of both entries.
struct AuditOperationToken {
    Uuid id;
};

// ---------------------------------------------------------------------------------
// Details

// Where the variables of an entry were available: everywhere, or 1 to 32 folders by
// canonical absolute path, strictly ascending (NFC scalar order), each starting with "/",
// at most 4096 bytes of well-formed UTF-8 and free of control characters.
class AuditAccessScope {
public:
    static constexpr std::size_t maximumPathCount = 32;
    static constexpr std::size_t maximumPathBytes = 4096;

    [[nodiscard]] static AuditAccessScope global() noexcept { return AuditAccessScope(); }
    // Keeps the paths in the order given and checks the rule.
    [[nodiscard]] static AuditAccessScope exactDirectories(std::vector<std::string> paths);
    // The scope of a stored access policy. The policy's own validation runs first and its
    // failure (invalidScopedDirectory) passes unchanged; the folders keep the policy's order.
    [[nodiscard]] static AuditAccessScope fromAccessPolicy(const SecretAccessPolicy& policy);
    // The one working folder of a shell release.
    [[nodiscard]] static AuditAccessScope releasedDirectory(std::string path);

    [[nodiscard]] static bool isValidPathList(const std::vector<std::string>& paths);

    [[nodiscard]] bool isGlobal() const noexcept { return paths_.empty(); }
    // Empty for the global scope.
    [[nodiscard]] const std::vector<std::string>& paths() const noexcept { return paths_; }

    // Paths compare as Unicode text: canonically equivalent paths are equal.
    friend bool operator==(const AuditAccessScope& a, const AuditAccessScope& b);

private:
    AuditAccessScope() = default;
    std::vector<std::string> paths_;
};

// The variables an entry is about: 1 to 256 names matching [A-Za-z_][A-Za-z0-9_]* (1 to
// 255 bytes), strictly ascending. Reserved shell names are allowed: this records what
// happened, it does not decide what may be created.
class AuditVariableGroup {
public:
    static constexpr std::size_t maximumNameCount = 256;

    // Sorts a copy of the names; duplicates are refused, not merged.
    AuditVariableGroup(std::vector<std::string> names, AuditAccessScope scope);
    // The stored form: the names must already be strictly ascending.
    [[nodiscard]] static AuditVariableGroup fromSortedNames(AuditAccessScope scope, std::vector<std::string> names);

    [[nodiscard]] const AuditAccessScope& scope() const noexcept { return scope_; }
    [[nodiscard]] const std::vector<std::string>& names() const noexcept { return names_; }

    friend bool operator==(const AuditVariableGroup& a, const AuditVariableGroup& b);

private:
    struct Sorted {};
    AuditVariableGroup(Sorted, AuditAccessScope scope, std::vector<std::string> names);

    AuditAccessScope scope_;
    std::vector<std::string> names_;
};

enum class AuditTerminalAction : std::uint8_t { added, enabled, disabled, removed };

[[nodiscard]] std::string_view rawValue(AuditTerminalAction action) noexcept;
[[nodiscard]] std::optional<AuditTerminalAction> auditTerminalActionFromRawValue(std::string_view text) noexcept;

// Who signed a terminal: the system's platform signer, or a developer team of exactly 10
// ASCII capitals and digits.
class AuditTerminalAuthority {
public:
    static constexpr std::size_t teamIdentifierLength = 10;

    [[nodiscard]] static AuditTerminalAuthority platform() noexcept { return AuditTerminalAuthority(); }
    [[nodiscard]] static AuditTerminalAuthority developerTeam(std::string teamIdentifier);
    [[nodiscard]] static bool isValidTeamIdentifier(std::string_view teamIdentifier) noexcept;

    [[nodiscard]] bool isPlatform() const noexcept { return !teamIdentifier_.has_value(); }
    // Present exactly for a developer team.
    [[nodiscard]] const std::optional<std::string>& teamIdentifier() const noexcept { return teamIdentifier_; }

    friend bool operator==(const AuditTerminalAuthority&, const AuditTerminalAuthority&) = default;

private:
    AuditTerminalAuthority() = default;
    std::optional<std::string> teamIdentifier_;
};

// One terminal-approval change: the terminal's display name (1 to 256 bytes, no control,
// format or white-space character other than the plain space) and its authority.
class AuditTerminalDetail {
public:
    static constexpr std::size_t maximumDisplayNameBytes = 256;

    AuditTerminalDetail(AuditTerminalAction action, std::string displayName, AuditTerminalAuthority authority);

    [[nodiscard]] AuditTerminalAction action() const noexcept { return action_; }
    [[nodiscard]] const std::string& displayName() const noexcept { return displayName_; }
    [[nodiscard]] const AuditTerminalAuthority& authority() const noexcept { return authority_; }

    friend bool operator==(const AuditTerminalDetail& a, const AuditTerminalDetail& b);

private:
    AuditTerminalAction action_;
    std::string displayName_;
    AuditTerminalAuthority authority_;
};

// How releases were guarded, as the log records it: a prompt for every release, or
// releases without a prompt while the session is unlocked. Written as the case name.
enum class AuditReleaseProtectionLevel : std::uint8_t { requireConfirmation, whileUnlocked };

[[nodiscard]] std::string_view rawValue(AuditReleaseProtectionLevel level) noexcept;
// Exactly "requireConfirmation" or "whileUnlocked", case-sensitive; nothing for any other.
[[nodiscard]] std::optional<AuditReleaseProtectionLevel> auditReleaseProtectionLevelFromRawValue(
    std::string_view text) noexcept;

// A change of the release-protection level; `from` and `to` always differ.
class AuditReleaseProtectionChangeDetail {
public:
    AuditReleaseProtectionChangeDetail(AuditReleaseProtectionLevel from, AuditReleaseProtectionLevel to);

    [[nodiscard]] AuditReleaseProtectionLevel from() const noexcept { return from_; }
    [[nodiscard]] AuditReleaseProtectionLevel to() const noexcept { return to_; }

    friend bool operator==(const AuditReleaseProtectionChangeDetail&,
                           const AuditReleaseProtectionChangeDetail&) = default;

private:
    AuditReleaseProtectionLevel from_;
    AuditReleaseProtectionLevel to_;
};

// At most one of these per entry.
class AuditEventDetail {
public:
    enum class Kind : std::uint8_t { variables, terminal, releaseProtection };

    explicit AuditEventDetail(AuditVariableGroup group) : payload_(std::move(group)) {}
    explicit AuditEventDetail(AuditTerminalDetail terminal) : payload_(std::move(terminal)) {}
    explicit AuditEventDetail(AuditReleaseProtectionChangeDetail change) : payload_(change) {}

    // The names of an audited change with the scope of their access policy.
    [[nodiscard]] static AuditEventDetail variables(std::vector<std::string> names, const SecretAccessPolicy& policy);
    // The names of a release (or a reveal) with the scope it was made for.
    [[nodiscard]] static AuditEventDetail releasedVariables(std::vector<std::string> names, AuditAccessScope scope);

    [[nodiscard]] Kind kind() const noexcept { return static_cast<Kind>(payload_.index()); }
    [[nodiscard]] const AuditVariableGroup* variableGroup() const noexcept { return std::get_if<0>(&payload_); }
    [[nodiscard]] const AuditTerminalDetail* terminal() const noexcept { return std::get_if<1>(&payload_); }
    [[nodiscard]] const AuditReleaseProtectionChangeDetail* releaseProtection() const noexcept {
        return std::get_if<2>(&payload_);
    }

    friend bool operator==(const AuditEventDetail&, const AuditEventDetail&) = default;

private:
    std::variant<AuditVariableGroup, AuditTerminalDetail, AuditReleaseProtectionChangeDetail> payload_;
};

// ---------------------------------------------------------------------------------
// The entry

// When an entry was recorded, held exactly as it is written: milliseconds since
// 1970-01-01 00:00 UTC as a double, fractions kept. Reading a stored entry and writing it
// again must give the stored number back bit for bit, which a detour through another
// epoch or unit would not.
class AuditTimestamp {
public:
    constexpr AuditTimestamp() noexcept = default;
    [[nodiscard]] static constexpr AuditTimestamp fromMillisecondsSince1970(double milliseconds) noexcept {
        return AuditTimestamp(milliseconds);
    }
    [[nodiscard]] static constexpr AuditTimestamp fromDate(Date date) noexcept {
        return AuditTimestamp(date.secondsSince1970() * 1000.0);
    }

    [[nodiscard]] constexpr double millisecondsSince1970() const noexcept { return milliseconds_; }
    [[nodiscard]] constexpr Date date() const noexcept { return Date::fromSecondsSince1970(milliseconds_ / 1000.0); }

    friend constexpr auto operator<=>(const AuditTimestamp&, const AuditTimestamp&) noexcept = default;

private:
    constexpr explicit AuditTimestamp(double milliseconds) noexcept : milliseconds_(milliseconds) {}
    double milliseconds_ = 0;
};

// One entry of the activity history. It always obeys the consistency rule: which kinds
// carry an item count, an operation id and which detail.
class AuditEvent {
public:
    static constexpr std::int64_t maximumItemCount = 256;

    // Throws auditLogIntegrityFailure unless isConsistent holds and the timestamp is finite.
    AuditEvent(Uuid id, AuditTimestamp timestamp, AuditEventKind kind, std::optional<std::int64_t> itemCount,
               std::optional<Uuid> operationID, std::optional<AuditEventDetail> detail);

    // itemCount present exactly for environmentReleasePrepared (0 to 256); operationID
    // present exactly for the kinds that open or close an operation; and the detail the
    // kind allows:
    //   - chain starts, outcomes, shellInstallStarted: none
    //   - secretAdd/Replace/DeleteStarted: none or variables
    //   - terminalChangeStarted: none or terminal
    //   - releaseProtectionChangeStarted: releaseProtection, required
    //   - environmentReleasePrepared: none, or variables with exactly itemCount names and a
    //     global or single-folder scope
    //   - secretValueRevealed: variables with exactly one name, required
    [[nodiscard]] static bool isConsistent(AuditEventKind kind, const std::optional<std::int64_t>& itemCount,
                                           const std::optional<Uuid>& operationID,
                                           const std::optional<AuditEventDetail>& detail) noexcept;

    [[nodiscard]] const Uuid& id() const noexcept { return id_; }
    [[nodiscard]] AuditTimestamp timestamp() const noexcept { return timestamp_; }
    [[nodiscard]] AuditEventKind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::optional<std::int64_t>& itemCount() const noexcept { return itemCount_; }
    [[nodiscard]] const std::optional<Uuid>& operationID() const noexcept { return operationID_; }
    [[nodiscard]] const std::optional<AuditEventDetail>& detail() const noexcept { return detail_; }

    friend bool operator==(const AuditEvent&, const AuditEvent&) = default;

private:
    Uuid id_;
    AuditTimestamp timestamp_;
    AuditEventKind kind_;
    std::optional<std::int64_t> itemCount_;
    std::optional<Uuid> operationID_;
    std::optional<AuditEventDetail> detail_;
};

// ---------------------------------------------------------------------------------
// JSON
//
// Entries are the plaintext of sealed records: what was released, which folders, which
// terminals. Their JSON is built and written in wiped memory (SecretJson).
//
// Writers emit the canonical form (members sorted, absent optionals omitted). Readers
// throw JsonDecodeError for a wrong shape or type and auditLogIntegrityFailure for a
// value that breaks its rule; they ignore unknown members, which the record reader
// refuses anyway by requiring the plaintext to be the canonical writing of what it read.
namespace AuditEventJson {

[[nodiscard]] SecretJson toJson(const AuditAccessScope& scope);
[[nodiscard]] SecretJson toJson(const AuditVariableGroup& group);
[[nodiscard]] SecretJson toJson(const AuditTerminalAuthority& authority);
[[nodiscard]] SecretJson toJson(const AuditTerminalDetail& detail);
[[nodiscard]] SecretJson toJson(const AuditReleaseProtectionChangeDetail& detail);
[[nodiscard]] SecretJson toJson(const AuditEventDetail& detail);
[[nodiscard]] SecretJson toJson(const AuditEvent& event);

[[nodiscard]] AuditAccessScope accessScopeFromJson(const SecretJson& json);
[[nodiscard]] AuditVariableGroup variableGroupFromJson(const SecretJson& json);
[[nodiscard]] AuditTerminalAuthority terminalAuthorityFromJson(const SecretJson& json);
[[nodiscard]] AuditTerminalDetail terminalDetailFromJson(const SecretJson& json);
[[nodiscard]] AuditReleaseProtectionChangeDetail releaseProtectionChangeFromJson(const SecretJson& json);
[[nodiscard]] AuditEventDetail eventDetailFromJson(const SecretJson& json);
// "itemCount", "operationID" and "detail" may be missing or null. The result obeys the
// consistency rule (an inconsistent entry is auditLogIntegrityFailure).
[[nodiscard]] AuditEvent eventFromJson(const SecretJson& json);

// The canonical bytes of an entry: the plaintext that is padded and sealed.
[[nodiscard]] SecretBytes canonicalJson(const AuditEvent& event);

}  // namespace AuditEventJson

}  // namespace hushwarden
