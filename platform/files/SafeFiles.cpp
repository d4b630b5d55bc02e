#include "platform/files/SafeFiles.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <system_error>
#include <vector>
#include <unistd.h>

#include "platform/files/FileDescriptorSecurityPolicy.h"
#include "platform/base/SystemCalls.h"

namespace hushwarden {

const char* sentence(SafeFilesError::Code code) noexcept {
    using C = SafeFilesError::Code;
    switch (code) {
    case C::invalidName: return "A file name or path was refused.";
    case C::notFound: return "A required folder is missing.";
    case C::unsafeObject: return "A protected file or folder has unsafe ownership, permissions, links or type.";
    case C::alreadyExists: return "A file that was to be added already exists.";
    case C::tooLarge: return "A protected file is larger than its limit.";
    case C::changed: return "A protected file changed while it was in use.";
    case C::ioFailure: return "A protected file or folder could not be read or written.";
    }
    return "Unexpected error.";
}

SafeFilesError::SafeFilesError(Code code, int systemError)
    : FixedMessageError(sentence(code)), code_(code), systemError_(systemError) {}

namespace {

using Code = SafeFilesError::Code;

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kRegularFileFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::string_view kTemporaryPrefix = ".hwtmp-";

// The errno cases callers act on get their own code; the rest are I/O failures.
[[noreturn]] void throwForErrno(int error) {
    switch (error) {
    case ENOENT: throw SafeFilesError(Code::notFound, error);
    // O_NOFOLLOW on a link, or a non-folder where a folder was asked for.
    case ELOOP:
    case ENOTDIR: throw SafeFilesError(Code::unsafeObject, error);
    case EEXIST: throw SafeFilesError(Code::alreadyExists, error);
    default: throw SafeFilesError(Code::ioFailure, error);
    }
}

void requireName(std::string_view name) {
    if (!SafeFiles::validName(name)) throw SafeFilesError(Code::invalidName);
}

// Opens a folder one component below dir; ENOENT yields an invalid descriptor.
UniqueFd openDirectoryComponent(int dir, const std::string& name) {
    UniqueFd fd(::openat(dir, name.c_str(), kDirectoryFlags));
    if (!fd.valid() && errno != ENOENT) throwForErrno(errno);
    return fd;
}

void fsyncDirectory(const UniqueFd& dir) {
    if (::fsync(dir.get()) != 0) throw SafeFilesError(Code::ioFailure, errno);
}

std::string randomTemporaryName() {
    unsigned char random[8];
    std::size_t filled = 0;
    while (filled < sizeof random) {
        const ssize_t n = ::getrandom(random + filled, sizeof random - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw SafeFilesError(Code::ioFailure, errno);
        }
        filled += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name(kTemporaryPrefix);
    for (unsigned char b : random) {
        name.push_back(kHex[b >> 4]);
        name.push_back(kHex[b & 0x0f]);
    }
    return name;
}

// Unlinks the temporary on every exit that did not rename it into place, so a failed
// write leaves the folder as it was.
class TemporaryFileGuard {
public:
    TemporaryFileGuard(const UniqueFd& dir, std::string name) : dir_(dir), name_(std::move(name)) {}
    TemporaryFileGuard(const TemporaryFileGuard&) = delete;
    TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;
    ~TemporaryFileGuard() {
        if (armed_) {
            const int saved = errno;
            ::unlinkat(dir_.get(), name_.c_str(), 0);
            errno = saved;
        }
    }
    void dismiss() noexcept { armed_ = false; }

private:
    const UniqueFd& dir_;
    std::string name_;
    bool armed_ = true;
};

// The file now under name must still be the one the caller judged. Opened without
// following a link and without judging ownership: the identity holds the mode and owner,
// and a different inode shows a swap.
void requireUnchanged(const UniqueFd& dir, const std::string& name, const FileIdentity& expected,
                      const SafeFiles::ContentDigest& digestOf) {
    UniqueFd current(::openat(dir.get(), name.c_str(), kRegularFileFlags));
    if (!current.valid()) {
        if (errno == ENOENT || errno == ELOOP) throw SafeFilesError(Code::changed, errno);
        throwForErrno(errno);
    }
    FileIdentity now = SafeFiles::identityOf(current);
    if (expected.contentDigest && digestOf) now.contentDigest = digestOf(current);
    if (!now.unmodified(expected)) throw SafeFilesError(Code::changed);
}

}  // namespace

bool SafeFiles::validName(std::string_view name) noexcept {
    if (name.empty() || name.size() > NAME_MAX || name == "." || name == "..") return false;
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

bool SafeFiles::isTemporaryName(std::string_view name) noexcept { return name.starts_with(kTemporaryPrefix); }

std::size_t SafeFiles::removeTemporaries(const UniqueFd& dir) {
    // The listing gets its own descriptor (closedir closes it) and starts at the
    // beginning, as a duplicate shares the original's offset.
    UniqueFd copy(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) return 0;
    DIR* listing = ::fdopendir(copy.get());
    if (listing == nullptr) return 0;
    static_cast<void>(copy.release());
    const std::unique_ptr<DIR, int (*)(DIR*)> closer(listing, &::closedir);
    ::rewinddir(listing);
    std::vector<std::string> found;
    while (const dirent* entry = ::readdir(listing)) {
        if (isTemporaryName(entry->d_name)) found.emplace_back(entry->d_name);
    }
    std::size_t removed = 0;
    // Without AT_REMOVEDIR a folder of that name is refused by the kernel and stays.
    for (const std::string& name : found) {
        if (::unlinkat(dir.get(), name.c_str(), 0) == 0) ++removed;
    }
    if (removed > 0) ::fsync(dir.get());
    return removed;
}

UniqueFd SafeFiles::openRoot() {
    UniqueFd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) throwForErrno(errno);
    if (!FileDescriptorSecurityPolicy::isTrustedAncestorDirectory(root.get(),
                                                                  FileDescriptorSecurityPolicy::processUser())) {
        throw SafeFilesError(Code::unsafeObject);
    }
    return root;
}

UniqueFd SafeFiles::openAbsoluteDirectory(std::string_view path, MissingFolders missing) {
    if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) throw SafeFilesError(Code::invalidName);
    const uid_t owner = FileDescriptorSecurityPolicy::processUser();
    UniqueFd current = openRoot();
    std::size_t position = 0;
    while (position < path.size()) {
        const std::size_t slash = std::min(path.find('/', position), path.size());
        const std::string component(path.substr(position, slash - position));
        position = slash + 1;
        if (component.empty()) continue;
        requireName(component);

        UniqueFd next = openDirectoryComponent(current.get(), component);
        if (!next.valid() && missing == MissingFolders::create) {
            if (::mkdirat(current.get(), component.c_str(), 0700) != 0 && errno != EEXIST) throwForErrno(errno);
            next = openDirectoryComponent(current.get(), component);
        }
        if (!next.valid()) throw SafeFilesError(Code::notFound, ENOENT);
        // Judged before we descend: the next name is looked up in this folder, so
        // only a folder nobody else can change may supply it.
        if (!FileDescriptorSecurityPolicy::isTrustedAncestorDirectory(next.get(), owner)) {
            throw SafeFilesError(Code::unsafeObject);
        }
        current = std::move(next);
    }
    return current;
}

UniqueFd SafeFiles::openAbsoluteDirectoryThroughOwnLinks(std::string_view path, MissingFolders missing) {
    if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) throw SafeFilesError(Code::invalidName);
    const uid_t owner = FileDescriptorSecurityPolicy::processUser();
    // The kernel's own bound on links in one lookup (MAXSYMLINKS).
    constexpr int kMostLinks = 40;
    int links = 0;
    // From "/" down to the folder reached: ".." steps back along it, never to a folder not
    // judged on the way.
    std::vector<UniqueFd> walked;
    walked.push_back(openRoot());
    std::deque<std::string> rest;
    const auto pushFront = [&rest](std::string_view text) {
        std::vector<std::string> steps;
        while (!text.empty()) {
            const std::size_t slash = std::min(text.find('/'), text.size());
            if (slash > 0) steps.emplace_back(text.substr(0, slash));
            text.remove_prefix(std::min(slash + 1, text.size()));
        }
        rest.insert(rest.begin(), steps.begin(), steps.end());
    };
    pushFront(path);
    while (!rest.empty()) {
        const std::string component = std::move(rest.front());
        rest.pop_front();
        if (component == ".") continue;
        if (component == "..") {
            if (walked.size() > 1) walked.pop_back();
            continue;
        }
        requireName(component);
        const int current = walked.back().get();
        UniqueFd next(::openat(current, component.c_str(), kDirectoryFlags));
        if (!next.valid() && (errno == ELOOP || errno == ENOTDIR)) {
            // Judged on a descriptor of the link itself: the name could be swapped between a
            // look at it and a read of it, the descriptor cannot.
            const UniqueFd link(::openat(current, component.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
            if (!link.valid()) throwForErrno(errno);
            struct stat status {};
            if (::fstat(link.get(), &status) != 0) throw SafeFilesError(Code::ioFailure, errno);
            // A file where a folder was to be, or a link someone else put there.
            if (!S_ISLNK(status.st_mode) || (status.st_uid != 0 && status.st_uid != owner)) {
                throw SafeFilesError(Code::unsafeObject);
            }
            if (++links > kMostLinks) throw SafeFilesError(Code::unsafeObject, ELOOP);
            std::array<char, PATH_MAX> target{};
            const ssize_t length = ::readlinkat(link.get(), "", target.data(), target.size());
            if (length < 0) throw SafeFilesError(Code::ioFailure, errno);
            const std::string_view text(target.data(), static_cast<std::size_t>(length));
            if (text.empty() || static_cast<std::size_t>(length) == target.size() ||
                text.find('\0') != std::string_view::npos) {
                throw SafeFilesError(Code::invalidName);
            }
            if (text.starts_with('/')) walked.resize(1);
            pushFront(text);
            continue;
        }
        if (!next.valid() && errno != ENOENT) throwForErrno(errno);
        if (!next.valid() && missing == MissingFolders::create) {
            if (::mkdirat(current, component.c_str(), 0700) != 0 && errno != EEXIST) throwForErrno(errno);
            next = openDirectoryComponent(current, component);
        }
        if (!next.valid()) throw SafeFilesError(Code::notFound, ENOENT);
        // Judged before we descend, as in openAbsoluteDirectory.
        if (!FileDescriptorSecurityPolicy::isTrustedAncestorDirectory(next.get(), owner)) {
            throw SafeFilesError(Code::unsafeObject);
        }
        walked.push_back(std::move(next));
    }
    return std::move(walked.back());
}

UniqueFd SafeFiles::openDirectoryAt(const UniqueFd& dir, std::string_view name) {
    requireName(name);
    UniqueFd fd = openDirectoryComponent(dir.get(), std::string(name));
    if (!fd.valid()) throw SafeFilesError(Code::notFound, ENOENT);
    if (!FileDescriptorSecurityPolicy::isPrivateDirectory(fd.get(), FileDescriptorSecurityPolicy::processUser())) {
        throw SafeFilesError(Code::unsafeObject);
    }
    return fd;
}

UniqueFd SafeFiles::ensureDirectoryAt(const UniqueFd& dir, std::string_view name, mode_t mode) {
    requireName(name);
    if ((mode & ~static_cast<mode_t>(S_IRWXU)) != 0) throw SafeFilesError(Code::unsafeObject);
    const std::string component(name);
    // Opened first, since the folder is nearly always there already; whatever is found,
    // made here or by someone else in between, is opened and judged like a new folder.
    UniqueFd fd = openDirectoryComponent(dir.get(), component);
    if (!fd.valid()) {
        if (::mkdirat(dir.get(), component.c_str(), mode) != 0 && errno != EEXIST) throwForErrno(errno);
        fd = openDirectoryComponent(dir.get(), component);
        if (!fd.valid()) throw SafeFilesError(Code::notFound, ENOENT);
    }
    if (!FileDescriptorSecurityPolicy::isPrivateDirectory(fd.get(), FileDescriptorSecurityPolicy::processUser())) {
        throw SafeFilesError(Code::unsafeObject);
    }
    return fd;
}

std::optional<UniqueFd> SafeFiles::openRegularFileIfExists(const UniqueFd& dir, std::string_view name) {
    FileIdentity judged;
    return openRegularFileIfExists(dir, name, judged);
}

std::optional<UniqueFd> SafeFiles::openRegularFileIfExists(const UniqueFd& dir, std::string_view name,
                                                           FileIdentity& judged) {
    requireName(name);
    const std::string component(name);
    UniqueFd fd(::openat(dir.get(), component.c_str(), kRegularFileFlags));
    if (!fd.valid()) {
        if (errno == ENOENT) return std::nullopt;
        throwForErrno(errno);
    }
    struct stat status {};
    if (!FileDescriptorSecurityPolicy::isPrivateRegularFile(fd.get(), FileDescriptorSecurityPolicy::processUser(),
                                                            status)) {
        throw SafeFilesError(Code::unsafeObject);
    }
    judged = FileIdentity::of(status);
    return fd;
}

FileIdentity SafeFiles::identityOf(const UniqueFd& file) {
    std::optional<FileIdentity> identity = FileIdentity::ofDescriptor(file);
    if (!identity) throw SafeFilesError(Code::ioFailure, errno);
    return *identity;
}

SecretBytes SafeFiles::readCapped(const UniqueFd& file, std::size_t cap) {
    const std::size_t limit = cap == SIZE_MAX ? cap : cap + 1;
    struct stat st {};
    std::size_t initial = 4096;
    if (::fstat(file.get(), &st) == 0 && st.st_size > 0) {
        initial = std::max(initial, static_cast<std::size_t>(st.st_size) + 1);
    }
    // The size is only a hint (the file may grow while we read); the cap is enforced on
    // what is actually read.
    SecretBytes buffer(std::min(initial, limit));
    std::size_t filled = 0;
    for (;;) {
        if (filled == buffer.size()) {
            if (filled == limit) break;
            SecretBytes larger(std::min(limit, std::max<std::size_t>(buffer.size() * 2, 1)));
            if (filled != 0) std::memcpy(larger.mutableBytes().data(), buffer.expose().data(), filled);
            buffer = std::move(larger);  // the old buffer is wiped as it goes
        }
        const ssize_t n = ::read(file.get(), buffer.mutableBytes().data() + filled, buffer.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw SafeFilesError(Code::ioFailure, errno);
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled > cap) throw SafeFilesError(Code::tooLarge);
    return SecretBytes::copyOf(buffer.expose().first(filled));
}

void SafeFiles::writeFileAtomically(const UniqueFd& dir, std::string_view name, std::span<const unsigned char> bytes,
                                    mode_t mode, ReplaceMode replaceMode,
                                    const std::optional<FileIdentity>& expectedCurrent,
                                    const ContentDigest& digestOf, FolderSync folderSync,
                                    const BeforeRename& beforeRename) {
    requireName(name);
    const std::string target(name);

    // Never an existing file: O_EXCL|O_NOFOLLOW refuses a name someone planted, and
    // 0600 keeps the bytes private while they are being written whatever mode ends up.
    std::string temporaryName;
    UniqueFd temporary;
    for (int attempt = 0; attempt < 16 && !temporary.valid(); ++attempt) {
        temporaryName = randomTemporaryName();
        temporary.reset(::openat(dir.get(), temporaryName.c_str(),
                                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!temporary.valid() && errno != EEXIST) throw SafeFilesError(Code::ioFailure, errno);
    }
    if (!temporary.valid()) throw SafeFilesError(Code::ioFailure, EEXIST);
    TemporaryFileGuard guard(dir, temporaryName);

    try {
        writeAll(temporary, bytes);
    } catch (const std::system_error& e) {
        throw SafeFilesError(Code::ioFailure, e.code().value());
    }
    // fchmod, not the creation mode: the umask must not decide the final permissions.
    if (::fchmod(temporary.get(), mode & 07777) != 0) throw SafeFilesError(Code::ioFailure, errno);
    if (::fsync(temporary.get()) != 0) throw SafeFilesError(Code::ioFailure, errno);
    if (beforeRename) beforeRename(temporary);

    if (replaceMode == ReplaceMode::replace) {
        // As late as possible before the rename, so a file swapped or rewritten since the
        // caller read it is not silently overwritten.
        if (expectedCurrent) requireUnchanged(dir, target, *expectedCurrent, digestOf);
        if (::renameat(dir.get(), temporaryName.c_str(), dir.get(), target.c_str()) != 0) {
            throw SafeFilesError(Code::ioFailure, errno);
        }
    } else {
        // The kernel checks for an existing name and renames in one step; a check
        // before a plain rename would leave a window for a racing add.
        if (::renameat2(dir.get(), temporaryName.c_str(), dir.get(), target.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST) throw SafeFilesError(Code::alreadyExists, errno);
            throw SafeFilesError(Code::ioFailure, errno);
        }
    }
    guard.dismiss();
    // The rename lives in the folder: without this fsync a power loss could bring the old
    // name back after the caller was told the write is done.
    if (folderSync == FolderSync::now) fsyncDirectory(dir);
}

bool SafeFiles::removeFileAt(const UniqueFd& dir, std::string_view name,
                             const std::optional<FileIdentity>& expectedCurrent,
                             const ContentDigest& digestOf) {
    requireName(name);
    const std::string target(name);
    if (expectedCurrent) {
        struct stat st {};
        if (::fstatat(dir.get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) return false;
        requireUnchanged(dir, target, *expectedCurrent, digestOf);
    }
    if (::unlinkat(dir.get(), target.c_str(), 0) != 0) {
        if (errno == ENOENT) return false;
        throw SafeFilesError(Code::ioFailure, errno);
    }
    fsyncDirectory(dir);
    return true;
}

}  // namespace hushwarden
