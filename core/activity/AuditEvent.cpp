/*
 * Turns one activity-history entry into canonical JSON bytes and back, refusing values that break
 * the history's rules. Detail values check themselves as they are built, and the entry's
 * constructor then checks that its kind, item count, operation id and detail fit together. Writing
 * goes from the entry through the nested toJson overloads to canonicalJson; reading goes through
 * the FromJson functions, which end in the same checking factories and constructors, so stored
 * data meets the rules of new data. The kind table and the arithmetic on kind numbers both rest on
 * the order of the AuditEventKind enumeration.
 */
#include "core/activity/AuditEvent.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/activity/AuditFailure.h"
#include "core/model/EnvironmentVariableName.h"
#include "core/model/MetadataRules.h"
#include "core/model/Unicode.h"

namespace hushwarden {

using audit_detail::failIntegrity;
using audit_detail::requireIntegrity;

namespace {

// The views point at string literals, so a text taken from a row stays valid for the whole run of
// the program.
struct KindInfo {
    AuditEventKind kind;
    std::string_view rawValue;
    std::string_view title;
};

// One row per kind, in the enumeration's order (checked below).
constexpr std::array<KindInfo, kAuditEventKindCount> kKindTable{{
    {AuditEventKind::auditTrailStarted, "auditTrailStarted", "Encrypted activity history started"},
    {AuditEventKind::auditRetentionWindowStarted, "auditRetentionWindowStarted", "90-day activity window started"},
    {AuditEventKind::secretAddStarted, "secretAddStarted", "Add protected variable started"},
    {AuditEventKind::secretAddSucceeded, "secretAddSucceeded", "Protected variable added"},
    {AuditEventKind::secretAddFailed, "secretAddFailed", "Add protected variable failed"},
    {AuditEventKind::secretReplaceStarted, "secretReplaceStarted", "Replace protected variable started"},
    {AuditEventKind::secretReplaceSucceeded, "secretReplaceSucceeded", "Protected variable replaced"},
    {AuditEventKind::secretReplaceFailed, "secretReplaceFailed", "Replace protected variable failed"},
    {AuditEventKind::secretDeleteStarted, "secretDeleteStarted", "Delete protected variable started"},
    {AuditEventKind::secretDeleteSucceeded, "secretDeleteSucceeded", "Protected variable deleted"},
    {AuditEventKind::secretDeleteFailed, "secretDeleteFailed", "Delete protected variable failed"},
    {AuditEventKind::terminalChangeStarted, "terminalChangeStarted", "Terminal approval change started"},
    {AuditEventKind::terminalChangeSucceeded, "terminalChangeSucceeded", "Terminal approval changed"},
    {AuditEventKind::terminalChangeFailed, "terminalChangeFailed", "Terminal approval change failed"},
    {AuditEventKind::releaseProtectionChangeStarted, "releaseProtectionChangeStarted",
     "Release protection change started"},
    {AuditEventKind::releaseProtectionChangeSucceeded, "releaseProtectionChangeSucceeded",
     "Release protection changed"},
    {AuditEventKind::releaseProtectionChangeFailed, "releaseProtectionChangeFailed",
     "Release protection change failed"},
    {AuditEventKind::shellInstallStarted, "shellInstallStarted", "Shell integration install started"},
    {AuditEventKind::shellInstallSucceeded, "shellInstallSucceeded", "Shell integration installed"},
    {AuditEventKind::shellInstallFailed, "shellInstallFailed", "Shell integration install failed"},
    {AuditEventKind::environmentReleasePrepared, "environmentReleasePrepared",
     "Protected environment release prepared"},
    {AuditEventKind::secretValueRevealed, "secretValueRevealed", "Protected variable value viewed"},
}};

// The array length is fixed, so a forgotten row does not shorten the table: it leaves a
// zero-filled last row, whose kind reads as 0 at index 21. This check then stops the build, as it
// does when two rows are swapped. rawValue and title index the table without searching, so a
// misplaced row would give a kind another kind's text.
constexpr bool tableFollowsEnumeration() {
    for (std::size_t i = 0; i < kKindTable.size(); ++i) {
        if (static_cast<std::size_t>(kKindTable[i].kind) != i) return false;
    }
    return true;
}
static_assert(tableFollowsEnumeration());

constexpr std::size_t indexOf(AuditEventKind kind) noexcept { return static_cast<std::size_t>(kind); }

// Kinds 2 to 19 open or close one of the six operations (shell install included).
constexpr bool belongsToOperation(AuditEventKind kind) noexcept {
    // Both ends are inclusive. That leaves out 0 and 1 (the chain starts), 20 (a prepared release)
    // and 21 (a viewed value), none of which has a start and an outcome.
    return indexOf(kind) >= 2 && indexOf(kind) <= 19;
}

// The view does not own its characters, so the WipingString must outlive it.
std::string_view view(const WipingString& text) noexcept { return {text.data(), text.size()}; }
WipingString wiping(std::string_view text) { return WipingString(text.data(), text.size()); }
std::string plain(const WipingString& text) { return std::string(text.data(), text.size()); }

// The test for >= 0 refuses a pair that ranks equal as well as one out of order, so passing also
// proves there are no duplicates. Lists of zero or one text pass, which is why callers check for
// an empty list themselves.
bool strictlyAscending(const std::vector<std::string>& texts) {
    for (std::size_t i = 1; i < texts.size(); ++i) {
        if (unicode::compareNfcScalars(texts[i - 1], texts[i]) >= 0) return false;
    }
    return true;
}

// The form of std::equal that takes both end iterators returns false for lists of different
// lengths instead of reading past the shorter one.
bool sameTexts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const std::string& x, const std::string& y) { return unicode::canonicallyEquivalent(x, y); });
}

