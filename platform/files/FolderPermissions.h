#pragma once

#include <optional>
#include <string>
#include <sys/types.h>

namespace hushwarden {

// Finds where a person's own `chmod` opened the data folders to others. The stores refuse
// such a folder, rightly, but only as an item or a catalog they cannot trust; this names
// the folder, so the person can put it right.
class FolderPermissions final {
public:
    FolderPermissions() = delete;

    // The first folder, `root` and then two levels below it, parents before their contents
    // and each level in name order, that this user owns but that gives its group or others
    // any permission bit: what `chmod 700` on that folder puts right. Links are not followed
    // and only folders are looked at. Nothing when every folder is private (or owned by
    // someone else, which chmod would not change), or when root cannot be opened.
    [[nodiscard]] static std::optional<std::string> firstFolderOpenToOthers(const std::string& root);

    // The folder's permission bits when it is this user's own folder and gives its group or
    // others any of them: what the person sees and puts right with `chmod 700` on it.
    // Nothing otherwise, a missing folder or a link included.
    [[nodiscard]] static std::optional<mode_t> modeOpenToOthers(const std::string& folder) noexcept;
};

}  // namespace hushwarden
