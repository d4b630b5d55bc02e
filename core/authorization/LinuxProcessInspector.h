#pragma once

#include <cstdint>
#include <optional>

#include "core/authorization/CodeSignatureVerifier.h"
#include "core/authorization/ProcessSnapshot.h"
#include "platform/process/ProcessInstanceIdentity.h"

namespace hushwarden {

// Process snapshots from /proc. Each snapshot reads /proc/PID through one folder
// descriptor, parses stat after the last ")", and re-reads stat last, requiring the same
// start time, so a reused pid can never mix two processes into one answer. The code
// identity is established on the running file itself (/proc/PID/exe). Holds only its
// verifier; copies may be used from any thread at once. Nothing here throws except
// allocation.
class LinuxProcessInspector final : public ProcessInspecting {
public:
    LinuxProcessInspector() = default;
    explicit LinuxProcessInspector(CodeSignatureVerifier verifier) : verifier_(std::move(verifier)) {}

    [[nodiscard]] std::optional<ProcessSnapshot> snapshot(std::int32_t pid) const override;

    // One incarnation of the process with this pid as it is now: its start time in seconds
    // and microseconds since boot. Nothing when the process does not exist, is a zombie,
    // or its executable link or stat cannot be read.
    [[nodiscard]] std::optional<ProcessInstanceIdentity> instanceIdentity(std::int32_t pid) const noexcept;

private:
    CodeSignatureVerifier verifier_;
};

}  // namespace hushwarden
