/*
 * Decides whether an open file is a platform program: a regular file owned by root, closed to
 * group and other writers, and reached through folders that are the same. identifierOf ties a
 * running file's inode to its reported path and returns the last path component as its identifier.
 * openResolved turns a path into an open regular file plus its link-free path, without judging
 * ownership. Both split paths with components and walk folder by folder on descriptors, so a link
 * swapped in along the way is refused.
 */
#include "platform/codesign/PlatformProgramPolicy.h"

#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/files/FileIdentity.h"

namespace hushwarden {

namespace {

constexpr mode_t kGroupOrOtherWrite = S_IWGRP | S_IWOTH;

bool isRootOwnedAndClosed(const struct stat& status) noexcept {
    return status.st_uid == 0 && (status.st_mode & kGroupOrOtherWrite) == 0;
}

// The components of an absolute path with no empty, "." or ".." component (a path the
// kernel reported, or realpath gave, has none). Nothing for anything else.
std::optional<std::vector<std::string_view>> components(std::string_view path) {
    if (path.size() < 2 || path.front() != '/') return std::nullopt;
    std::vector<std::string_view> parts;
    std::size_t start = 1;
    // The bound includes path.size() so that a trailing slash yields an empty last part and is
    // refused: in "/usr/" the second round starts at 5, the size. "/usr/bin" gives "usr" and
    // "bin". The parts are views into the caller's string, which must outlive them.
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos) {
            return std::nullopt;
        }
        parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

// Folders are expected without a trailing slash. "/usr/bin" accepts "/usr/bin/env" but neither
// "/usr/binary/x" nor "/usr/bin/" itself. This compares text only; ".." is ruled out by
// components.
bool isBelowFolder(std::string_view path, std::span<const std::string_view> folders) noexcept {
    for (std::string_view folder : folders) {
        if (path.size() > folder.size() + 1 && path.starts_with(folder) && path[folder.size()] == '/') return true;
    }
    return false;
}

// Walks from "/" to the folder holding the last component, every folder judged on its
// descriptor and none reached through a link. Returns that folder.
UniqueFd openTrustedParent(const std::vector<std::string_view>& parts) {
    UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) return UniqueFd();
    struct stat status{};
    if (::fstat(folder.get(), &status) != 0 || !isRootOwnedAndClosed(status)) return UniqueFd();
    // Stops before the last part: "/usr/bin/env" opens usr and then bin, while a single component
    // leaves "/" as the parent.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string name(parts[i]);
        // O_PATH with O_NOFOLLOW alone would yield a descriptor for a link itself; O_DIRECTORY
        // makes the open fail instead.
        UniqueFd next(::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid()) return UniqueFd();
        if (::fstat(next.get(), &status) != 0 || !S_ISDIR(status.st_mode) || !isRootOwnedAndClosed(status)) {
            return UniqueFd();
        }
        folder = std::move(next);
    }
    return folder;
}

}  // namespace

std::optional<std::string> PlatformProgramPolicy::identifierOf(const UniqueFd& file, std::string_view path,
                                                               bool mayBeUnlinked,
                                                               std::span<const std::string_view> folders) {
    struct stat running{};
    if (::fstat(file.get(), &running) != 0 || !S_ISREG(running.st_mode) || !isRootOwnedAndClosed(running)) {
        return std::nullopt;
    }
    if (!isBelowFolder(path, folders)) return std::nullopt;
    const auto parts = components(path);
    if (!parts) return std::nullopt;

    const UniqueFd parent = openTrustedParent(*parts);
    if (!parent.valid()) return std::nullopt;

    const std::string name(parts->back());
    struct stat named{};
    // Comparing inodes proves that the path still leads to the file already open. A link in its
    // place is looked at itself, so its inode does not match.
    const bool namesTheFile = ::fstatat(parent.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                              FileIdentity::of(named).sameInode(FileIdentity::of(running));
    // An upgrade renames a new file over the old one; processes started before keep the
    // old inode, which then has no link. It was root's file in root's folder, and root
    // alone could have replaced it.
    const bool replacedSinceStart = mayBeUnlinked && running.st_nlink == 0;
    // A file that was merely renamed keeps a link count of at least 1, so it gets no identifier
    // even when mayBeUnlinked is set.
    if (!namesTheFile && !replacedSinceStart) return std::nullopt;
    return name;
}

std::optional<PlatformProgramPolicy::OpenedProgram> PlatformProgramPolicy::openResolved(std::string_view path) {
    if (path.empty() || path.front() != '/') return std::nullopt;
    const std::string text(path);
    // With a null buffer realpath allocates the result, which has to be released with free.
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(text.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    std::string resolvedPath(resolved.get());
    const auto parts = components(resolvedPath);
    if (!parts) return std::nullopt;

    UniqueFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    // The path is walked again after realpath because a component could have become a link since.
    // A failed open leaves the descriptor invalid, which ends the loop.
    for (std::size_t i = 0; folder.valid() && i + 1 < parts->size(); ++i) {
        const std::string name((*parts)[i]);
        folder.reset(::openat(folder.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!folder.valid()) return std::nullopt;
    const std::string name(parts->back());
    UniqueFd file(::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status{};
    if (!file.valid() || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    // The parts are views into resolvedPath, so it may be moved only here, after their last use.
    return OpenedProgram{std::move(file), std::move(resolvedPath)};
}

}  // namespace hushwarden
