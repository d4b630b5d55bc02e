/*
 * Validates protected terminal settings and computes their next snapshot from a requested change.
 * The apply function checks the incoming snapshot, compares revisions for user decisions, edits a
 * copy of the records, sorts and validates them, and returns a snapshot whose revision is one
 * higher. Discovered programs enter through refreshedRecords, which initial, migrate and a refresh
 * share and which adds new ones disabled. Broken rules are thrown as ProtectedSettingsError;
 * inputs are taken as const, so a failed call leaves them unchanged. Nothing is written to disk
 * here, so storing the returned snapshot is up to the caller.
 */
#include "core/authorization/ApprovedTerminalSettings.h"

#include <algorithm>
#include <limits>
#include <set>

#include "core/authorization/CanonicalTerminalCodeRequirement.h"
#include "core/model/Unicode.h"
#include "platform/codesign/TeamIdentity.h"

namespace hushwarden {

namespace {

using Code = ProtectedSettingsError::Code;

// These limits count UTF-8 bytes, not characters: 256 bytes hold only 128 two-byte letters.
constexpr std::size_t kMaximumDisplayNameBytes = 256;
constexpr std::size_t kMaximumPathBytes = 1024;
constexpr std::size_t kMaximumRequirementBytes = 65536;
constexpr std::size_t kMaximumLegacyIdentifierBytes = 512;
constexpr std::size_t kMaximumLegacyTeamBytes = 256;

[[noreturn]] void fail(Code code) { throw ProtectedSettingsError(code); }

// Broken record rules all surface as integrityFailure, so the exception does not tell which one
// failed. Conditions with another meaning, such as a stale revision, call fail with their own
// code.
void require(bool condition) {
    if (!condition) fail(Code::integrityFailure);
}

// The older forms were written before names were cleaned: only the C0 controls and DEL
// are refused there.
bool hasNoAsciiControl(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        // Without the cast, a platform with signed char would see UTF-8 bytes from 0x80 up as
        // negative, hence below 0x20, and refuse names with non-ASCII letters.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

bool isCanonicallyOrdered(const std::vector<ApprovedTerminal>& records) {
    return std::is_sorted(records.begin(), records.end(), ApprovedTerminalSettingsPolicy::canonicallyPrecedes);
}

// Ids and requirements are each unique: two records with one requirement would make one
// program's approval depend on which record a lookup happens to find first.
void requireUniqueIdentities(const std::vector<ApprovedTerminal>& records) {
    std::set<Uuid> ids;
    std::set<std::vector<unsigned char>> requirements;
    for (const ApprovedTerminal& record : records) {
        // The insertion reports false when the value is already in the set, which turns a
        // duplicate into a failure.
        require(ids.insert(record.id).second);
        require(requirements.insert(record.designatedRequirement).second);
    }
}

void requireCurrentSnapshotShape(const ApprovedTerminalSettingsSnapshot& snapshot) {
    // The version is judged before anything else, so that settings in another format are reported
    // as unsupported and not as damaged.
    if (snapshot.formatVersion != ApprovedTerminalSettingsPolicy::currentFormatVersion) fail(Code::unsupportedVersion);
    // Revisions start at 1 in initial, so 0 marks a snapshot that was never properly filled in.
    require(snapshot.revision != 0);
    ApprovedTerminalSettingsPolicy::validateRecords(snapshot.records, /*requiringCanonicalOrder=*/true);
}

// The stored record keeps its id and its approval; everything that describes the program
// comes from the fresh candidate, and "added by hand" is never forgotten.
ApprovedTerminal updatedRecord(const ApprovedTerminal& found, const ApprovedTerminal& candidate, bool isEnabled) {
    // The result is built in a separate object, so callers can assign it back to the very element
    // that `found` refers to.
    ApprovedTerminal merged = candidate;
    merged.id = found.id;
    merged.isEnabled = isEnabled;
    merged.wasManuallyAdded = found.wasManuallyAdded || candidate.wasManuallyAdded;
    return merged;
}

std::vector<ApprovedTerminal>::iterator findRequirement(std::vector<ApprovedTerminal>& records,
                                                        const std::vector<unsigned char>& requirement) {
    // The first match is the only one as long as the records passed requireUniqueIdentities.
    return std::find_if(records.begin(), records.end(), [&](const ApprovedTerminal& record) {
        return record.designatedRequirement == requirement;
    });
}

bool hasId(const std::vector<ApprovedTerminal>& records, const Uuid& id) {
    return std::any_of(records.begin(), records.end(), [&](const ApprovedTerminal& record) { return record.id == id; });
}

void requireRevision(std::uint64_t expected, const ApprovedTerminalSettingsSnapshot& snapshot) {
    // The expected revision is the one the user's view was based on. A change made against
    // revision 6 is refused once the snapshot is at 7, even if it concerns an untouched record.
    if (expected != snapshot.revision) fail(Code::staleSnapshot);
}

}  // namespace

ProtectedSettingsError::ProtectedSettingsError(Code code) : FixedMessageError(sentence(code)), code_(code) {}

const char* sentence(ProtectedSettingsError::Code code) noexcept {
    switch (code) {
    case Code::integrityFailure:
        return "Approved terminal settings could not be verified. No terminals were approved.";
    case Code::unsupportedVersion:
        return "Approved terminal settings were written by an unsupported Hushwarden version.";
    case Code::migrationRequired: return "Approved terminal settings must be migrated before they can be used.";
    case Code::staleSnapshot: return "Approved terminal settings changed. Refresh the list and try again.";
    }
    return "Unexpected error.";
}

bool ApprovedTerminalSettingsPolicy::canonicallyPrecedes(const ApprovedTerminal& a, const ApprovedTerminal& b) {
    // Names are compared by their NFC scalars, so the stored order does not follow the collation
    // used for display. With unique ids as the tie-break, a given set of records has exactly one
    // accepted order.
    const int byName = unicode::compareNfcScalars(a.displayName, b.displayName);
    if (byName != 0) return byName < 0;
    // Byte order of the id is the order of its upper-case hexadecimal text.
    return a.id < b.id;
}

void ApprovedTerminalSettingsPolicy::validateRecord(const ApprovedTerminal& record) {
    // Current records must have a verified signer; the unverified kind is accepted only by
    // validateLegacyRecords.
    require(record.signerKind != ApprovedTerminalSignerKind::legacyUnverified);
    require(!record.displayName.empty() && record.displayName.size() <= kMaximumDisplayNameBytes &&
            TerminalIdentityTextPolicy::isSafeStoredText(record.displayName));
    require(!record.path.empty() && record.path.front() == '/' && record.path.size() <= kMaximumPathBytes &&
            TerminalIdentityTextPolicy::isSafeStoredText(record.path));
    // The presence test also guards the dereference further down, where the requirement text is
    // built from this identifier.
    require(record.bundleIdentifier &&
            CanonicalTerminalCodeRequirement::isValidSigningIdentifier(*record.bundleIdentifier));
    require(!record.designatedRequirement.empty() && record.designatedRequirement.size() <= kMaximumRequirementBytes);
    if (record.signerKind == ApprovedTerminalSignerKind::developer) {
        require(record.teamIdentifier && isValidTeamIdentifier(*record.teamIdentifier));
    } else {
        // Platform code must carry no team at all; even an empty one is refused.
        require(!record.teamIdentifier);
    }
    // The stored bytes must be exactly what the identity compiles to: a record whose
    // requirement says more (or less) than its identifier, team and kind would approve a
    // program the list does not show.
    const std::optional<std::string> text = CanonicalTerminalCodeRequirement::requirementText(
        *record.bundleIdentifier, record.teamIdentifier, record.signerKind);
    // The four-iterator form of std::equal also compares lengths, so a stored requirement that
    // merely begins with the expected text fails. The cast lets bytes from 0x80 up compare equal
    // where char is signed.
    require(text && std::equal(text->begin(), text->end(), record.designatedRequirement.begin(),
                               record.designatedRequirement.end(),
                               [](char c, unsigned char b) { return static_cast<unsigned char>(c) == b; }));
}

void ApprovedTerminalSettingsPolicy::validateRecords(const std::vector<ApprovedTerminal>& records,
                                                     bool requiringCanonicalOrder) {
    // Checking the count first bounds the work of the sorting, record and uniqueness checks that
    // follow.
    require(records.size() <= maximumTerminalCount);
    require(!requiringCanonicalOrder || isCanonicallyOrdered(records));
    for (const ApprovedTerminal& record : records) validateRecord(record);
    requireUniqueIdentities(records);
}

void ApprovedTerminalSettingsPolicy::validateLegacyRecords(const std::vector<ApprovedTerminal>& records,
                                                           bool requiringCanonicalOrder) {
    require(records.size() <= maximumTerminalCount);
    require(!requiringCanonicalOrder || isCanonicallyOrdered(records));
    for (const ApprovedTerminal& record : records) {
        // Legacy records are held to looser rules: identifier and team may be absent, and the
        // requirement is only checked for size, not rebuilt from the identity.
        require(record.signerKind == ApprovedTerminalSignerKind::legacyUnverified);
        require(!record.displayName.empty() && record.displayName.size() <= kMaximumDisplayNameBytes &&
                hasNoAsciiControl(record.displayName));
        require(!record.path.empty() && record.path.front() == '/' && record.path.size() <= kMaximumPathBytes &&
                hasNoAsciiControl(record.path));
        require(!record.bundleIdentifier || (record.bundleIdentifier->size() <= kMaximumLegacyIdentifierBytes &&
                                             hasNoAsciiControl(*record.bundleIdentifier)));
        require(!record.teamIdentifier ||
                (record.teamIdentifier->size() <= kMaximumLegacyTeamBytes && hasNoAsciiControl(*record.teamIdentifier)));
        require(!record.designatedRequirement.empty() && record.designatedRequirement.size() <= kMaximumRequirementBytes);
    }
    requireUniqueIdentities(records);
}

void ApprovedTerminalSettingsPolicy::validateLegacyBundleIdentifiers(const std::vector<std::string>& identifiers) {
    require(identifiers.size() <= maximumTerminalCount);
    // The set holds views into the caller's strings, which stay alive and unchanged for the whole
    // call.
    std::set<std::string_view> seen;
    for (const std::string& identifier : identifiers) {
        require(!identifier.empty() && identifier.size() <= kMaximumLegacyIdentifierBytes &&
                hasNoAsciiControl(identifier));
        require(seen.insert(identifier).second);
    }
}

void ApprovedTerminalSettingsPolicy::validate(const ApprovedTerminalSettingsSnapshot& snapshot) {
    requireCurrentSnapshotShape(snapshot);
}

std::vector<ApprovedTerminal> ApprovedTerminalSettingsPolicy::refreshedRecords(
    const std::vector<ApprovedTerminal>& stored, const std::vector<ApprovedTerminal>& discovered) {
    // Order is not demanded here because the result is sorted below; the remaining record rules
    // still apply.
    validateRecords(stored, /*requiringCanonicalOrder=*/false);
    std::vector<ApprovedTerminal> result = stored;
    for (const ApprovedTerminal& candidate : discovered) {
        // One bad candidate fails the whole refresh: a partial merge would silently drop
        // a terminal the user may have approved.
        validateRecord(candidate);
        // Looking in the result and not in the stored list folds repeated candidates with one
        // requirement into a single record.
        const auto found = findRequirement(result, candidate.designatedRequirement);
        if (found != result.end()) {
            *found = updatedRecord(*found, candidate, found->isEnabled);
        } else {
            // A new program must not arrive under an id that belongs to another requirement, since
            // changes address records by id.
            require(!hasId(result, candidate.id));
            ApprovedTerminal appended = candidate;
            appended.isEnabled = false;
            result.push_back(std::move(appended));
        }
    }
    // Sorting is needed even when nothing was appended, because a candidate can bring a new
    // display name for a stored record. The validation after it also catches a list that outgrew
    // maximumTerminalCount.
    std::stable_sort(result.begin(), result.end(), canonicallyPrecedes);
    validateRecords(result, /*requiringCanonicalOrder=*/true);
    return result;
}

ApprovedTerminalSettingsSnapshot ApprovedTerminalSettingsPolicy::initial(const std::vector<ApprovedTerminal>& discovered) {
    // With no stored records to match, the candidates all enter disabled, and the first snapshot
    // has revision 1.
    return ApprovedTerminalSettingsSnapshot{currentFormatVersion, 1, refreshedRecords({}, discovered)};
}

ApprovedTerminalSettingsSnapshot ApprovedTerminalSettingsPolicy::migrate(
    const std::vector<ApprovedTerminal>& legacyRecords, const std::vector<ApprovedTerminal>& discovered) {
    // The legacy records are only checked, and malformed ones stop the migration. None of their
    // content reaches the new snapshot, so earlier approvals are not carried over and must be
    // given again.
    validateLegacyRecords(legacyRecords, /*requiringCanonicalOrder=*/false);
    return initial(discovered);
}

ApprovedTerminalSettingsSnapshot ApprovedTerminalSettingsPolicy::apply(const ApprovedTerminalSettingsMutation& mutation,
                                                                       const ApprovedTerminalSettingsSnapshot& snapshot) {
    requireCurrentSnapshotShape(snapshot);
    std::vector<ApprovedTerminal> records = snapshot.records;

    if (const auto* setEnabled = std::get_if<ApprovedTerminalSettingsMutation::SetEnabled>(&mutation.change)) {
        requireRevision(setEnabled->expectedRevision, snapshot);
        // Both the id and the requirement have to match, so the decision lands on the program the
        // user saw and not on another one under the same id.
        const auto found = std::find_if(records.begin(), records.end(), [&](const ApprovedTerminal& record) {
            return record.id == setEnabled->id && record.designatedRequirement == setEnabled->designatedRequirement;
        });
        if (found == records.end()) fail(Code::staleSnapshot);
        found->isEnabled = setEnabled->enabled;
    } else if (const auto* approve = std::get_if<ApprovedTerminalSettingsMutation::Approve>(&mutation.change)) {
        requireRevision(approve->expectedRevision, snapshot);
        validateRecord(approve->terminal);
        // Lookup goes by requirement, not id: approving a known program updates its record and
        // keeps the stored id, even if the reviewed terminal carries a different one.
        const auto found = findRequirement(records, approve->terminal.designatedRequirement);
        if (found != records.end()) {
            *found = updatedRecord(*found, approve->terminal, /*isEnabled=*/true);
        } else {
            require(!hasId(records, approve->terminal.id));
            ApprovedTerminal appended = approve->terminal;
            appended.isEnabled = true;
            records.push_back(std::move(appended));
        }
    } else if (const auto* remove = std::get_if<ApprovedTerminalSettingsMutation::Remove>(&mutation.change)) {
        requireRevision(remove->expectedRevision, snapshot);
        const bool present = std::any_of(records.begin(), records.end(), [&](const ApprovedTerminal& record) {
            return record.id == remove->id && record.designatedRequirement == remove->designatedRequirement;
        });
        if (!present) fail(Code::staleSnapshot);
        // The id alone is enough for erasing, because ids are unique in a validated snapshot and
        // the matching requirement was confirmed just above.
        std::erase_if(records, [&](const ApprovedTerminal& record) { return record.id == remove->id; });
    } else {
        // A refresh follows what is installed, not a user decision: no revision to check.
        const auto& refresh = std::get<ApprovedTerminalSettingsMutation::Refresh>(mutation.change);
        records = refreshedRecords(records, refresh.discovered);
    }

    // An approval can append or rename a record, so the order is restored before the comparison.
    // If nothing differs, the snapshot is returned with its revision: enabling an already enabled
    // terminal at revision 7 stays at 7, while disabling it gives 8.
    std::stable_sort(records.begin(), records.end(), canonicallyPrecedes);
    if (records == snapshot.records) return snapshot;
    // Adding one to the largest value would wrap to 0, a revision that requireCurrentSnapshotShape
    // refuses. The test follows the unchanged return, so a change without effect still succeeds at
    // that limit.
    require(snapshot.revision != std::numeric_limits<std::uint64_t>::max());
    validateRecords(records, /*requiringCanonicalOrder=*/true);
    return ApprovedTerminalSettingsSnapshot{currentFormatVersion, snapshot.revision + 1, std::move(records)};
}

}  // namespace hushwarden
