#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace hushwarden {

// Finds where a person's own `chmod` opened the data folders to others. The stores refuse
// such a folder, rightly, but only as an item or a catalog they cannot trust; this names
// the folder, so the person can put it right.
class FolderPermissions final {
public:
    FolderPermissions() = delete;

    struct OpenFolder {
        std::string path;
        mode_t mode = 0;  // its permission bits
        friend bool operator==(const OpenFolder&, const OpenFolder&) = default;
    };

    // A folder the caller reads, relative to the root ("" is the root itself), and which
    // of the folders in it it reads too (by name; none when null).
    struct Read {
        std::string_view relativePath;
        bool (*alsoFoldersNamed)(std::string_view name) = nullptr;
    };

    // Each of `folders` that this user owns but that gives its group or others any
    // permission bit: what `chmod 700` on it puts right. In the order given, each once,
    // the folders read in one after it in name order. Only the folders named are looked
    // at, walked to from root one name at a time without following a link: a folder the
    // person made there is no cause of anything, and one that is not this user's own
    // folder (a link, a file, another account's) is a cause of its own, which chmod
    // would not put right, so nothing below it is named. Empty when root cannot be opened
    // or is not this user's own.
    [[nodiscard]] static std::vector<OpenFolder> foldersOpenToOthers(const std::string& root,
                                                                     std::span<const Read> folders);

    // The folder's permission bits when it is this user's own folder and gives its group or
    // others any of them: what the person sees and puts right with `chmod 700` on it.
    // Nothing otherwise, a missing folder or a link included.
    [[nodiscard]] static std::optional<mode_t> modeOpenToOthers(const std::string& folder) noexcept;
};

}  // namespace hushwarden
