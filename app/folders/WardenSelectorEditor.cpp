#include "app/folders/WardenSelectorEditor.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "app/folders/FolderFileChecks.h"
#include "core/model/EnvironmentVariableName.h"
#include "core/model/HushwardenError.h"
#include "core/model/Uuid.h"
#include "platform/crypto/Sha256.h"
#include "platform/files/FileDescriptorSecurityPolicy.h"
#include "platform/files/FinishingWrites.h"

namespace hushwarden {

WardenSelectorEditorError::WardenSelectorEditorError(Code code) : FixedMessageError(sentence(code)), code_(code) {}

const char* sentence(WardenSelectorEditorError::Code code) noexcept {
    using Code = WardenSelectorEditorError::Code;
    switch (code) {
    case Code::unsafeDirectory:
        return "The folder is missing, linked, replaced or owned by another user.";
    case Code::unsafeDirectoryPermissions:
        return "The folder is writable by another account, or not writable by its owner.";
    case Code::unsafeSelector:
        return "The .env.warden file is linked, oversized, has access controls or is not a valid selector.";
    case Code::unsafeSelectorPermissions:
        return "The .env.warden file is writable by another account.";
    case Code::unsupportedSelectorMetadata:
        return "The .env.warden file carries file flags or extended attributes that are not supported.";
    case Code::changed:
        return "The folder or its .env.warden file changed. Review the folder again.";
    case Code::capacityExceeded:
        return "The .env.warden file cannot hold more names.";
    case Code::cleanupFailed:
        return "The .env.warden file was changed, but the change could not be verified or finished.";
    }
    return "Unexpected error.";
}

namespace {

using Code = WardenSelectorEditorError::Code;
using Outcome = SelectorFile::Outcome;
using RenameMode = ProjectFolderOperations::RenameMode;
using Proposal = WardenSelectorEditor::Proposal;
using ExpectedSnapshot = WardenSelectorEditor::ExpectedSnapshot;
// One version of a file as the editor saw it: SelectorFile's reading, its identity
// carrying the SHA-256 of the bytes.
using FileSnapshot = SelectorFile::Reading;

[[noreturn]] void refuse(Code code) { throw WardenSelectorEditorError(code); }

constexpr std::string_view kSelectorName = SelectorFile::name;

ProjectFolder openFolder(const ScopedDirectory& directory) {
    try {
        return ProjectFolder::open(directory.canonicalPath, directory.deviceID, directory.inode);
    } catch (const ProjectFolderError& error) {
        switch (error.code()) {
        case ProjectFolderError::Code::unsafe: refuse(Code::unsafeDirectory);
        case ProjectFolderError::Code::unsafePermissions: refuse(Code::unsafeDirectoryPermissions);
        case ProjectFolderError::Code::changed: refuse(Code::changed);
        }
        throw;
    }
}

void revalidate(const ProjectFolder& folder) {
    try {
        folder.revalidate();
    } catch (const ProjectFolderError& error) {
        refuse(error.code() == ProjectFolderError::Code::unsafePermissions ? Code::unsafeDirectoryPermissions
                                                                           : Code::changed);
    }
}

std::uint16_t permissionBits(const FileIdentity& identity) { return static_cast<std::uint16_t>(identity.mode & 0777); }

// A reading as the editor's snapshot: each refusal as the editor's error, then the
// editor's own update rule on the same descriptor, then the digest every later comparison
// includes.
FileSnapshot snapshotOf(FileSnapshot reading, int fd) {
    switch (reading.outcome) {
    case Outcome::accepted: break;
    case Outcome::missing:
    case Outcome::unsafe:
    case Outcome::malformed: refuse(Code::unsafeSelector);
    case Outcome::writableByOthers: refuse(Code::unsafeSelectorPermissions);
    case Outcome::changed: refuse(Code::changed);
    }
    if (!folderfiles::keepsMetadataAcrossReplacement(fd)) refuse(Code::unsupportedSelectorMetadata);
    reading.identity.contentDigest = Sha256::hash(reading.bytes);
    return reading;
}

// The file of that name in the folder; nothing when no entry of that name exists.
std::optional<FileSnapshot> readSnapshot(const ProjectFolder& folder, std::string_view name) {
    FileSnapshot reading = SelectorFile::readIn(folder, name);
    if (reading.outcome == Outcome::missing) return std::nullopt;
    const int fd = reading.file.get();
    return snapshotOf(std::move(reading), fd);
}

void checkNames(const std::vector<std::string>& names, std::size_t maximum) {
    if (names.empty()) refuse(Code::unsafeSelector);
    if (names.size() > maximum) refuse(Code::unsafeSelector);
    std::unordered_set<std::string_view> seen;
    for (const std::string& name : names) {
        if (!EnvironmentVariableName::isValid(name) || !seen.insert(name).second) refuse(Code::unsafeSelector);
    }
}

std::vector<std::string> concatenated(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// The existing bytes, a line feed when they do not end with one, then one line per name;
// refused unless the selector reader reads back exactly the old names and then the new.
std::vector<unsigned char> appendNames(const std::vector<unsigned char>& existing,
                                       const std::vector<std::string>& existingNames,
                                       const std::vector<std::string>& added) {
    std::vector<unsigned char> content = existing;
    if (!content.empty() && content.back() != '\n') content.push_back('\n');
    for (const std::string& name : added) {
        content.insert(content.end(), name.begin(), name.end());
        content.push_back('\n');
    }
    if (content.size() > WardenSelectorEditor::maximumBytes) refuse(Code::capacityExceeded);
    try {
        if (SelectorFile::parse(content) != concatenated(existingNames, added)) refuse(Code::unsafeSelector);
    } catch (const HushwardenError&) {
        refuse(Code::unsafeSelector);
    }
    return content;
}

bool listsAll(const std::vector<std::string>& listed, const std::vector<std::string>& names) {
    const std::unordered_set<std::string_view> present(listed.begin(), listed.end());
    return std::all_of(names.begin(), names.end(), [&](const std::string& n) { return present.contains(n); });
}

bool matchesExpectation(const std::optional<FileSnapshot>& current, const std::optional<ExpectedSnapshot>& expected) {
    if (!current && !expected) return true;
    if (!current || !expected) return false;
    return current->identity == expected->identity && current->bytes == expected->data;
}

// The replaced file after an exchange: the same inode and content, the change time aside
// (the rename itself moves it).
bool isReplacedFile(const FileSnapshot& snapshot, const ExpectedSnapshot& expected) {
    return snapshot.identity.unmodifiedExceptChangeTime(expected.identity) && snapshot.bytes == expected.data;
}

// The entry's identity; nothing when absent. Any other lookup failure throws cleanupFailed.
std::optional<FileIdentity> lookUp(const ProjectFolder& folder, std::string_view name) {
    std::optional<FileIdentity> entry = folder.entry(name);
    if (!entry && errno != ENOENT) refuse(Code::cleanupFailed);
    return entry;
}

// The same object (device, inode and type), whatever its times say.
bool isSameObject(const std::optional<FileIdentity>& entry, const FileIdentity& expected) {
    return entry && entry->sameInode(expected) && (entry->mode & S_IFMT) == (expected.mode & S_IFMT);
}

// Removes our temporary, but only while the name still leads to the file we created.
void removeIfSame(ProjectFolderOperations& operations, const ProjectFolder& folder, std::string_view name,
                  const FileIdentity& created) noexcept {
    try {
        if (isSameObject(folder.entry(name), created)) (void)operations.remove(folder, name);
    } catch (...) {
        // Best effort on a path that is already failing; the caller reports that failure.
    }
}

constexpr std::string_view kTemporarySuffix = ".hushwarden-new";

std::string temporaryNameFor(const Uuid& id) {
    return std::string(kSelectorName) + "." + id.uuidString() + std::string(kTemporarySuffix);
}

// ".env.warden.", a UUID as Uuid writes it, ".hushwarden-new": a name only this editor gives.
bool isTemporaryName(std::string_view name) {
    const std::string prefix = std::string(kSelectorName) + ".";
    if (!name.starts_with(prefix) || !name.ends_with(kTemporarySuffix)) return false;
    const std::string_view id = name.substr(prefix.size(), name.size() - prefix.size() - kTemporarySuffix.size());
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

struct DirCloser {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};

// Removes what an earlier write of this editor left in the folder: a worker killed while its
// write waited in a share that stopped answering never got to remove its temporary. Only a
// regular file of ours with one link, under a name this editor gives, and only when no write
// holds it (each holds its temporary locked until it ends). Best effort: what cannot be looked
// at stays.
void removeLeftoverTemporaries(ProjectFolderOperations& operations, const ProjectFolder& folder) noexcept {
    UniqueFd duplicate(::fcntl(folder.descriptor().get(), F_DUPFD_CLOEXEC, 0));
    if (!duplicate.valid()) return;
    std::unique_ptr<DIR, DirCloser> stream(::fdopendir(duplicate.get()));
    if (!stream) return;
    (void)duplicate.release();  // the stream owns it now
    ::rewinddir(stream.get());
    std::vector<std::string> leftovers;
    while (const dirent* entry = ::readdir(stream.get())) {
        if (isTemporaryName(entry->d_name)) leftovers.emplace_back(entry->d_name);
    }
    for (const std::string& name : leftovers) {
        try {
            const UniqueFd file = folder.openFile(name);
            struct stat status {};
            if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) ||
                status.st_uid != ::getuid() || status.st_nlink != 1) {
                continue;
            }
            if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) continue;
            const FileIdentity opened = FileIdentity::of(status);
            const std::optional<FileIdentity> entry = folder.entry(name);
            if (entry && entry->sameInode(opened) && S_ISREG(entry->mode)) (void)operations.remove(folder, name);
        } catch (...) {
        }
    }
}

// `held` keeps the temporary's descriptor, and so its lock, until the write ends.
FileSnapshot writeTemporaryFile(ProjectFolderOperations& operations, const ProjectFolder& folder,
                                std::string_view name, const std::vector<unsigned char>& content,
                                std::uint16_t permissions, UniqueFd& held) {
    UniqueFd file = operations.createFile(folder, name, permissions);
    if (!file.valid()) refuse(Code::changed);
    // Where the file system keeps no locks, a later write cannot tell this one is running and
    // leaves its temporary alone.
    (void)::flock(file.get(), LOCK_EX | LOCK_NB);
    const std::optional<FileIdentity> created = FileIdentity::ofDescriptor(file);
    if (!created) refuse(Code::unsafeSelector);
    try {
        if (!operations.setPermissions(file, permissions)) refuse(Code::unsafeSelector);
        struct stat status {};
        if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::getuid() ||
            status.st_nlink != 1 || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
            !FileDescriptorSecurityPolicy::hasNoExtendedAcl(file.get())) {
            refuse(Code::unsafeSelector);
        }
        if (!operations.write(file, content)) refuse(Code::unsafeSelector);
        if (!operations.syncFile(file)) refuse(Code::unsafeSelector);
        FileSnapshot snapshot = snapshotOf(SelectorFile::readOpened(file), file.get());
        if (snapshot.bytes != content || permissionBits(snapshot.identity) != permissions) refuse(Code::changed);
        const std::optional<FileIdentity> entry = folder.entry(name);
        if (!entry || !S_ISREG(entry->mode) || !entry->sameInode(snapshot.identity)) refuse(Code::changed);
        held = std::move(file);
        return snapshot;
    } catch (...) {
        removeIfSame(operations, folder, name, *created);
        throw;
    }
}

