#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/Date.h"
#include "core/model/Uuid.h"
#include "core/model/VariableRecords.h"

namespace hushwarden {

// The names that still hold two or more active records (kept from the older rule that
// allowed active alternatives with disjoint folders).
struct PersistedSecretCompatibilityAnalysis {
    std::set<std::string> conflictingNames;
    friend bool operator==(const PersistedSecretCompatibilityAnalysis&,
                           const PersistedSecretCompatibilityAnalysis&) = default;
};

enum class SecretStoreCompatibilityState { current, requiresActiveNameConvergence };

// At most one record of a name may be active: a release must never have two values to
// choose from for one variable.
class SecretScopeConflictPolicy final {
public:
    SecretScopeConflictPolicy() = delete;

    static bool hasActiveConflict(std::string_view name, bool isActive, const std::optional<Uuid>& excluding,
                                  const std::vector<SecretMetadata>& records);
    static std::optional<SecretMetadata> activeRecord(std::string_view name, const std::optional<Uuid>& excluding,
                                                      const std::vector<SecretMetadata>& records);
    static bool directoriesOverlap(const std::vector<ScopedDirectory>& a, const std::vector<ScopedDirectory>& b);
    // The names that have several active records, each folder-limited with canonical,
    // pairwise disjoint folders. Throws conflictingSecretScope or invalidScopedDirectory.
    static std::set<std::string> validateActiveScopes(const std::vector<SecretMetadata>& records);
};

class SecretActivationPolicy final {
public:
    SecretActivationPolicy() = delete;

    // The store's current copy of the record the caller holds, if the caller's copy is
    // still current (same id, name and revision); otherwise staleSecretState.
    static SecretMetadata revalidated(const SecretMetadata& record, const std::vector<SecretMetadata>& records);
    // The next revision of `record` with isActive set to `activate`.
    static SecretMetadata validateActivationChange(const SecretMetadata& record, bool activate,
                                                   const std::vector<SecretMetadata>& records);
    // Names of a release must all differ; otherwise secretCatalogIntegrityFailure.
    static void requireUniqueNames(const std::vector<SecretMetadata>& records);
};

// The development preview keeps memory-only records that may hold only a placeholder.
class DevelopmentPreviewSecretPolicy final {
public:
    DevelopmentPreviewSecretPolicy() = delete;

    static constexpr std::string_view placeholderValue = "not-a-real-secret";

    struct Request {
        std::string name;
        std::string value;
        std::optional<std::string> note;
        SecretAccessPolicy accessPolicy = SecretAccessPolicy::global();
        std::optional<Date> expiresAt;
        bool isActive = true;
        Uuid id;
        Date createdAt;
    };
    static SecretMetadata previewRecord(const Request& request, const std::vector<SecretMetadata>& existing);
};

}  // namespace hushwarden
