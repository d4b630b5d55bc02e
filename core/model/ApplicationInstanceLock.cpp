#include "core/model/ApplicationInstanceLock.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <set>
#include <sys/sysmacros.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>

#include "platform/files/FileDescriptorSecurityPolicy.h"
#include "core/model/HushwardenPaths.h"
#include "platform/base/SystemCalls.h"
#include "platform/files/SafeFiles.h"
#include "platform/process/ProcessEntry.h"

namespace hushwarden {

ApplicationRunningCopyPreflight ApplicationInstanceSelectionPolicy::preflight(
    const std::optional<ProcessInstanceIdentity>& current,
    const std::vector<std::optional<ProcessInstanceIdentity>>& others) noexcept {
    if (!current) return ApplicationRunningCopyPreflight::unsafeState;
    // Decided before any comparison: an unreadable copy might be the earliest of all,
    // so a readable earlier copy must not hide it.
    for (const auto& other : others) {
        if (!other) return ApplicationRunningCopyPreflight::unsafeState;
    }
    for (const auto& other : others) {
        const bool earlier =
            other->startTimeSeconds != current->startTimeSeconds
                ? other->startTimeSeconds < current->startTimeSeconds
                : other->startTimeMicroseconds != current->startTimeMicroseconds
                      ? other->startTimeMicroseconds < current->startTimeMicroseconds
                      : other->pid < current->pid;
        if (earlier) return ApplicationRunningCopyPreflight::earlierCopy;
    }
    return ApplicationRunningCopyPreflight::proceed;
}

const char* sentence(ApplicationInstanceLockError::Code code) noexcept {
    using C = ApplicationInstanceLockError::Code;
    switch (code) {
    case C::alreadyRunning: return "Another copy of Hushwarden is already running.";
    case C::unsafeState:
        return "Hushwarden's single-instance lock has unsafe ownership, permissions or links, so protected storage was not opened.";
    }
    return "Unexpected error.";
}

ApplicationInstanceLockError::ApplicationInstanceLockError(Code code) : FixedMessageError(sentence(code)), code_(code) {}

namespace {

[[noreturn]] void throwUnsafe() { throw ApplicationInstanceLockError(ApplicationInstanceLockError::Code::unsafeState); }

}  // namespace

ApplicationInstanceLock::ApplicationInstanceLock(std::string directoryPath) : directoryPath_(std::move(directoryPath)) {}

ApplicationInstanceLock::~ApplicationInstanceLock() = default;

std::string_view ApplicationInstanceLock::lockFileName() noexcept { return HushwardenPaths::instanceLockFileName; }

void ApplicationInstanceLock::acquire() {
    if (lock_) return;

    // A relative path would depend on the current folder; refuse it before touching disk.
    if (!directoryPath_.starts_with('/') || directoryPath_.find('\0') != std::string::npos) throwUnsafe();

    // Only the last component is created: the support root's parents are the account's
    // own folders, not ours to make.
    if (::mkdir(directoryPath_.c_str(), 0700) != 0 && errno != EEXIST) throwUnsafe();

    UniqueFd folder(::open(directoryPath_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid()) throwUnsafe();
    const uid_t owner = ::getuid();
    // Anyone else able to write the folder could swap the lock file under us.
    if (!FileDescriptorSecurityPolicy::isPrivateDirectory(folder.get(), owner)) throwUnsafe();

    // Two copies starting together may both miss the file: exactly one creates it and the
    // other opens what the winner made. A second link, a link elsewhere, a shared file or
    // a name that moved before we locked would let another party hold or delete our lock.
    // Exactly 0600 keeps the file what we made it; it is judged before the lock is tried,
    // so a file of another mode is unsafe even while another copy holds it.
    std::variant<FileLock, LockFile::Refusal> attempt = LockFile::Refusal::lockFailed;
    try {
        attempt = LockFile::attemptExclusiveAt(folder, lockFileName(), 0600);
    } catch (const SafeFilesError&) {
        throwUnsafe();
    }
    if (const auto* refusal = std::get_if<LockFile::Refusal>(&attempt)) {
        if (*refusal == LockFile::Refusal::held) {
            throw ApplicationInstanceLockError(ApplicationInstanceLockError::Code::alreadyRunning);
        }
        // flock failing for any other reason says nothing about another copy.
        throwUnsafe();
    }
    FileLock& lock = std::get<FileLock>(attempt);

    // The folder must still be one nobody else can write: otherwise the lock is let go
    // again at once.
    if (!FileDescriptorSecurityPolicy::isPrivateDirectory(folder.get(), owner)) throwUnsafe();

    lock_ = std::move(lock);
}

namespace {

constexpr int kProcFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// A descriptor's fdinfo is a few lines, one per lock on it beyond them.
constexpr std::size_t kFdInfoCap = 64 * 1024;

std::optional<std::uint64_t> decimal(std::string_view text) noexcept {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> hexadecimal(std::string_view text) noexcept {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t begin = line.find_first_not_of(" \t", at);
        if (begin == std::string_view::npos) break;
        const std::size_t stop = std::min(line.find_first_of(" \t", begin), line.size());
        out.push_back(line.substr(begin, stop - begin));
        at = stop;
    }
    return out;
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const std::size_t stop = std::min(text.find('\n'), text.size());
        out.push_back(text.substr(0, stop));
        text.remove_prefix(std::min(stop + 1, text.size()));
    }
    return out;
}

// The value of a "name:\tvalue" line of an fdinfo text.
std::optional<std::string_view> fdInfoField(std::string_view text, std::string_view name) {
    for (const std::string_view line : lines(text)) {
        if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
            const std::vector<std::string_view> value = words(line.substr(name.size() + 1));
            if (value.size() == 1) return value.front();
        }
    }
    return std::nullopt;
}

std::optional<std::string> readFileAt(int folder, const char* name, std::size_t cap) {
    const UniqueFd file(::openat(folder, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (!file.valid()) return std::nullopt;
    std::string text = readAtMost(file, cap);
    if (text.size() > cap) return std::nullopt;
    return text;
}

// The device of the superblock our descriptor's mount shows: the one the list of locks
// names its files by.
std::optional<dev_t> mountDeviceOf(const UniqueFd& file) noexcept try {
    const std::string fdInfo = "/proc/self/fdinfo/" + std::to_string(file.get());
    const UniqueFd info(::open(fdInfo.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!info.valid()) return std::nullopt;
    const std::string infoText = readAtMost(info, kFdInfoCap);
    const std::optional<std::string_view> mountId = fdInfoField(infoText, "mnt_id");
    if (!mountId || !decimal(*mountId)) return std::nullopt;
    // "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root rw": id, parent, device.
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        const std::vector<std::string_view> fields = words(line);
        if (fields.size() < 3 || fields[0] != *mountId) continue;
        const std::size_t colon = fields[2].find(':');
        if (colon == std::string_view::npos) return std::nullopt;
        const auto major = decimal(fields[2].substr(0, colon));
        const auto minor = decimal(fields[2].substr(colon + 1));
        if (!major || !minor) return std::nullopt;
        return ::makedev(static_cast<unsigned>(*major), static_cast<unsigned>(*minor));
    }
    return std::nullopt;
} catch (...) {
    return std::nullopt;
}

// Whether one of the process's descriptors leads to the file and carries the lock on it.
// Read through the process's own folder: a process that ended meanwhile answers nothing.
bool holdsLockOn(const ProcessEntry& process, const LockedFileIdentity& file) {
    const UniqueFd descriptors(::openat(process.directory().get(), "fd", kProcFolderFlags));
    const UniqueFd infos(::openat(process.directory().get(), "fdinfo", kProcFolderFlags));
    if (!descriptors.valid() || !infos.valid()) return false;
    // The listing reads through a copy of the descriptor, which closedir closes.
    const int copy = ::fcntl(descriptors.get(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return false;
    const std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(copy), &::closedir);
    if (!listing) {
        ::close(copy);
        return false;
    }
    while (const dirent* entry = ::readdir(listing.get())) {
        if (entry->d_name[0] == '.') continue;
        // Through the link, as the process sees it: the same device and inode as ours is the
        // same file, whatever name or mount the process opened it by.
        struct stat target {};
        if (::fstatat(descriptors.get(), entry->d_name, &target, 0) != 0) continue;
        if (target.st_dev != file.statDevice || target.st_ino != file.inode) continue;
        const std::optional<std::string> info = readFileAt(infos.get(), entry->d_name, kFdInfoCap);
        if (!info) continue;
        for (std::string_view line : lines(*info)) {
            if (!line.starts_with("lock:")) continue;
            line.remove_prefix(5);
            if (ApplicationInstanceLock::lockLineHolder(line, file)) return true;
        }
    }
    return false;
}

// The process as a holder, when it holds the lock: its name and start read before its
// descriptors and its start read again after them, so that the answer is one process's.
// A process that cannot be read (it ended, or is another user's) is no holder we can name.
std::optional<ApplicationInstanceLockHolder> holderAt(std::int32_t pid, const LockedFileIdentity& file) noexcept {
    try {
        const std::optional<ProcessEntry> process = ProcessEntry::open(pid);
        if (!process) return std::nullopt;
        const std::optional<ProcStatFields> stat = process->readStat();
        if (!stat || !holdsLockOn(*process, file) || !process->isStill(*stat)) return std::nullopt;
        return ApplicationInstanceLockHolder{.pid = pid, .name = stat->name, .startTimeTicks = stat->startTimeTicks};
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<std::int64_t> ApplicationInstanceLock::lockLineHolder(std::string_view line,
                                                                    const LockedFileIdentity& file) noexcept {
    try {
        // "1: FLOCK  ADVISORY  WRITE 4242 fe:00:10953891 0 EOF": the file by its device
        // (major and minor in hexadecimal) and inode; a waiter's line has "->" after the number.
        const std::vector<std::string_view> fields = words(line);
        if (fields.size() < 6 || !fields[0].ends_with(':')) return std::nullopt;
        if (fields[1] != "FLOCK" || fields[3] != "WRITE") return std::nullopt;
        const std::optional<std::uint64_t> pid = decimal(fields[4]);
        const std::string_view id = fields[5];
        const std::size_t first = id.find(':');
        const std::size_t second = first == std::string_view::npos ? first : id.find(':', first + 1);
        if (!pid || *pid > INT64_MAX || second == std::string_view::npos) return std::nullopt;
        const auto major = hexadecimal(id.substr(0, first));
        const auto minor = hexadecimal(id.substr(first + 1, second - first - 1));
        const auto inode = decimal(id.substr(second + 1));
        if (!major || !minor || !inode || *major > UINT32_MAX || *minor > UINT32_MAX) return std::nullopt;
        // The list names the superblock's device, which the mount shows and stat may not:
        // stat's is taken only when the mount's could not be read.
        const dev_t device = ::makedev(static_cast<unsigned>(*major), static_cast<unsigned>(*minor));
        if (*inode != file.inode || device != file.mountDevice.value_or(file.statDevice)) return std::nullopt;
        return static_cast<std::int64_t>(*pid);
    } catch (...) {
        return std::nullopt;
    }
}

ApplicationInstanceLockHolders ApplicationInstanceLock::holders(const std::string& directoryPath) noexcept {
    try {
        const UniqueFd folder(::open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder.valid()) return {};
        const std::string name(lockFileName());
        const UniqueFd lockFile(
            ::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        struct stat status {};
        if (!lockFile.valid() || ::fstat(lockFile.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
        const LockedFileIdentity file{
            .statDevice = status.st_dev, .mountDevice = mountDeviceOf(lockFile), .inode = status.st_ino};

        ApplicationInstanceLockHolders found;
        std::set<std::int64_t> named;
        std::ifstream locks("/proc/locks");
        std::string line;
        while (std::getline(locks, line)) {
            if (const std::optional<std::int64_t> pid = lockLineHolder(line, file)) {
                found.held = true;
                // A taker outside this namespace shows as 0: nothing to look at.
                if (*pid > 0 && *pid <= INT32_MAX) named.insert(*pid);
            }
        }
        if (!found.held) return found;
        for (const std::int64_t pid : named) {
            if (auto holder = holderAt(static_cast<std::int32_t>(pid), file)) found.processes.push_back(std::move(*holder));
        }
        if (!found.processes.empty()) return found;

        // The taker let go of its descriptor or ended: whoever it handed the descriptor to
        // holds the lock now. Only a look that found no holder at the list's pids reads the
        // descriptors of every process.
        const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
        if (!proc) return found;
        while (const dirent* entry = ::readdir(proc.get())) {
            const std::optional<std::uint64_t> pid = decimal(entry->d_name);
            if (!pid || *pid == 0 || *pid > INT32_MAX || named.contains(static_cast<std::int64_t>(*pid))) continue;
            if (auto holder = holderAt(static_cast<std::int32_t>(*pid), file)) found.processes.push_back(std::move(*holder));
        }
        return found;
    } catch (...) {
        return {};
    }
}

ApplicationInstanceLockAttempt ApplicationInstanceLock::tryAcquire() noexcept {
    try {
        acquire();
        return ApplicationInstanceLockAttempt::acquired;
    } catch (const ApplicationInstanceLockError& e) {
        return e.code() == ApplicationInstanceLockError::Code::alreadyRunning ? ApplicationInstanceLockAttempt::alreadyRunning
                                                                              : ApplicationInstanceLockAttempt::unsafeState;
    } catch (...) {
        return ApplicationInstanceLockAttempt::unsafeState;
    }
}

}  // namespace hushwarden
