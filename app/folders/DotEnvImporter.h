#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/folders/DotEnvFolder.h"
#include "app/folders/DotEnvImportError.h"
#include "app/folders/DotEnvParser.h"
#include "core/model/Uuid.h"
#include "core/model/VariableRecords.h"
#include "core/store/SecretStoreOperations.h"
#include "platform/files/ProjectFolder.h"

namespace hushwarden {

// What the user reviewed: the folder, each dotenv file's identity and every parsed
// variable. Every later step proves the folder is still exactly this.
struct DotEnvImportPlan {
    static constexpr std::size_t maximumTotalBytes = 2097152;
    static constexpr std::size_t maximumVariables = 256;

    std::vector<dotenvfolder::SourceSnapshot> sources;  // ascending by name
    Uuid id;
    ScopedDirectory directory;
    std::vector<DotEnvImportVariable> variables;  // ascending by name

    // The same sources and folder under a new id, every value replaced by the development
    // preview's placeholder.
    [[nodiscard]] DotEnvImportPlan previewCopy() const;

    // What the store's batch import takes, one request per variable in plan order: the
    // name, a copy of the value (the plan keeps its own, revalidation compares them), no
    // note, no expiry, and released only in the plan's one folder. Throws
    // HushwardenError(invalidScopedDirectory) when that folder cannot make a policy.
    [[nodiscard]] std::vector<SecretCreationRequest> creationRequests() const;
};

// The outcome the application reports to the variables page.
struct DotEnvImportResult {
    enum class Kind { previewed, completed, protectedButCleanupIncomplete, failed };
    Kind kind = Kind::failed;
    std::size_t importedCount = 0;
    std::string message;  // a fixed sentence; empty for previewed and completed
    // A failed import that stopped, before anything was asked, on names another variable
    // holds active: each name and where that variable is available, for the page to say.
    struct ActiveElsewhere {
        std::string name;
        SecretAccessPolicy availability;
        friend bool operator==(const ActiveElsewhere&, const ActiveElsewhere&) = default;
    };
    std::vector<ActiveElsewhere> activeElsewhere = {};
    // A failed import whose password prompt the owner cancelled (Deny, Escape): nothing
    // failed, and the page says nothing, as for every other change.
    bool ownerCancelled = false;

    friend bool operator==(const DotEnvImportResult&, const DotEnvImportResult&) = default;
};

// Moves a project's plaintext dotenv files into the protected store: plan() reads and
// parses them; the store's batch import runs revalidate() before it starts and before
// each variable; installSelector() lists the names in ".env.warden"; deleteSources()
// deletes the files. Nothing is deleted unless the folder, the files and the selector are
// by identity and content what was reviewed and installed.
class DotEnvImporter {
public:
    // Every change to the folder, the selector editor's included, goes through operations;
    // the application keeps the system's.
    DotEnvImporter() : operations_(&ProjectFolderOperations::system()) {}
    explicit DotEnvImporter(ProjectFolderOperations& operations) : operations_(&operations) {}

    // Refuses a folder the picker should not offer: unsafeDirectory, noSupportedFiles or
    // an error of the scan. Opens no dotenv file.
    static void validateFolder(std::string_view folderPath, std::string_view homeDirectory);
    static void validateFolder(std::string_view folderPath);

    // Reads only. Throws DotEnvImportError.
    [[nodiscard]] static DotEnvImportPlan plan(std::string_view folderPath, std::string_view homeDirectory);
    [[nodiscard]] static DotEnvImportPlan plan(std::string_view folderPath);

    // The folder still holds exactly the reviewed files with the reviewed variables.
    // Reads only; throws DotEnvImportError (sourceChanged for any difference).
    static void revalidate(const DotEnvImportPlan& plan);

    // The check the secret store's batch import runs before it starts and before each
    // variable. The plan must outlive the returned function.
    [[nodiscard]] static std::function<void()> revalidationCheck(const DotEnvImportPlan& plan);

    // Adds the plan's names to ".env.warden". Throws DotEnvImportError; any other failure
    // is selectorUnavailable. Neither this nor deleteSources reads the plan's values: the
    // files' digests stand for them, so a plan of names alone does.
    void installSelector(const DotEnvImportPlan& plan) const;

    // Deletes the plan's dotenv files; returns how many. Throws DotEnvImportError; once a
    // file was deleted every failure is cleanupIncomplete.
    std::size_t deleteSources(const DotEnvImportPlan& plan) const;

private:
    ProjectFolderOperations* operations_;
};

}  // namespace hushwarden
