#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <sys/resource.h>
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
    struct Point {
        const char* stage;
        std::chrono::steady_clock::time_point at;
        double cpuMilliseconds;  // the marking thread's processor time so far
        long faults;             // and its page faults so far
    };
    std::vector<Point> points;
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
    timespec cpu{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    const std::lock_guard lock(r.mutex);
    if (!r.reported) r.points.push_back({stage, now, static_cast<double>(cpu.tv_sec) * 1e3 + static_cast<double>(cpu.tv_nsec) / 1e6,
                                      usage.ru_minflt + usage.ru_majflt});
}

// Prints the table once: each point with the milliseconds since the one before it, of them
// those the thread spent on the processor (the rest it waited or was not scheduled), its
// page faults meanwhile, and the milliseconds since the first point.
inline void report() {
    Recorder& r = recorder();
    if (!r.enabled) return;
    const std::lock_guard lock(r.mutex);
    if (r.reported || r.points.empty()) return;
    r.reported = true;
    const Recorder::Point* previous = &r.points.front();
    std::fprintf(stderr, "start stage %-34s %8s %8s %8s %8s\n", "", "wall ms", "cpu ms", "faults", "total ms");
    for (const Recorder::Point& point : r.points) {
        std::fprintf(stderr, "start stage %-34s %8.2f %8.2f %8ld %8.2f\n", point.stage,
                     std::chrono::duration<double, std::milli>(point.at - previous->at).count(),
                     point.cpuMilliseconds - previous->cpuMilliseconds, point.faults - previous->faults,
                     std::chrono::duration<double, std::milli>(point.at - r.points.front().at).count());
        previous = &point;
    }
    std::fflush(stderr);
}

}  // namespace hushwarden::startstages
