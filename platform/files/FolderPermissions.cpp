/*
 * Finds folders of this user whose mode grants anything to the group or to others.
 * foldersOpenToOthers opens the root once and reaches each listed folder from that descriptor,
 * name by name, then looks one level further where a name test is given; modeOpenToOthers asks the
 * same of a single folder. Modes are read from open descriptors, not from paths. What cannot be
 * opened or belongs to someone else is left out, so an empty answer does not prove that everything
 * is closed.
 */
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
// to look through.
constexpr std::size_t kMaximumEntries = 256;

// O_NOFOLLOW refuses a link only as the last name of a path, which is why folders below the root
// are opened one name at a time.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// The folder's mode when it is a folder of this user's own; nothing otherwise.
std::optional<mode_t> ownFolderMode(const UniqueFd& folder) {
    struct stat status {};
    if (::fstat(folder.get(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
    if (status.st_uid != FileDescriptorSecurityPolicy::processUser()) return std::nullopt;
    // Drops the file type and keeps the permission, set-id and sticky bits: 040750 becomes 0750.
    return status.st_mode & 07777;
}

// One bit is enough: 0710 counts for the group's search bit, while 0700 and 01700 do not.
bool opensToOthers(mode_t mode) { return (mode & (S_IRWXG | S_IRWXO)) != 0; }

std::optional<mode_t> modeIfOpenToOthers(const UniqueFd& folder) {
    const std::optional<mode_t> mode = ownFolderMode(folder);
    if (!mode || !opensToOthers(*mode)) return std::nullopt;
    return mode;
}

struct ListingCloser {
    void operator()(DIR* listing) const noexcept { ::closedir(listing); }
};

// Only names that may be folders, sorted so that the result does not hang on the order of the
// listing. A folder that cannot be listed gives no names, the same as an empty one.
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
        // Some file systems leave the type unknown; such a name is kept, and the caller's open
        // with O_DIRECTORY settles it. Links have a type of their own and are dropped here.
        if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
        // Past the limit the rest is ignored, not treated as an error; which names are kept then
        // follows the listing's order, since sorting comes after.
        if (names.size() == kMaximumEntries) break;
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The folder at `relative` below root, reached one name at a time, each one this user's
// own folder; nothing when one is not.
std::optional<UniqueFd> ownFolderBelow(const UniqueFd& root, std::string_view relative) {
    // A copy, so that the walk can let go of each folder as it moves on while the root stays open
    // for the next one. An empty `relative` returns this copy.
    UniqueFd current(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
    if (!current.valid()) return std::nullopt;
    while (!relative.empty()) {
        const std::size_t slash = relative.find('/');
        const std::string name(relative.substr(0, slash));
        relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
        // Keeps the walk below the root: ".." would climb out, and an empty name comes from a
        // leading or doubled slash. One slash at the end passes, because nothing is left after it.
        if (name.empty() || name == "." || name == "..") return std::nullopt;
        // Opened from the folder already held, so renaming something higher up meanwhile cannot
        // lead the walk elsewhere.
        UniqueFd next(::openat(current.get(), name.c_str(), kFolderFlags));
        if (!next.valid() || !ownFolderMode(next)) return std::nullopt;
        current = std::move(next);
    }
    return current;
}

}  // namespace

std::vector<FolderPermissions::OpenFolder> FolderPermissions::foldersOpenToOthers(const std::string& root,
                                                                                  std::span<const Read> folders) {
    std::vector<OpenFolder> found;
    try {
        if (!root.starts_with('/')) return found;
        const UniqueFd rootFolder(::open(root.c_str(), kFolderFlags));
        if (!rootFolder.valid() || !ownFolderMode(rootFolder)) return found;
        // Without its trailing slashes, "/data/" and "cache" join to "/data/cache", and the same
        // folder always gets the same text, which the check for repeats relies on.
        std::string rootPath = root;
        while (rootPath.size() > 1 && rootPath.ends_with('/')) rootPath.pop_back();
        // Two reads may reach the same folder, one by its path and one by a name test; it is
        // reported once, with the mode seen first.
        const auto note = [&found](std::string path, const UniqueFd& folder) {
            const std::optional<mode_t> mode = modeIfOpenToOthers(folder);
            if (!mode) return;
            const bool named = std::any_of(found.begin(), found.end(), [&](const OpenFolder& f) { return f.path == path; });
            if (!named) found.push_back({std::move(path), *mode});
        };
        for (const Read& read : folders) {
            const std::optional<UniqueFd> folder = ownFolderBelow(rootFolder, read.relativePath);
            // A folder not made yet, or not this user's, does not keep the others from being
            // looked at.
            if (!folder) continue;
            const std::string path = read.relativePath.empty() ? rootPath : rootPath + "/" + std::string(read.relativePath);
            note(path, *folder);
            if (read.alsoFoldersNamed == nullptr) continue;
            for (const std::string& name : folderNames(*folder)) {
                if (!read.alsoFoldersNamed(name)) continue;
                // The name may have changed hands since the listing, so the folder is opened
                // without following a link and judged on its descriptor.
                const UniqueFd inside(::openat(folder->get(), name.c_str(), kFolderFlags));
                if (inside.valid()) note(path + "/" + name, inside);
            }
        }
    } catch (...) {
        // Out of memory: what was found so far.
    }
    return found;
}

// No value covers several cases: a relative path, a folder that does not open, one of another
// user, or one closed to others. A caller cannot tell them apart.
std::optional<mode_t> FolderPermissions::modeOpenToOthers(const std::string& folder) noexcept {
    if (!folder.starts_with('/')) return std::nullopt;
    const UniqueFd opened(::open(folder.c_str(), kFolderFlags));
    if (!opened.valid()) return std::nullopt;
    return modeIfOpenToOthers(opened);
}

}  // namespace hushwarden
