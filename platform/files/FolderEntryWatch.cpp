#include "platform/files/FolderEntryWatch.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hushwarden {

namespace {

// What changes an entry as a reader sees it, and what moves the folder itself. No IN_OPEN or
// IN_ACCESS: reading the entry again must not wake its reader again. IN_DONT_FOLLOW and
// IN_ONLYDIR: a link put where a folder was is no folder to watch, and the ancestor's watch
// sees it come.
constexpr std::uint32_t watchedEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                        IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW |
                                        IN_EXCL_UNLINK;
// A folder above a watched one: only its own move or removal concerns a reader. Added to
// what the folder is watched for already (it may be a watched folder itself).
constexpr std::uint32_t ancestorEvents = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW | IN_MASK_ADD;
// The folder itself went, its file system was unmounted, the kernel dropped the watch or
// lost events: what was watched is no longer what the reader reads.
constexpr std::uint32_t watchLost = IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED | IN_Q_OVERFLOW;

// "/a/b/" and "/a/b" are one folder; "/" stays itself.
std::string withoutTrailingSlashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

}  // namespace

// One arm's additions to an instance, wherever the instance was made.
class FolderEntryWatch::Adder final {
public:
    Adder(int instance, std::size_t watchLimit) : instance_(instance), watchesLeft_(watchLimit) {}

    void watchFolder(std::string folder, std::string_view entryName);
    [[nodiscard]] Added take() { return std::move(added_); }
    [[nodiscard]] bool empty() const noexcept { return added_.names.empty(); }

private:
    void watchAncestors(std::string below);
    // `missing`: nothing, or no folder, at the path; `refused`: the kernel will not watch it.
    enum class Outcome { watched, missing, refused };
    // For the name's changes in the folder, or, without a name, for the folder's own move or
    // removal only.
    Outcome addWatch(const std::string& path, std::string_view name);

    int instance_;
    std::size_t watchesLeft_;
    Added added_;
    // The folders above watched ones asked for in this arm.
    std::set<std::string> ancestorsAsked_;
};

bool FolderEntryWatch::isEntryName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

UniqueFd FolderEntryWatch::newInstance() { return UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)); }

FolderEntryWatch FolderEntryWatch::arm(const std::vector<std::string>& folders, std::string_view entryName,
                                       std::size_t watchLimit,
                                       const std::function<void(const std::string&)>& reaching) {
    FolderEntryWatch watch;
    if (folders.empty() || !isEntryName(entryName)) return watch;
    watch.inotify_ = newInstance();
    if (!watch.inotify_.valid()) {
        watch.limited_ = true;
        return watch;
    }
    Adder adder(watch.inotify_.get(), watchLimit);
    for (const std::string& folder : folders) {
        if (reaching) reaching(folder);
        adder.watchFolder(folder, entryName);
    }
    return adopt(std::move(watch.inotify_), {adder.take()}, true);
}

FolderEntryWatch::Added FolderEntryWatch::addTo(int instance, const std::vector<std::string>& folders,
                                                std::string_view entryName, std::size_t watchLimit) {
    if (!isEntryName(entryName)) return {};
    Adder adder(instance, watchLimit);
    for (const std::string& folder : folders) adder.watchFolder(folder, entryName);
    return adder.take();
}

FolderEntryWatch FolderEntryWatch::adopt(UniqueFd instance, const std::vector<Added>& added, bool complete) {
    FolderEntryWatch watch;
    watch.limited_ = !complete || !instance.valid();
    for (const Added& part : added) {
        watch.limited_ = watch.limited_ || part.limited;
        // Hands that watched a folder in common were given the one watch twice.
        for (const auto& [wd, names] : part.names) {
            std::vector<std::string>& kept = watch.names_[wd];
            for (const std::string& name : names) {
                if (std::find(kept.begin(), kept.end(), name) == kept.end()) kept.push_back(name);
            }
        }
    }
    if (!watch.names_.empty()) watch.inotify_ = std::move(instance);
    return watch;
}

