#pragma once

#include <chrono>
#include <string>

namespace hushwarden {

// Whether this user can reach the computer's TPM 2.0 now.
enum class TpmAvailability {
    absent,        // no TPM device on this computer
    notPermitted,  // a TPM is there, but this user may not open it (on Debian: not in the tss group)
    usable,
};

// Where the computer's TPM is reached: the device that says whether this user may use it,
// and the TCTI loader's configuration that talks to it. One value for the real computer;
// tests point both elsewhere (a missing or unusable device path, a software TPM).
struct TpmAccess {
    std::string devicePath;
    std::string tctiConfiguration;
    // How long one operation waits for the TPM before it counts as not available: long
    // enough for a slow TPM to make its primary key, short enough that a TPM that stopped
    // answering holds up nobody for long. Tests shorten it.
    std::chrono::milliseconds answerBound{std::chrono::seconds(20)};

    // The kernel's resource manager: it keeps each open descriptor's objects apart and
    // flushes them when the descriptor closes, so a process that dies leaves nothing
    // loaded in the TPM.
    [[nodiscard]] static TpmAccess thisComputer();

    // Present and openable for reading and writing by this process. Opening the resource
    // manager and closing it again sends nothing to the TPM.
    [[nodiscard]] TpmAvailability availability() const noexcept;
};

}  // namespace hushwarden