// The empty test has to come first, because front() on an empty string is undefined. The length
// limit counts bytes, not characters.
bool isValidPath(const std::string& path) {
    return !path.empty() && path.front() == '/' && path.size() <= AuditAccessScope::maximumPathBytes &&
           unicode::isValidUtf8(path) && !containsControlCharacter(path);
}

// Bounds the list before looking at its texts, then tests syntax before order. Names differing
// only in letter case, such as "Path" and "PATH", are separate names here.
bool isValidNameList(const std::vector<std::string>& names) {
    if (names.empty() || names.size() > AuditVariableGroup::maximumNameCount) return false;
    for (const auto& name : names) {
        if (!EnvironmentVariableName::matchesSyntax(name)) return false;
    }
    return strictlyAscending(names);
}

}  // namespace

// The index is not range-checked: `kind` must be a real enumerator, not a number cast from outside
// data. Text from storage gets its kind through auditEventKindFromRawValue, which can only return
// a kind from the table.
std::string_view rawValue(AuditEventKind kind) noexcept { return kKindTable[indexOf(kind)].rawValue; }

std::optional<AuditEventKind> auditEventKindFromRawValue(std::string_view text) noexcept {
    for (const auto& row : kKindTable) {
        if (row.rawValue == text) return row.kind;
    }
    return std::nullopt;
}

std::string_view title(AuditEventKind kind) noexcept { return kKindTable[indexOf(kind)].title; }

// Kind 5 (secretReplaceStarted) gives (5 - 2) % 3 = 0, a start. The range test must stay in front:
// kind 20 would give 18 % 3 = 0 and count as an operation in progress, though
// environmentReleasePrepared opens nothing.
bool isInProgress(AuditEventKind kind) noexcept {
    // The start kinds are 2, 5, ... 17: the first of each operation's three.
    return belongsToOperation(kind) && (indexOf(kind) - 2) % 3 == 0;
}

