#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace hushwarden {

class MountTable;

class Cancellation;

// The workers this process killed and has not yet seen end, and among them those left in a
// look into a folder that did not answer (stuck): each watched through a pidfd and reaped the
// moment it ends, so that none stays a zombie, and the folder it waited in is free again for
// the next look. While one is stuck in a folder, a look there is answered "not responding"
// at once with no new worker. Stuck workers are counted by the mount that holds their folder
// once the links on its way are followed (MountTable, read from the kernel's table and from
// links on local mounts, without asking the share): no more than `limit` in one share, and no
// more than `limit` shares, beyond which a look is refused rather than sent to a worker, new
// or kept from an earlier answer (a kept one left there is one more stuck all the same). A
// dead share with many folders chosen in it, or linked to from a local folder, thus takes
// the places of its own folders only, and folders elsewhere are still looked into. Folders
// are known by a key their askers give (the path they chose or typed), taken as folderKey
// makes it: a look with an empty key counts only toward the limit.
class StuckWorkers final {
public:
    StuckWorkers() = delete;

    // A few: each holds a process of the account's until its share answers. Stuck workers
    // in one share, and shares with stuck workers.
    static constexpr std::size_t limit = 4;

    // The one key of every spelling of a folder: a leading ~ (alone or before a /) as
    // `homeDirectory` when one is given, then no empty or "." step, each ".." taking the step
    // before it, no / at the end. Worked out on the text alone, never in the file system:
    // the folder may be on a share that stopped answering, and a key that asked it would
    // wait there. A ".." after a link is taken lexically: at worst a look beside the link's
    // target is said not to answer while a worker is stuck in the folder so spelled, where
    // otherwise each spelling of a silent folder would leave another worker stuck in it.
    [[nodiscard]] static std::string folderKey(std::string_view folder, std::string_view homeDirectory = {});

    // A worker killed by this process, handed over to be reaped once it ends; with a folder:
    // it was killed because its look there did not answer.
    static void keep(pid_t pid, const std::string& folder) noexcept;
    // A worker of another process of the account's (an earlier run of the tool) still stuck
    // in `folder`, known by its pid and its start (clock ticks since boot, as /proc gives
    // it): counted as this process's own until it ends; not when it has ended or its pid
    // now names another process, or a process of another account's. `mount`: the device of
    // the mount that holds the folder, as its run recorded it; read from this process's
    // mount table when not given.
    static void adopt(pid_t pid, std::uint64_t startTicks, const std::string& folder,
                      std::optional<std::uint64_t> mount = std::nullopt);
    struct Stuck {
        pid_t pid = 0;
        std::uint64_t startTicks = 0;
        std::string folder;
        // The device of the mount that holds the folder; 0 when not known (then it counts as
        // a share of its own).
        std::uint64_t mount = 0;
    };
    // Those stuck now, this process's and adopted ones.
    [[nodiscard]] static std::vector<Stuck> stuck();
    // Whether a worker is stuck in `folder` now (under any spelling of it).
    [[nodiscard]] static bool stuckIn(const std::string& folder);
    // Whether no worker, new or kept, may be sent to look into `folder`: as many are stuck in
    // the share that holds it as `limit` allows, or it is in none of the shares with stuck
    // workers and there are `limit` of those already.
    [[nodiscard]] static bool full(const std::string& folder);
    // The same for a folder on a mount where none is stuck: whether `limit` shares hold
    // stuck workers.
    [[nodiscard]] static bool full();
    // The device of the mount that holds `folder` (its key) once the links on its way are
    // followed, from this process's mount table as MountTable::current keeps it (read again
    // only once a mount changed it) and MountTable::deviceReached walks it (a link is read
    // only on a local mount, never in a share or an overlay); 0 when not known.
    [[nodiscard]] static std::uint64_t mountOf(const std::string& folder);
    // The same from a table read before.
    [[nodiscard]] static std::uint64_t mountOf(const std::string& folder, const MountTable& mounts);
    // Whether `mount` is full for one more worker, given the workers stuck (or about to be, as
    // a caller across processes counts them) as `stuck` lists them.
    [[nodiscard]] static bool fullFor(std::uint64_t mount, const std::vector<Stuck>& stuck);

    // Watch in a thread of this process's own, blocked in poll over the pidfds (the
    // application: a worker is reaped the moment it ends). Without it (the tool, a short run
    // that starts its workers from its own program, and tests whose workers are copies of a
    // process of one thread) an ended one is reaped at the next start or look.
    static void watchInBackground();

    // One look into a folder at a time in this process, whoever asks: another asker of the
    // same folder waits for the look under way (until its own deadline or cancel). Held for
    // the look's whole time; let go when destroyed.
    class Look final {
    public:
        enum class Admission {
            // Go ahead.
            taken,
            // A worker is stuck in that folder, or the look under way there did not end
            // within this one's bound: the folder does not answer.
            stuck,
        };
        Look(const std::string& folder, std::chrono::steady_clock::time_point deadline, int cancel = -1);
        ~Look();
        Look(const Look&) = delete;
        Look& operator=(const Look&) = delete;
        [[nodiscard]] Admission admission() const noexcept { return admission_; }

        // Whether this look may send a worker into its folder, a new one or one kept from an
        // earlier answer (one look at a time, as its folder's): not while `limit` workers are
        // stuck in the folder's share or `limit` shares hold stuck workers, the workers of the
        // other looks under way counted as stuck, as each may yet be left there. Looks side by
        // side (the page's lanes) otherwise all sent a worker before any was known stuck, and
        // a dead share took one a lane. While only looks under way fill it, it waits for one
        // of them to end, until `deadline` or `cancel`, and judges again. Once it says yes,
        // the look's worker counts for the others until the look ends.
        [[nodiscard]] bool roomForWorker(std::chrono::steady_clock::time_point deadline, int cancel = -1);

    private:
        std::string folder_;
        Admission admission_ = Admission::stuck;
        std::shared_ptr<Cancellation> done_;
        bool starting_ = false;
    };
};

}  // namespace hushwarden
