#include "app/shell/RunningCopies.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <set>
#include <string>

#include "core/authorization/LinuxProcessInspector.h"
#include "platform/base/UniqueFd.h"
#include "platform/process/ProcessEntry.h"

namespace hushwarden {

namespace {

std::optional<std::int32_t> pidFromName(const char* name) {
    std::int32_t pid = 0;
    const std::string_view text(name);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (error != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
    return pid;
}

std::optional<std::string> readComm(const UniqueFd& directory) {
    const UniqueFd file(::openat(directory.get(), "comm", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!file.valid()) return std::nullopt;
    char buffer[64];
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count <= 0) return std::nullopt;
    std::string text(buffer, static_cast<std::size_t>(count));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

}  // namespace

std::optional<std::vector<ApplicationInstanceLockHolder>> RunningCopies::lockHeldByOtherProgram(
    const std::string& supportRoot, std::string_view name) {
    ApplicationInstanceLockHolders lock = ApplicationInstanceLock::holders(supportRoot);
    if (!lock.held || lock.copyAmongHolders(name)) return std::nullopt;
    return std::move(lock.processes);
}

std::optional<std::vector<ApplicationInstanceLockHolder>> RunningCopies::lockHeldByOtherProgram(
    ApplicationInstanceLockHolderWatch& watch, std::string_view name) {
    const ApplicationInstanceLockHolders& lock = watch.look();
    if (!lock.held || lock.copyAmongHolders(name)) return std::nullopt;
    return lock.processes;
}

bool RunningCopies::runThisProgram(std::span<const Watched> watched) {
    if (watched.empty()) return false;
    const auto program = [](std::int32_t pid) -> std::optional<std::string> {
        const auto entry = ProcessEntry::open(pid);
        if (!entry) return std::nullopt;
        return entry->readLink("exe");
    };
    // Two files replaced at one path both read as that path and " (deleted)".
    const std::optional<std::string> own = program(::getpid());
    if (!own || own->ends_with(" (deleted)")) return false;
    for (const Watched& copy : watched) {
        const std::optional<std::string> theirs = program(copy.identity.pid);
        // Read again after the look: the pid may have passed to another process.
        if (!theirs || *theirs != *own || hasEnded(copy.pidfd) ||
            LinuxProcessInspector().instanceIdentity(copy.identity.pid) != copy.identity) {
            return false;
        }
    }
    return true;
}

bool RunningCopies::hasEnded(std::int32_t pid) noexcept {
    const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd.valid()) return errno == ESRCH;
    return hasEnded(pidfd);
}

bool RunningCopies::hasEnded(const UniqueFd& pidfd) noexcept {
    // A pidfd becomes readable once all of its process's threads have exited, before it
    // is reaped.
    pollfd ended{pidfd.get(), POLLIN, 0};
    return ::poll(&ended, 1, 0) == 1 && (ended.revents & POLLIN) != 0;
}

bool RunningCopies::endsWithin(std::int32_t pid, std::chrono::milliseconds grace) noexcept {
    const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd.valid()) return errno == ESRCH;
    pollfd ended{pidfd.get(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const int ready = ::poll(&ended, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready == 1) return (ended.revents & POLLIN) != 0;
        if (ready == 0 || errno != EINTR) return false;
    }
}

std::vector<RunningCopies::Watched> RunningCopies::watch(std::string_view name) {
    std::vector<Watched> watched;
    const LinuxProcessInspector inspector;
    for (const auto& copy : others(name)) {
        if (!copy) continue;
        UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, copy->pid, 0)));
        if (!pidfd.valid()) continue;
        // Read again with the pidfd held: the pid may have passed to another process
        // between the scan and the open.
        if (inspector.instanceIdentity(copy->pid) != copy || hasEnded(pidfd)) continue;
        watched.push_back({*copy, std::move(pidfd)});
    }
    return watched;
}

std::vector<std::optional<ProcessInstanceIdentity>> RunningCopies::others(std::string_view name,
                                                                          std::span<const Watched> watched,
                                                                          std::chrono::milliseconds grace) {
    std::vector<std::optional<ProcessInstanceIdentity>> copies;
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
    if (!proc) {
        copies.emplace_back(std::nullopt);  // no way to look: as unsafe as an unreadable copy
        return copies;
    }
    const std::int32_t self = ::getpid();
    const std::uint32_t user = ::getuid();
    const LinuxProcessInspector inspector;
    std::set<std::int32_t> seen;
    while (const dirent* item = ::readdir(proc.get())) {
        const auto pid = pidFromName(item->d_name);
        if (!pid || *pid == self || !seen.insert(*pid).second) continue;
        const auto entry = ProcessEntry::open(*pid);
        if (!entry) continue;  // gone between the listing and the look
        const auto stat = entry->readStat();
        if (stat && stat->name != name) continue;
        // The stat parser refuses names longer than a process can give itself (kernel
        // threads have such names); the short name still tells whether it is ours.
        if (!stat) {
            if (const auto comm = readComm(entry->directory()); comm && *comm != name) continue;
        }
        if (stat) {
            const auto owner = entry->readEffectiveUserId();
            if (owner && *owner != user) continue;
        }
        // A copy whose main thread has ended runs the application no more (its window and
        // event loop lived there) and never will, even while the kernel keeps one of its
        // threads in a mount that stopped answering. It let its instance lock go before it
        // ended; where it still holds it, the lock, asked next, says so.
        if (stat && stat->state == 'Z') continue;
        auto identity = inspector.instanceIdentity(*pid);
        if (!identity) {
            // A watched copy that has not ended still holds its pid, and has held it since
            // it was watched: this is that copy.
            for (const Watched& copy : watched) {
                if (copy.identity.pid == *pid && !hasEnded(copy.pidfd)) identity = copy.identity;
            }
        }
        if (!identity && endsWithin(*pid, grace)) continue;
        copies.push_back(identity);
    }
    return copies;
}

ApplicationRunningCopyPreflight RunningCopies::preflight(std::string_view name, std::span<const Watched> watched) {
    const auto current = LinuxProcessInspector().instanceIdentity(::getpid());
    return ApplicationInstanceSelectionPolicy::preflight(current, others(name, watched));
}

}  // namespace hushwarden