// Kind 4 (secretAddFailed) gives (4 - 2) % 3 = 2, the third of its group. The range test also
// guards the unsigned subtraction: for kind 0, 0 - 2 wraps to a huge number whose remainder can be
// 2, which would make the start of the trail a failure.
bool isFailure(AuditEventKind kind) noexcept {
    return belongsToOperation(kind) && (indexOf(kind) - 2) % 3 == 2;
}

bool isDisplayedActivity(AuditEventKind kind) noexcept {
    switch (kind) {
    case AuditEventKind::auditTrailStarted:
    case AuditEventKind::auditRetentionWindowStarted:
    case AuditEventKind::shellInstallStarted:
    case AuditEventKind::shellInstallSucceeded:
    case AuditEventKind::shellInstallFailed:
        return false;
    // A kind added to the enumeration is displayed unless it is also listed above.
    default:
        return true;
    }
}

namespace {
// Inverse of the remainder tests above. For terminalChange, number 3, with offset 1 the result is
// 3 * 3 + 2 + 1 = 12, terminalChangeSucceeded. The largest result is 3 * 4 + 2 + 2 = 16, so the
// shell-install kinds 17 to 19 are never produced here. Reordering either enumeration would
// silently record the wrong kind.
AuditEventKind operationKind(AuditedOperationKind operation, std::size_t offset) noexcept {
    return static_cast<AuditEventKind>(3 * static_cast<std::size_t>(operation) + 2 + offset);
}
}  // namespace

AuditEventKind startKind(AuditedOperationKind operation) noexcept { return operationKind(operation, 0); }
AuditEventKind successKind(AuditedOperationKind operation) noexcept { return operationKind(operation, 1); }
AuditEventKind failureKind(AuditedOperationKind operation) noexcept { return operationKind(operation, 2); }

// ---------------------------------------------------------------------------------
// Scope and group

bool AuditAccessScope::isValidPathList(const std::vector<std::string>& paths) {
    // An empty list must be refused because an empty paths_ is how the global scope is stored:
    // letting it through would turn "no folders" into "everywhere".
    if (paths.empty() || paths.size() > maximumPathCount) return false;
    return std::all_of(paths.begin(), paths.end(), isValidPath) && strictlyAscending(paths);
}

AuditAccessScope AuditAccessScope::exactDirectories(std::vector<std::string> paths) {
    // Checked before the move, while `paths` still holds the texts.
    requireIntegrity(isValidPathList(paths));
    AuditAccessScope scope;
    scope.paths_ = std::move(paths);
    return scope;
}

// A global policy returns early, since its empty folder list would fail exactDirectories. The
// folders are copied without sorting, so a policy whose folders are not strictly ascending is
// refused rather than reordered.
AuditAccessScope AuditAccessScope::fromAccessPolicy(const SecretAccessPolicy& policy) {
    policy.validate();
    if (policy.isGlobal()) return global();
    std::vector<std::string> paths;
    paths.reserve(policy.directories().size());
    for (const auto& directory : policy.directories()) paths.push_back(directory.canonicalPath);
    return exactDirectories(std::move(paths));
}

// A single path is in order by itself, so the path rule alone decides. An empty `path` throws; it
// does not become the global scope.
AuditAccessScope AuditAccessScope::releasedDirectory(std::string path) {
    std::vector<std::string> paths;
    paths.push_back(std::move(path));
    return exactDirectories(std::move(paths));
}

// Comparing the lists is enough to tell the two cases apart: global has no paths and a folder
// scope has at least one.
bool operator==(const AuditAccessScope& a, const AuditAccessScope& b) { return sameTexts(a.paths_, b.paths_); }

// Both public ways to build a group end here, so the name rule is checked in one place. The check
// reads names_ because the parameter has already been moved from; a throw in the body means no
// group comes into being.
AuditVariableGroup::AuditVariableGroup(Sorted, AuditAccessScope scope, std::vector<std::string> names)
    : scope_(std::move(scope)), names_(std::move(names)) {
    requireIntegrity(isValidNameList(names_));
}

