#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/model/ApplicationInstanceLock.h"

namespace hushwarden {

// The other running copies of the application, found in /proc: processes of this user
// whose name is the application's program name. Stands in for the system's list of running
// applications by bundle identifier.
class RunningCopies final {
public:
    static constexpr std::string_view programName = "Hushwarden";

    // The identities of the other copies, in /proc's order; an absent identity is a copy
    // that is alive but could not be read. A copy that is exiting (its pidfd reports it
    // ended, a zombie among them) is left out: its lock is already gone, and counting it
    // as unreadable would make a waiting copy give up as unsafe just as the way clears.
    [[nodiscard]] static std::vector<std::optional<ProcessInstanceIdentity>> others(std::string_view name = programName);

    // This process's identity and the policy's answer over the others.
    [[nodiscard]] static ApplicationRunningCopyPreflight preflight(std::string_view name = programName);

    // Whether the process has ended (or no longer exists), as its pidfd tells.
    [[nodiscard]] static bool hasEnded(std::int32_t pid) noexcept;
};

}  // namespace hushwarden
