#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/process/StuckWorkers.h"
#include "tests/testkit/Processes.h"

namespace hushwarden::testing {

// `count` stand-ins (stuckStandIn) adopted by StuckWorkers as workers of an earlier run stuck
// in folders of their own (/nonexistent/share/0, /1, ...): StuckWorkers::limit of them fill
// it. They end with the vector; it holds fewer than `count` where one could not be started.
inline std::vector<ForkedChild> adoptStuckStandIns(std::size_t count) {
    std::vector<ForkedChild> stuck;
    for (std::size_t i = 0; i < count; ++i) {
        ForkedChild standIn = stuckStandIn();
        if (!standIn.started()) break;
        StuckWorkers::adopt(standIn.pid(), processStartTicks(standIn.pid()), "/nonexistent/share/" + std::to_string(i));
        stuck.push_back(std::move(standIn));
    }
    return stuck;
}

}  // namespace hushwarden::testing
