#include "core/ipc/ChosenFolders.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "core/ipc/SelectorFile.h"
#include "core/model/Unicode.h"
#include "platform/base/UniqueFd.h"
#include "platform/files/FolderLookup.h"

namespace hushwarden {

ChosenFolders::Likeness ChosenFolders::likeness(const ScopedDirectory& chosen, const ScopedDirectory& found) {
    const bool samePath = unicode::canonicallyEquivalent(chosen.canonicalPath, found.canonicalPath);
    const bool sameFolder = chosen.deviceID == found.deviceID && chosen.inode == found.inode;
    if (samePath && sameFolder) return Likeness::chosen;
    if (sameFolder) return Likeness::moved;
    return samePath ? Likeness::replaced : Likeness::unrelated;
}

namespace {

// The folder at a chosen path, as a shell that goes there finds itself: the kernel's path of
// the folder opened, with its device and inode. Links on the way are followed, as cd follows
// them; nothing when it cannot be looked at.
std::optional<ScopedDirectory> folderAt(const std::string& path, UniqueFd& opened) {
    opened = FolderLookup::openFolder(path);
    // A link where the folder was leads where a shell's cd would go: judged there. Refused
    // as not followed, it reads ELOOP, or ENOTDIR beside O_DIRECTORY.
    if (!opened.valid() && (errno == ELOOP || errno == ENOTDIR)) {
        opened.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!opened.valid()) return std::nullopt;
    struct stat status {};
    if (::fstat(opened.get(), &status) != 0) return std::nullopt;
    std::string kernelPath(PATH_MAX, '\0');
    const std::string link = "/proc/self/fd/" + std::to_string(opened.get());
    const ssize_t length = ::readlink(link.c_str(), kernelPath.data(), kernelPath.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= kernelPath.size()) return std::nullopt;
    kernelPath.resize(static_cast<std::size_t>(length));
    return ScopedDirectory(std::move(kernelPath), static_cast<std::uint64_t>(status.st_dev),
                           static_cast<std::uint64_t>(status.st_ino));
}

}  // namespace

std::vector<ChosenFolders::Finding> ChosenFolders::read(const std::string& name,
                                                        const std::vector<ScopedDirectory>& folders) {
    std::vector<Finding> findings;
    for (const ScopedDirectory& folder : folders) {
        UniqueFd opened;
        const std::optional<ScopedDirectory> found = folderAt(folder.canonicalPath, opened);
        if (!found) {
            if (!opened.valid() && (errno == ENOENT || errno == ENOTDIR)) {
                findings.push_back({folder.canonicalPath, Standing::gone});
            }
            continue;
        }
        switch (likeness(folder, *found)) {
            case Likeness::chosen: break;
            case Likeness::moved: findings.push_back({folder.canonicalPath, Standing::moved, found->canonicalPath}); continue;
            case Likeness::replaced:
            case Likeness::unrelated: findings.push_back({folder.canonicalPath, Standing::replaced}); continue;
        }
        const SelectorFile::Reading reading = SelectorFile::readIn(opened);
        const bool lists = reading.accepted() &&
                           std::find(reading.names.begin(), reading.names.end(), name) != reading.names.end();
        if (!lists) findings.push_back({folder.canonicalPath, Standing::notListing});
    }
    return findings;
}

ChosenFolders::ReleaseState ChosenFolders::releaseState(bool isActive, std::size_t folderCount,
                                                        std::span<const Finding> lacking) {
    if (!isActive) return ReleaseState::inactive;
    // A folder that releases it, or one that could not be read, may still release it.
    if (folderCount == 0 || lacking.size() != folderCount) return ReleaseState::active;
    const auto has = [&](Standing standing) {
        return std::any_of(lacking.begin(), lacking.end(), [&](const Finding& f) { return f.standing == standing; });
    };
    if (has(Standing::replaced)) return ReleaseState::folderReplaced;
    if (has(Standing::moved)) return ReleaseState::folderMoved;
    if (has(Standing::gone)) return ReleaseState::folderGone;
    return ReleaseState::notListed;
}

std::string_view ChosenFolders::statusWord(ReleaseState state) {
    switch (state) {
        case ReleaseState::active: return "Active";
        case ReleaseState::inactive: return "Inactive";
        case ReleaseState::notListed: return "Not listed";
        case ReleaseState::folderReplaced: return "Replaced";
        case ReleaseState::folderMoved: return "Moved";
        case ReleaseState::folderGone: return "Folder gone";
    }
    return "Active";
}

}  // namespace hushwarden
