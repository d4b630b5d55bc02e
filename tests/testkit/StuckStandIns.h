#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/process/StuckWorkers.h"
#include "tests/testkit/Processes.h"

namespace hushwarden::testing {

// `count` stand-ins (stuckStandIn) adopted by StuckWorkers as workers of an earlier run stuck
// in folders of their own (/nonexistent/share/0, /1, ...), each on a share of its own that no
// folder of the test's is on: StuckWorkers::limit of them fill it for every folder. They end
// with the vector; it holds fewer than `count` where one could not be started.
inline std::vector<ForkedChild> adoptStuckStandIns(std::size_t count) {
    std::vector<ForkedChild> stuck;
    for (std::size_t i = 0; i < count; ++i) {
        ForkedChild standIn = stuckStandIn();
        if (!standIn.started()) break;
        // Devices no mount of this system's has (the largest numbers).
        StuckWorkers::adopt(standIn.pid(), processStartTicks(standIn.pid()), "/nonexistent/share/" + std::to_string(i),
                            UINT64_MAX - i);
        stuck.push_back(std::move(standIn));
    }
    return stuck;
}

}  // namespace hushwarden::testing
