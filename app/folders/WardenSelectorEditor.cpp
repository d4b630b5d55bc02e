#include "app/folders/WardenSelectorEditor.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <unordered_set>

#include "app/folders/FolderFileChecks.h"
#include "core/ipc/WardenMarkerFile.h"
#include "core/model/EnvironmentVariableName.h"
#include "platform/files/FileDescriptorSecurityPolicy.h"
#include "core/model/HushwardenError.h"
#include "core/model/Uuid.h"

namespace hushwarden {

namespace {

using Code = WardenSelectorEditorError::Code;
using selectorfolder::DirectoryHandle;
using selectorfolder::FileSnapshot;
using selectorfolder::readSnapshot;
using Proposal = WardenSelectorEditor::Proposal;
using ExpectedSnapshot = WardenSelectorEditor::ExpectedSnapshot;

[[noreturn]] void refuse(Code code) { throw WardenSelectorEditorError(code); }

const std::string kSelectorName(WardenMarkerFile::name);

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
        if (WardenMarkerFile::parse(content) != concatenated(existingNames, added)) refuse(Code::unsafeSelector);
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
    return current->fingerprint == expected->fingerprint && current->data == expected->data;
}

// The replaced file after an exchange: the same inode and content, the times aside (the
// rename itself moves the change time).
bool agreesIgnoringTimes(const FileSnapshot& snapshot, const ExpectedSnapshot& expected) {
    const auto& a = snapshot.fingerprint;
    const auto& b = expected.fingerprint;
    return a.device == b.device && a.inode == b.inode && a.mode == b.mode && a.linkCount == b.linkCount &&
           a.size == b.size && a.digest == b.digest && snapshot.data == expected.data;
}

std::uint16_t permissionBits(const struct stat& status) { return static_cast<std::uint16_t>(status.st_mode & 0777); }

struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    mode_t type = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
};

Identity identityOf(const struct stat& status) { return {status.st_dev, status.st_ino, status.st_mode & S_IFMT}; }