// Undoes an exchange: the selector name gets the replaced file back and the new content,
// then under the temporary name, is deleted. False when any look or call disagrees.
bool rollBackSwap(ProjectFolderOperations& operations, const ProjectFolder& folder, std::string_view temporaryName,
                  const FileIdentity& replaced, const FileIdentity& installed) noexcept {
    try {
        if (!isSameObject(lookUp(folder, kSelectorName), installed) ||
            !isSameObject(lookUp(folder, temporaryName), replaced)) {
            return false;
        }
        if (!operations.rename(folder, temporaryName, kSelectorName, RenameMode::exchange)) return false;
        if (!isSameObject(lookUp(folder, kSelectorName), replaced) ||
            !isSameObject(lookUp(folder, temporaryName), installed)) {
            return false;
        }
        if (!operations.remove(folder, temporaryName)) return false;
        return operations.syncFolder(folder);
    } catch (...) {
        return false;
    }
}

}  // namespace

std::optional<Proposal> WardenSelectorEditor::proposal(const ScopedDirectory& directory,
                                                       const std::vector<std::string>& names) {
    checkNames(names, maximumNames);
    const ProjectFolder folder = openFolder(directory);
    const std::optional<FileSnapshot> current = readSnapshot(folder, kSelectorName);

    std::vector<std::string> missing;
    std::unordered_set<std::string_view> listed;
    if (current) listed.insert(current->names.begin(), current->names.end());
    for (const std::string& name : names) {
        if (!listed.contains(name)) missing.push_back(name);
    }
    if (missing.empty()) return std::nullopt;
    const std::vector<std::string> existingNames = current ? current->names : std::vector<std::string>{};
    if (existingNames.size() + missing.size() > maximumNames) refuse(Code::capacityExceeded);
    (void)appendNames(current ? current->bytes : std::vector<unsigned char>{}, existingNames, missing);

    Proposal result{directory, std::move(missing), ProposedAction::create, std::nullopt};
    if (current) {
        result.action = ProposedAction::update;
        result.expected = ExpectedSnapshot{current->bytes, current->identity, permissionBits(current->identity)};
    }
    return result;
}

