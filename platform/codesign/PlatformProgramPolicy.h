#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/UniqueFd.h"

namespace hushwarden {

// The system's own programs stand in for platform-signed code. Only root can create a
// root-owned file or change a root-owned folder, so a program counts when the file that
// runs is a regular file owned by root that nobody else may write, lying below one of
// the system's program folders, reached from "/" through folders that are all owned by
// root and writable by nobody else. The mode bits settle writability: with an extended
// ACL the group bits are its mask, which bounds every named entry.
class PlatformProgramPolicy final {
public:
    PlatformProgramPolicy() = delete;

    static constexpr std::array<std::string_view, 5> kProgramFolders{"/usr/bin", "/usr/sbin", "/usr/libexec",
                                                                     "/usr/lib", "/usr/games"};

    // The signing identifier (the file name) of the program open as `file`, whose path
    // the kernel reported as `path` (already free of links, as /proc/PID/exe gives it), or
    // nothing when it is not a platform program. With `mayBeUnlinked`, a running program
    // replaced on disk since it started (no link left) still counts when the running file
    // and the folders of its old path pass; otherwise the path must still lead to the
    // very file that is open. `folders` replaces the program folders in tests only.
    [[nodiscard]] static std::optional<std::string> identifierOf(
        const UniqueFd& file, std::string_view path, bool mayBeUnlinked,
        std::span<const std::string_view> folders = kProgramFolders);

    // Resolves links in an absolute path (realpath), then opens the file it leads to
    // through a walk that refuses any link, so the descriptor is the file the resolved
    // path names. Nothing when the path cannot be resolved or opened.
    struct OpenedProgram {
        UniqueFd file;
        std::string resolvedPath;
    };
    [[nodiscard]] static std::optional<OpenedProgram> openResolved(std::string_view path);
};

}  // namespace hushwarden
