#include "core/ipc/LocalAgentObstacle.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hushwarden {

// Plain paths, not the descriptor walk the listener itself takes: a look here decides only
// which sentence a person reads, and the start that follows judges everything again.
LocalAgentObstacle LocalAgentObstacle::find(std::string_view folderPath,
                                            std::initializer_list<std::string_view> socketNames) {
    if (folderPath.empty() || folderPath.front() != '/') return {};
    const uid_t user = ::getuid();
    // Each folder from the top, as the listener walks them.
    std::string walked;
    std::size_t from = 1;
    while (from <= folderPath.size()) {
        std::size_t end = folderPath.find('/', from);
        if (end == std::string_view::npos) end = folderPath.size();
        if (end > from) {
            const std::string parent = walked.empty() ? std::string("/") : walked;
            walked += '/';
            walked.append(folderPath.substr(from, end - from));
            const bool last = end == folderPath.size();
            struct stat status {};
            if (::fstatat(AT_FDCWD, walked.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT) return {};
                // Missing folders are made: only a parent that takes no new entry stops that.
                if (::faccessat(AT_FDCWD, parent.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
                    return {Kind::folderNotWritable, parent};
                }
                return {};
            }
            if (!S_ISDIR(status.st_mode)) return {Kind::folderNotPrivate, walked};
            const bool othersWrite = (status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0;
            if (last ? status.st_uid != user : ((status.st_uid != 0 && status.st_uid != user) || othersWrite)) {
                return {Kind::folderNotPrivate, walked};
            }
        }
        from = end + 1;
    }
    const std::string folder = walked.empty() ? std::string("/") : walked;
    // The listener makes the folder its owner's alone, and then writable for that owner,
    // unless the file system itself takes nothing.
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) != 0 && errno == EROFS) {
        return {Kind::folderNotWritable, folder};
    }
    for (const std::string_view name : socketNames) {
        const std::string path = folder + "/" + std::string(name);
        struct stat status {};
        if (::fstatat(AT_FDCWD, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode)) {
            return {Kind::folderAtSocket, path};
        }
    }
    return {};
}

}  // namespace hushwarden
