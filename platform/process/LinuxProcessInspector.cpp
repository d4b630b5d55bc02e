#include "platform/process/LinuxProcessInspector.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "platform/base/UniqueFd.h"

namespace hushwarden {

namespace {

// /proc/PID/stat is a few hundred bytes; anything that does not fit is not a stat line.
constexpr std::size_t kStatBufferSize = 4096;

template <class Number>
bool parseNumber(std::string_view text, Number& out) noexcept {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

// Reads a small /proc file through the process's folder descriptor. Each open makes the
// kernel generate the text afresh.
std::optional<std::string_view> readSmallFileAt(const UniqueFd& dir, const char* name, char (&buffer)[kStatBufferSize]) noexcept {
    UniqueFd fd(::openat(dir.get(), name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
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
        if (filled == sizeof buffer) return std::nullopt;
    }
    return std::string_view(buffer, filled);
}

std::optional<ProcStatFields> readStat(const UniqueFd& processDir) noexcept {
    char buffer[kStatBufferSize];
    const auto text = readSmallFileAt(processDir, "stat", buffer);
    if (!text) return std::nullopt;
    return parseProcStat(*text);
}

}  // namespace

std::optional<ProcStatFields> parseProcStat(std::string_view text) noexcept {
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);

    const std::size_t open = text.find(" (");
    const std::size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open + 2) return std::nullopt;

    ProcStatFields fields;
    if (!parseNumber(text.substr(0, open), fields.pid)) return std::nullopt;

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

std::optional<ProcessInstanceIdentity> LinuxProcessInspector::instanceIdentity(std::int32_t pid) const noexcept {
    if (pid <= 0) return std::nullopt;
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (ticksPerSecond <= 0) return std::nullopt;

    // Every read goes through this one folder descriptor. If the pid is reused after
    // the open, the descriptor keeps pointing at the old process and its files fail
    // (ESRCH) instead of describing the newcomer.
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
    UniqueFd processDir(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!processDir.valid()) return std::nullopt;

    const auto first = readStat(processDir);
    if (!first || first->pid != pid) return std::nullopt;

    // A process whose executable cannot be read is one we cannot vouch for (a kernel
    // thread, a zombie, or one the kernel hides from us); it has no identity to offer.
    char exe[4096];
    if (::readlinkat(processDir.get(), "exe", exe, sizeof exe) <= 0) return std::nullopt;

    // Re-read stat last: if the start time moved, the pid was recycled while we read
    // exe, and that answer described another process.
    const auto last = readStat(processDir);
    if (!last || last->pid != pid || last->startTimeTicks != first->startTimeTicks) return std::nullopt;

    const auto hz = static_cast<std::uint64_t>(ticksPerSecond);
    return ProcessInstanceIdentity{
        .pid = pid,
        .startTimeSeconds = last->startTimeTicks / hz,
        .startTimeMicroseconds = (last->startTimeTicks % hz) * 1'000'000 / hz,
    };
}

}  // namespace hushwarden