// The names are sorted inside the argument of the delegated constructor because they must be in
// order before its check runs. {"B", "A"} becomes {"A", "B"} and passes.
AuditVariableGroup::AuditVariableGroup(std::vector<std::string> names, AuditAccessScope scope)
    : AuditVariableGroup(Sorted{}, std::move(scope), [&names] {
          // The same comparison as in strictlyAscending. Sorting by plain byte order instead could
          // produce a list that the check then refuses.
          std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
              return unicode::compareNfcScalars(a, b) < 0;
          });
          // Equal neighbours now fail the strict order: a repeated name is refused.
          return std::move(names);
      }()) {}

// Skips the sort on purpose, so {"B", "A"} is an error here although the public constructor
// accepts it.
AuditVariableGroup AuditVariableGroup::fromSortedNames(AuditAccessScope scope, std::vector<std::string> names) {
    return AuditVariableGroup(Sorted{}, std::move(scope), std::move(names));
}

bool operator==(const AuditVariableGroup& a, const AuditVariableGroup& b) {
    return a.scope_ == b.scope_ && sameTexts(a.names_, b.names_);
}

// ---------------------------------------------------------------------------------
// Terminal and release protection

namespace {
// Indexed by the enumerator's number in one direction and cast back from the index in the other,
// so the order must follow AuditTerminalAction. These words are also the stored text: changing one
// makes existing entries with the old word unreadable.
constexpr std::array<std::string_view, 4> kTerminalActions{"added", "enabled", "disabled", "removed"};
}  // namespace

std::string_view rawValue(AuditTerminalAction action) noexcept {
    return kTerminalActions[static_cast<std::size_t>(action)];
}

std::optional<AuditTerminalAction> auditTerminalActionFromRawValue(std::string_view text) noexcept {
    for (std::size_t i = 0; i < kTerminalActions.size(); ++i) {
        if (kTerminalActions[i] == text) return static_cast<AuditTerminalAction>(i);
    }
    return std::nullopt;
}

