#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/authorization/ApprovedTerminalSignerKind.h"
#include "core/model/VariableRecords.h"
#include "platform/process/ProcessInstanceIdentity.h"

namespace hushwarden {

// What the kernel and the code identity checks say about one process at one moment.
//
// A restricted snapshot describes a process whose executable or current folder the kernel
// will not show us (another user's process, or a non-dumpable one such as sshd's per-user
// process): it carries only the parent, user, terminal, start time and process name. The
// ancestry walk can pass it, but it can never be the shell, the terminal or an accepted
// intermediary, since it has no path and no code identity.
struct ProcessSnapshot {
    std::int32_t pid = 0;
    std::int32_t parentPID = 0;
    std::uint32_t userID = 0;            // effective user id
    std::uint32_t terminalDevice = 0;    // controlling terminal; 0 or 0xFFFFFFFF: none
    std::string executablePath;          // as the kernel reports it, " (deleted)" removed; empty when restricted
    std::optional<std::string> bundleIdentifier;  // the signing identifier of the running code
    std::optional<std::string> teamIdentifier;    // developer code only
    std::optional<ApprovedTerminalSignerKind> signerKind;
    bool isPlatformSigned = false;       // exactly when signerKind is platform
    std::optional<std::vector<unsigned char>> designatedRequirement;
    bool satisfiesDesignatedRequirement = false;  // exactly when a code identity was established
    std::optional<ScopedDirectory> currentDirectory;
    std::uint64_t startTimeSeconds = 0;  // since boot
    std::uint64_t startTimeMicroseconds = 0;
    std::string processName;             // comm: at most 15 bytes, chosen by the process itself
    bool isRestricted = false;

    [[nodiscard]] ProcessInstanceIdentity instance() const noexcept {
        return {pid, startTimeSeconds, startTimeMicroseconds};
    }

    // The same process as a restricted snapshot would show it.
    [[nodiscard]] ProcessSnapshot restricted() const;

    friend bool operator==(const ProcessSnapshot&, const ProcessSnapshot&) = default;
};

// Any source of snapshots; the shell authorization can be driven by real /proc or by a
// table in tests.
class ProcessInspecting {
public:
    virtual ~ProcessInspecting() = default;
    // Nothing when the process cannot be inspected at all (gone, a zombie, a kernel
    // thread); partial knowledge is expressed through the optional fields instead.
    [[nodiscard]] virtual std::optional<ProcessSnapshot> snapshot(std::int32_t pid) const = 0;
};

}  // namespace hushwarden
