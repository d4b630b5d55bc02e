#include "platform/process/MountTable.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <fcntl.h>
#include <iterator>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "platform/base/UniqueFd.h"

namespace hushwarden {

namespace {

// A mount point as mountinfo writes it: a space, tab, line feed or backslash as a backslash
// and three octal digits.
std::string unescaped(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t at = 0; at < field.size(); ++at) {
        const auto octal = [&](std::size_t k) { return field[k] >= '0' && field[k] <= '7'; };
        if (field[at] == '\\' && at + 3 < field.size() && octal(at + 1) && octal(at + 2) && octal(at + 3)) {
            out += static_cast<char>(((field[at + 1] - '0') << 6) | ((field[at + 2] - '0') << 3) | (field[at + 3] - '0'));
            at += 3;
            continue;
        }
        out += field[at];
    }
    return out;
}

// File systems whose names the kernel reads from a disk or from memory. Kept to those known:
// one of an unknown type may be a share, and a readlink there could wait on its server.
bool isLocalType(std::string_view type) {
    static constexpr std::string_view local[] = {
        // Disks, and layers of them.
        "ext2", "ext3", "ext4", "xfs", "btrfs", "f2fs", "jfs", "reiserfs", "nilfs2", "bcachefs", "zfs", "vfat",
        "msdos", "exfat", "ntfs3", "hfs", "hfsplus", "udf", "iso9660", "squashfs", "erofs",
        // Memory and the kernel's own.
        "tmpfs", "ramfs", "devtmpfs", "proc", "sysfs", "devpts", "cgroup", "cgroup2", "securityfs", "debugfs",
        "tracefs", "pstore", "efivarfs", "bpf", "mqueue", "hugetlbfs", "configfs", "binfmt_misc", "fusectl", "nsfs",
    };
    return std::find(std::begin(local), std::end(local), type) != std::end(local);
}

// The file system's type: the field of a mountinfo line's rest after its mount point that
// follows the lone "-" ending the optional fields.
std::string_view typeAfter(std::string_view rest) {
    const auto take = [](std::string_view& text) {
        const std::size_t space = text.find(' ');
        const std::string_view field = text.substr(0, space);
        text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
        return field;
    };
    while (!rest.empty()) {
        if (take(rest) == "-") return take(rest);
    }
    return {};
}

// The whole table from its start; nothing when it cannot be read or is larger than any a
// person's session holds.
std::optional<std::string> wholeTable(int file) {
    if (::lseek(file, 0, SEEK_SET) != 0) return std::nullopt;
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(file, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > 16U * 1024U * 1024U) return std::nullopt;
    }
    return text;
}

// The table current() keeps for the process, with the descriptor the kernel marks once the
// table changes, the mount namespace it was read in and the process that opened it.
struct KeptTable {
    std::mutex mutex;
    UniqueFd file;
    ino_t space = 0;
    pid_t opener = 0;
    std::shared_ptr<const MountTable> table;
};

KeptTable& keptTable() {
    static KeptTable* kept = new KeptTable();  // never destroyed: a pool's thread may look at the end
    return *kept;
}

}  // namespace

MountTable MountTable::parse(std::string_view text, LinkReader readLink) {
    MountTable table;
    table.readLink_ = readLink ? std::move(readLink) : LinkReader(&::readlink);
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        // mount id, parent id, major:minor, root, mount point, ...
        std::string_view fields[5];
        std::string_view rest = line;
        bool whole = true;
        for (std::string_view& field : fields) {
            const std::size_t space = rest.find(' ');
            if (space == std::string_view::npos && &field != &fields[4]) {
                whole = false;
                break;
            }
            field = rest.substr(0, space);
            rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        }
        if (!whole) continue;
        const std::size_t colon = fields[2].find(':');
        if (colon == std::string_view::npos) continue;
        unsigned int major = 0;
        unsigned int minor = 0;
        const std::string_view majorText = fields[2].substr(0, colon);
        const std::string_view minorText = fields[2].substr(colon + 1);
        const auto [majorEnd, majorError] = std::from_chars(majorText.data(), majorText.data() + majorText.size(), major);
        const auto [minorEnd, minorError] = std::from_chars(minorText.data(), minorText.data() + minorText.size(), minor);
        if (majorError != std::errc() || minorError != std::errc() || majorEnd != majorText.data() + majorText.size() ||
            minorEnd != minorText.data() + minorText.size()) {
            continue;
        }
        std::string point = unescaped(fields[4]);
        if (!point.starts_with('/')) continue;
        // Later lines are later mounts: one mounted over another at the same point hides it.
        table.byPoint_.insert_or_assign(point, table.mounts_.size());
        table.mounts_.push_back(
            {std::move(point), static_cast<std::uint64_t>(::makedev(major, minor)), isLocalType(typeAfter(rest))});
    }
    return table;
}

