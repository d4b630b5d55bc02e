#include "platform/process/MountTable.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <fcntl.h>
#include <iterator>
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

// The fields of a mountinfo line's rest after its mount point that follow the lone "-" ending
// the optional fields: the file system's type, its source and its own options.
struct Described {
    std::string_view type;
    std::string_view options;
};
Described describedAfter(std::string_view rest) {
    const auto take = [](std::string_view& text) {
        const std::size_t space = text.find(' ');
        const std::string_view field = text.substr(0, space);
        text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
        return field;
    };
    while (!rest.empty()) {
        if (take(rest) != "-") continue;
        Described described;
        described.type = take(rest);
        (void)take(rest);
        described.options = take(rest);
        return described;
    }
    return {};
}

// The folders an overlay's options name as its layers (upper and every lower one), as written
// at its mount: the kernel writes a backslash, comma, space, tab or line feed in them as
// mountinfo escapes a mount point, and keeps the mounter's own backslashes, with which a colon
// or comma that belongs to a folder's name was written (its lower layers are separated by
// colons, the data-only ones by two). Empty when it names none.
std::vector<std::string> overlayLayers(std::string_view options) {
    std::vector<std::string> layers;
    while (!options.empty()) {
        const std::size_t comma = options.find(',');
        const std::string_view option = options.substr(0, comma);
        options = comma == std::string_view::npos ? std::string_view() : options.substr(comma + 1);
        const std::size_t equals = option.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view name = option.substr(0, equals);
        const bool several = name == "lowerdir";
        if (!several && name != "upperdir" && name != "lowerdir+" && name != "datadir+") continue;
        const std::string value = unescaped(option.substr(equals + 1));
        std::string layer;
        for (std::size_t at = 0; at < value.size(); ++at) {
            if (value[at] == '\\' && at + 1 < value.size()) {
                layer += value[++at];
            } else if (value[at] == ':' && several) {
                if (!layer.empty()) layers.push_back(std::move(layer));
                layer.clear();
            } else {
                layer += value[at];
            }
        }
        if (!layer.empty()) layers.push_back(std::move(layer));
    }
    return layers;
}

// Whether `folder` is `point` or below it, step by step (/a is not below /ab).
bool holds(std::string_view point, std::string_view folder) {
    if (point == "/") return folder.starts_with('/');
    if (!folder.starts_with(point)) return false;
    return folder.size() == point.size() || folder[point.size()] == '/';
}

}  // namespace

MountTable MountTable::parse(std::string_view text) {
    MountTable table;
    // Each overlay's place in the table and its layers: judged once every mount is known.
    std::vector<std::pair<std::size_t, std::vector<std::string>>> overlays;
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
        const Described described = describedAfter(rest);
        if (described.type == "overlay") overlays.emplace_back(table.mounts_.size(), overlayLayers(described.options));
        table.mounts_.push_back(
            {std::move(point), static_cast<std::uint64_t>(::makedev(major, minor)), isLocalType(described.type)});
    }
    // An overlay reads its names from its layers: it answers only as long as each of them
    // does. Each layer is judged on the table as it stands, in which the overlays not yet
    // judged (this one among them, should a layer seem to lie in it, as a container's root
    // whose layers this process cannot see does) are not local; one mounted over another
    // comes later in the table, so its lower overlay has been judged by then. A layer named
    // relative to where its mounter stood cannot be placed, and counts as a share.
    for (const auto& [index, layers] : overlays) {
        table.mounts_[index].local =
            !layers.empty() && std::all_of(layers.begin(), layers.end(), [&](const std::string& layer) {
                const Mount* reached = table.mountReached(layer);
                return reached != nullptr && reached->local;
            });
    }
    return table;
}

MountTable MountTable::read() {
    const UniqueFd file(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!file.valid()) return {};
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        // A table this large is no table a person's session holds.
        if (text.size() > 16U * 1024U * 1024U) return {};
    }
    return parse(text);
}

const MountTable::Mount* MountTable::holderOf(std::string_view folder) const {
    const Mount* holder = nullptr;
    for (const Mount& mount : mounts_) {
        if (!holds(mount.point, folder)) continue;
        // Later lines are later mounts: one mounted over another at the same point hides it.
        if (holder == nullptr || mount.point.size() >= holder->point.size()) holder = &mount;
    }
    return holder;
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
        const ssize_t length = ::readlink(next.c_str(), target, sizeof target);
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
