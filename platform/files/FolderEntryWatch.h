#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/UniqueFd.h"

namespace hushwarden {

// Tells whoever reads one entry of some folders (".env.warden") that it may have changed:
// created, written and closed, replaced by a rename, removed, its mode or owner changed; or
// a folder arrived at its path or left it. The kernel queues the events (inotify), so
// nothing runs while nothing changes. Only a hint: it names no folder and carries nothing
// read, and the reader reads the folders again and judges what it finds as it always does.
class FolderEntryWatch final {
public:
    FolderEntryWatch() = default;

    // Watches each folder (an absolute path) for the entry. A folder missing from its path
    // is watched for through its nearest existing ancestor, for the next name down. Each
    // folder above is watched for its own move or removal (renamed, or deleted to be made
    // again or swapped for a link, it takes the path along), or, where a link stands in the
    // path, its parent for that name. A folder the kernel will not watch (no instance or
    // watch left, no access) is passed over: its reader still reads it whenever it reads the
    // others. `watchLimit`: at most that many watches are added, as when the kernel's own
    // limit is near. `reaching`, when given, is told of each folder before the kernel is
    // asked about it: on a mount that stopped answering that is where the arm waits, and its
    // caller can say so and arm no second watch for it.
    [[nodiscard]] static FolderEntryWatch arm(const std::vector<std::string>& folders, std::string_view entryName,
                                              std::size_t watchLimit = SIZE_MAX,
                                              const std::function<void(const std::string&)>& reaching = {});

    // The same arm in two halves, so that the look-ups of the folders' paths (where a mount
    // that stopped answering waits) may run in another process: this one makes the kernel's
    // instance, which looks at no path, and hands it over; the other adds the watches to it
    // and says what it added; this one takes the instance back with what was added.
    struct Added {
        // For each watch, the names in its folder that concern a reader.
        std::map<int, std::vector<std::string>> names;
        // As followsAll() false.
        bool limited = false;
        bool operator==(const Added&) const = default;
    };
    // A new instance, not blocking and closed on exec; invalid when the kernel has none left.
    [[nodiscard]] static UniqueFd newInstance();
    // Adds to `instance` the watches arm adds for the folders.
    [[nodiscard]] static Added addTo(int instance, const std::vector<std::string>& folders, std::string_view entryName,
                                     std::size_t watchLimit = SIZE_MAX);
    // The watch over `instance`, with what each hand added to it. `complete` false: some
    // folder was not watched (its hand did not answer), so the reader looks again by itself.
    [[nodiscard]] static FolderEntryWatch adopt(UniqueFd instance, const std::vector<Added>& added, bool complete);
    // Whether `name` is one entry's name, as arm and addTo take it.
    [[nodiscard]] static bool isEntryName(std::string_view name);

    // Readable when events wait; invalid when nothing is watched.
    [[nodiscard]] const UniqueFd& descriptor() const noexcept { return inotify_; }
    // False when the kernel's limits (no instance or watch left, no memory), or a hand that
    // did not answer, left something unwatched: its changes wake nobody, and the reader has
    // to look again by itself.
    [[nodiscard]] bool followsAll() const noexcept { return !limited_; }
    // Reads every event waiting, without blocking. True when one of them may concern a
    // watched entry, or the kernel lost events or a watch: the folders should be read again,
    // and the watch armed anew.
    [[nodiscard]] bool takeEvents();

private:
    class Adder;

    UniqueFd inotify_;
    bool limited_ = false;
    std::map<int, std::vector<std::string>> names_;
};

}  // namespace hushwarden
