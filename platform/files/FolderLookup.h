#pragma once

#include <cstdint>
#include <string_view>

#include "platform/base/UniqueFd.h"

namespace hushwarden {

// A folder named by an absolute path, as the process that looks finds it now. Two
// processes may find different folders under one text: "/proc/self/cwd" is each one's own
// working folder, and any folder may be renamed or replaced between two looks. So a folder
// found in one process travels with its device and inode, and the other process takes it
// only if the folder it opens under the path is that one.
class FolderLookup final {
public:
    FolderLookup() = delete;

    // The folder an absolute path leads to, opened read-only and close-on-exec with
    // O_DIRECTORY and O_NOFOLLOW (so the last component is never a link), to be judged on
    // the descriptor. Invalid, errno set, for a relative path, a NUL, or no folder there.
    [[nodiscard]] static UniqueFd openFolder(std::string_view absolutePath);

    // The same, only when the folder opened has that device and inode: the folder another
    // process found under the path. Invalid otherwise, with errno ESTALE for another folder.
    [[nodiscard]] static UniqueFd openSameFolder(std::string_view absolutePath, std::uint64_t device,
                                                 std::uint64_t inode);

    // Whether a standardized absolute path ("." and ".." already removed) names what each
    // process sees of itself: /proc and /dev/fd with everything below them, and /dev/stdin,
    // /dev/stdout and /dev/stderr, which lead into /proc/self/fd. Resolved by another
    // process, such a text leads to that process's folder, not the one the user meant.
    [[nodiscard]] static bool namesProcessOwnView(std::string_view standardizedPath) noexcept;

    // The same, also when a component of the path is, or passes through, a link that leads
    // there: a link to /proc/self/cwd resolves to a real folder, but to another one in every
    // process that follows it. Each link is followed by hand, one component at a time, since
    // the kernel would follow /proc's own links out of /proc before anything could see them.
    // A path that leads nowhere (a missing component, a loop of links) is left to whoever
    // opens it: false.
    [[nodiscard]] static bool leadsIntoProcessOwnView(std::string_view standardizedPath);
};

}  // namespace hushwarden
