#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace hushwarden::startstages {

// The points the application's start passes on its way to the first window, so that a bench
// or a developer can see where the time of a start goes. Off unless the program was started
// with HUSHWARDEN_START_STAGES in its environment: a mark is then one test of a flag. The
// table goes to the standard error once the first window is on the screen; it names points
// and times only.

struct Recorder {
    bool enabled = std::getenv("HUSHWARDEN_START_STAGES") != nullptr;
    bool reported = false;
    std::mutex mutex;
    std::vector<std::pair<const char*, std::chrono::steady_clock::time_point>> points;
};

inline Recorder& recorder() {
    static Recorder instance;
    return instance;
}

[[nodiscard]] inline bool enabled() { return recorder().enabled; }

// `stage` is a string literal: only its address is kept.
inline void mark(const char* stage) {
    Recorder& r = recorder();
    if (!r.enabled) return;
    const auto now = std::chrono::steady_clock::now();
    const std::lock_guard lock(r.mutex);
    if (!r.reported) r.points.emplace_back(stage, now);
}

// Prints the table once: each point with the milliseconds since the one before it and since
// the first.
inline void report() {
    Recorder& r = recorder();
    if (!r.enabled) return;
    const std::lock_guard lock(r.mutex);
    if (r.reported || r.points.empty()) return;
    r.reported = true;
    const auto first = r.points.front().second;
    auto previous = first;
    for (const auto& [stage, at] : r.points) {
        std::fprintf(stderr, "start stage %-34s %8.2f ms %8.2f ms\n", stage,
                     std::chrono::duration<double, std::milli>(at - previous).count(),
                     std::chrono::duration<double, std::milli>(at - first).count());
        previous = at;
    }
    std::fflush(stderr);
}

}  // namespace hushwarden::startstages
