#include "platform/files/FolderLookup.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

namespace hushwarden {

namespace {

// The path itself, or anything below it.
bool isAtOrBelow(std::string_view path, std::string_view folder) noexcept {
    if (!path.starts_with(folder)) return false;
    return path.size() == folder.size() || path[folder.size()] == '/';
}

}  // namespace

UniqueFd FolderLookup::openFolder(std::string_view absolutePath) {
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
    if (!S_ISDIR(status.st_mode) || static_cast<std::uint64_t>(status.st_dev) != device ||
        static_cast<std::uint64_t>(status.st_ino) != inode) {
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

}  // namespace hushwarden
