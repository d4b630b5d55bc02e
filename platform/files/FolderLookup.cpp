/*
 * Opens folders by absolute path and tells which paths would mean something else in another
 * process. openSameFolder builds on openFolder and compares the identity of the descriptor it got,
 * so a rename after the open cannot change the answer. leadsIntoProcessOwnView walks a path by
 * hand, link by link, and puts each step to namesProcessOwnView. Nothing is kept between calls;
 * failures to open are told through errno.
 */
#include "platform/files/FolderLookup.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <deque>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace hushwarden {

namespace {

// The path itself, or anything below it.
bool isAtOrBelow(std::string_view path, std::string_view folder) noexcept {
    // The character after the prefix decides: "/proc/1" has a slash there and is below "/proc",
    // while "/processes" has an "e" and is not.
    if (!path.starts_with(folder)) return false;
    return path.size() == folder.size() || path[folder.size()] == '/';
}

// The components of a path, in order; empty ones and "." dropped.
void pushComponents(std::string_view path, std::deque<std::string>& into, bool atFront) {
    // Collected apart first, so that inserting at the front keeps their order: "a/b" put before
    // "c" gives a, b, c. ".." is kept, since only the walk knows what its parent is.
    std::deque<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, slash - start);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        start = slash + 1;
    }
    if (atFront) {
        into.insert(into.begin(), parts.begin(), parts.end());
    } else {
        into.insert(into.end(), parts.begin(), parts.end());
    }
}

// As many links as the kernel follows in one lookup before it gives up (ELOOP).
constexpr int kMaximumLinks = 40;

}  // namespace

UniqueFd FolderLookup::openFolder(std::string_view absolutePath) {
    // A NUL would end the text early for the kernel, which would then open a shorter path than the
    // one given.
    if (!absolutePath.starts_with('/') || absolutePath.find('\0') != std::string_view::npos) {
        errno = EINVAL;
        return UniqueFd();
    }
    const std::string path(absolutePath);
    UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return folder;
}

UniqueFd FolderLookup::openSameFolder(std::string_view absolutePath, std::uint64_t device, std::uint64_t inode) {
    UniqueFd folder = openFolder(absolutePath);
    if (!folder.valid()) return folder;
    struct stat status {};
    if (::fstat(folder.get(), &status) != 0) return UniqueFd();
    // Both numbers are needed: an inode is unique only within its device.
    if (!S_ISDIR(status.st_mode) || static_cast<std::uint64_t>(status.st_dev) != device ||
        static_cast<std::uint64_t>(status.st_ino) != inode) {
        // Closed before errno is set, since closing may change errno.
        folder.reset();
        errno = ESTALE;
    }
    return folder;
}

bool FolderLookup::namesProcessOwnView(std::string_view standardizedPath) noexcept {
    constexpr std::array<std::string_view, 5> kProcessOwn{"/proc", "/dev/fd", "/dev/stdin", "/dev/stdout",
                                                          "/dev/stderr"};
    for (const std::string_view folder : kProcessOwn) {
        if (isAtOrBelow(standardizedPath, folder)) return true;
    }
    return false;
}

bool FolderLookup::leadsIntoProcessOwnView(std::string_view standardizedPath) {
    if (namesProcessOwnView(standardizedPath)) return true;
    if (!standardizedPath.starts_with('/') || standardizedPath.find('\0') != std::string_view::npos) return false;
    std::deque<std::string> remaining;
    pushComponents(standardizedPath, remaining, false);
    // The part walked so far, free of links, so that ".." in a link's text is its parent.
    std::string walked;
    int links = 0;
    while (!remaining.empty()) {
        const std::string part = std::move(remaining.front());
        remaining.pop_front();
        if (part == "..") {
            // At the root `walked` is empty and rfind finds nothing; the minimum then keeps it
            // empty, so ".." at the root stays there as it does for the kernel.
            walked.resize(std::min(walked.rfind('/'), walked.size()));
            continue;
        }
        const std::string next = walked + "/" + part;
        // Asked before the disk is: once the text is under /proc the answer is known, and no link
        // in there has to be followed.
        if (namesProcessOwnView(next)) return true;
        struct stat status {};
        if (::lstat(next.c_str(), &status) != 0) return false;
        if (!S_ISLNK(status.st_mode)) {
            // A file with names still to come leads nowhere; as the last component it is fine.
            if (!S_ISDIR(status.st_mode) && !remaining.empty()) return false;
            walked = next;
            continue;
        }
        // Ends loops: a link to itself comes round until the 41st link gives up.
        if (++links > kMaximumLinks) return false;
        std::string target(PATH_MAX, '\0');
        const ssize_t length = ::readlink(next.c_str(), target.data(), target.size());
        // readlink cuts a long text without saying so, so a full buffer counts as a failure.
        if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return false;
        target.resize(static_cast<std::size_t>(length));
        if (target.starts_with('/')) walked.clear();
        // The link's text goes before what is left. With "/a/link/sub" and a link to "../x",
        // `walked` is "/a" and the rest becomes "..", "x", "sub", which ends at "/x/sub". An
        // absolute text starts again from the root.
        pushComponents(target, remaining, true);
    }
    return false;
}

}  // namespace hushwarden
