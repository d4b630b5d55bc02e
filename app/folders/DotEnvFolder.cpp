#include "app/folders/DotEnvFolder.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "app/folders/DotEnvImportError.h"
#include "app/folders/FolderFileChecks.h"
#include "core/ipc/WardenMarkerFile.h"
#include "platform/files/FileDescriptorSecurityPolicy.h"
#include "core/model/HushwardenError.h"
#include "platform/crypto/Sha256.h"

namespace hushwarden::dotenvfolder {

namespace {

using Code = DotEnvImportError::Code;
[[noreturn]] void refuse(Code code) { throw DotEnvImportError(code); }

UniqueFd openFolderPath(const std::string& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
}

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
           folderfiles::hasNoProtectingFileFlags(fd) && FileDescriptorSecurityPolicy::hasNoExtendedACL(fd);
}

UniqueFd openEntry(const DirectoryHandle& folder, const std::string& name) {
    return UniqueFd(::openat(folder.descriptor().get(), name.c_str(),
                             O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
}

}  // namespace

SourceFingerprint SourceFingerprint::of(const struct stat& status, const std::array<unsigned char, 32>& digest) {
    SourceFingerprint f;
    f.device = static_cast<std::uint64_t>(status.st_dev);
    f.inode = static_cast<std::uint64_t>(status.st_ino);
    f.mode = static_cast<std::uint32_t>(status.st_mode);
    f.owner = static_cast<std::uint32_t>(status.st_uid);
    f.linkCount = static_cast<std::uint64_t>(status.st_nlink);
    f.size = static_cast<std::int64_t>(status.st_size);
    f.modificationSeconds = static_cast<std::int64_t>(status.st_mtim.tv_sec);
    f.modificationNanoseconds = static_cast<std::int64_t>(status.st_mtim.tv_nsec);
    f.changeSeconds = static_cast<std::int64_t>(status.st_ctim.tv_sec);
    f.changeNanoseconds = static_cast<std::int64_t>(status.st_ctim.tv_nsec);
    f.digest = digest;
    return f;
}

bool SourceFingerprint::sameFileIgnoringChangeTime(const SourceFingerprint& o) const noexcept {
    return device == o.device && inode == o.inode && mode == o.mode && owner == o.owner && linkCount == o.linkCount &&
           size == o.size && modificationSeconds == o.modificationSeconds &&
           modificationNanoseconds == o.modificationNanoseconds && digest == o.digest;
}

DirectoryHandle DirectoryHandle::open(const ScopedDirectory& directory) {
    UniqueFd descriptor = openFolderPath(directory.canonicalPath);
    if (!descriptor.valid()) refuse(Code::unsafeDirectory);
    struct stat status {};
    if (::fstat(descriptor.get(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::getuid() ||
        static_cast<std::uint64_t>(status.st_dev) != directory.deviceID ||
        static_cast<std::uint64_t>(status.st_ino) != directory.inode ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 || (status.st_mode & S_IRWXU) != S_IRWXU ||
        !FileDescriptorSecurityPolicy::hasNoExtendedACL(descriptor.get())) {
        refuse(Code::unsafeDirectory);
    }
    DirectoryHandle handle(directory, std::move(descriptor), status);
    handle.revalidate();
    return handle;
}

void DirectoryHandle::revalidate() const {
    const UniqueFd again = openFolderPath(directory_.canonicalPath);
    struct stat now {};
    if (!again.valid() || ::fstat(again.get(), &now) != 0 || now.st_dev != status_.st_dev ||
        now.st_ino != status_.st_ino || !S_ISDIR(now.st_mode) || now.st_uid != ::getuid() ||
        (now.st_mode & (S_IWGRP | S_IWOTH)) != 0 || !FileDescriptorSecurityPolicy::hasNoExtendedACL(again.get())) {
        refuse(Code::sourceChanged);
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

std::vector<std::string> candidateFileNames(const DirectoryHandle& folder) {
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
            if (errno != 0) refuse(Code::unsafeDirectory);
            break;
        }
        if (++entries > maximumEntries) refuse(Code::directoryTooLarge);
        const std::string_view name(entry->d_name);
        if (isCandidateFileName(name)) {
            if (names.size() == maximumSourceFiles) refuse(Code::tooManySourceFiles);
            names.emplace_back(name);
        }
    }
    folder.revalidate();
    std::sort(names.begin(), names.end());
    return names;
}

SourceContent readSource(std::string_view name, const DirectoryHandle& folder) {
    if (!folderfiles::isSingleName(name)) refuse(Code::unsafeSourceFile);
    const std::string fileName(name);
    const UniqueFd file = openEntry(folder, fileName);
    if (!file.valid()) refuse(Code::unsafeSourceFile);
    struct stat before {};
    if (::fstat(file.get(), &before) != 0 || !isAcceptableFile(file.get(), before, maximumSourceBytes)) {
        refuse(Code::unsafeSourceFile);
    }
    SourceContent content{SecretBytes(static_cast<std::size_t>(before.st_size)), {}};
    if (!folderfiles::readExactly(file.get(), content.bytes.mutableBytes())) refuse(Code::sourceChanged);
    struct stat after {};
    if (::fstat(file.get(), &after) != 0) refuse(Code::unsafeSourceFile);
    const auto digest = Sha256::hash(content.bytes.expose());
    content.fingerprint = SourceFingerprint::of(after, digest);
    if (SourceFingerprint::of(before, digest) != content.fingerprint ||
        !entryMatches(content.fingerprint, name, folder)) {
        refuse(Code::sourceChanged);
    }
    return content;
}

SelectorSnapshot readSelector(const DirectoryHandle& folder) {
    const std::string fileName(WardenMarkerFile::name);
    const UniqueFd file = openEntry(folder, fileName);
    if (!file.valid()) refuse(Code::selectorUnavailable);
    struct stat before {};
    if (::fstat(file.get(), &before) != 0 || !isAcceptableFile(file.get(), before, WardenMarkerFile::maximumSize) ||
        !folderfiles::hasOnlySystemLabelAttribute(file.get())) {
        refuse(Code::selectorUnavailable);
    }
    std::vector<unsigned char> data(static_cast<std::size_t>(before.st_size));
    struct stat after {};
    if (!folderfiles::readExactly(file.get(), data) || ::fstat(file.get(), &after) != 0) {
        refuse(Code::selectorUnavailable);
    }
    const auto digest = Sha256::hash(data);
    SelectorSnapshot snapshot{{}, SourceFingerprint::of(after, digest)};
    if (SourceFingerprint::of(before, digest) != snapshot.fingerprint ||
        !entryMatches(snapshot.fingerprint, fileName, folder)) {
        refuse(Code::selectorUnavailable);
    }
    try {
        snapshot.names = WardenMarkerFile::parse(data);
    } catch (const HushwardenError&) {
        refuse(Code::selectorUnavailable);
    }
    return snapshot;
}

bool entryMatches(const SourceFingerprint& fingerprint, std::string_view name, const DirectoryHandle& folder) noexcept {
    if (!folderfiles::isSingleName(name)) return false;
    struct stat status {};
    const std::string fileName(name);
    if (::fstatat(folder.descriptor().get(), fileName.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
    SourceFingerprint entry = SourceFingerprint::of(status, fingerprint.digest);
    return S_ISREG(status.st_mode) && entry == fingerprint;
}

}  // namespace hushwarden::dotenvfolder
