#include "platform/files/FolderPermissions.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/files/FileDescriptorSecurityPolicy.h"

namespace hushwarden {

namespace {

// The data folders hold a handful of entries each; a folder with more is not one of ours
// to walk through.
constexpr std::size_t kMaximumEntries = 256;
constexpr int kLevelsBelowRoot = 2;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

std::optional<mode_t> modeIfOpenToOthers(const UniqueFd& folder) {
    struct stat status {};
    if (::fstat(folder.get(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
    if (status.st_uid != FileDescriptorSecurityPolicy::processUser() || (status.st_mode & (S_IRWXG | S_IRWXO)) == 0) {
        return std::nullopt;
    }
    return status.st_mode & 07777;
}

struct ListingCloser {
    void operator()(DIR* listing) const noexcept { ::closedir(listing); }
};

std::vector<std::string> folderNames(const UniqueFd& folder) {
    std::vector<std::string> names;
    // The listing reads through a copy of the descriptor, which closedir closes.
    const int copy = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return names;
    const std::unique_ptr<DIR, ListingCloser> listing(::fdopendir(copy));
    if (!listing) {
        ::close(copy);
        return names;
    }
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string name(entry->d_name);
        if (name == "." || name == "..") continue;
        if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
        if (names.size() == kMaximumEntries) break;
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<std::string> firstBelow(const UniqueFd& folder, const std::string& path, int levels) {
    if (modeIfOpenToOthers(folder)) return path;
    if (levels == 0) return std::nullopt;
    for (const std::string& name : folderNames(folder)) {
        const UniqueFd below(::openat(folder.get(), name.c_str(), kFolderFlags));
        if (!below.valid()) continue;
        if (auto found = firstBelow(below, path + "/" + name, levels - 1)) return found;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> FolderPermissions::firstFolderOpenToOthers(const std::string& root) {
    try {
        if (!root.starts_with('/')) return std::nullopt;
        const UniqueFd folder(::open(root.c_str(), kFolderFlags));
        if (!folder.valid()) return std::nullopt;
        std::string path = root;
        while (path.size() > 1 && path.ends_with('/')) path.pop_back();
        return firstBelow(folder, path, kLevelsBelowRoot);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<mode_t> FolderPermissions::modeOpenToOthers(const std::string& folder) noexcept {
    if (!folder.starts_with('/')) return std::nullopt;
    const UniqueFd opened(::open(folder.c_str(), kFolderFlags));
    if (!opened.valid()) return std::nullopt;
    return modeIfOpenToOthers(opened);
}

}  // namespace hushwarden
