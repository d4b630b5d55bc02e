#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/VariableRecords.h"

namespace hushwarden {

// How the folders a variable was chosen for stand now. A folder is judged as the agent
// judges a shell's: its own path as the kernel gives it, with its device and inode. The
// window's Status and details, `hush-warden list`'s STATUS and what a shell there is told
// all come from this one judgement, so none of them tells another story.
class ChosenFolders final {
public:
    ChosenFolders() = delete;

    // How a folder found stands to the one chosen: the very one; the one chosen, at another
    // path (moved, or reached now through a link); another folder at the chosen path (made
    // again, or moved there); or neither.
    enum class Likeness { chosen, moved, replaced, unrelated };
    [[nodiscard]] static Likeness likeness(const ScopedDirectory& chosen, const ScopedDirectory& found);

    // Why a shell in a chosen folder receives nothing from the variable: its .env.warden does
    // not list the name (no file, one the shell would refuse, or one without the name); the
    // chosen folder is now at another path; another folder is at its path; or nothing is.
    enum class Standing { notListing, moved, replaced, gone };
    struct Finding {
        std::string canonicalPath;  // the chosen path
        Standing standing = Standing::notListing;
        std::string nowAt = {};  // moved: the path the chosen folder has now
        friend bool operator==(const Finding&, const Finding&) = default;
        friend auto operator<=>(const Finding&, const Finding&) = default;
    };
    // The chosen folders in which no shell would receive `name`, with why; a folder that
    // cannot be looked at says nothing either way. Reads the file system.
    [[nodiscard]] static std::vector<Finding> read(const std::string& name, const std::vector<ScopedDirectory>& folders);

    // What a variable's Status says. Of the reasons no shell receives it, the one choosing
    // the folder again puts right comes first.
    enum class ReleaseState { active, inactive, notListed, folderReplaced, folderMoved, folderGone };
    // `folderCount`: how many folders it was chosen for, none for a global variable;
    // `lacking`: the findings of those folders, one at most for each. Any folder without one
    // may release it.
    [[nodiscard]] static ReleaseState releaseState(bool isActive, std::size_t folderCount,
                                                   std::span<const Finding> lacking);
    // The Status in the window's own words, untranslated, for the terminal.
    [[nodiscard]] static std::string_view statusWord(ReleaseState state);
};

}  // namespace hushwarden