std::optional<WardenSelectorEditor::ProposedAction> WardenSelectorEditor::apply(const Proposal& proposal) const {
    ProjectFolderOperations& operations = *operations_;
    checkNames(proposal.variableNames, SIZE_MAX);
    if ((proposal.action == ProposedAction::update) != proposal.expected.has_value()) refuse(Code::changed);

    const ProjectFolder folder = openFolder(proposal.directory);
    const std::optional<FileSnapshot> current = readSnapshot(folder, kSelectorName);
    if (current && listsAll(current->names, proposal.variableNames)) return std::nullopt;
    if (!matchesExpectation(current, proposal.expected)) refuse(Code::changed);

    const std::vector<std::string> currentNames = current ? current->names : std::vector<std::string>{};
    const std::vector<std::string> finalNames = concatenated(currentNames, proposal.variableNames);
    const std::vector<unsigned char> content =
        appendNames(current ? current->bytes : std::vector<unsigned char>{}, currentNames, proposal.variableNames);
    const std::uint16_t permissions = proposal.expected ? proposal.expected->permissions : 0600;
    const std::string temporaryName = temporaryNameFor(Uuid::random());
    removeLeftoverTemporaries(operations, folder);

    // From the temporary's making to its end, the program's end waits a moment for this
    // write; once that end has begun, the write does not start (nothing is left to show it).
    const std::optional<FinishingWrite> finishing = FinishingWrite::begin();
    if (!finishing) refuse(Code::changed);
    UniqueFd held;
    const FileSnapshot written = writeTemporaryFile(operations, folder, temporaryName, content, permissions, held);
    FileSnapshot staged;
    try {
        std::optional<FileSnapshot> readBack = readSnapshot(folder, temporaryName);
        if (!readBack || readBack->identity != written.identity || readBack->bytes != content ||
            readBack->names != finalNames || permissionBits(readBack->identity) != permissions) {
            refuse(Code::changed);
        }
        staged = std::move(*readBack);
        // The last looks before the commit: the folder, then the file the proposal saw.
        revalidate(folder);
        if (!matchesExpectation(readSnapshot(folder, kSelectorName), proposal.expected)) refuse(Code::changed);
    } catch (...) {
        removeIfSame(operations, folder, temporaryName, written.identity);
        throw;
    }

    // The installed file must be the staged one, with the content and mode we wrote.
    const auto verifyInstalled = [&] {
        const std::optional<FileSnapshot> installed = readSnapshot(folder, kSelectorName);
        if (!installed || installed->bytes != content || installed->names != finalNames ||
            permissionBits(installed->identity) != permissions || !installed->identity.sameInode(staged.identity)) {
            refuse(Code::cleanupFailed);
        }
    };

    if (proposal.action == ProposedAction::create) {
        if (!operations.rename(folder, temporaryName, kSelectorName, RenameMode::noReplace)) {
            const int error = errno;
            removeIfSame(operations, folder, temporaryName, written.identity);
            refuse(error == EEXIST ? Code::changed : Code::unsafeSelector);
        }
        // A created selector stays even when what follows fails: it only lists names.
        try {
            if (!operations.syncFolder(folder)) refuse(Code::cleanupFailed);
            verifyInstalled();
        } catch (...) {
            refuse(Code::cleanupFailed);
        }
        return ProposedAction::create;
    }

    const ExpectedSnapshot& expected = *proposal.expected;
    if (!operations.rename(folder, temporaryName, kSelectorName, RenameMode::exchange)) {
        removeIfSame(operations, folder, temporaryName, written.identity);
        refuse(Code::unsafeSelector);
    }
    const std::optional<FileIdentity> replaced = lookUp(folder, temporaryName);
    if (!replaced) refuse(Code::cleanupFailed);
    const FileIdentity& installed = staged.identity;

    // Another writer may have replaced the selector between our last look and the exchange;
    // then the file we now hold under the temporary name is theirs, and goes back.
    bool replacedIsExpected = false;
    try {
        const std::optional<FileSnapshot> old = readSnapshot(folder, temporaryName);
        replacedIsExpected = old && isReplacedFile(*old, expected);
    } catch (...) {
        replacedIsExpected = false;
    }
    if (!replacedIsExpected) {
        refuse(rollBackSwap(operations, folder, temporaryName, *replaced, installed) ? Code::changed
                                                                                     : Code::cleanupFailed);
    }

    bool deleted = false;
    try {
        if (!operations.syncFolder(folder)) refuse(Code::cleanupFailed);
        verifyInstalled();
        const std::optional<FileSnapshot> old = readSnapshot(folder, temporaryName);
        if (!old || !isReplacedFile(*old, expected)) refuse(Code::cleanupFailed);
        if (!operations.remove(folder, temporaryName)) refuse(Code::cleanupFailed);
        deleted = true;
        if (!operations.syncFolder(folder)) refuse(Code::cleanupFailed);
    } catch (...) {
        if (!deleted) (void)rollBackSwap(operations, folder, temporaryName, *replaced, installed);
        refuse(Code::cleanupFailed);
    }
    return ProposedAction::update;
}

}  // namespace hushwarden
