#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <vector>

// Spreads the per-record work of a long chain operation (hashing, signature checks, key
// agreements) over a few threads. Only the work that one record needs on its own runs
// here; everything that depends on record order (links, repeated ids, open operations)
// stays with the caller, which walks the results in file order, so a chain is refused by
// the same record and for the same reason as when one thread does it all.
namespace hushwarden {

// The most threads one operation starts: a full log is 16,384 records, and past a handful
// of threads the work per thread is smaller than what starting it costs.
inline constexpr std::size_t kMaximumAuditRecordWorkers = 8;

// The processors this process may run on (its affinity, so `taskset` narrows it), at most
// kMaximumAuditRecordWorkers, at least 1.
[[nodiscard]] std::size_t auditRecordWorkerCount() noexcept;

struct AuditRecordWorkResult {
    // The indices run to completion always form the prefix [0, completed): indices are
    // handed out in increasing order and every index taken is finished.
    std::size_t completed = 0;
    // One per index below `completed`: what its work threw, empty where it succeeded.
    std::vector<std::exception_ptr> failures;
};

// Runs work(i) for i = 0 .. count - 1 on up to `workers` threads, the calling thread
// one of them (workers below 2 run everything here, in order). work must be safe to run
// on several threads at once and write only what belongs to its index. Handing out
// stops at the first index whose work throws, or when `stopRequested` (asked on the
// calling thread only, before each index it takes) answers true; the caller tells the two
// apart by the failures it finds below `completed`.
[[nodiscard]] AuditRecordWorkResult runAuditRecordWork(std::size_t count, std::size_t workers,
                                                       const std::function<void(std::size_t)>& work,
                                                       const std::function<bool()>& stopRequested = {});

}  // namespace hushwarden
