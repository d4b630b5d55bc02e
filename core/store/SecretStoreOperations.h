#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model/Date.h"
#include "core/model/HushwardenError.h"
#include "core/ipc/ShellExportRecord.h"
#include "core/model/Uuid.h"
#include "core/model/VariableRecords.h"
#include "core/model/VariableRequests.h"
#include "core/store/SecretCatalog.h"
#include "platform/base/FixedMessageError.h"
#include "platform/base/SecretBytes.h"

// The values the store's protected operations take and give back (besides the requests
// of VariableRequests.h): the error of an import that stopped half-way, a prepared shell
// release and one step of a change of release-protection level.
namespace hushwarden {

// A batch import that stopped after some of its records were stored. Those records stay:
// each was its own commit, and taking them back would need a second authentication the
// user never gave. The caller must therefore keep the source files and say how far the
// import got, or that it cannot tell.
class SecretBatchCreationError final : public FixedMessageError {
public:
    enum class Code { partialCompletion, indeterminate };

    // "<count> protected variables were saved before the import stopped. ..."
    [[nodiscard]] static SecretBatchCreationError partialCompletion(std::size_t completedCount);
    [[nodiscard]] static SecretBatchCreationError indeterminate();

    [[nodiscard]] Code code() const noexcept { return code_; }
    // The number of records of the batch found stored; 0 for indeterminate.
    [[nodiscard]] std::size_t completedCount() const noexcept { return completedCount_; }

    // Equal cases, and for partialCompletion equal counts.
    friend bool operator==(const SecretBatchCreationError& a, const SecretBatchCreationError& b) noexcept {
        return a.code_ == b.code_ && a.completedCount_ == b.completedCount_;
    }

private:
    SecretBatchCreationError(Code code, std::size_t completedCount);

    Code code_;
    std::size_t completedCount_;
};

// What the store verified when it opened the values, kept for its own last check.
struct ShellReleaseEvidence;

// What the last check before delivery must find unchanged: the catalog the values were
// opened from (its generation moves with every commit) and how they were unlocked.
struct ShellReleaseAuthorization {
    SecretCatalogSnapshot snapshot;
    SecretReleaseCredential credential = SecretReleaseCredential::userPresence;
    // Set by the store only: the items exactly as it verified them and the key it opened
    // the values with, so the last check compares bytes instead of verifying everything
    // again. Without it (or with items that changed) the last check loads and verifies.
    std::shared_ptr<const ShellReleaseEvidence> evidence;
};

// The values for one shell, opened and ordered, not yet delivered. Kept in memory only.
struct PreparedShellRelease {
    // In export-stream order (ShellExportProtocol::precedes: by name, a global variable
    // before a folder-limited one of the same name); at least one.
    std::vector<ShellExportRecord> records;
    ShellReleaseAuthorization authorization;

    // The caller posts its generic notice after releases that needed no prompt.
    [[nodiscard]] bool usesUnlockedCredential() const noexcept {
        return authorization.credential == SecretReleaseCredential::unlocked;
    }
};

// One step of a change of release-protection level. A plan is an ordered list of steps
// that lives for one call.
struct ReleaseProtectionMigrationStep {
    enum class Kind {
        removeUnlockedCopy,  // rewrite the record's envelope without its while-unlocked copy
        addUnlockedCopy,     // seal the record's value anew, with a while-unlocked copy
        deleteUnlockedKey,   // delete the while-unlocked key's item
        createUnlockedKey,   // create the while-unlocked key and prepare settings with its digest
        commitPolicy,        // commit the new settings to the signed catalog
    };

    Kind kind = Kind::commitPolicy;
    // Present exactly for the two copy steps.
    std::optional<Uuid> secretID;

    [[nodiscard]] static ReleaseProtectionMigrationStep removeUnlockedCopy(const Uuid& id) {
        return {Kind::removeUnlockedCopy, id};
    }
    [[nodiscard]] static ReleaseProtectionMigrationStep addUnlockedCopy(const Uuid& id) {
        return {Kind::addUnlockedCopy, id};
    }
    [[nodiscard]] static ReleaseProtectionMigrationStep deleteUnlockedKey() { return {Kind::deleteUnlockedKey, {}}; }
    [[nodiscard]] static ReleaseProtectionMigrationStep createUnlockedKey() { return {Kind::createUnlockedKey, {}}; }
    [[nodiscard]] static ReleaseProtectionMigrationStep commitPolicy() { return {Kind::commitPolicy, {}}; }

    friend bool operator==(const ReleaseProtectionMigrationStep&, const ReleaseProtectionMigrationStep&) = default;
};

}  // namespace hushwarden
