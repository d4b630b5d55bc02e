// The look at who holds the single-instance lock while another program holds it, with a
// given number of this user's processes running: as `hush-warden status` makes it (one look)
// and as a copy waiting behind "Another program holds Hushwarden's lock file" makes it (a
// retry every 500 ms; its processor time over 20 s). Three ways of looking, side by side:
//
//   now            ApplicationInstanceLock::holders for one look, and the watch a waiting
//                  copy keeps (ApplicationInstanceLockHolderWatch) for the retries.
//   every process  the look of ed485e0: once the list names a lock on the file, the fdinfo
//                  of every descriptor of every process.
//   takers only    the look of c5c69bf, rebuilt here: the list's takers' descriptors, each
//                  stat through its /proc/PID/fd link, and every process only when no taker
//                  holds it. It named flock but not the command flock runs.
//
// Two holders: flock(1) with its command (`flock FILE sleep`, the taker holding), and a
// script whose flock ended once it took the lock (`exec 9>file; flock 9; exec sleep`, the
// taker gone, so that every way ends up reading every process). Filler processes each keep
// 16 descriptors open, as a desktop's processes keep a few dozen.
//
// A retry also looks for an earlier copy of the application among all processes
// (RunningCopies::preflight: each process's stat, and more only for one under the
// application's name), whatever the look at the holders: the same reads, made here, are
// printed apart.
//
// Usage: hw_lock_holders_bench [COUNT...]   (processes of the user, 350 and 2000 by default)
// Build it optimized for figures to compare; the sanitized build's are several times higher.

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "core/model/ApplicationInstanceLock.h"
#include "platform/base/SystemCalls.h"
#include "platform/process/ProcFileLocks.h"
#include "platform/process/ProcessEntry.h"

namespace hushwarden {
namespace {

using Clock = std::chrono::steady_clock;

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int processesOfUser() {
    int count = 0;
    const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
    const uid_t user = ::getuid();
    while (const dirent* entry = ::readdir(proc.get())) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        struct stat status {};
        if (::fstatat(::dirfd(proc.get()), entry->d_name, &status, 0) == 0 && status.st_uid == user) ++count;
    }
    return count;
}

// Processes that wait for the end, each with 16 descriptors open; killed with the object.
class Fillers {
public:
    void growTo(int total) {
        for (int missing = total - processesOfUser(); missing > 0; --missing) {
            const pid_t child = ::fork();
            if (child == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with the bench, however it ends
                for (int open = 0; open < 13; ++open) (void)::open("/dev/null", O_RDONLY);
                for (;;) ::pause();
            }
            if (child > 0) children_.push_back(child);
        }
    }
    ~Fillers() {
        for (const pid_t child : children_) ::kill(child, SIGKILL);
        for (const pid_t child : children_) ::waitpid(child, nullptr, 0);
    }

private:
    std::vector<pid_t> children_;
};

// A program holding the lock file, started in a group of its own and killed with it.
class Holder {
public:
    explicit Holder(std::vector<std::string> argv) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            std::vector<char*> pointers;
            for (std::string& word : argv) pointers.push_back(word.data());
            pointers.push_back(nullptr);
            ::execv(pointers[0], pointers.data());
            ::_exit(127);
        }
        ::setpgid(pid_, pid_);
    }
    ~Holder() {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_ = -1;
};

LockedFileIdentity identityOf(const std::string& path, UniqueFd& file) {
    file = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    (void)::fstat(file.get(), &status);
    return {.statDevice = status.st_dev, .mountDevice = lockListDeviceOf(file), .inode = status.st_ino};
}

bool locksFile(const FileLockEntry& lock, const LockedFileIdentity& file) {
    return lock.kind == "FLOCK" && lock.exclusive && !lock.waiting && lock.inode == file.inode &&
           lock.device == file.mountDevice.value_or(file.statDevice);
}

std::vector<std::int32_t> listedTakers(const ProcFileLocks& proc, const LockedFileIdentity& file) {
    std::vector<std::int32_t> takers;
    for (const FileLockEntry& lock : proc.lockList().value_or(std::vector<FileLockEntry>{})) {
        if (locksFile(lock, file) && lock.pid > 0) takers.push_back(static_cast<std::int32_t>(lock.pid));
    }
    return takers;
}

