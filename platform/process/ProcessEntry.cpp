#include "platform/process/ProcessEntry.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace hushwarden {

namespace {

// /proc/PID/stat is a few hundred bytes; the lines of /proc/PID/status that we read come
// before the variable-length ones (groups, capabilities), well within this.
constexpr std::size_t kReadBufferSize = 4096;
// PATH_MAX including the terminating NUL: a longer link text is truncated by the kernel.
constexpr std::size_t kLinkBufferSize = 4096;

template <class Number>
bool parseNumber(std::string_view text, Number& out) noexcept {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

// Reads a small /proc file through the process's folder descriptor. Each open makes the
// kernel generate the text afresh. With wholeFile, a text that fills the buffer is
// refused; otherwise its beginning is enough.
std::optional<std::string_view> readAt(const UniqueFd& dir, const char* name, char (&buffer)[kReadBufferSize],
                                       bool wholeFile) noexcept {
    const UniqueFd fd(::openat(dir.get(), name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd.valid()) return std::nullopt;
    std::size_t filled = 0;
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer + filled, sizeof buffer - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
        if (filled == sizeof buffer) {
            if (wholeFile) return std::nullopt;
            break;
        }
    }
    return std::string_view(buffer, filled);
}

}  // namespace

std::optional<ProcStatFields> parseProcStat(std::string_view text) noexcept {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);

    const std::size_t open = text.find(" (");
    const std::size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) return std::nullopt;
    const std::string_view name = text.substr(open + 2, close - open - 2);
    if (name.size() > kMaximumProcessNameSize) return std::nullopt;

    ProcStatFields fields;
    if (!parseNumber(text.substr(0, open), fields.pid)) return std::nullopt;
    fields.name.assign(name);  // at most 15 bytes: held inline, never allocates

    // After the last ')': " S ppid pgrp session tty_nr ..." with field 3 first.
    std::string_view rest = text.substr(close + 1);
    if (!rest.starts_with(' ')) return std::nullopt;
    rest.remove_prefix(1);

    constexpr int kFirstField = 3;
    constexpr int kLastFieldNeeded = 22;
    int field = kFirstField;
    while (field <= kLastFieldNeeded) {
        const std::size_t space = rest.find(' ');
        if (space == std::string_view::npos && field != kLastFieldNeeded) return std::nullopt;
        const std::string_view token = rest.substr(0, space);
        bool ok = true;
        switch (field) {
        case 3:
            ok = token.size() == 1;
            if (ok) fields.state = token.front();
            break;
        case 4: ok = parseNumber(token, fields.parentPid); break;
        case 7: ok = parseNumber(token, fields.terminalDevice); break;
        case 22: ok = parseNumber(token, fields.startTimeTicks); break;
        default: ok = !token.empty(); break;
        }
        if (!ok) return std::nullopt;
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        ++field;
    }
    return fields;
}

std::optional<std::uint32_t> parseEffectiveUserId(std::string_view status) noexcept {
    // "Uid:\t<real>\t<effective>\t<saved>\t<filesystem>\n"
    constexpr std::string_view kKey = "Uid:\t";
    std::size_t at = status.starts_with(kKey) ? 0 : status.find("\nUid:\t");
    if (at == std::string_view::npos) return std::nullopt;
    at += at == 0 ? kKey.size() : kKey.size() + 1;
    std::string_view line = status.substr(at, status.find('\n', at) - at);
    const std::size_t firstTab = line.find('\t');
    if (firstTab == std::string_view::npos) return std::nullopt;
    line.remove_prefix(firstTab + 1);
    std::uint32_t effective = 0;
    if (!parseNumber(line.substr(0, line.find('\t')), effective)) return std::nullopt;
    return effective;
}

std::optional<ProcessInstanceIdentity> instanceFromStat(const ProcStatFields& stat) noexcept {
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (ticksPerSecond <= 0) return std::nullopt;
    const auto hz = static_cast<std::uint64_t>(ticksPerSecond);
    return ProcessInstanceIdentity{
        .pid = stat.pid,
        .startTimeSeconds = stat.startTimeTicks / hz,
        .startTimeMicroseconds = (stat.startTimeTicks % hz) * 1'000'000 / hz,
    };
}

std::optional<ProcessEntry> ProcessEntry::open(std::int32_t pid) noexcept {
    if (pid <= 0) return std::nullopt;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
    UniqueFd directory(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) return std::nullopt;
    return ProcessEntry(pid, std::move(directory));
}

std::optional<ProcessEntry> ProcessEntry::openAt(int procFolder, std::int32_t pid) noexcept {
    if (pid <= 0) return std::nullopt;
    char name[16];
    std::snprintf(name, sizeof name, "%d", static_cast<int>(pid));
    UniqueFd directory(::openat(procFolder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory.valid()) return std::nullopt;
    return ProcessEntry(pid, std::move(directory));
}

std::optional<ProcStatFields> ProcessEntry::readStat() const noexcept {
    char buffer[kReadBufferSize];
    const auto text = readAt(directory_, "stat", buffer, /*wholeFile=*/true);
    if (!text) return std::nullopt;
    std::optional<ProcStatFields> fields = parseProcStat(*text);
    if (!fields || fields->pid != pid_) return std::nullopt;
    return fields;
}

std::optional<std::uint32_t> ProcessEntry::readEffectiveUserId() const noexcept {
    // The kernel gives a process's /proc folder its effective user id as owner, taken
    // from its credentials at each stat, for the tools that stat the folder rather than
    // have status written out (which costs far more). Only root shows for anything else:
    // a kernel thread, a process that ended, one hidden from us. So an owner other than
    // root is the effective user id, and only root needs the status text to tell.
    struct stat folder{};
    if (::fstat(directory_.get(), &folder) == 0 && folder.st_uid != 0) return static_cast<std::uint32_t>(folder.st_uid);
    char buffer[kReadBufferSize];
    const auto text = readAt(directory_, "status", buffer, /*wholeFile=*/false);
    if (!text) return std::nullopt;
    return parseEffectiveUserId(*text);
}

std::optional<std::string> ProcessEntry::readLink(const char* name) const {
    char buffer[kLinkBufferSize];
    const ssize_t n = ::readlinkat(directory_.get(), name, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    if (static_cast<std::size_t>(n) == sizeof buffer) {
        errno = ENAMETOOLONG;  // truncated: not the whole path
        return std::nullopt;
    }
    return std::string(buffer, static_cast<std::size_t>(n));
}

UniqueFd ProcessEntry::openExecutable() const noexcept {
    return UniqueFd(::openat(directory_.get(), "exe", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
}

std::optional<struct stat> ProcessEntry::statCurrentDirectory() const noexcept {
    struct stat status{};
    if (::fstatat(directory_.get(), "cwd", &status, 0) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
    return status;
}

bool ProcessEntry::isStill(const ProcStatFields& first) const noexcept {
    const std::optional<ProcStatFields> last = readStat();
    return last && last->pid == first.pid && last->startTimeTicks == first.startTimeTicks;
}

}  // namespace hushwarden