// Explicit ASCII ranges keep the answer independent of the locale, and lower-case letters are
// refused rather than converted.
bool AuditTerminalAuthority::isValidTeamIdentifier(std::string_view teamIdentifier) noexcept {
    return teamIdentifier.size() == teamIdentifierLength &&
           std::all_of(teamIdentifier.begin(), teamIdentifier.end(),
                       [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

AuditTerminalAuthority AuditTerminalAuthority::developerTeam(std::string teamIdentifier) {
    requireIntegrity(isValidTeamIdentifier(teamIdentifier));
    AuditTerminalAuthority authority;
    authority.teamIdentifier_ = std::move(teamIdentifier);
    return authority;
}

// The checks run on the member because the parameter is already moved from. The upper limit counts
// bytes, so a name in a non-Latin script reaches it with fewer characters.
AuditTerminalDetail::AuditTerminalDetail(AuditTerminalAction action, std::string displayName,
                                         AuditTerminalAuthority authority)
    : action_(action), displayName_(std::move(displayName)), authority_(std::move(authority)) {
    // A name with a line break, a bidirectional override or an invisible character could
    // make one history row read as something else.
    requireIntegrity(!displayName_.empty() && displayName_.size() <= maximumDisplayNameBytes &&
                     !SecretNotePolicy::containsDisallowedCharacters(displayName_));
}

// Display names compare as Unicode text, while the authority uses plain equality, which suffices
// for ASCII team identifiers.
bool operator==(const AuditTerminalDetail& a, const AuditTerminalDetail& b) {
    return a.action_ == b.action_ && unicode::canonicallyEquivalent(a.displayName_, b.displayName_) &&
           a.authority_ == b.authority_;
}

namespace {
// In the enumeration's order.
constexpr std::array<std::string_view, 2> kReleaseProtectionLevels{"requireConfirmation", "whileUnlocked"};
}  // namespace

std::string_view rawValue(AuditReleaseProtectionLevel level) noexcept {
    return kReleaseProtectionLevels[static_cast<std::size_t>(level)];
}

std::optional<AuditReleaseProtectionLevel> auditReleaseProtectionLevelFromRawValue(std::string_view text) noexcept {
    for (std::size_t i = 0; i < kReleaseProtectionLevels.size(); ++i) {
        if (kReleaseProtectionLevels[i] == text) return static_cast<AuditReleaseProtectionLevel>(i);
    }
    return std::nullopt;
}

// Equal levels are refused, so a request that changes nothing cannot be recorded as a change.
AuditReleaseProtectionChangeDetail::AuditReleaseProtectionChangeDetail(AuditReleaseProtectionLevel from,
                                                                       AuditReleaseProtectionLevel to)
    : from_(from), to_(to) {
    requireIntegrity(from != to);
}

// The scope is built first, so a faulty policy is reported before a faulty name list.
AuditEventDetail AuditEventDetail::variables(std::vector<std::string> names, const SecretAccessPolicy& policy) {
    AuditAccessScope scope = AuditAccessScope::fromAccessPolicy(policy);
    return AuditEventDetail(AuditVariableGroup(std::move(names), std::move(scope)));
}

AuditEventDetail AuditEventDetail::releasedVariables(std::vector<std::string> names, AuditAccessScope scope) {
    return AuditEventDetail(AuditVariableGroup(std::move(names), std::move(scope)));
}

// ---------------------------------------------------------------------------------
// The entry

AuditEvent::AuditEvent(Uuid id, AuditTimestamp timestamp, AuditEventKind kind, std::optional<std::int64_t> itemCount,
                       std::optional<Uuid> operationID, std::optional<AuditEventDetail> detail)
    : id_(id),
      timestamp_(timestamp),
      kind_(kind),
      itemCount_(itemCount),
      operationID_(operationID),
      detail_(std::move(detail)) {
    // A time that is not finite has no JSON form: such an entry could never be sealed.
    requireIntegrity(std::isfinite(timestamp_.millisecondsSince1970()) &&
                     isConsistent(kind_, itemCount_, operationID_, detail_));
}

// Judges the combination of fields only; the detail's own contents were checked when it was built.
// The constructor calls this for new and for stored entries, so tightening a rule here also makes
// older entries that break it unreadable.
bool AuditEvent::isConsistent(AuditEventKind kind, const std::optional<std::int64_t>& itemCount,
                              const std::optional<Uuid>& operationID,
                              const std::optional<AuditEventDetail>& detail) noexcept {
    using K = AuditEventKind;
    using D = AuditEventDetail::Kind;

    // Works in both directions: a prepared release must have a count, and another kind must not
    // have one.
    if (kind == K::environmentReleasePrepared) {
        if (!itemCount || *itemCount < 0 || *itemCount > maximumItemCount) return false;
    } else if (itemCount) {
        return false;
    }
    // Comparing the two truth values catches a missing id and a surplus id in one test.
    if (operationID.has_value() != belongsToOperation(kind)) return false;

    const bool none = !detail.has_value();
    const auto is = [&](D wanted) { return detail.has_value() && detail->kind() == wanted; };
    // With no default case, compilers that warn about unhandled enumerators can point out a new
    // kind that has no rule yet.
    switch (kind) {
    case K::secretAddStarted:
    case K::secretReplaceStarted:
    case K::secretDeleteStarted:
        return none || is(D::variables);
    case K::terminalChangeStarted:
        return none || is(D::terminal);
    case K::releaseProtectionChangeStarted:
        return is(D::releaseProtection);
    case K::environmentReleasePrepared: {
        // A release of zero variables is recorded in this form: a group holds at least one name,
        // so a count of 0 can never match a detail.
        if (none) return true;
        // Null when the detail is of another type, so the null test below also refuses a terminal
        // or release-protection detail. With three names in the group, the item count must be 3.
        const AuditVariableGroup* group = detail->variableGroup();
        // A release is made for the shell's one working folder, or globally at start.
        return group != nullptr && static_cast<std::int64_t>(group->names().size()) == *itemCount &&
               (group->scope().isGlobal() || group->scope().paths().size() == 1);
    }
    // Unlike a release, a reveal may carry a scope of several folders, since the scope is not
    // tested here.
    case K::secretValueRevealed: {
        const AuditVariableGroup* group = none ? nullptr : detail->variableGroup();
        return group != nullptr && group->names().size() == 1;
    }
    // Outcomes carry no detail of their own; what the operation was about is found in the start
    // entry with the same operation id.
    case K::auditTrailStarted:
    case K::auditRetentionWindowStarted:
    case K::secretAddSucceeded:
    case K::secretAddFailed:
    case K::secretReplaceSucceeded:
    case K::secretReplaceFailed:
    case K::secretDeleteSucceeded:
    case K::secretDeleteFailed:
    case K::terminalChangeSucceeded:
    case K::terminalChangeFailed:
    case K::releaseProtectionChangeSucceeded:
    case K::releaseProtectionChangeFailed:
    case K::shellInstallStarted:
    case K::shellInstallSucceeded:
    case K::shellInstallFailed:
        return none;
    }
    // Reached only by a number outside the enumeration, which is refused.
    return false;
}

// ---------------------------------------------------------------------------------
// JSON

namespace AuditEventJson {

namespace {

SecretJson stringArray(const std::vector<std::string>& texts) {
    SecretJson array = SecretJson::array();
    for (const auto& text : texts) array.push_back(SecretJson(wiping(text)));
    return array;
}

// Checks shape and element type only. Count, order and content are left to the factory that
// receives the list.
std::vector<std::string> readStringArray(const SecretJson& json) {
    if (!json.is_array()) throw JsonDecodeError(JsonDecodeError::Code::wrongType);
    std::vector<std::string> texts;
    texts.reserve(json.size());
    for (const auto& element : json) texts.push_back(plain(JsonRead::string(element)));
    return texts;
}

// Returns a view, so `object` must outlive the result. Callers that keep the text copy it into a
// std::string first.
std::string_view readText(const SecretJson& object, std::string_view key) {
    return view(JsonRead::string(JsonRead::member(object, key)));
}

// A word the format does not know is a decoding error; known words in a forbidden combination are
// an integrity failure.
[[noreturn]] void unknownRawValue() { throw JsonDecodeError(JsonDecodeError::Code::malformed); }

AuditReleaseProtectionLevel readLevel(const SecretJson& object, std::string_view key) {
    const auto level = auditReleaseProtectionLevelFromRawValue(readText(object, key));
    if (!level) unknownRawValue();
    return *level;
}

// Integral milliseconds are written as integers: the shortest double form would write
// a present-day time as "1.7e+12", and an integer token reads back as the same double.
SecretJson timestampJson(AuditTimestamp timestamp) {
    const double milliseconds = timestamp.millisecondsSince1970();
    // The range test must precede the cast, because converting an out-of-range double to an
    // integer is undefined. The upper bound is exclusive: 2^63 is itself a double but one more
    // than the largest 64-bit integer. So 1500.0 is written as 1500, while 1500.25 stays a double.
    if (std::trunc(milliseconds) == milliseconds && milliseconds >= -9223372036854775808.0 &&
        milliseconds < 9223372036854775808.0) {
        return SecretJson(static_cast<std::int64_t>(milliseconds));
    }
    return SecretJson(milliseconds);
}

}  // namespace

SecretJson toJson(const AuditAccessScope& scope) {
    SecretJson json = SecretJson::object();
    if (scope.isGlobal()) {
        json["kind"] = "global";
    } else {
        // "paths" is written in this branch alone, because the reader refuses a global scope that
        // has that member.
        json["kind"] = "exactDirectories";
        json["paths"] = stringArray(scope.paths());
    }
    return json;
}

SecretJson toJson(const AuditVariableGroup& group) {
    SecretJson json = SecretJson::object();
    json["names"] = stringArray(group.names());
    json["scope"] = toJson(group.scope());
    return json;
}

SecretJson toJson(const AuditTerminalAuthority& authority) {
    SecretJson json = SecretJson::object();
    if (authority.isPlatform()) {
        json["kind"] = "platform";
    } else {
        json["kind"] = "developerTeam";
        // The optional can be dereferenced here because isPlatform() is false exactly when it
        // holds a value.
        json["teamIdentifier"] = wiping(*authority.teamIdentifier());
    }
    return json;
}

SecretJson toJson(const AuditTerminalDetail& detail) {
    SecretJson json = SecretJson::object();
    json["action"] = wiping(rawValue(detail.action()));
    json["authority"] = toJson(detail.authority());
    json["displayName"] = wiping(detail.displayName());
    return json;
}

SecretJson toJson(const AuditReleaseProtectionChangeDetail& detail) {
    SecretJson json = SecretJson::object();
    json["from"] = wiping(rawValue(detail.from()));
    json["to"] = wiping(rawValue(detail.to()));
    return json;
}

// The payload is stored under the same word as "kind"; eventDetailFromJson relies on this when it
// uses the kind text as the key. A detail that is neither of the first two types must be the
// third, so the last pointer needs no test.
SecretJson toJson(const AuditEventDetail& detail) {
    SecretJson json = SecretJson::object();
    if (const auto* group = detail.variableGroup()) {
        json["kind"] = "variables";
        json["variables"] = toJson(*group);
    } else if (const auto* terminal = detail.terminal()) {
        json["kind"] = "terminal";
        json["terminal"] = toJson(*terminal);
    } else {
        json["kind"] = "releaseProtection";
        json["releaseProtection"] = toJson(*detail.releaseProtection());
    }
    return json;
}

SecretJson toJson(const AuditEvent& event) {
    SecretJson json = SecretJson::object();
    // Missing optionals are left out rather than written as null, so an entry without a detail has
    // one written form.
    if (event.detail()) json["detail"] = toJson(*event.detail());
    json["id"] = wiping(event.id().uuidString());
    if (event.itemCount()) json["itemCount"] = *event.itemCount();
    json["kind"] = wiping(rawValue(event.kind()));
    if (event.operationID()) json["operationID"] = wiping(event.operationID()->uuidString());
    json["timestamp"] = timestampJson(event.timestamp());
    return json;
}

AuditAccessScope accessScopeFromJson(const SecretJson& json) {
    const std::string_view kind = readText(json, "kind");
    if (kind == "global") {
        // Even "paths": [] is refused: one value has one written form.
        requireIntegrity(JsonRead::optionalMember(json, "paths") == nullptr);
        return AuditAccessScope::global();
    }
    // Tested before "paths" is read, so an unknown kind is reported as such even when "paths" is
    // missing too.
    if (kind != "exactDirectories") unknownRawValue();
    return AuditAccessScope::exactDirectories(readStringArray(JsonRead::member(json, "paths")));
}

// Uses fromSortedNames, not the sorting constructor: stored names out of order are refused instead
// of being quietly put right.
AuditVariableGroup variableGroupFromJson(const SecretJson& json) {
    AuditAccessScope scope = accessScopeFromJson(JsonRead::member(json, "scope"));
    return AuditVariableGroup::fromSortedNames(std::move(scope), readStringArray(JsonRead::member(json, "names")));
}

AuditTerminalAuthority terminalAuthorityFromJson(const SecretJson& json) {
    const std::string_view kind = readText(json, "kind");
    if (kind == "platform") {
        // A platform signer with a team identifier would contradict itself, so the surplus member
        // is refused rather than ignored.
        requireIntegrity(JsonRead::optionalMember(json, "teamIdentifier") == nullptr);
        return AuditTerminalAuthority::platform();
    }
    if (kind != "developerTeam") unknownRawValue();
    return AuditTerminalAuthority::developerTeam(std::string(readText(json, "teamIdentifier")));
}

AuditTerminalDetail terminalDetailFromJson(const SecretJson& json) {
    const auto action = auditTerminalActionFromRawValue(readText(json, "action"));
    if (!action) unknownRawValue();
    std::string displayName(readText(json, "displayName"));
    AuditTerminalAuthority authority = terminalAuthorityFromJson(JsonRead::member(json, "authority"));
    return AuditTerminalDetail(*action, std::move(displayName), std::move(authority));
}

// Two equal levels read without error and are then refused by the constructor.
AuditReleaseProtectionChangeDetail releaseProtectionChangeFromJson(const SecretJson& json) {
    return AuditReleaseProtectionChangeDetail(readLevel(json, "from"), readLevel(json, "to"));
}

AuditEventDetail eventDetailFromJson(const SecretJson& json) {
    // The positions matter: the switch below picks the reader by index, so a new key needs a
    // matching case in the same place.
    static constexpr std::array<std::string_view, 3> kPayloadKeys{"variables", "terminal", "releaseProtection"};
    const std::string_view kind = readText(json, "kind");
    const auto chosen = std::find(kPayloadKeys.begin(), kPayloadKeys.end(), kind);
    if (chosen == kPayloadKeys.end()) unknownRawValue();
    // A payload under another case's key would be one detail that reads two ways.
    for (const std::string_view key : kPayloadKeys) {
        // For kind "terminal" this refuses an entry that also has "variables" or
        // "releaseProtection".
        if (key != kind) requireIntegrity(JsonRead::optionalMember(json, key) == nullptr);
    }
    const SecretJson& payload = JsonRead::member(json, kind);
    switch (chosen - kPayloadKeys.begin()) {
    case 0: return AuditEventDetail(variableGroupFromJson(payload));
    case 1: return AuditEventDetail(terminalDetailFromJson(payload));
    default: return AuditEventDetail(releaseProtectionChangeFromJson(payload));
    }
}

// Reads types first and leaves the rules to the constructor at the end. An "itemCount" of -1, for
// example, is a readable integer here and is refused only when the entry is built.
AuditEvent eventFromJson(const SecretJson& json) {
    const Uuid id = JsonRead::uuid(JsonRead::member(json, "id"));
    const AuditTimestamp timestamp =
        AuditTimestamp::fromMillisecondsSince1970(JsonRead::number(JsonRead::member(json, "timestamp")));
    const auto kind = auditEventKindFromRawValue(readText(json, "kind"));
    if (!kind) unknownRawValue();

    std::optional<std::int64_t> itemCount;
    // presentMember is used for the three optional members, so leaving one out is not an error at
    // this point; whether the kind may lack it is decided by isConsistent.
    if (const SecretJson* value = JsonRead::presentMember(json, "itemCount")) {
        itemCount = JsonRead::signedInteger(*value);
    }
    std::optional<Uuid> operationID;
    if (const SecretJson* value = JsonRead::presentMember(json, "operationID")) {
        operationID = JsonRead::uuid(*value);
    }
    std::optional<AuditEventDetail> detail;
    if (const SecretJson* value = JsonRead::presentMember(json, "detail")) {
        detail = eventDetailFromJson(*value);
    }
    return AuditEvent(id, timestamp, *kind, itemCount, operationID, std::move(detail));
}

SecretBytes canonicalJson(const AuditEvent& event) {
    try {
        // `text` is a named local because view() only points into it, and it must live until
        // copyOf has finished.
        const WipingString text = CanonicalJson::encode(toJson(event));
        return SecretBytes::copyOf(view(text));
    } catch (const JsonEncodeError&) {
        // Unreachable for a validated entry (every text is checked UTF-8); kept as the
        // format's own refusal rather than a foreign error.
        failIntegrity();
    }
}

}  // namespace AuditEventJson

}  // namespace hushwarden
