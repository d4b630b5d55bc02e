#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

#include "platform/base/UniqueFd.h"
#include "platform/process/ProcessInstanceIdentity.h"

namespace hushwarden {

// The fields of /proc/PID/stat that process inspection reads. Field numbers are those of
// proc(5).
struct ProcStatFields {
    std::int32_t pid = 0;               // field 1
    std::string name;                   // field 2, comm without its parentheses
    std::int32_t parentPid = 0;         // field 4
    std::int32_t terminalDevice = 0;    // field 7, tty_nr; 0 when there is none
    std::uint64_t startTimeTicks = 0;   // field 22, clock ticks since boot
    char state = 0;                     // field 3, of the main thread: 'Z' once it has ended
};

// The kernel keeps at most 15 bytes of a process name.
inline constexpr std::size_t kMaximumProcessNameSize = 15;

// Parses one /proc/PID/stat text. The process name (field 2) is "(comm)" and comm may
// hold spaces and parentheses of its owner's choosing, so the fields are read after the
// last ')' only. Anything malformed, or a name longer than the kernel keeps, gives nothing.
[[nodiscard]] std::optional<ProcStatFields> parseProcStat(std::string_view text) noexcept;

// The effective user id from a /proc/PID/status text (the second number of "Uid:").
[[nodiscard]] std::optional<std::uint32_t> parseEffectiveUserId(std::string_view status) noexcept;

// A start time in clock ticks since boot as seconds and microseconds since boot.
[[nodiscard]] std::optional<ProcessInstanceIdentity> instanceFromStat(const ProcStatFields& stat) noexcept;

// The /proc folder of one process, opened once. Every read goes through this descriptor:
// if the process ends and its pid is reused, the descriptor still names the old process
// and its files fail (ESRCH) instead of describing the newcomer. Stateless otherwise;
// nothing here throws except allocation.
class ProcessEntry final {
public:
    [[nodiscard]] static std::optional<ProcessEntry> open(std::int32_t pid) noexcept;
    // The same under `procFolder`, a descriptor of /proc or of a folder laid out like it.
    [[nodiscard]] static std::optional<ProcessEntry> openAt(int procFolder, std::int32_t pid) noexcept;

    [[nodiscard]] std::int32_t pid() const noexcept { return pid_; }
    [[nodiscard]] const UniqueFd& directory() const noexcept { return directory_; }

    // stat, whose pid must be the one opened.
    [[nodiscard]] std::optional<ProcStatFields> readStat() const noexcept;
    // The effective user id, as status's "Uid:" line gives it.
    [[nodiscard]] std::optional<std::uint32_t> readEffectiveUserId() const noexcept;

    // The text of the "exe" or "cwd" link. On failure, nothing, and errno says why:
    // EACCES or EPERM when the kernel hides it from us (another user's process, or a
    // non-dumpable one), ENOENT for a zombie or a kernel thread.
    [[nodiscard]] std::optional<std::string> readLink(const char* name) const;

    // The file that runs in the process, opened through "exe": the running inode even
    // when its name has since been removed or replaced.
    [[nodiscard]] UniqueFd openExecutable() const noexcept;

    // Status of what the "cwd" link leads to (the current folder itself).
    [[nodiscard]] std::optional<struct stat> statCurrentDirectory() const noexcept;

    // Re-reads stat: true while the same incarnation (pid and start time) is still there.
    [[nodiscard]] bool isStill(const ProcStatFields& first) const noexcept;

private:
    ProcessEntry(std::int32_t pid, UniqueFd directory) noexcept : pid_(pid), directory_(std::move(directory)) {}

    std::int32_t pid_;
    UniqueFd directory_;
};

}  // namespace hushwarden
