#include "app/folders/DotEnvFolder.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "app/folders/DotEnvImportError.h"
#include "app/folders/FolderFileChecks.h"
#include "core/ipc/SelectorFile.h"
#include "platform/crypto/Sha256.h"
#include "platform/files/FileDescriptorSecurityPolicy.h"

namespace hushwarden::dotenvfolder {

namespace {

using Code = DotEnvImportError::Code;
[[noreturn]] void refuse(Code code) { throw DotEnvImportError(code); }

struct DirCloser {
    void operator()(DIR* d) const noexcept { ::closedir(d); }
};

bool isPartCharacter(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool isExcludedPart(std::string_view part) noexcept {
    std::string lower(part);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return lower == "warden" || lower == "example" || lower == "sample" || lower == "template";
}

// A file we may read a secret from and later delete: ours, one link, not writable by
// anyone else, no ACL and no flag that would keep it from being deleted.
bool isAcceptableFile(int fd, const struct stat& status, std::size_t cap) noexcept {
    return S_ISREG(status.st_mode) && status.st_uid == ::getuid() && status.st_nlink == 1 && status.st_size >= 0 &&
           static_cast<std::size_t>(status.st_size) <= cap && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0 &&
           folderfiles::hasNoProtectingFileFlags(fd) && FileDescriptorSecurityPolicy::hasNoExtendedAcl(fd);
}

// What a network file system says at once when its server is gone (a FUSE share whose
// connection was cut, an NFS soft mount that timed out): the share is the cause to name,
// whatever the step that met it, and in the words for a share that answered with an error,
// not those for one that kept the look waiting.
bool shareGone(int error) noexcept {
    return error == ENOTCONN || error == ECONNABORTED || error == ETIMEDOUT || error == EHOSTDOWN;
}

// `code`, unless the last failed call met a share that is gone.
[[noreturn]] void refuseUnlessGone(Code code) {
    refuse(shareGone(errno) ? Code::folderShareCut : code);
}

}  // namespace

ProjectFolder openFolder(const ScopedDirectory& directory) {
    try {
        return ProjectFolder::open(directory.canonicalPath, directory.deviceID, directory.inode);
    } catch (const ProjectFolderError& error) {
        refuseUnlessGone(error.code() == ProjectFolderError::Code::changed ? Code::sourceChanged
                                                                          : Code::unsafeDirectory);
    }
}

void revalidate(const ProjectFolder& folder) {
    try {
        folder.revalidate();
    } catch (const ProjectFolderError&) {
        refuseUnlessGone(Code::sourceChanged);
    }
}

bool isCandidateFileName(std::string_view name) noexcept {
    if (name.empty() || name.size() > 255) return false;
    if (name == ".env") return true;
    if (!name.starts_with(".env.")) return false;
    std::string_view rest = name.substr(5);
    for (;;) {
        const std::size_t dot = rest.find('.');
        const std::string_view part = rest.substr(0, dot);
        if (part.empty() || !std::all_of(part.begin(), part.end(), isPartCharacter) || isExcludedPart(part)) {
            return false;
        }
        if (dot == std::string_view::npos) return true;
        rest.remove_prefix(dot + 1);
    }
}

std::vector<std::string> candidateFileNames(const ProjectFolder& folder) {
    UniqueFd duplicate(::fcntl(folder.descriptor().get(), F_DUPFD_CLOEXEC, 0));
    if (!duplicate.valid()) refuse(Code::unsafeDirectory);
    std::unique_ptr<DIR, DirCloser> stream(::fdopendir(duplicate.get()));
    if (!stream) refuse(Code::unsafeDirectory);
    (void)duplicate.release();  // the stream owns it now
    // The duplicate shares its offset with the handle's descriptor: start from the top
    // even when an earlier scan went through the same folder.
    ::rewinddir(stream.get());

    std::vector<std::string> names;
    std::size_t entries = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(stream.get());
        if (entry == nullptr) {
            if (errno != 0) refuseUnlessGone(Code::unsafeDirectory);
            break;
        }
        if (++entries > maximumEntries) refuse(Code::directoryTooLarge);
        const std::string_view name(entry->d_name);
        if (isCandidateFileName(name)) {
            if (names.size() == maximumSourceFiles) refuse(Code::tooManySourceFiles);
            names.emplace_back(name);
        }
    }
    revalidate(folder);
    std::sort(names.begin(), names.end());
    return names;
}

SourceContent readSource(std::string_view name, const ProjectFolder& folder) {
    const UniqueFd file = folder.openFile(name);
    if (!file.valid()) refuseUnlessGone(Code::unsafeSourceFile);
    struct stat before {};
    if (::fstat(file.get(), &before) != 0) refuseUnlessGone(Code::unsafeSourceFile);
    // A refusal by the file's status leaves errno as it is; a look at its flags or access
    // controls that met a share that is gone sets it.
    errno = 0;
    if (!isAcceptableFile(file.get(), before, maximumSourceBytes)) refuseUnlessGone(Code::unsafeSourceFile);
    SourceContent content{SecretBytes(static_cast<std::size_t>(before.st_size)), {}};
    errno = 0;
    if (!folderfiles::readExactly(file.get(), content.bytes.mutableBytes())) refuseUnlessGone(Code::sourceChanged);
    struct stat after {};
    if (::fstat(file.get(), &after) != 0) refuseUnlessGone(Code::unsafeSourceFile);
    content.identity = FileIdentity::of(after);
    if (!FileIdentity::of(before).unmodified(content.identity) || !entryMatches(content.identity, name, folder)) {
        refuse(Code::sourceChanged);
    }
    content.identity.contentDigest = Sha256::hash(content.bytes.expose());
    return content;
}

SelectorSnapshot readSelector(const ProjectFolder& folder) {
    SelectorFile::Reading reading = SelectorFile::readIn(folder);
    // The editor's update rule as well: the importer installs names through it, and a
    // selector it could not update is no selector the import may rely on.
    if (!reading.accepted() || !folderfiles::keepsMetadataAcrossReplacement(reading.file.get())) {
        refuse(Code::selectorUnavailable);
    }
    SelectorSnapshot snapshot{std::move(reading.names), reading.identity};
    snapshot.identity.contentDigest = Sha256::hash(reading.bytes);
    return snapshot;
}

bool entryMatches(const FileIdentity& identity, std::string_view name, const ProjectFolder& folder) noexcept {
    const std::optional<FileIdentity> entry = folder.entry(name);
    if (!entry || !S_ISREG(entry->mode)) return false;
    FileIdentity status = identity;
    status.contentDigest.reset();
    return entry->unmodified(status);
}

}  // namespace hushwarden::dotenvfolder
