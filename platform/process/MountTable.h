#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace hushwarden {

// The mounts this process sees, as the kernel lists them in /proc/self/mountinfo: where each
// is mounted and the device it shows its files under. Read from the kernel's own table, never
// from the mounts themselves: a share that stopped answering is named here without a word to
// it, so that looks stuck in one share can be counted as one.
class MountTable final {
public:
    struct Mount {
        std::string point;
        // As stat's st_dev gives it for the mount's files.
        std::uint64_t device = 0;
    };

    // This process's table; empty when it cannot be read.
    [[nodiscard]] static MountTable read();
    // A mountinfo text; lines that are not a mount's are passed over.
    [[nodiscard]] static MountTable parse(std::string_view text);

    // The device of the mount that holds `folder`, an absolute path taken as written (as
    // StuckWorkers::folderKey spells it: no "." or ".." steps): the mount whose point is the
    // longest leading run of its steps, the last mounted there when several are. 0 for a
    // relative path or an empty table.
    [[nodiscard]] std::uint64_t deviceOf(std::string_view folder) const;

    [[nodiscard]] const std::vector<Mount>& mounts() const noexcept { return mounts_; }

private:
    std::vector<Mount> mounts_;
};

}  // namespace hushwarden
