#include "app/installer/InstallationFiles.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/installer/ShellIntegrationError.h"
#include "platform/base/SecretMemory.h"
#include "platform/base/SystemCalls.h"
#include "platform/crypto/Sha256.h"
#include "platform/files/FileDescriptorSecurityPolicy.h"
#include "platform/files/SafeFiles.h"

namespace hushwarden::installer {

namespace {

using Code = ShellIntegrationError::Code;

constexpr int kFolderFlags = O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
// O_NONBLOCK and O_NOCTTY: a FIFO or terminal planted at the name must neither stall the
// open nor take over, before the judgement on the descriptor refuses it.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Lexical standardization of an absolute path: repeated "/", "." and ".." resolved
// without looking at the disk. Empty for a relative path.
std::string standardized(std::string_view path) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return {};
    std::vector<std::string_view> parts;
    std::size_t at = 0;
    while (at < path.size()) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        const std::string_view part = path.substr(at, end - at);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    std::string out;
    for (const std::string_view part : parts) {
        out += '/';
        out += part;
    }
    return out.empty() ? "/" : out;
}

// Owner-writable and searchable, writable by nobody else; the owner's read bit is not
// part of the rule.
bool isTrustedFolder(const struct stat& status) noexcept {
    return S_ISDIR(status.st_mode) && status.st_uid == ::getuid() && (status.st_mode & 0322) == 0300;
}

bool isPrivateFolder(const struct stat& status) noexcept {
    return isTrustedFolder(status) && (status.st_mode & 0055) == 0;
}

bool passesFolderRule(const struct stat& status, bool mustBePrivate) noexcept {
    return mustBePrivate ? isPrivateFolder(status) : isTrustedFolder(status);
}

// A folder that fails its rule, said as it is: a link of the user's own is no folder others
// own, only one the installer does not follow.
[[noreturn]] void refuseFolder(const std::string& path, const std::optional<struct stat>& status) {
    if (status && S_ISLNK(status->st_mode) && status->st_uid == ::getuid()) {
        throw ShellIntegrationError(ShellIntegrationError::Code::folderLinkNotFollowed, path);
    }
    throw ShellIntegrationError(ShellIntegrationError::Code::unsafeDirectory, path);
}

// The rule of every file the installer trusts. Read bits for others are fine (the
// plugin is read by the user's shells); a second link is a name we do not control that
// reaches the same bytes; an ACL could grant what the mode bits hide.
bool isTrustedFile(int fd, const struct stat& status, std::uint64_t linkCount = 1) noexcept {
    return S_ISREG(status.st_mode) && status.st_uid == ::getuid() && (status.st_mode & 0022) == 0 &&
           status.st_nlink == linkCount && FileDescriptorSecurityPolicy::hasNoExtendedAcl(fd);
}

enum class Trust { trustedFile, anyOwner };

// Reads the whole file through fd and proves it did not change meanwhile: the status
// before and after the read, with the digest of the bytes read, must be equal.
FileSnapshot readStable(const UniqueFd& fd, const std::string& displayPath, std::size_t cap, Trust trust,
                        std::uint64_t linkCount = 1) {
    struct stat before {};
    if (::fstat(fd.get(), &before) != 0 || !S_ISREG(before.st_mode) || before.st_size < 0 ||
        static_cast<std::uint64_t>(before.st_size) > cap) {
        throw ShellIntegrationError(Code::unsafeFile, displayPath);
    }
    if (trust == Trust::trustedFile && !isTrustedFile(fd.get(), before, linkCount)) {
        throw ShellIntegrationError(Code::unsafeFile, displayPath);
    }
    FileSnapshot snapshot;
    snapshot.data.resize(static_cast<std::size_t>(before.st_size));
    std::size_t done = 0;
    while (done < snapshot.data.size()) {
        const ssize_t n = ::pread(fd.get(), snapshot.data.data() + done, snapshot.data.size() - done,
                                  static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        // Shorter than its size said: it shrank while we read.
        if (n <= 0) throw ShellIntegrationError(Code::fileChanged, displayPath);
        done += static_cast<std::size_t>(n);
    }
    struct stat after {};
    if (::fstat(fd.get(), &after) != 0) throw ShellIntegrationError(Code::unsafeFile, displayPath);
    const Sha256Digest digest = Sha256::hash(snapshot.data);
    FileIdentity first = FileIdentity::of(before);
    first.contentDigest = digest;
    FileIdentity second = FileIdentity::of(after);
    second.contentDigest = digest;
    // Grown, rewritten, renamed or chmodded while read: the bytes may belong to neither.
    if (!(first == second)) throw ShellIntegrationError(Code::fileChanged, displayPath);
    snapshot.status = before;
    snapshot.fingerprint = second;
    return snapshot;
}

bool sameObject(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool FileFingerprintPolicy::same(const std::optional<FileSnapshot>& a, const std::optional<FileSnapshot>& b) noexcept {
    if (a.has_value() != b.has_value()) return false;
    return !a || a->fingerprint == b->fingerprint;
}

bool FileFingerprintPolicy::sameIdentityAndContent(const FileIdentity& a, const FileIdentity& b) noexcept {
    if (a.device != b.device || a.inode != b.inode || a.mode != b.mode || a.linkCount != b.linkCount ||
        a.size != b.size) {
        return false;
    }
    // A digest is never taken on trust: both sides must carry one.
    return a.contentDigest && b.contentDigest &&
           equalInConstantTime(a.contentDigest->data(), b.contentDigest->data(), a.contentDigest->size());
}

bool FileFingerprintPolicy::holdsContent(const FileSnapshot& snapshot, std::span<const unsigned char> bytes,
                                         mode_t permissions) noexcept {
    return (snapshot.status.st_mode & 0777) == (permissions & 0777) && snapshot.data.size() == bytes.size() &&
           std::equal(bytes.begin(), bytes.end(), snapshot.data.begin());
}

void OwnedDirectoryHandle::synchronize() const { fsyncOrThrow(descriptor()); }

InstallationFiles::InstallationFiles(std::string_view homeDirectory) : home_(standardized(homeDirectory)) {}

std::string InstallationFiles::standardizedPath(std::string_view path) { return standardized(path); }

bool InstallationFiles::contains(std::string_view target) const {
    const std::string path = standardized(target);
    return !home_.empty() && !path.empty() &&
           (path == home_ || home_ == "/" || path.rfind(home_ + "/", 0) == 0);
}

std::string InstallationFiles::containedTarget(std::string_view target) const {
    const std::string path = standardized(target);
    // "/home/al" must not contain "/home/alice": a prefix counts only up to a "/".
    const bool inside = !home_.empty() && !path.empty() &&
                        (path == home_ || (home_ == "/" ? true : path.rfind(home_ + "/", 0) == 0));
    if (!inside) throw ShellIntegrationError(Code::unsafeDirectory, path.empty() ? std::string(target) : path);
    return path;
}

std::vector<std::string> InstallationFiles::chainOf(const std::string& target) const {
    std::vector<std::string> chain;
    const std::string_view rest = std::string_view(target).substr(home_ == "/" ? 0 : home_.size());
    std::size_t at = 0;
    while (at < rest.size()) {
        const std::size_t end = std::min(rest.find('/', at), rest.size());
        if (end > at) chain.emplace_back(rest.substr(at, end - at));
        at = end + 1;
    }
    return chain;
}

void InstallationFiles::requireTrustedHome() const {
    const std::optional<struct stat> home = lstatIfPresent(home_);
    if (!home || !isTrustedFolder(*home)) throw ShellIntegrationError(Code::unsafeDirectory, home_);
}

void InstallationFiles::checkDirectoryChain(std::string_view target, bool finalPrivate) const {
    const std::string path = containedTarget(target);
    requireTrustedHome();
    const std::vector<std::string> chain = chainOf(path);
    std::string current = home_ == "/" ? "" : home_;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        current += "/" + chain[i];
        const std::optional<struct stat> status = lstatIfPresent(current);
        // Nothing below a missing folder can exist yet; creation judges what it makes.
        if (!status) return;
        if (!passesFolderRule(*status, finalPrivate && i + 1 == chain.size())) refuseFolder(current, status);
    }
}

void InstallationFiles::createDirectoryChain(std::string_view target, bool finalPrivate,
                                             std::vector<DirectoryCreation>& journal) const {
    const std::string path = containedTarget(target);
    requireTrustedHome();
    const std::vector<std::string> chain = chainOf(path);
    std::string current = home_ == "/" ? "" : home_;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        current += "/" + chain[i];
        if (!lstatIfPresent(current)) {
            if (::mkdir(current.c_str(), 0700) != 0) throwErrno("mkdir");
            const std::optional<struct stat> created = lstatIfPresent(current);
            if (!created) throw ShellIntegrationError(Code::unsafeDirectory, current);
            // Journaled at once: a failure further down still leaves it for the rollback.
            journal.push_back({current, static_cast<std::uint64_t>(created->st_dev),
                               static_cast<std::uint64_t>(created->st_ino)});
        }
        const std::optional<struct stat> status = lstatIfPresent(current);
        if (!status || !passesFolderRule(*status, finalPrivate && i + 1 == chain.size())) refuseFolder(current, status);
    }
}

std::shared_ptr<OwnedDirectoryHandle> InstallationFiles::openOwnedDirectory(std::string_view target,
                                                                           bool finalPrivate) const {
    const std::string path = containedTarget(target);
    const std::vector<std::string> chain = chainOf(path);
    UniqueFd current(::open(home_.c_str(), kFolderFlags));
    struct stat status {};
    if (!current.valid() || ::fstat(current.get(), &status) != 0 ||
        !passesFolderRule(status, finalPrivate && chain.empty()) ||
        !FileDescriptorSecurityPolicy::hasOnlyDenyAclEntries(current.get())) {
        throw ShellIntegrationError(Code::unsafeDirectory, home_);
    }
    std::string walked = home_ == "/" ? "" : home_;
    for (std::size_t i = 0; i < chain.size(); ++i) {
        // Relative to the folder just judged, never through a link: at most two open at once.
        walked += "/" + chain[i];
        UniqueFd next(::openat(current.get(), chain[i].c_str(), kFolderFlags));
        if (!next.valid() && (errno == ELOOP || errno == ENOTDIR)) {
            struct stat link {};
            if (::fstatat(current.get(), chain[i].c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode) &&
                link.st_uid == ::getuid()) {
                throw ShellIntegrationError(Code::folderLinkNotFollowed, walked);
            }
        }
        current = std::move(next);
        if (!current.valid() || ::fstat(current.get(), &status) != 0 ||
            !passesFolderRule(status, finalPrivate && i + 1 == chain.size()) ||
            !FileDescriptorSecurityPolicy::hasOnlyDenyAclEntries(current.get())) {
            throw ShellIntegrationError(Code::unsafeDirectory, path);
        }
    }
    // The handle keeps a project-folder descriptor of the same folder (device and inode
    // checked), so every change in it goes through the one seam for folder operations.
    // Its rule also wants the owner's read bit, which the walk's open needs anyway except
    // for root: a 0300 folder is refused here whoever runs us.
    std::optional<ProjectFolder> folder;
    try {
        folder.emplace(ProjectFolder::open(path, static_cast<std::uint64_t>(status.st_dev),
                                           static_cast<std::uint64_t>(status.st_ino)));
    } catch (const ProjectFolderError&) {
        throw ShellIntegrationError(Code::unsafeDirectory, path);
    }
    auto handle = std::make_shared<OwnedDirectoryHandle>(path, std::move(*folder));
    revalidateDirectory(*handle);
    return handle;
}

void InstallationFiles::revalidateDirectory(const OwnedDirectoryHandle& handle) const {
    UniqueFd current(::open(home_.c_str(), kFolderFlags));
    if (current.valid() && handle.path() != home_) {
        for (const std::string& name : chainOf(handle.path())) {
            UniqueFd next(::openat(current.get(), name.c_str(), kFolderFlags));
            current = std::move(next);
            if (!current.valid()) break;
        }
    }
    struct stat status {};
    if (!current.valid() || ::fstat(current.get(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        !FileIdentity::of(status).sameInode(handle.identity())) {
        throw ShellIntegrationError(Code::fileChanged, handle.path());
    }
}

std::optional<struct stat> InstallationFiles::lstatIfPresent(const std::string& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0) return status;
    if (errno == ENOENT) return std::nullopt;
    throwErrno("lstat");
}

std::optional<struct stat> InstallationFiles::statEntry(const OwnedDirectoryHandle& folder, std::string_view name) {
    if (!SafeFiles::validName(name)) throwErrno(EINVAL, "fstatat");
    const std::string entry(name);
    struct stat status {};
    if (::fstatat(folder.descriptor().get(), entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) return status;
    if (errno == ENOENT) return std::nullopt;
    throwErrno("fstatat");
}

std::optional<FileSnapshot> InstallationFiles::readSnapshot(const std::string& path, std::size_t maximumBytes) {
    if (!lstatIfPresent(path)) return std::nullopt;
    const UniqueFd fd(::open(path.c_str(), kFileFlags));
    if (!fd.valid()) throw ShellIntegrationError(Code::unsafeFile, path);
    FileSnapshot snapshot = readStable(fd, path, maximumBytes, Trust::trustedFile);
    // The name must still lead to what we read: a rename over it after the open would
    // otherwise leave us describing a file that is no longer there.
    const std::optional<struct stat> again = lstatIfPresent(path);
    if (!again || !S_ISREG(again->st_mode) || !sameObject(*again, snapshot.status)) {
        throw ShellIntegrationError(Code::fileChanged, path);
    }
    return snapshot;
}

std::optional<FileSnapshot> InstallationFiles::snapshotFile(const OwnedDirectoryHandle& folder, std::string_view name,
                                                            const std::string& displayPath,
                                                            std::size_t maximumBytes) {
    if (!statEntry(folder, name)) return std::nullopt;
    const UniqueFd fd = ProjectFolder::openFileAt(folder.descriptor(), name);
    if (!fd.valid()) throw ShellIntegrationError(Code::unsafeFile, displayPath);
    FileSnapshot snapshot = readStable(fd, displayPath, maximumBytes, Trust::trustedFile);
    const std::optional<struct stat> again = statEntry(folder, name);
    if (!again || !S_ISREG(again->st_mode) || !sameObject(*again, snapshot.status)) {
        throw ShellIntegrationError(Code::fileChanged, displayPath);
    }
    return snapshot;
}

FileSnapshot InstallationFiles::snapshotOpenFile(const UniqueFd& file, const std::string& displayPath) {
    return readStable(file, displayPath, kStartupFileCap, Trust::trustedFile);
}

FileSnapshot InstallationFiles::snapshotOpenFile(const UniqueFd& file, const std::string& displayPath,
                                                 std::uint64_t linkCount) {
    return readStable(file, displayPath, kStartupFileCap, Trust::trustedFile, linkCount);
}

std::vector<unsigned char> InstallationFiles::readBundledFile(const std::string& path, std::size_t maximumBytes) {
    const UniqueFd fd(::open(path.c_str(), kFileFlags));
    if (!fd.valid()) throw ShellIntegrationError(Code::invalidBundledResource);
    return readStable(fd, path, maximumBytes, Trust::anyOwner).data;
}

void InstallationFiles::writeNewFile(std::span<const unsigned char> bytes, const std::string& path,
                                     mode_t permissions) {
    const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, permissions));
    if (!fd.valid()) throwErrno("open");
    try {
        // Again on the descriptor: the creation mask may have taken bits away.
        if (::fchmod(fd.get(), permissions) != 0) throw ShellIntegrationError(Code::unsafeFile, path);
        hushwarden::writeAll(fd, bytes);
        fsyncOrThrow(fd);
    } catch (...) {
        // We created it (O_EXCL), so the name is ours to remove.
        (void)::unlink(path.c_str());
        throw;
    }
}

}  // namespace hushwarden::installer
