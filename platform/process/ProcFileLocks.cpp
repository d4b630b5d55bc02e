#include "platform/process/ProcFileLocks.h"

#include <algorithm>
#include <charconv>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <system_error>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/base/SystemCalls.h"

namespace hushwarden {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
constexpr int kFileFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
// A descriptor's fdinfo is a few lines, one per lock on it beyond them.
constexpr std::size_t kFdInfoCap = 64 * 1024;
// The list of locks and the mount table grow with what the machine does; far past any real one.
constexpr std::size_t kTableCap = 16 * 1024 * 1024;

template <class Number>
std::optional<Number> number(std::string_view text, int base = 10) noexcept {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t begin = line.find_first_not_of(" \t", at);
        if (begin == std::string_view::npos) break;
        const std::size_t stop = std::min(line.find_first_of(" \t", begin), line.size());
        out.push_back(line.substr(begin, stop - begin));
        at = stop;
    }
    return out;
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const std::size_t stop = std::min(text.find('\n'), text.size());
        out.push_back(text.substr(0, stop));
        text.remove_prefix(std::min(stop + 1, text.size()));
    }
    return out;
}

// Nothing also when the read fails: a process that ends while it is read takes its files
// with it, which must not end a look over the others.
std::optional<std::string> readAt(int folder, const char* name, std::size_t cap) {
    const UniqueFd file(::openat(folder, name, kFileFlags));
    if (!file.valid()) return std::nullopt;
    try {
        std::string text = readAtMost(file, cap);
        if (text.size() > cap) return std::nullopt;
        return text;
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

// The value of a "name:\tvalue" line of an fdinfo text.
std::optional<std::string_view> fdInfoField(std::string_view text, std::string_view name) {
    for (const std::string_view line : lines(text)) {
        if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
            const std::vector<std::string_view> value = words(line.substr(name.size() + 1));
            if (value.size() == 1) return value.front();
        }
    }
    return std::nullopt;
}

// "fe:00" as a device; the list of locks gives it in hexadecimal, mountinfo in decimal.
std::optional<dev_t> device(std::string_view text, int base) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto major = number<std::uint32_t>(text.substr(0, colon), base);
    const auto minor = number<std::uint32_t>(text.substr(colon + 1), base);
    if (!major || !minor) return std::nullopt;
    return ::makedev(*major, *minor);
}

// The folder's entries, read through a copy of its descriptor (closedir closes the copy).
template <class Visit>
void forEachEntry(const UniqueFd& folder, Visit visit) {
    const int copy = ::fcntl(folder.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return;
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(copy), &::closedir);
    if (!listing) {
        ::close(copy);
        return;
    }
    while (const dirent* entry = ::readdir(listing.get())) {
        if (entry->d_name[0] != '.') visit(entry->d_name);
    }
}

}  // namespace