// The entry's identity; nothing when absent. Any other lookup failure throws cleanupFailed.
std::optional<Identity> lookUp(const DirectoryHandle& folder, const std::string& name) {
    struct stat status {};
    if (::fstatat(folder.descriptor().get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::nullopt;
        refuse(Code::cleanupFailed);
    }
    return identityOf(status);
}

// Removes our temporary, but only while the name still leads to the file we created.
void removeIfSame(const DirectoryHandle& folder, const std::string& name, dev_t device, ino_t inode) noexcept {
    struct stat status {};
    if (::fstatat(folder.descriptor().get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        status.st_dev == device && status.st_ino == inode) {
        ::unlinkat(folder.descriptor().get(), name.c_str(), 0);
    }
}

bool writeAllBytes(int fd, const std::vector<unsigned char>& content) noexcept {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

FileSnapshot writeTemporaryFile(const std::string& name, const std::vector<unsigned char>& content,
                                std::uint16_t permissions, const DirectoryHandle& folder) {
    const UniqueFd file(::openat(folder.descriptor().get(), name.c_str(),
                                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions));
    if (!file.valid()) refuse(Code::changed);
    struct stat created {};
    if (::fstat(file.get(), &created) != 0) refuse(Code::unsafeSelector);
    try {
        if (::fchmod(file.get(), permissions) != 0) refuse(Code::unsafeSelector);
        struct stat status {};
        if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::getuid() ||
            status.st_nlink != 1 || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
            !FileDescriptorSecurityPolicy::hasNoExtendedACL(file.get())) {
            refuse(Code::unsafeSelector);
        }
        if (!writeAllBytes(file.get(), content)) refuse(Code::unsafeSelector);
        if (::fsync(file.get()) != 0) refuse(Code::unsafeSelector);
        FileSnapshot snapshot = readSnapshot(file);
        struct stat entry {};
        if (snapshot.data != content || permissionBits(snapshot.status) != permissions ||
            ::fstatat(folder.descriptor().get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(entry.st_mode) || entry.st_dev != snapshot.status.st_dev ||
            entry.st_ino != snapshot.status.st_ino) {
            refuse(Code::changed);
        }
        return snapshot;
    } catch (...) {
        removeIfSame(folder, name, created.st_dev, created.st_ino);
        throw;
    }
}

// Undoes an exchange: the selector name gets the replaced file back and the new content,
// then under the temporary name, is deleted. False when any look or call disagrees.
bool rollBackSwap(const DirectoryHandle& folder, const std::string& temporaryName, const Identity& replaced,
                  const Identity& installed) noexcept {
    try {
        if (lookUp(folder, kSelectorName) != installed || lookUp(folder, temporaryName) != replaced) return false;
        const int fd = folder.descriptor().get();
        if (::renameat2(fd, temporaryName.c_str(), fd, kSelectorName.c_str(), RENAME_EXCHANGE) != 0) return false;
        if (lookUp(folder, kSelectorName) != replaced || lookUp(folder, temporaryName) != installed) return false;
        if (::unlinkat(fd, temporaryName.c_str(), 0) != 0) return false;
        return ::fsync(fd) == 0;
    } catch (...) {
        return false;
    }
}

}  // namespace

std::optional<Proposal> WardenSelectorEditor::proposal(const ScopedDirectory& directory,
                                                       const std::vector<std::string>& names) {
    checkNames(names, maximumNames);
    const DirectoryHandle folder = DirectoryHandle::open(directory);
    const std::optional<FileSnapshot> current = readSnapshot(kSelectorName, folder);

    std::vector<std::string> missing;
    std::unordered_set<std::string_view> listed;
    if (current) listed.insert(current->names.begin(), current->names.end());
    for (const std::string& name : names) {
        if (!listed.contains(name)) missing.push_back(name);
    }
    if (missing.empty()) return std::nullopt;
    const std::vector<std::string> existingNames = current ? current->names : std::vector<std::string>{};
    if (existingNames.size() + missing.size() > maximumNames) refuse(Code::capacityExceeded);
    (void)appendNames(current ? current->data : std::vector<unsigned char>{}, existingNames, missing);

    Proposal result{directory, std::move(missing), ProposedAction::create, std::nullopt};
    if (current) {
        result.action = ProposedAction::update;
        result.expected = ExpectedSnapshot{current->data, current->fingerprint, permissionBits(current->status)};
    }
    return result;
}

std::optional<WardenSelectorEditor::ProposedAction> WardenSelectorEditor::apply(const Proposal& proposal) const {
    checkNames(proposal.variableNames, SIZE_MAX);
    if ((proposal.action == ProposedAction::update) != proposal.expected.has_value()) refuse(Code::changed);

    const DirectoryHandle folder = DirectoryHandle::open(proposal.directory);
    const std::optional<FileSnapshot> current = readSnapshot(kSelectorName, folder);
    if (current && listsAll(current->names, proposal.variableNames)) return std::nullopt;
    if (!matchesExpectation(current, proposal.expected)) refuse(Code::changed);

    const std::vector<std::string> currentNames = current ? current->names : std::vector<std::string>{};
    const std::vector<std::string> finalNames = concatenated(currentNames, proposal.variableNames);
    const std::vector<unsigned char> content =
        appendNames(current ? current->data : std::vector<unsigned char>{}, currentNames, proposal.variableNames);
    const std::uint16_t permissions = proposal.expected ? proposal.expected->permissions : 0600;
    const std::string temporaryName = kSelectorName + "." + Uuid::random().uuidString() + ".hushwarden-new";
    const int fd = folder.descriptor().get();

    const FileSnapshot written = writeTemporaryFile(temporaryName, content, permissions, folder);
    const dev_t writtenDevice = written.status.st_dev;
    const ino_t writtenInode = written.status.st_ino;
    FileSnapshot staged;
    try {
        std::optional<FileSnapshot> readBack = readSnapshot(temporaryName, folder);
        if (!readBack || readBack->fingerprint != written.fingerprint || readBack->data != content ||
            readBack->names != finalNames || permissionBits(readBack->status) != permissions) {
            refuse(Code::changed);
        }
        staged = std::move(*readBack);
        if (!matchesExpectation(readSnapshot(kSelectorName, folder), proposal.expected)) refuse(Code::changed);
        folder.revalidate();
        step(OperationStep::beforeAtomicCommit);
        folder.revalidate();
        if (!matchesExpectation(readSnapshot(kSelectorName, folder), proposal.expected)) refuse(Code::changed);
        step(OperationStep::afterFinalCheckBeforeAtomicCommit);
    } catch (...) {
        removeIfSame(folder, temporaryName, writtenDevice, writtenInode);
        throw;
    }

    // The installed file must be the staged one, with the content and mode we wrote.
    const auto verifyInstalled = [&] {
        const std::optional<FileSnapshot> installed = readSnapshot(kSelectorName, folder);
        if (!installed || installed->data != content || installed->names != finalNames ||
            permissionBits(installed->status) != permissions || installed->status.st_dev != staged.status.st_dev ||
            installed->status.st_ino != staged.status.st_ino) {
            refuse(Code::cleanupFailed);
        }
    };

    if (proposal.action == ProposedAction::create) {
        if (::renameat2(fd, temporaryName.c_str(), fd, kSelectorName.c_str(), RENAME_NOREPLACE) != 0) {
            const int error = errno;
            removeIfSame(folder, temporaryName, writtenDevice, writtenInode);
            refuse(error == EEXIST ? Code::changed : Code::unsafeSelector);
        }
        // A created selector stays even when what follows fails: it only lists names.
        try {
            step(OperationStep::afterAtomicCommit);
            if (::fsync(fd) != 0) refuse(Code::cleanupFailed);
            step(OperationStep::afterDirectorySync);
            verifyInstalled();
            step(OperationStep::afterInstalledReadback);
        } catch (...) {
            refuse(Code::cleanupFailed);
        }
        return ProposedAction::create;
    }

    const ExpectedSnapshot& expected = *proposal.expected;
    if (::renameat2(fd, temporaryName.c_str(), fd, kSelectorName.c_str(), RENAME_EXCHANGE) != 0) {
        removeIfSame(folder, temporaryName, writtenDevice, writtenInode);
        refuse(Code::unsafeSelector);
    }
    const std::optional<Identity> replaced = lookUp(folder, temporaryName);
    if (!replaced) refuse(Code::cleanupFailed);
    const Identity installed = identityOf(staged.status);

    // Another writer may have replaced the selector between our last look and the exchange;
    // then the file we now hold under the temporary name is theirs, and goes back.
    bool replacedIsExpected = false;
    try {
        const std::optional<FileSnapshot> old = readSnapshot(temporaryName, folder);
        replacedIsExpected = old && agreesIgnoringTimes(*old, expected);
    } catch (...) {
        replacedIsExpected = false;
    }
    if (!replacedIsExpected) {
        refuse(rollBackSwap(folder, temporaryName, *replaced, installed) ? Code::changed : Code::cleanupFailed);
    }

    bool deleted = false;
    try {
        step(OperationStep::afterAtomicCommit);
        if (::fsync(fd) != 0) refuse(Code::cleanupFailed);
        step(OperationStep::afterDirectorySync);
        verifyInstalled();
        step(OperationStep::afterInstalledReadback);
        step(OperationStep::beforeCleanup);
        const std::optional<FileSnapshot> old = readSnapshot(temporaryName, folder);
        if (!old || !agreesIgnoringTimes(*old, expected)) refuse(Code::cleanupFailed);
        if (::unlinkat(fd, temporaryName.c_str(), 0) != 0) refuse(Code::cleanupFailed);
        deleted = true;
        step(OperationStep::afterCleanupUnlink);
        if (::fsync(fd) != 0) refuse(Code::cleanupFailed);
    } catch (...) {
        if (!deleted) (void)rollBackSwap(folder, temporaryName, *replaced, installed);
        refuse(Code::cleanupFailed);
    }
    return ProposedAction::update;
}

}  // namespace hushwarden
