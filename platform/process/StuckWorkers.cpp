#include "platform/process/StuckWorkers.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/base/UniqueFd.h"
#include "platform/process/MountTable.h"
#include "platform/process/ProcessEntry.h"
#include "platform/process/WorkerProcess.h"

namespace hushwarden {

namespace {

// waitid's P_PIDFD, which this C library's headers do not name yet.
constexpr auto byPidfd = static_cast<idtype_t>(3);

UniqueFd pidfdOf(pid_t pid) noexcept { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

struct Entry {
    // Shared with the watching thread's poll, so that a reap elsewhere never closes a
    // descriptor it still waits on. Invalid when none could be opened: then waitpid.
    std::shared_ptr<UniqueFd> pidfd;
    pid_t pid = 0;
    std::uint64_t startTicks = 0;
    std::string folder;
    std::uint64_t mount = 0;
    bool own = true;
};

// A look under way that sent a worker, new or kept, which may yet be left stuck on `mount`.
struct Starting {
    std::shared_ptr<Cancellation> done;
    std::string folder;
    std::uint64_t mount = 0;
};

struct Registry {
    std::mutex mutex;
    std::vector<Entry> entries;
    std::map<std::string, std::shared_ptr<Cancellation>> busy;
    std::vector<Starting> starting;
    UniqueFd wake;
    bool watching = false;
};

Registry& registry() {
    static Registry* kept = new Registry();  // never destroyed: a pool's thread may look at the end
    return *kept;
}

// Whether the entry's process has ended; an own child is reaped then.
bool ended(const Entry& entry) noexcept {
    if (entry.own) {
        if (entry.pidfd && entry.pidfd->valid()) {
            siginfo_t info{};
            const int done = ::waitid(byPidfd, static_cast<id_t>(entry.pidfd->get()), &info, WEXITED | WNOHANG);
            return (done == 0 && info.si_pid != 0) || (done < 0 && errno == ECHILD);
        }
        const pid_t reaped = ::waitpid(entry.pid, nullptr, WNOHANG);
        return reaped == entry.pid || (reaped < 0 && errno == ECHILD);
    }
    // Another process's child: its pidfd becomes readable once it has ended.
    if (!entry.pidfd || !entry.pidfd->valid()) return true;
    pollfd one{.fd = entry.pidfd->get(), .events = POLLIN, .revents = 0};
    return ::poll(&one, 1, 0) != 0;
}

void reapLocked(Registry& stuck) noexcept { std::erase_if(stuck.entries, ended); }

std::vector<StuckWorkers::Stuck> stuckLocked(const Registry& stuck) {
    std::vector<StuckWorkers::Stuck> out;
    for (const Entry& entry : stuck.entries) {
        if (!entry.folder.empty()) out.push_back({entry.pid, entry.startTicks, entry.folder, entry.mount});
    }
    return out;
}

std::uint64_t startOf(pid_t pid) noexcept {
    const std::optional<ProcessEntry> entry = ProcessEntry::open(pid);
    if (!entry) return 0;
    const std::optional<ProcStatFields> stat = entry->readStat();
    return stat ? stat->startTimeTicks : 0;
}

void wakeWatcher(const Registry& stuck) noexcept {
    if (!stuck.wake.valid()) return;
    const std::uint64_t one = 1;
    (void)!::write(stuck.wake.get(), &one, sizeof one);
}

[[noreturn]] void watch() noexcept {
    Registry& stuck = registry();
    for (;;) {
        std::vector<std::shared_ptr<UniqueFd>> held;
        std::vector<pollfd> entries;
        {
            const std::lock_guard lock(stuck.mutex);
            reapLocked(stuck);
            entries.push_back(pollfd{.fd = stuck.wake.get(), .events = POLLIN, .revents = 0});
            for (const Entry& entry : stuck.entries) {
                if (!entry.pidfd || !entry.pidfd->valid()) continue;
                held.push_back(entry.pidfd);
                entries.push_back(pollfd{.fd = entry.pidfd->get(), .events = POLLIN, .revents = 0});
            }
        }
        if (::poll(entries.data(), entries.size(), -1) < 0 && errno != EINTR) {
            // Nothing to wait on sanely: the looks reap what has ended as before.
            const std::lock_guard lock(stuck.mutex);
            stuck.watching = false;
            break;
        }
        std::uint64_t count = 0;
        if ((entries[0].revents & POLLIN) != 0) (void)!::read(stuck.wake.get(), &count, sizeof count);
    }
    for (;;) ::pause();
}

}  // namespace

std::string StuckWorkers::folderKey(std::string_view folder, std::string_view homeDirectory) {
    std::string spelled;
    if (!homeDirectory.empty() && folder.starts_with('~') && (folder.size() == 1 || folder[1] == '/')) {
        spelled.append(homeDirectory).append("/").append(folder.substr(1));
    } else {
        spelled = folder;
    }
    if (spelled.empty()) return {};
    const bool absolute = spelled.front() == '/';
    std::vector<std::string_view> steps;
    for (std::string_view rest = spelled; !rest.empty();) {
        const std::size_t slash = rest.find('/');
        const std::string_view step = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (step.empty() || step == ".") continue;
        if (step == "..") {
            if (!steps.empty() && steps.back() != "..") {
                steps.pop_back();
                continue;
            }
            // Above the root is the root; a relative path keeps the steps it climbs.
            if (absolute) continue;
        }
        steps.push_back(step);
    }
    std::string key = absolute ? "/" : "";
    for (std::size_t at = 0; at < steps.size(); ++at) {
        if (at > 0) key += '/';
        key += steps[at];
    }
    return key.empty() ? std::string(".") : key;
}

void StuckWorkers::keep(pid_t pid, const std::string& folder) noexcept {
    if (pid <= 0) return;
    Registry& stuck = registry();
    try {
        Entry entry;
        entry.pid = pid;
        entry.folder = folderKey(folder);
        UniqueFd pidfd = pidfdOf(pid);
        entry.pidfd = std::make_shared<UniqueFd>(std::move(pidfd));
        if (!folder.empty()) {
            entry.startTicks = startOf(pid);
            entry.mount = mountOf(entry.folder);
        }
        const std::lock_guard lock(stuck.mutex);
        stuck.entries.push_back(std::move(entry));
        reapLocked(stuck);
        wakeWatcher(stuck);
    } catch (...) {
        // Without room to remember it, it stays a zombie until this process ends, and its
        // folder is looked at again.
    }
}

void StuckWorkers::adopt(pid_t pid, std::uint64_t startTicks, const std::string& folder,
                         std::optional<std::uint64_t> mount) {
    if (pid <= 0 || folder.empty()) return;
    UniqueFd pidfd = pidfdOf(pid);
    // Judged after the pidfd is held: the pid cannot be taken by another process meanwhile.
    // Only a process of this account's counts: another's says nothing of this one's looks.
    const std::optional<ProcessEntry> process = ProcessEntry::open(pid);
    if (!pidfd.valid() || !process || startOf(pid) != startTicks ||
        process->readEffectiveUserId() != std::optional<std::uint32_t>(::geteuid())) {
        return;
    }
    Entry entry;
    entry.pid = pid;
    entry.startTicks = startTicks;
    entry.folder = folderKey(folder);
    entry.mount = mount ? *mount : mountOf(entry.folder);
    entry.own = false;
    entry.pidfd = std::make_shared<UniqueFd>(std::move(pidfd));
    Registry& stuck = registry();
    const std::lock_guard lock(stuck.mutex);
    reapLocked(stuck);
    if (ended(entry)) return;
    // Known already (a record read again, or a worker of this process's own): counted once,
    // or one stuck worker would count toward the limit as many times as it was read, and a
    // record written from these would grow with each run that read it.
    if (std::any_of(stuck.entries.begin(), stuck.entries.end(), [&](const Entry& known) { return known.pid == pid; })) {
        return;
    }
    stuck.entries.push_back(std::move(entry));
    wakeWatcher(stuck);
}

std::vector<StuckWorkers::Stuck> StuckWorkers::stuck() {
    Registry& stuck = registry();
    const std::lock_guard lock(stuck.mutex);
    reapLocked(stuck);
    return stuckLocked(stuck);
}

bool StuckWorkers::stuckIn(const std::string& folder) {
    const std::string key = folderKey(folder);
    Registry& stuck = registry();
    const std::lock_guard lock(stuck.mutex);
    reapLocked(stuck);
    return !key.empty() && std::any_of(stuck.entries.begin(), stuck.entries.end(),
                                       [&](const Entry& entry) { return entry.folder == key; });
}

std::uint64_t StuckWorkers::mountOf(const std::string& folder) { return mountOf(folder, *MountTable::current()); }

std::uint64_t StuckWorkers::mountOf(const std::string& folder, const MountTable& mounts) {
    const std::string key = folderKey(folder);
    return key.starts_with('/') ? mounts.deviceReached(key) : 0;
}

bool StuckWorkers::fullFor(std::uint64_t mount, const std::vector<Stuck>& stuck) {
    std::size_t inThisShare = 0;
    // The shares with stuck workers; one whose mount is not known counts as a share of its own.
    std::vector<std::uint64_t> shares;
    std::size_t unknownShares = 0;
    for (const Stuck& one : stuck) {
        if (one.mount == 0) {
            ++unknownShares;
            continue;
        }
        if (mount != 0 && one.mount == mount) ++inThisShare;
        if (std::find(shares.begin(), shares.end(), one.mount) == shares.end()) shares.push_back(one.mount);
    }
    if (inThisShare > 0) return inThisShare >= limit;
    return shares.size() + unknownShares >= limit;
}

bool StuckWorkers::full(const std::string& folder) {
    const std::uint64_t mount = mountOf(folder);
    Registry& stuck = registry();
    const std::lock_guard lock(stuck.mutex);
    reapLocked(stuck);
    return fullFor(mount, stuckLocked(stuck));
}

bool StuckWorkers::full() {
    Registry& stuck = registry();
    const std::lock_guard lock(stuck.mutex);
    reapLocked(stuck);
    return fullFor(0, stuckLocked(stuck));
}

void StuckWorkers::watchInBackground() {
    Registry& stuck = registry();
    const std::lock_guard lock(stuck.mutex);
    if (stuck.watching) return;
    if (!stuck.wake.valid()) stuck.wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stuck.wake.valid()) return;
    // Blocked in poll for the process's whole life; it holds nothing the process's end waits for.
    std::thread(watch).detach();
    stuck.watching = true;
}

StuckWorkers::Look::Look(const std::string& folder, std::chrono::steady_clock::time_point deadline, int cancel)
    : folder_(folderKey(folder)) {
    Registry& stuck = registry();
    for (;;) {
        std::shared_ptr<Cancellation> underWay;
        {
            const std::lock_guard lock(stuck.mutex);
            reapLocked(stuck);
            if (!folder_.empty()) {
                if (std::any_of(stuck.entries.begin(), stuck.entries.end(),
                                [&](const Entry& entry) { return entry.folder == folder_; })) {
                    admission_ = Admission::stuck;
                    return;
                }
                if (const auto other = stuck.busy.find(folder_); other != stuck.busy.end()) underWay = other->second;
            }
            if (!underWay) {
                if (!folder_.empty()) {
                    done_ = std::make_shared<Cancellation>();
                    stuck.busy.emplace(folder_, done_);
                }
                admission_ = Admission::taken;
                return;
            }
        }
        // Another look into the folder is under way: this one waits for its end, not in
        // the folder, and no longer than its own bound.
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            const int wait = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
            std::array<pollfd, 2> entries{pollfd{.fd = underWay->descriptor(), .events = POLLIN, .revents = 0},
                                          pollfd{.fd = cancel, .events = POLLIN, .revents = 0}};
            const int ready = ::poll(entries.data(), cancel >= 0 ? 2 : 1, wait);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0 || (cancel >= 0 && entries[1].revents != 0)) {
                admission_ = Admission::stuck;
                return;
            }
            if (entries[0].revents != 0) break;
            if (wait == 0) {
                admission_ = Admission::stuck;
                return;
            }
        }
    }
}

