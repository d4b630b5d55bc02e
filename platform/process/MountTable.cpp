#include "platform/process/MountTable.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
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

// Whether `folder` is `point` or below it, step by step (/a is not below /ab).
bool holds(std::string_view point, std::string_view folder) {
    if (point == "/") return folder.starts_with('/');
    if (!folder.starts_with(point)) return false;
    return folder.size() == point.size() || folder[point.size()] == '/';
}

}  // namespace

MountTable MountTable::parse(std::string_view text) {
    MountTable table;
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
        table.mounts_.push_back({std::move(point), static_cast<std::uint64_t>(::makedev(major, minor))});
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

std::uint64_t MountTable::deviceOf(std::string_view folder) const {
    std::size_t longest = 0;
    std::uint64_t device = 0;
    bool found = false;
    for (const Mount& mount : mounts_) {
        if (!holds(mount.point, folder)) continue;
        // Later lines are later mounts: one mounted over another at the same point hides it.
        if (!found || mount.point.size() >= longest) {
            longest = mount.point.size();
            device = mount.device;
            found = true;
        }
    }
    return device;
}

}  // namespace hushwarden
