#include "core/activity/AuditRecordWorkers.h"

#include <algorithm>
#include <atomic>
#include <sched.h>
#include <system_error>
#include <thread>

namespace hushwarden {

namespace {

// A thread costs tens of microseconds to start; one that would open fewer records than
// this is not worth it.
constexpr std::size_t kMinimumRecordsPerWorker = 2;

}  // namespace

std::size_t auditRecordWorkerCount() noexcept {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::size_t count = 0;
    if (::sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        count = static_cast<std::size_t>(CPU_COUNT(&allowed));
    } else {
        count = std::thread::hardware_concurrency();
    }
    return std::clamp<std::size_t>(count, 1, kMaximumAuditRecordWorkers);
}

AuditRecordWorkResult runAuditRecordWork(std::size_t count, std::size_t workers,
                                         const std::function<void(std::size_t)>& work,
                                         const std::function<bool()>& stopRequested) {
    AuditRecordWorkResult result;
    result.failures.resize(count);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};

    // Asked once before any thread starts: a caller that has already withdrawn gets no
    // record opened at all.
    if (stopRequested && stopRequested()) {
        result.failures.clear();
        return result;
    }

    // Between reading `stop` and taking an index nothing may give up: every index taken
    // is run, so the ones that ran stay a prefix.
    const auto runFrom = [&](bool asksForStop) {
        bool askFirst = false;  // the calling thread has just asked for its first index
        while (!stop.load(std::memory_order_relaxed)) {
            if (askFirst && stopRequested && stopRequested()) {
                stop.store(true, std::memory_order_relaxed);
                return;
            }
            askFirst = asksForStop;
            const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
            if (index >= count) return;
            try {
                work(index);
            } catch (...) {
                result.failures[index] = std::current_exception();
                stop.store(true, std::memory_order_relaxed);
            }
        }
    };

    const std::size_t wanted =
        std::min(workers, std::max<std::size_t>(1, count / kMinimumRecordsPerWorker));
    {
        std::vector<std::jthread> helpers;
        helpers.reserve(wanted > 0 ? wanted - 1 : 0);
        for (std::size_t i = 1; i < wanted; ++i) {
            try {
                helpers.emplace_back([&] { runFrom(false); });
            } catch (const std::system_error&) {
                // No thread to be had: the ones already started and this one do it all.
                break;
            }
        }
        try {
            runFrom(true);
        } catch (...) {
            // Only the caller's own stop question can throw here: the helpers stop at
            // their next index and are joined before this passes up.
            stop.store(true, std::memory_order_relaxed);
            throw;
        }
        // The helpers are joined here: everything they wrote is visible from now on.
    }
    result.completed = std::min(next.load(std::memory_order_relaxed), count);
    result.failures.resize(result.completed);
    return result;
}

}  // namespace hushwarden
