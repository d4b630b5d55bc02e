#pragma once

#include <cstdint>

namespace hushwarden {

// One incarnation of a process. A pid alone can be reused by a later process; with the
// start time it cannot, so two identities are equal only when all three fields are.
// The start time counts from boot, not from 1970: it then stays put when the wall clock
// is stepped, and it is only ever compared with other start times of the same boot.
struct ProcessInstanceIdentity {
    std::int32_t pid = 0;
    std::uint64_t startTimeSeconds = 0;
    std::uint64_t startTimeMicroseconds = 0;

    friend bool operator==(const ProcessInstanceIdentity&, const ProcessInstanceIdentity&) noexcept = default;
};

}  // namespace hushwarden