std::optional<FileLockEntry> parseFileLockLine(std::string_view line) noexcept {
    try {
        // "1: FLOCK  ADVISORY  WRITE 4242 fe:00:10953891 0 EOF"; a waiter's has "->" after the number.
        std::vector<std::string_view> fields = words(line);
        if (fields.size() < 6 || !fields[0].ends_with(':')) return std::nullopt;
        FileLockEntry entry;
        fields.erase(fields.begin());
        if (fields.front() == "->") {
            entry.waiting = true;
            fields.erase(fields.begin());
        }
        if (fields.size() < 5 || (fields[2] != "WRITE" && fields[2] != "READ")) return std::nullopt;
        entry.kind = std::string(fields[0]);
        entry.exclusive = fields[2] == "WRITE";
        const auto pid = number<std::int64_t>(fields[3]);
        const std::string_view id = fields[4];
        const std::size_t second = id.rfind(':');
        if (!pid || second == std::string_view::npos) return std::nullopt;
        const auto file = device(id.substr(0, second), 16);
        const auto inode = number<std::uint64_t>(id.substr(second + 1));
        if (!file || !inode) return std::nullopt;
        entry.pid = *pid;
        entry.device = *file;
        entry.inode = *inode;
        return entry;
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<dev_t> lockListDeviceOf(const UniqueFd& file) noexcept {
    try {
        const UniqueFd self(::open("/proc/self", kFolderFlags));
        const UniqueFd infos(::openat(self.get(), "fdinfo", kFolderFlags));
        if (!infos.valid()) return std::nullopt;
        const std::optional<std::string> info = readAt(infos.get(), std::to_string(file.get()).c_str(), kFdInfoCap);
        if (!info) return std::nullopt;
        const std::optional<std::string_view> mountId = fdInfoField(*info, "mnt_id");
        if (!mountId || !number<std::uint64_t>(*mountId)) return std::nullopt;
        const std::optional<std::string> mounts = readAt(self.get(), "mountinfo", kTableCap);
        if (!mounts) return std::nullopt;
        // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw": id, parent, device.
        for (const std::string_view line : lines(*mounts)) {
            const std::vector<std::string_view> fields = words(line);
            if (fields.size() >= 3 && fields[0] == *mountId) return device(fields[2], 10);
        }
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

ProcFileLocks::ProcFileLocks(const std::string& root) : root_(::open(root.c_str(), kFolderFlags)) {}

std::optional<std::vector<FileLockEntry>> ProcFileLocks::lockList() const noexcept {
    try {
        const std::optional<std::string> text = readAt(root_.get(), "locks", kTableCap);
        if (!text) return std::nullopt;
        std::vector<FileLockEntry> entries;
        for (const std::string_view line : lines(*text)) {
            if (auto entry = parseFileLockLine(line)) entries.push_back(std::move(*entry));
        }
        return entries;
    } catch (...) {
        return std::nullopt;
    }
}

std::vector<std::int32_t> ProcFileLocks::processIds() const {
    std::vector<std::int32_t> pids;
    if (!root_.valid()) return pids;
    forEachEntry(root_, [&](const char* name) {
        if (const auto pid = number<std::int32_t>(name); pid && *pid > 0) pids.push_back(*pid);
    });
    return pids;
}

std::optional<ProcessEntry> ProcFileLocks::process(std::int32_t pid) const noexcept {
    if (!root_.valid()) return std::nullopt;
    return ProcessEntry::openAt(root_.get(), pid);
}

std::vector<std::int32_t> ProcFileLocks::descendants(std::int32_t pid) const {
    std::vector<std::int32_t> found;
    if (!root_.valid()) return found;
    auto pids = [](std::string_view text, std::vector<std::int32_t>& into) {
        for (const std::string_view word : words(text)) {
            if (const auto child = number<std::int32_t>(word); child && *child > 0) into.push_back(*child);
        }
    };
    // Each thread lists the children it forked; the main thread's list is there whenever
    // the kernel keeps them at all.
    const std::string own = std::to_string(pid);
    if (readAt(root_.get(), (own + "/task/" + own + "/children").c_str(), kTableCap)) {
        std::vector<std::int32_t> queue{pid};
        for (std::size_t next = 0; next < queue.size(); ++next) {
            const UniqueFd tasks(::openat(root_.get(), (std::to_string(queue[next]) + "/task").c_str(), kFolderFlags));
            if (!tasks.valid()) continue;
            forEachEntry(tasks, [&](const char* task) {
                std::vector<std::int32_t> children;
                if (auto text = readAt(tasks.get(), (std::string(task) + "/children").c_str(), kTableCap)) pids(*text, children);
                // A pid that passed to another process while the lists were read could lead back.
                for (const std::int32_t child : children) {
                    if (child != pid && std::find(queue.begin(), queue.end(), child) == queue.end()) queue.push_back(child);
                }
            });
        }
        found.assign(queue.begin() + 1, queue.end());
    } else {
        // Every process's parent, one stat each: far less than its descriptors.
        std::vector<std::pair<std::int32_t, std::int32_t>> parents;
        for (const std::int32_t each : processIds()) {
            const auto text = readAt(root_.get(), (std::to_string(each) + "/stat").c_str(), kFdInfoCap);
            if (!text) continue;
            if (const auto stat = parseProcStat(*text); stat && stat->pid == each) parents.emplace_back(stat->parentPid, each);
        }
        std::sort(parents.begin(), parents.end());
        std::vector<std::int32_t> frontier{pid};
        while (!frontier.empty()) {
            const std::int32_t parent = frontier.back();
            frontier.pop_back();
            auto [begin, end] = std::equal_range(parents.begin(), parents.end(), std::pair{parent, 0},
                                                 [](const auto& a, const auto& b) { return a.first < b.first; });
            for (auto at = begin; at != end; ++at) {
                if (at->second == pid || std::find(found.begin(), found.end(), at->second) != found.end()) continue;
                found.push_back(at->second);
                frontier.push_back(at->second);
            }
        }
    }
    return found;
}

std::vector<FileLockEntry> ProcFileLocks::descriptorLocks(const ProcessEntry& process) {
    std::vector<FileLockEntry> locks;
    // Only fdinfo, which the kernel writes from what it keeps of the open file: the "fd"
    // links beside it lead into the files themselves. Read from the folder given; false when
    // it lists no descriptor.
    const auto readInfos = [&](const UniqueFd& infos) {
        bool any = false;
        forEachEntry(infos, [&](const char* name) {
            any = true;
            const std::optional<std::string> info = readAt(infos.get(), name, kFdInfoCap);
            if (!info) return;
            for (std::string_view line : lines(*info)) {
                if (!line.starts_with("lock:")) continue;
                line.remove_prefix(5);
                if (auto entry = parseFileLockLine(line)) locks.push_back(std::move(*entry));
            }
        });
        return any;
    };
    const UniqueFd infos(::openat(process.directory().get(), "fdinfo", kFolderFlags));
    if (infos.valid() && readInfos(infos)) return locks;
    // A process whose main thread has ended lists no descriptor of its own, though its other
    // threads (one waiting in a share that stopped answering) keep the table open: each
    // thread's folder shows it. They share one table; the first that lists one says it.
    const UniqueFd tasks(::openat(process.directory().get(), "task", kFolderFlags));
    if (!tasks.valid()) return locks;
    bool found = false;
    forEachEntry(tasks, [&](const char* task) {
        if (found) return;
        const UniqueFd threadInfos(::openat(tasks.get(), (std::string(task) + "/fdinfo").c_str(), kFolderFlags));
        if (threadInfos.valid()) found = readInfos(threadInfos);
    });
    return locks;
}

}  // namespace hushwarden