FolderEntryWatch::Adder::Outcome FolderEntryWatch::Adder::addWatch(const std::string& path, std::string_view name) {
    int wd = -1;
    if (watchesLeft_ == 0) {
        errno = ENOSPC;
    } else {
        wd = ::inotify_add_watch(instance_, path.c_str(), name.empty() ? ancestorEvents : watchedEvents);
    }
    if (wd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return Outcome::missing;
        if (errno == ENOSPC || errno == ENOMEM) added_.limited = true;
        return Outcome::refused;
    }
    // The kernel gives a folder watched before its watch again: only a new one counts.
    const auto [known, fresh] = added_.names.try_emplace(wd);
    if (fresh && watchesLeft_ != SIZE_MAX) --watchesLeft_;
    std::vector<std::string>& names = known->second;
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
    return Outcome::watched;
}

void FolderEntryWatch::Adder::watchAncestors(std::string below) {
    while (below != "/") {
        const std::size_t slash = below.rfind('/');
        const std::string parent = slash == 0 ? std::string("/") : below.substr(0, slash);
        if (parent == "/") return;  // the root neither moves nor goes
        // Folders share what is above them: each is asked for once an arm, and what is above
        // one asked for already has been asked for with it.
        if (!ancestorsAsked_.insert(parent).second) return;
        // A link in the path is no folder to watch: its parent tells when it is replaced.
        if (addWatch(parent, {}) == Outcome::missing) {
            const std::size_t up = parent.rfind('/');
            (void)addWatch(up == 0 ? std::string("/") : parent.substr(0, up), parent.substr(up + 1));
        }
        below = parent;
    }
}

void FolderEntryWatch::Adder::watchFolder(std::string folder, std::string_view entryName) {
    folder = withoutTrailingSlashes(std::move(folder));
    if (folder.empty() || folder.front() != '/' || folder.find('\0') != std::string::npos) return;
    // A few passes at most: each one starts again only because a folder further down came
    // while the last one looked.
    for (int pass = 0; pass < 8; ++pass) {
        std::string at = folder;
        std::string next(entryName);
        Outcome added = addWatch(at, next);
        while (added == Outcome::missing && at != "/") {
            const std::size_t slash = at.rfind('/');
            next = at.substr(slash + 1);
            at = slash == 0 ? std::string("/") : at.substr(0, slash);
            added = addWatch(at, next);
        }
        if (added == Outcome::watched) watchAncestors(at);
        if (added != Outcome::watched || next == entryName) return;
        // The next folder down may have come between the look that missed it and the watch
        // that now waits for it: then it is watched itself, on the next pass.
        struct stat st {};
        const std::string below = at == "/" ? "/" + next : at + "/" + next;
        if (::lstat(below.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    }
}

bool FolderEntryWatch::takeEvents() {
    if (!inotify_.valid()) return false;
    bool concerns = false;
    alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
        const ssize_t got = ::read(inotify_.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return concerns;
        // An error, or an end where there is none: nothing more can be learned from it.
        if (got <= 0) return true;
        for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
            inotify_event event {};
            std::memcpy(&event, buffer + at, sizeof event);
            const char* nameStart = buffer + at + sizeof(inotify_event);
            at += sizeof(inotify_event) + event.len;
            if ((event.mask & watchLost) != 0) {
                concerns = true;
                if ((event.mask & IN_IGNORED) != 0) names_.erase(event.wd);
                continue;
            }
            if (event.len == 0) continue;
            const std::string_view name(nameStart, ::strnlen(nameStart, event.len));
            const auto watched = names_.find(event.wd);
            if (watched != names_.end() &&
                std::find(watched->second.begin(), watched->second.end(), name) != watched->second.end()) {
                concerns = true;
            }
        }
    }
}

}  // namespace hushwarden
