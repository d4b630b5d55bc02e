#pragma once

#include <string_view>

#include "platform/base/UniqueFd.h"

namespace hushwarden {

// Whole folders moved, copied and removed relative to open folders, never through a link:
// what moving an application bundle into place needs. Failed system calls throw
// std::system_error; a link or special file inside a tree to copy throws it with ELOOP.
class FolderTree final {
public:
    FolderTree() = delete;

    static constexpr std::size_t kMaximumDepth = 64;

    // Copies the folder `source` (its contents, modes kept, owner bits added so the copy
    // stays ours to remove) into a new folder `name` below `parent`, created with
    // O_EXCL semantics: the name must not exist. Only folders and regular files are
    // copied; a bundle has nothing else, so anything else is refused. Files are fsynced.
    static void copy(const UniqueFd& source, const UniqueFd& parent, std::string_view name);

    // Removes `name` below `parent` and everything in it, links as links; nothing when it
    // is absent. Best effort on the way down, but throws when the name is still there.
    static void remove(const UniqueFd& parent, std::string_view name);

    // Swaps two names of one folder in one step (renameat2 RENAME_EXCHANGE): the other
    // name never misses an entry, and a second swap undoes the first.
    static void exchange(const UniqueFd& parent, std::string_view first, std::string_view second);

    // Renames within one folder, failing with EEXIST instead of replacing the target.
    static void renameNoReplace(const UniqueFd& parent, std::string_view from, std::string_view to);
};

}  // namespace hushwarden
