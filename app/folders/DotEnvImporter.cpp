#include "app/folders/DotEnvImporter.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <unistd.h>
#include <unordered_set>

#include "app/folders/WardenSelectorEditor.h"
#include "core/ipc/WardenMarkerFile.h"
#include "core/model/ActivationRules.h"
#include "core/model/HushwardenError.h"
#include "core/model/HushwardenPaths.h"

namespace hushwarden {

namespace {

using Code = DotEnvImportError::Code;
using namespace dotenvfolder;

[[noreturn]] void refuse(Code code) { throw DotEnvImportError(code); }

ScopedDirectory resolveFolder(std::string_view folderPath, std::string_view homeDirectory) {
    try {
        return ScopedDirectory::resolvingUserPath(folderPath, homeDirectory);
    } catch (const HushwardenError&) {
        refuse(Code::unsafeDirectory);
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

bool listsAll(const SelectorSnapshot& selector, const DotEnvImportPlan& plan) {
    const std::unordered_set<std::string_view> listed(selector.names.begin(), selector.names.end());
    return std::all_of(plan.variables.begin(), plan.variables.end(),
                       [&](const DotEnvImportVariable& v) { return listed.contains(v.name); });
}

// Deletes one dotenv file without ever deleting a file that took its name after the last
// check: the name is first moved aside to a fresh name in the same folder (an atomic
// step that takes whatever the name leads to at that instant), the moved file is read and
// compared with the reviewed fingerprint, and only then removed. A file that differs is
// put back under its name and nothing of it is lost. Returns false when the file was not
// deleted.
bool moveAsideAndDelete(const DirectoryHandle& folder, const std::string& name, const SourceFingerprint& expected) {
    const int fd = folder.descriptor().get();
    const std::string aside = ".hushwarden-delete-" + Uuid::random().uuidString();
    if (::renameat2(fd, name.c_str(), fd, aside.c_str(), RENAME_NOREPLACE) != 0) return false;
    bool same = false;
    try {
        const SourceContent moved = readSource(aside, folder);
        same = moved.fingerprint.sameFileIgnoringChangeTime(expected);
        if (same) {
            // The aside name still leads to the file just read (its change time moved with
            // the rename, nothing else may have).
            same = entryMatches(moved.fingerprint, aside, folder);
        }
    } catch (const DotEnvImportError&) {
        same = false;
    }
    if (!same) {
        (void)::renameat2(fd, aside.c_str(), fd, name.c_str(), RENAME_NOREPLACE);
        return false;
    }
    return ::unlinkat(fd, aside.c_str(), 0) == 0;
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

void DotEnvImporter::validateFolder(std::string_view folderPath, std::string_view homeDirectory) {
    const DirectoryHandle folder = DirectoryHandle::open(resolveFolder(folderPath, homeDirectory));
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
    const DirectoryHandle folder = DirectoryHandle::open(result.directory);
    const std::vector<std::string> names = candidateFileNames(folder);
    if (names.empty()) refuse(Code::noSupportedFiles);
    if (names.size() > maximumSourceFiles) refuse(Code::tooManySourceFiles);

    std::size_t totalBytes = 0;
    std::unordered_set<std::string> assigned;
    for (const std::string& name : names) {
        SourceContent content = readSource(name, folder);
        totalBytes += content.bytes.size();
        if (totalBytes > DotEnvImportPlan::maximumTotalBytes) refuse(Code::unsafeSourceFile);
        for (DotEnvImportVariable& variable : DotEnvParser::parse(content.bytes.expose(), name)) {
            if (!assigned.insert(variable.name).second) refuse(Code::duplicateVariable);
            result.variables.push_back(std::move(variable));
            if (result.variables.size() > DotEnvImportPlan::maximumVariables) refuse(Code::tooManyVariables);
        }
        result.sources.push_back(SourceSnapshot{name, content.fingerprint});
    }
    if (result.variables.empty()) refuse(Code::noVariables);
    sortByName(result.variables);

    try {
        (void)WardenSelectorEditor::proposal(result.directory, namesOf(result));
    } catch (const WardenSelectorEditorError&) {
        refuse(Code::selectorUnavailable);
    }
    folder.revalidate();
    result.id = Uuid::random();
    return result;
}

void DotEnvImporter::revalidate(const DotEnvImportPlan& plan) {
    const DirectoryHandle folder = DirectoryHandle::open(plan.directory);
    const std::vector<std::string> names = candidateFileNames(folder);
    if (names.size() != plan.sources.size()) refuse(Code::sourceChanged);
    std::vector<DotEnvImportVariable> variables;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const SourceSnapshot& source = plan.sources[i];
        if (names[i] != source.name) refuse(Code::sourceChanged);
        const SourceContent content = readSource(source.name, folder);
        if (content.fingerprint != source.fingerprint) refuse(Code::sourceChanged);
        for (DotEnvImportVariable& variable : DotEnvParser::parse(content.bytes.expose(), source.name)) {
            variables.push_back(std::move(variable));
        }
    }
    sortByName(variables);
    if (variables != plan.variables) refuse(Code::sourceChanged);
    folder.revalidate();
}

std::function<void()> DotEnvImporter::revalidationCheck(const DotEnvImportPlan& plan) {
    return [&plan] { revalidate(plan); };
}

void DotEnvImporter::installSelector(const DotEnvImportPlan& plan) const {
    try {
        revalidate(plan);
        const std::optional<WardenSelectorEditor::Proposal> proposal =
            WardenSelectorEditor::proposal(plan.directory, namesOf(plan));
        if (proposal) {
            step(OperationStep::Kind::beforeSelectorCommit, {});
            (void)WardenSelectorEditor{}.apply(*proposal);
        }
        const DirectoryHandle folder = DirectoryHandle::open(plan.directory);
        if (!listsAll(readSelector(folder), plan)) refuse(Code::selectorUnavailable);
    } catch (const DotEnvImportError&) {
        throw;
    } catch (...) {
        refuse(Code::selectorUnavailable);
    }
}

std::size_t DotEnvImporter::deleteSources(const DotEnvImportPlan& plan) const {
    revalidate(plan);
    const DirectoryHandle folder = DirectoryHandle::open(plan.directory);
    const SelectorSnapshot reference = readSelector(folder);
    if (!listsAll(reference, plan)) refuse(Code::cleanupIncomplete);
    const std::string selectorName(WardenMarkerFile::name);
    const auto selectorUnchanged = [&] {
        if (readSelector(folder) != reference) refuse(Code::cleanupIncomplete);
    };

    std::size_t deleted = 0;
    try {
        for (const SourceSnapshot& source : plan.sources) {
            const SourceContent content = readSource(source.name, folder);
            if (content.fingerprint != source.fingerprint) refuse(Code::cleanupIncomplete);
            step(OperationStep::Kind::beforeSourceDeletion, source.name);
            folder.revalidate();
            selectorUnchanged();
            if (!entryMatches(reference.fingerprint, selectorName, folder) ||
                !entryMatches(content.fingerprint, source.name, folder)) {
                refuse(Code::cleanupIncomplete);
            }
            if (!moveAsideAndDelete(folder, source.name, content.fingerprint)) refuse(Code::cleanupIncomplete);
            ++deleted;
            step(OperationStep::Kind::afterSourceDeletion, source.name);
            selectorUnchanged();
        }
        if (::fsync(folder.descriptor().get()) != 0) refuse(Code::cleanupIncomplete);
        folder.revalidate();
    } catch (...) {
        if (deleted > 0) refuse(Code::cleanupIncomplete);
        throw;
    }
    return deleted;
}

}  // namespace hushwarden
