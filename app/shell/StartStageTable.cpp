/*
 * Gathers the marks of a start in one process-wide list and prints them as differences. Once
 * watchIfAsked has registered keep with startStages, keep adds one point per call under the
 * table's mutex. The report that prints the list also closes it to later points.
 */
#include "app/shell/StartStageTable.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <sys/resource.h>
#include <vector>

#include "app/work/Stages.h"

namespace hushwarden::StartStageTable {
namespace {

struct Point {
    // Only the pointer is kept, so the text must outlive the report.
    const char* stage;
    std::chrono::steady_clock::time_point at;
    double cpuMilliseconds;  // the marking thread's processor time so far
    long faults;             // and its page faults so far
};

struct Table {
    std::mutex mutex;
    bool reported = false;
    std::vector<Point> points;
};

Table& table() {
    static Table instance;
    return instance;
}

void keep(const char* stage, std::chrono::steady_clock::time_point at) {
    // Both counters are read before locking, so this point's figures leave out the wait for the
    // mutex.
    timespec cpu{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    Table& t = table();
    const std::lock_guard lock(t.mutex);
    if (t.reported) return;
    t.points.push_back({stage, at, static_cast<double>(cpu.tv_sec) * 1e3 + static_cast<double>(cpu.tv_nsec) / 1e6,
                        usage.ru_minflt + usage.ru_majflt});
}

}  // namespace

void watchIfAsked() {
    if (std::getenv("HUSHWARDEN_START_STAGES") != nullptr) startStages.observe(&keep);
}

void report() {
    if (!startStages.observed()) return;
    Table& t = table();
    const std::lock_guard lock(t.mutex);
    // An empty list leaves the flag unset, so a later call can still print.
    if (t.reported || t.points.empty()) return;
    t.reported = true;
    // The first row is measured against itself and shows zeros. Marks at 0, 12 and 20 ms give wall
    // 0, 12, 8 and total 0, 12, 20.
    const Point* previous = &t.points.front();
    std::fprintf(stderr, "start stage %-34s %8s %8s %8s %8s\n", "", "wall ms", "cpu ms", "faults", "total ms");
    for (const Point& point : t.points) {
        std::fprintf(stderr, "start stage %-34s %8.2f %8.2f %8ld %8.2f\n", point.stage,
                     std::chrono::duration<double, std::milli>(point.at - previous->at).count(),
                     point.cpuMilliseconds - previous->cpuMilliseconds, point.faults - previous->faults,
                     std::chrono::duration<double, std::milli>(point.at - t.points.front().at).count());
        previous = &point;
    }
    std::fflush(stderr);
}

}  // namespace hushwarden::StartStageTable