MountTable MountTable::read() {
    const UniqueFd file(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return {};
    const std::optional<std::string> text = wholeTable(file.get());
    return text ? parse(*text) : MountTable();
}

std::shared_ptr<const MountTable> MountTable::current() {
    KeptTable& kept = keptTable();
    const std::lock_guard lock(kept.mutex);
    // The namespace first: a process that entered another since reads that one's table.
    struct stat space {};
    const ino_t namespaceNow = ::stat("/proc/self/ns/mnt", &space) == 0 ? space.st_ino : 0;
    // A copy of the process (fork) shares the open table with its parent, and whichever of
    // the two polls first takes the kernel's mark: each process opens its own.
    const pid_t self = ::getpid();
    const bool own = kept.file.valid() && kept.opener == self && namespaceNow == kept.space;
    bool stale = !kept.table || !own || namespaceNow == 0;
    if (!stale) {
        // The kernel marks the open table with POLLPRI once a mount or unmount changed it
        // since the last poll (a change during the reading below is told at the next one).
        pollfd changed{.fd = kept.file.get(), .events = POLLPRI, .revents = 0};
        const int ready = ::poll(&changed, 1, 0);
        stale = ready != 0;
    }
    if (!stale) return kept.table;
    if (!own) {
        kept.file = UniqueFd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
        kept.space = namespaceNow;
        kept.opener = self;
    }
    std::optional<std::string> text;
    if (kept.file.valid()) text = wholeTable(kept.file.get());
    if (!text) {
        // Not kept: the next look tries again.
        kept.file.reset();
        kept.table.reset();
        return std::make_shared<const MountTable>();
    }
    kept.table = std::make_shared<const MountTable>(parse(*text));
    return kept.table;
}

const MountTable::Mount* MountTable::holderOf(std::string_view folder) const {
    if (!folder.starts_with('/')) return nullptr;
    // The longest leading run of the folder's steps that is a mount point (/a is not below
    // /ab): each run that ends at a step's end looked up, from the whole folder back to "/".
    for (std::size_t length = folder.size(); length > 0; length = folder.rfind('/', length - 1)) {
        if (const auto found = byPoint_.find(folder.substr(0, length)); found != byPoint_.end()) {
            return &mounts_[found->second];
        }
    }
    const auto root = byPoint_.find(std::string_view("/"));
    return root != byPoint_.end() ? &mounts_[root->second] : nullptr;
}

std::uint64_t MountTable::deviceOf(std::string_view folder) const {
    const Mount* holder = holderOf(folder);
    return holder != nullptr ? holder->device : 0;
}

std::uint64_t MountTable::deviceReached(std::string_view folder) const {
    const Mount* reached = mountReached(folder);
    return reached != nullptr ? reached->device : 0;
}

const MountTable::Mount* MountTable::mountReached(std::string_view folder) const {
    if (!folder.starts_with('/')) return nullptr;
    // The steps still to take, the next one last; and the folder reached so far, with no
    // link in it, so that its mount is the one its text names and ".." is its text's parent.
    std::vector<std::string> ahead;
    const auto pushSteps = [&](std::string_view path) {
        std::vector<std::string> steps;
        for (std::string_view rest = path; !rest.empty();) {
            const std::size_t slash = rest.find('/');
            const std::string_view step = rest.substr(0, slash);
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
            if (!step.empty() && step != ".") steps.emplace_back(step);
        }
        ahead.insert(ahead.end(), steps.rbegin(), steps.rend());
    };
    pushSteps(folder);
    std::string reached;
    // As many as the kernel follows in one path before it gives up (ELOOP).
    int linksLeft = 40;
    while (!ahead.empty()) {
        std::string step = std::move(ahead.back());
        ahead.pop_back();
        if (step == "..") {
            reached.resize(reached.rfind('/') == std::string::npos ? 0 : reached.rfind('/'));
            continue;
        }
        std::string next = reached + "/" + step;
        const Mount* holder = holderOf(next);
        if (holder == nullptr || !holder->local) {
            // Not read: the share may not answer. What lies beyond is where its text says.
            for (auto rest = ahead.rbegin(); rest != ahead.rend(); ++rest) next.append("/").append(*rest);
            return holderOf(next);
        }
        // Every step before `next` is on a local mount, so the kernel's walk to it asks no share;
        // readlink does not follow `next` itself, so a link to a share is read and not entered.
        char target[PATH_MAX];
        const ssize_t length =
            readLink_ ? readLink_(next.c_str(), target, sizeof target) : ::readlink(next.c_str(), target, sizeof target);
        if (length < 0) {
            // Not a link, or not there: the folder the text names.
            reached = std::move(next);
            continue;
        }
        if (static_cast<std::size_t>(length) >= sizeof target || --linksLeft < 0) return nullptr;
        const std::string_view text(target, static_cast<std::size_t>(length));
        if (text.starts_with('/')) reached.clear();
        pushSteps(text);
    }
    return holderOf(reached.empty() ? std::string_view("/") : std::string_view(reached));
}

}  // namespace hushwarden
