#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace hushwarden {

// The mounts this process sees, as the kernel lists them in /proc/self/mountinfo: where each
// is mounted, the device it shows its files under and whether its files are this machine's
// own. Read from the kernel's own table, never from the mounts themselves: a share that
// stopped answering is named here without a word to it, so that looks stuck in one share can
// be counted as one. Reading it judges no mount by anything but its line: a look asks only
// the links on its own path, whatever else the table holds.
class MountTable final {
public:
    struct Mount {
        std::string point;
        // As stat's st_dev gives it for the mount's files.
        std::uint64_t device = 0;
        // A file system the kernel serves from a disk or from memory, whose names are read
        // without waiting on any server: a network share, a FUSE file system (whose server
        // may read a request and never answer), an automount, an overlay and any type not
        // known here are not. An overlay reads its names from its layers, and the table
        // keeps those only as the paths its mounter wrote: a share unmounted lazily (umount
        // -l) beneath one leaves its path naming a local folder again while the overlay
        // still reads from the share, and nothing in the table tells the two apart.
        bool local = false;
    };

    // How a link is read (readlink's contract): ::readlink, or a test's stand-in that counts.
    using LinkReader = std::function<ssize_t(const char* path, char* buffer, std::size_t size)>;

    // This process's table; empty when it cannot be read, and then no folder is on a local
    // mount.
    [[nodiscard]] static MountTable read();
    // The same, kept for the process and read again only once the kernel says the table has
    // changed (a mount or unmount in its mount namespace), the process has entered another
    // namespace, or it is a copy made by fork: many looks cost one reading.
    [[nodiscard]] static std::shared_ptr<const MountTable> current();
    // A mountinfo text; lines that are not a mount's are passed over. Links are read with
    // `readLink`, ::readlink when none is given.
    [[nodiscard]] static MountTable parse(std::string_view text, LinkReader readLink = {});

    // The device of the mount that holds `folder`, an absolute path taken as written (as
    // StuckWorkers::folderKey spells it: no "." or ".." steps): the mount whose point is the
    // longest leading run of its steps, the last mounted there when several are. 0 for a
    // relative path or an empty table.
    [[nodiscard]] std::uint64_t deviceOf(std::string_view folder) const;
    // The same for the folder `folder` names once the links on its way are followed: each
    // step read with readlink only while it lies on a local mount, so that a link in a home
    // folder to a share counts as that share, and nothing is asked of a share (a silent one
    // would hold the asker for good). From the first step on a mount that is not local, the
    // rest is taken as written. 0 for a relative path, an empty table, or links that do not
    // end (more than the kernel follows).
    [[nodiscard]] std::uint64_t deviceReached(std::string_view folder) const;

    [[nodiscard]] const std::vector<Mount>& mounts() const noexcept { return mounts_; }

private:
    // The mount deviceOf names, or null.
    [[nodiscard]] const Mount* holderOf(std::string_view folder) const;
    // The mount deviceReached names, or null.
    [[nodiscard]] const Mount* mountReached(std::string_view folder) const;

    std::vector<Mount> mounts_;
    // Each point's last mount in mounts_: a folder's holder is found from its own steps, so
    // that a look costs the same however many mounts the table holds.
    std::map<std::string, std::size_t, std::less<>> byPoint_;
    LinkReader readLink_;
};

}  // namespace hushwarden