// ed485e0: every process's fdinfo whenever the list names a lock on the file.
std::size_t everyProcessLook(const std::string& path) {
    UniqueFd file;
    const LockedFileIdentity identity = identityOf(path, file);
    const ProcFileLocks proc;
    const std::vector<FileLockEntry> list = proc.lockList().value_or(std::vector<FileLockEntry>{});
    if (std::none_of(list.begin(), list.end(), [&](const FileLockEntry& lock) { return locksFile(lock, identity); })) return 0;
    std::size_t found = 0;
    for (const std::int32_t pid : proc.processIds()) {
        const std::optional<ProcessEntry> process = proc.process(pid);
        if (!process) continue;
        const std::optional<ProcStatFields> stat = process->readStat();
        if (!stat) continue;
        const std::vector<FileLockEntry> locks = ProcFileLocks::descriptorLocks(*process);
        if (std::any_of(locks.begin(), locks.end(), [&](const FileLockEntry& lock) { return locksFile(lock, identity); }) &&
            process->isStill(*stat)) {
            ++found;
        }
    }
    return found;
}

// c5c69bf's holdsLockOn: each descriptor stat through its link, the fdinfo of the one that
// leads to the file.
bool takerStyleHolds(std::int32_t pid, const LockedFileIdentity& file) {
    const std::optional<ProcessEntry> process = ProcessEntry::open(pid);
    if (!process || !process->readStat()) return false;
    const UniqueFd descriptors(::openat(process->directory().get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const UniqueFd infos(::openat(process->directory().get(), "fdinfo", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!descriptors.valid() || !infos.valid()) return false;
    const int copy = ::fcntl(descriptors.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(copy), &::closedir);
    if (!listing) {
        ::close(copy);
        return false;
    }
    while (const dirent* entry = ::readdir(listing.get())) {
        if (entry->d_name[0] == '.') continue;
        struct stat target {};
        if (::fstatat(descriptors.get(), entry->d_name, &target, 0) != 0) continue;
        if (target.st_dev != file.statDevice || target.st_ino != file.inode) continue;
        const UniqueFd info(::openat(infos.get(), entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        const std::string text = info.valid() ? readAtMost(info, 64 * 1024) : std::string();
        for (std::size_t at = text.find("lock:"); at != std::string::npos; at = text.find("lock:", at + 1)) {
            const std::size_t end = text.find('\n', at);
            if (ApplicationInstanceLock::lockLineHolder(text.substr(at + 5, end - at - 5), file)) return true;
        }
    }
    return false;
}

std::size_t takersOnlyLook(const std::string& path) {
    UniqueFd file;
    const LockedFileIdentity identity = identityOf(path, file);
    const ProcFileLocks proc;
    const std::vector<std::int32_t> takers = listedTakers(proc, identity);
    std::size_t found = 0;
    for (const std::int32_t pid : takers) found += takerStyleHolds(pid, identity) ? 1 : 0;
    if (found > 0 || takers.empty()) return found;
    for (const std::int32_t pid : proc.processIds()) {
        if (std::find(takers.begin(), takers.end(), pid) == takers.end()) found += takerStyleHolds(pid, identity) ? 1 : 0;
    }
    return found;
}

// What the retry's look for an earlier copy reads: each process's folder and stat.
std::size_t copiesRunning() {
    std::size_t copies = 0;
    const ProcFileLocks proc;
    for (const std::int32_t pid : proc.processIds()) {
        const std::optional<ProcessEntry> process = ProcessEntry::open(pid);
        if (!process) continue;
        const std::optional<ProcStatFields> stat = process->readStat();
        if (stat && stat->name == "Hushwarden") ++copies;
    }
    return copies;
}

struct OneLook {
    double milliseconds;
    std::size_t named;
};

// The median of 15 looks' wall time.
OneLook timeOneLook(const std::function<std::size_t()>& look) {
    std::vector<double> times;
    std::size_t named = 0;
    for (int run = 0; run < 15; ++run) {
        const auto start = Clock::now();
        named = look();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], named};
}

// The share of one core that a retry every 500 ms for 20 s costs.
double waitingShare(const std::function<void()>& retry) {
    const double before = cpuSeconds();
    const auto start = Clock::now();
    for (int tick = 0; tick < 40; ++tick) {
        retry();
        std::this_thread::sleep_until(start + std::chrono::milliseconds(500) * (tick + 1));
    }
    return (cpuSeconds() - before) / std::chrono::duration<double>(Clock::now() - start).count() * 100.0;
}

int run(const std::vector<int>& counts) {
    char scratch[] = "/tmp/hushwarden-lock-bench-XXXXXX";
    if (::mkdtemp(scratch) == nullptr) return 1;
    const std::string folder = std::string(scratch) + "/Hushwarden";
    ::mkdir(folder.c_str(), 0700);
    const std::string path = folder + "/" + std::string(ApplicationInstanceLock::lockFileName());
    (void)UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));

    struct Scene {
        const char* label;
        std::vector<std::string> argv;
    };
    const std::vector<Scene> scenes{
        {"flock FILE sleep (taker holds)", {"/usr/bin/flock", "-x", "-n", path, "/usr/bin/sleep", "3600"}},
        {"script's flock ended (taker gone)",
         {"/bin/sh", "-c", "exec 9>>\"$0\"; /usr/bin/flock -x -n 9 || exit 1; exec /usr/bin/sleep 3600", path}},
    };
    Fillers fillers;
    std::printf("%-6s %-34s %-14s %10s %6s %14s\n", "procs", "holder", "look", "status ms", "named", "waiting %core");
    for (const int count : counts) {
        fillers.growTo(count);
        // Each retry first looks for a copy of the application that started earlier, the same
        // in all three ways.
        std::printf("%-6d %-34s %-14s %10s %6s %14.2f\n", processesOfUser(), "(any)", "earlier copy", "-", "-",
                    waitingShare([] { (void)copiesRunning(); }));
        for (const Scene& scene : scenes) {
            Holder holder(scene.argv);
            // Until the holder took the lock and the script's exec is done.
            const auto deadline = Clock::now() + std::chrono::seconds(30);
            while (Clock::now() < deadline) {
                const ApplicationInstanceLockHolders seen = ApplicationInstanceLock::holders(folder);
                if (seen.held && std::all_of(seen.processes.begin(), seen.processes.end(),
                                             [](const auto& h) { return h.name == "sleep" || h.name == "flock"; }) &&
                    !seen.processes.empty()) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            const int processes = processesOfUser();
            struct Way {
                const char* label;
                std::function<std::size_t()> look;
                std::function<void()> retry;
            };
            // Primed, as the waiting copy's watch is by its look at start: the share is that of
            // the retries behind the alert. That first look costs one whole look (status ms).
            ApplicationInstanceLockHolderWatch watch(folder);
            (void)watch.look();
            const std::vector<Way> ways{
                {"now", [&] { return ApplicationInstanceLock::holders(folder).processes.size(); },
                 [&] { (void)watch.look(); }},
                {"every process", [&] { return everyProcessLook(path); }, [&] { (void)everyProcessLook(path); }},
                {"takers only", [&] { return takersOnlyLook(path); }, [&] { (void)takersOnlyLook(path); }},
            };
            for (const Way& way : ways) {
                const OneLook one = timeOneLook(way.look);
                const double share = waitingShare(way.retry);
                std::printf("%-6d %-34s %-14s %10.2f %6zu %14.2f\n", processes, scene.label, way.label, one.milliseconds,
                            one.named, share);
                std::fflush(stdout);
            }
        }
    }
    ::unlink(path.c_str());
    ::rmdir(folder.c_str());
    ::rmdir(scratch);
    return 0;
}

}  // namespace
}  // namespace hushwarden

int main(int argc, char** argv) {
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) counts = {350, 2000};
    return hushwarden::run(counts);
}