bool StuckWorkers::Look::roomForWorker(std::chrono::steady_clock::time_point deadline, int cancel) {
    if (starting_) return true;
    // Read before the lock: the mount table is a file of the kernel's, and the links on the
    // folder's way are read on local mounts.
    const std::uint64_t mount = mountOf(folder_);
    Registry& stuck = registry();
    for (;;) {
        std::vector<std::shared_ptr<Cancellation>> underWay;
        {
            const std::lock_guard lock(stuck.mutex);
            reapLocked(stuck);
            std::vector<Stuck> counted = stuckLocked(stuck);
            if (fullFor(mount, counted)) return false;
            for (const Starting& other : stuck.starting) {
                if (other.done == done_) continue;
                counted.push_back({0, 0, other.folder, other.mount});
                underWay.push_back(other.done);
            }
            if (!fullFor(mount, counted)) {
                if (!done_) done_ = std::make_shared<Cancellation>();
                stuck.starting.push_back({done_, folder_, mount});
                starting_ = true;
                return true;
            }
        }
        // Full only with the looks under way: the first of them to end says how it stands.
        std::vector<pollfd> entries;
        for (const auto& other : underWay) entries.push_back(pollfd{.fd = other->descriptor(), .events = POLLIN, .revents = 0});
        if (cancel >= 0) entries.push_back(pollfd{.fd = cancel, .events = POLLIN, .revents = 0});
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const int wait = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 60'000));
        const int ready = ::poll(entries.data(), entries.size(), wait);
        if (ready < 0 && errno != EINTR) return false;
        if (cancel >= 0 && entries.back().revents != 0) return false;
    }
}

StuckWorkers::Look::~Look() {
    if (!done_) return;
    Registry& stuck = registry();
    {
        const std::lock_guard lock(stuck.mutex);
        if (const auto mine = stuck.busy.find(folder_); mine != stuck.busy.end() && mine->second == done_) {
            stuck.busy.erase(mine);
        }
        std::erase_if(stuck.starting, [&](const Starting& one) { return one.done == done_; });
    }
    done_->cancel();
}

}  // namespace hushwarden
