/*
 * Decides which records may be active together and what a record looks like after a change. The
 * functions work on the list the caller passes in and return copies or throw; they store nothing,
 * so saving a result is up to the caller. Activation and preview records both go through
 * hasActiveConflict, which relies on activeRecord, while validateActiveScopes judges lists that
 * already hold several active records of one name. Names are compared by Unicode canonical
 * equivalence throughout.
 */
#include "core/model/ActivationRules.h"

#include <limits>
#include <map>

#include "core/model/EnvironmentVariableName.h"
#include "core/model/HushwardenError.h"
#include "core/model/MetadataRules.h"
#include "core/model/Unicode.h"

namespace hushwarden {

namespace {
using Code = HushwardenError::Code;

// An accented letter written as one code point equals the same letter written as base plus
// combining accent. Upper and lower case stay different.
bool sameName(std::string_view a, std::string_view b) { return unicode::canonicallyEquivalent(a, b); }
}  // namespace

bool SecretScopeConflictPolicy::hasActiveConflict(std::string_view name, bool isActive,
                                                  const std::optional<Uuid>& excluding,
                                                  const std::vector<SecretMetadata>& records) {
    if (!isActive) return false;
    return activeRecord(name, excluding, records).has_value();
}

// Returns a copy of the first match in list order. `excluding` skips a record by its id, so that a
// record being changed is not found as its own rival.
std::optional<SecretMetadata> SecretScopeConflictPolicy::activeRecord(std::string_view name,
                                                                      const std::optional<Uuid>& excluding,
                                                                      const std::vector<SecretMetadata>& records) {
    for (const auto& record : records) {
        if (excluding && record.id == *excluding) continue;
        if (record.isActive && sameName(record.name, name)) return record;
    }
    return std::nullopt;
}

// Compares each folder of one list with each of the other, so an empty list overlaps nothing.
// Either the path or the device and inode together are enough: the path still matches after a
// folder was replaced, and the inode matches when one folder is reached by two paths. An inode
// number alone means nothing across devices.
bool SecretScopeConflictPolicy::directoriesOverlap(const std::vector<ScopedDirectory>& a,
                                                   const std::vector<ScopedDirectory>& b) {
    for (const auto& x : a) {
        for (const auto& y : b) {
            if (unicode::canonicallyEquivalent(x.canonicalPath, y.canonicalPath)) return true;
            if (x.deviceID == y.deviceID && x.inode == y.inode) return true;
        }
    }
    return false;
}

std::set<std::string> SecretScopeConflictPolicy::validateActiveScopes(const std::vector<SecretMetadata>& records) {
    // Group by the NFC form so canonically equivalent names land in one group.
    std::map<std::string, std::vector<const SecretMetadata*>> groups;
    for (const auto& record : records) {
        // The groups hold pointers into `records`, which stays unchanged for the whole call.
        if (record.isActive) groups[unicode::nfc(record.name)].push_back(&record);
    }
    std::set<std::string> conflicting;
    for (const auto& [name, group] : groups) {
        // A lone active record passes unexamined, even if its policy is global or would not
        // validate.
        if (group.size() < 2) continue;
        // The whole group is checked before any pair is compared, so an invalid folder list is
        // reported ahead of an overlap.
        for (const SecretMetadata* record : group) {
            if (record->accessPolicy.isGlobal()) throw HushwardenError(Code::conflictingSecretScope);
            record->accessPolicy.validate();
        }
        for (std::size_t i = 0; i < group.size(); ++i) {
            for (std::size_t j = i + 1; j < group.size(); ++j) {
                if (directoriesOverlap(group[i]->accessPolicy.directories(), group[j]->accessPolicy.directories())) {
                    throw HushwardenError(Code::conflictingSecretScope);
                }
            }
        }
        // Reports the name as the first record spells it, which can differ in bytes from the NFC
        // key of the group.
        conflicting.insert(group.front()->name);
    }
    return conflicting;
}

SecretMetadata SecretActivationPolicy::revalidated(const SecretMetadata& record,
                                                   const std::vector<SecretMetadata>& records) {
    for (const auto& current : records) {
        // The id alone picks the record. Once it is found, a different name or revision ends the
        // search, and the caller gets the same error as for a record that is gone.
        if (current.id != record.id) continue;
        if (sameName(current.name, record.name) && current.recordRevision == record.recordRevision) return current;
        break;
    }
    throw HushwardenError(Code::staleSecretState);
}

SecretMetadata SecretActivationPolicy::validateActivationChange(const SecretMetadata& record, bool activate,
                                                                const std::vector<SecretMetadata>& records) {
    // A request for the state the record already has counts as stale: the caller decided on an
    // outdated view. Revision 0 and legacy records cannot be changed here at all.
    if (record.isLegacy || record.recordRevision == 0 || record.isActive == activate) {
        throw HushwardenError(Code::staleSecretState);
    }
    // Passing the record's own id keeps its copy in `records` from blocking it. Deactivation skips
    // this check, so one of several active records can still be switched off.
    if (activate && SecretScopeConflictPolicy::hasActiveConflict(record.name, true, record.id, records)) {
        throw HushwardenError(Code::conflictingSecretScope);
    }
    // The revision never wraps: a wrapped revision would let an old copy look current.
    if (record.recordRevision == std::numeric_limits<std::uint64_t>::max()) {
        throw HushwardenError(Code::secretCatalogIntegrityFailure);
    }
    SecretMetadata next = record;
    next.isActive = activate;
    next.recordRevision = record.recordRevision + 1;
    next.isLegacy = false;
    return next;
}

// Active and inactive records count alike. Comparing NFC forms makes two spellings of one accented
// name a duplicate.
void SecretActivationPolicy::requireUniqueNames(const std::vector<SecretMetadata>& records) {
    std::set<std::string> seen;
    for (const auto& record : records) {
        if (!seen.insert(unicode::nfc(record.name)).second) throw HushwardenError(Code::secretCatalogIntegrityFailure);
    }
}

// Checks everything before building the record, in a fixed order: value and name, note, policy,
// dates, conflict. With several problems the first one decides the error.
SecretMetadata DevelopmentPreviewSecretPolicy::previewRecord(const Request& request,
                                                             const std::vector<SecretMetadata>& existing) {
    if (request.value != placeholderValue || !EnvironmentVariableName::isValid(request.name)) {
        throw HushwardenError(Code::malformedRequest);
    }
    if (request.note && !SecretNotePolicy::isValid(request.note)) throw HushwardenError(Code::malformedRequest);
    request.accessPolicy.validate();
    (void)SecretMetadataDatePolicy::millisecondsSince1970(request.createdAt);
    // Called for its check alone: a date it cannot convert throws, and the number is dropped.
    if (request.expiresAt) (void)SecretMetadataDatePolicy::millisecondsSince1970(*request.expiresAt);
    if (request.isActive &&
        SecretScopeConflictPolicy::hasActiveConflict(request.name, true, std::nullopt, existing)) {
        throw HushwardenError(Code::conflictingSecretScope);
    }
    SecretMetadata record;
    record.id = request.id;
    record.name = request.name;
    record.note = request.note;
    record.createdAt = request.createdAt;
    record.expiresAt = request.expiresAt;
    record.accessPolicy = request.accessPolicy;
    record.isActive = request.isActive;
    // Starts at 1 because validateActivationChange rejects revision 0 as stale.
    record.recordRevision = 1;
    record.isLegacy = false;
    return record;
}

}  // namespace hushwarden
