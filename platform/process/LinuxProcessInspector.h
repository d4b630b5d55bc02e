#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/process/ProcessInstanceIdentity.h"

namespace hushwarden {

// The fields of /proc/PID/stat that process inspection reads. Field numbers are those of
// proc(5).
struct ProcStatFields {
    std::int32_t pid = 0;               // field 1
    std::int32_t parentPid = 0;         // field 4
    std::int32_t terminalDevice = 0;    // field 7, tty_nr; 0 when there is none
    std::uint64_t startTimeTicks = 0;   // field 22, clock ticks since boot
};

// Parses one /proc/PID/stat text. The process name (field 2) is "(comm)" and comm may
// hold spaces and parentheses of its owner's choosing, so the fields are read after the
// last ')' only. Anything malformed gives nothing.
[[nodiscard]] std::optional<ProcStatFields> parseProcStat(std::string_view text) noexcept;

// Reads what the kernel says about a process through /proc. Stateless: copies may be
// used from any thread at the same time. Nothing here throws; a process that is gone or
// cannot be read gives nothing.
class LinuxProcessInspector {
public:
    LinuxProcessInspector() = default;

    // The identity of the process with this pid as it is now: its start time, in seconds
    // and microseconds since boot. Nothing when the process does not exist, is a zombie,
    // or its executable link or stat cannot be read.
    [[nodiscard]] std::optional<ProcessInstanceIdentity> instanceIdentity(std::int32_t pid) const noexcept;
};

}  // namespace hushwarden
