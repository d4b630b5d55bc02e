#include "app/folders/DotEnvImporter.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <sys/stat.h>
#include <unordered_set>

#include "app/folders/WardenSelectorEditor.h"
#include "core/ipc/SelectorFile.h"
#include "core/model/ActivationRules.h"
#include "core/model/EnvironmentVariableName.h"
#include "core/model/HushwardenError.h"
#include "core/model/HushwardenPaths.h"
#include "platform/files/FolderLookup.h"

namespace hushwarden {

namespace {

using Code = DotEnvImportError::Code;
using namespace dotenvfolder;

[[noreturn]] void refuse(Code code) { throw DotEnvImportError(code); }

// What a share says of a path once its connection is cut or failing, at once and not after a
// wait: a FUSE share whose server went away, a network file system whose server is gone or
// unreachable, an NFS handle gone stale, a share's read that failed.
bool shareCut(int error) noexcept {
    return error == ENOTCONN || error == ECONNABORTED || error == ECONNRESET || error == ETIMEDOUT ||
           error == EHOSTDOWN || error == EHOSTUNREACH || error == ESTALE || error == EIO;
}

// Why a chosen folder could not be resolved, in words the person can act on: a name typed
// in the dialog that leads nowhere (a typo, or a name typed only in part), a path that could
// not be kept, a path into each process's own view, or a share whose connection was cut
// (nothing about the folder is wrong: the share must answer first). Looked up again only to
// pick the sentence; what is refused stays refused.
Code unresolvedCause(std::string_view folderPath, std::string_view homeDirectory) {
    if (containsControlCharacter(folderPath)) return Code::controlCharacterInFolderPath;
    std::string expanded(folderPath);
    if (folderPath == "~" || folderPath.starts_with("~/")) {
        expanded = std::string(homeDirectory) + std::string(folderPath.substr(1));
    }
    if (!expanded.starts_with('/')) return Code::unsafeDirectory;
    const std::string standardized = standardizedPath(expanded);
    if (FolderLookup::leadsIntoProcessOwnView(standardized)) return Code::processOwnFolder;
    struct stat status {};
    if (::stat(standardized.c_str(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return Code::noSuchFolder;
        return shareCut(errno) ? Code::folderShareCut : Code::unsafeDirectory;
    }
    return S_ISDIR(status.st_mode) ? Code::unsafeDirectory : Code::noSuchFolder;
}

ScopedDirectory resolveFolder(std::string_view folderPath, std::string_view homeDirectory) {
    try {
        return ScopedDirectory::resolvingUserPath(folderPath, homeDirectory);
    } catch (const HushwardenError&) {
        refuse(unresolvedCause(folderPath, homeDirectory));
    }
}

std::vector<std::string> namesOf(const DotEnvImportPlan& plan) {
    std::vector<std::string> names;
    names.reserve(plan.variables.size());
    for (const auto& variable : plan.variables) names.push_back(variable.name);
    return names;
}

void sortByName(std::vector<DotEnvImportVariable>& variables) {
    std::sort(variables.begin(), variables.end(),
              [](const DotEnvImportVariable& a, const DotEnvImportVariable& b) { return a.name < b.name; });
}

// A file's variables; a refused name is said with the file's folder as the user knows it.
std::vector<DotEnvImportVariable> parsed(const SourceContent& content, const std::string& name,
                                         const std::string& folderShown) {
    try {
        return DotEnvParser::parse(content.bytes.expose(), name);
    } catch (const DotEnvImportError& error) {
        if (!error.refusedName()) throw;
        RefusedDotEnvName refused = *error.refusedName();
        refused.folder = folderShown;
        throw DotEnvImportError(std::move(refused));
    }
}

// A refused name's error, with the names every file of the import assigns: the name offered
// in its place must be free in all of them, or the import would stop on it as a duplicate. A
// file that cannot be read now adds nothing.
DotEnvImportError withNamesOfEveryFile(RefusedDotEnvName refused, const std::vector<std::string>& fileNames,
                                       const ProjectFolder& folder) {
    for (const std::string& fileName : fileNames) {
        if (fileName == refused.fileName) continue;  // the parser gave its own file's
        try {
            const SourceContent content = readSource(fileName, folder);
            for (std::string& name : DotEnvParser::assignedNames(content.bytes.exposeText())) {
                refused.namesHeld.push_back(std::move(name));
            }
        } catch (const DotEnvImportError&) {
        }
    }
    return DotEnvImportError(std::move(refused));
}

bool listsAll(const SelectorSnapshot& selector, const DotEnvImportPlan& plan) {
    const std::unordered_set<std::string_view> listed(selector.names.begin(), selector.names.end());
    return std::all_of(plan.variables.begin(), plan.variables.end(),
                       [&](const DotEnvImportVariable& v) { return listed.contains(v.name); });
}

// Deletes one dotenv file without ever deleting a file that took its name after the last
// check: the name is first moved aside to a fresh name in the same folder (an atomic
// step that takes whatever the name leads to at that instant), the moved file is read and
// compared with the reviewed identity, and only then removed. A file that differs, or one
// that could not be removed, is put back under its name, so nothing of it is lost or left
// under a name the user would not look for. Returns false when the file was not deleted.
bool moveAsideAndDelete(ProjectFolderOperations& operations, const ProjectFolder& folder, const std::string& name,
                        const FileIdentity& expected) {
    using RenameMode = ProjectFolderOperations::RenameMode;
    const std::string aside = ".hushwarden-delete-" + Uuid::random().uuidString();
    if (!operations.rename(folder, name, aside, RenameMode::noReplace)) return false;
    bool same = false;
    try {
        const SourceContent moved = readSource(aside, folder);
        same = moved.identity.unmodifiedExceptChangeTime(expected);
        if (same) {
            // The aside name still leads to the file just read (its change time moved with
            // the rename, nothing else may have).
            same = entryMatches(moved.identity, aside, folder);
        }
    } catch (const DotEnvImportError&) {
        same = false;
    }
    if (same && operations.remove(folder, aside)) return true;
    (void)operations.rename(folder, aside, name, RenameMode::noReplace);
    return false;
}

}  // namespace

DotEnvImportPlan DotEnvImportPlan::previewCopy() const {
    DotEnvImportPlan copy{sources, Uuid::random(), directory, {}};
    for (const auto& variable : variables) {
        copy.variables.push_back(DotEnvImportVariable{
            variable.name, SecretBytes::copyOf(DevelopmentPreviewSecretPolicy::placeholderValue),
            variable.sourceFileName});
    }
    return copy;
}

std::vector<SecretCreationRequest> DotEnvImportPlan::creationRequests() const {
    const SecretAccessPolicy folderOnly =
        SecretAccessPolicy::exactDirectories(SecretAccessPolicy::canonicalDirectories({directory}));
    std::vector<SecretCreationRequest> requests;
    requests.reserve(variables.size());
    for (const DotEnvImportVariable& variable : variables) {
        requests.push_back(
            SecretCreationRequest{variable.name, variable.value.clone(), std::nullopt, folderOnly, std::nullopt});
    }
    return requests;
}

void DotEnvImporter::validateFolder(std::string_view folderPath, std::string_view homeDirectory) {
    const ProjectFolder folder = openFolder(resolveFolder(folderPath, homeDirectory));
    if (candidateFileNames(folder).empty()) refuse(Code::noSupportedFiles);
}

void DotEnvImporter::validateFolder(std::string_view folderPath) {
    validateFolder(folderPath, HushwardenPaths::homeDirectory());
}

DotEnvImportPlan DotEnvImporter::plan(std::string_view folderPath) {
    return plan(folderPath, HushwardenPaths::homeDirectory());
}

DotEnvImportPlan DotEnvImporter::plan(std::string_view folderPath, std::string_view homeDirectory) {
    DotEnvImportPlan result;
    result.directory = resolveFolder(folderPath, homeDirectory);
    const ProjectFolder folder = openFolder(result.directory);
    const std::vector<std::string> names = candidateFileNames(folder);
    const std::string shown = UserPathPresentation::abbreviatedPath(result.directory.canonicalPath, homeDirectory);
    if (names.empty()) refuse(Code::noSupportedFiles);
    if (names.size() > maximumSourceFiles) refuse(Code::tooManySourceFiles);

    std::size_t totalBytes = 0;
    std::unordered_set<std::string> assigned;
    for (const std::string& name : names) {
        SourceContent content = readSource(name, folder);
        totalBytes += content.bytes.size();
        if (totalBytes > DotEnvImportPlan::maximumTotalBytes) refuse(Code::unsafeSourceFile);
        std::vector<DotEnvImportVariable> variables;
        try {
            variables = parsed(content, name, shown);
        } catch (const DotEnvImportError& error) {
            if (!error.refusedName()) throw;
            throw withNamesOfEveryFile(*error.refusedName(), names, folder);
        }
        for (DotEnvImportVariable& variable : variables) {
            if (!assigned.insert(variable.name).second) refuse(Code::duplicateVariable);
            result.variables.push_back(std::move(variable));
            if (result.variables.size() > DotEnvImportPlan::maximumVariables) refuse(Code::tooManyVariables);
        }
        result.sources.push_back(SourceSnapshot{name, content.identity});
    }
    if (result.variables.empty()) refuse(Code::noVariables);
    sortByName(result.variables);

    try {
        (void)WardenSelectorEditor::proposal(result.directory, namesOf(result));
    } catch (const WardenSelectorEditorError&) {
        refuse(Code::selectorUnavailable);
    }
    dotenvfolder::revalidate(folder);
    result.id = Uuid::random();
    return result;
}

namespace {

// The folder still holds exactly the reviewed files, and they assign the reviewed names from
// the reviewed files. Each file's identity carries its content's digest, which must match:
// the same bytes parse to the same values, so the values themselves are compared only when
// `values` is set, and a plan whose values were never sent (the clean-up's) is checked as
// closely.
void checkUnchanged(const DotEnvImportPlan& plan, bool values) {
    const ProjectFolder folder = openFolder(plan.directory);
    const std::vector<std::string> names = candidateFileNames(folder);
    if (names.size() != plan.sources.size()) refuse(Code::sourceChanged);
    std::vector<DotEnvImportVariable> variables;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const SourceSnapshot& source = plan.sources[i];
        if (names[i] != source.name) refuse(Code::sourceChanged);
        const SourceContent content = readSource(source.name, folder);
        if (content.identity != source.identity) refuse(Code::sourceChanged);
        for (DotEnvImportVariable& variable : parsed(content, source.name, plan.directory.canonicalPath)) {
            variables.push_back(std::move(variable));
        }
    }
    sortByName(variables);
    const auto sameNames = [](const DotEnvImportVariable& a, const DotEnvImportVariable& b) {
        return a.name == b.name && a.sourceFileName == b.sourceFileName;
    };
    if (values ? variables != plan.variables
               : !std::equal(variables.begin(), variables.end(), plan.variables.begin(), plan.variables.end(),
                             sameNames)) {
        refuse(Code::sourceChanged);
    }
    dotenvfolder::revalidate(folder);
}

}  // namespace

void DotEnvImporter::revalidate(const DotEnvImportPlan& plan) { checkUnchanged(plan, true); }

std::function<void()> DotEnvImporter::revalidationCheck(const DotEnvImportPlan& plan) {
    return [&plan] { revalidate(plan); };
}

void DotEnvImporter::installSelector(const DotEnvImportPlan& plan) const {
    try {
        checkUnchanged(plan, false);
        const std::optional<WardenSelectorEditor::Proposal> proposal =
            WardenSelectorEditor::proposal(plan.directory, namesOf(plan));
        if (proposal) (void)WardenSelectorEditor(*operations_).apply(*proposal);
        const ProjectFolder folder = openFolder(plan.directory);
        if (!listsAll(readSelector(folder), plan)) refuse(Code::selectorUnavailable);
    } catch (const DotEnvImportError&) {
        throw;
    } catch (...) {
        refuse(Code::selectorUnavailable);
    }
}

std::size_t DotEnvImporter::deleteSources(const DotEnvImportPlan& plan) const {
    checkUnchanged(plan, false);
    const ProjectFolder folder = openFolder(plan.directory);
    const SelectorSnapshot reference = readSelector(folder);
    if (!listsAll(reference, plan)) refuse(Code::cleanupIncomplete);
    const std::string selectorName(SelectorFile::name);
    const auto selectorUnchanged = [&] {
        if (readSelector(folder) != reference) refuse(Code::cleanupIncomplete);
    };

    std::size_t deleted = 0;
    try {
        for (const SourceSnapshot& source : plan.sources) {
            const SourceContent content = readSource(source.name, folder);
            if (content.identity != source.identity) refuse(Code::cleanupIncomplete);
            dotenvfolder::revalidate(folder);
            selectorUnchanged();
            if (!entryMatches(reference.identity, selectorName, folder) ||
                !entryMatches(content.identity, source.name, folder)) {
                refuse(Code::cleanupIncomplete);
            }
            if (!moveAsideAndDelete(*operations_, folder, source.name, content.identity)) {
                refuse(Code::cleanupIncomplete);
            }
            ++deleted;
            selectorUnchanged();
        }
        if (!operations_->syncFolder(folder)) refuse(Code::cleanupIncomplete);
        dotenvfolder::revalidate(folder);
    } catch (...) {
        if (deleted > 0) refuse(Code::cleanupIncomplete);
        throw;
    }
    return deleted;
}

}  // namespace hushwarden
