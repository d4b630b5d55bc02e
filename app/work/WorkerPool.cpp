/*
 * Forwards each call to one QThreadPool, whose queue holds tasks beyond its thread limit; the
 * destructor empties that queue before it waits, since the wait would otherwise run those tasks
 * too.
 */
#include "app/work/WorkerPool.h"

#include <utility>

namespace hushwarden {

WorkerPool::WorkerPool(int threads) { pool_.setMaxThreadCount(threads); }

WorkerPool::~WorkerPool() {
    pool_.clear();
    pool_.waitForDone();
}

void WorkerPool::post(std::function<void()> task) { pool_.start(std::move(task)); }

void WorkerPool::waitForDone() { pool_.waitForDone(); }

// A zero timeout returns the present state at once.
bool WorkerPool::idle() { return pool_.waitForDone(0); }

bool WorkerPool::idleWithin(std::chrono::milliseconds limit) {
    return pool_.waitForDone(static_cast<int>(limit.count()));
}

WorkerPool& fileWorkPool() {
    static WorkerPool pool(4);
    return pool;
}

}  // namespace hushwarden
