#pragma once

#include <chrono>
#include <functional>

#include <QThreadPool>

namespace hushwarden {

// A few threads for work that may block on its own, such as reading a folder on a
// stalled mount: tasks run concurrently, in no promised order. Destroying the pool waits
// for the tasks already running and drops the rest.
class WorkerPool final {
public:
    explicit WorkerPool(int threads);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void post(std::function<void()> task);
    // Waits until every task posted so far has run.
    void waitForDone();
    // Whether no task is running or waiting, without waiting for one.
    [[nodiscard]] bool idle();
    // Whether every task has run within `limit`, waiting no longer.
    [[nodiscard]] bool idleWithin(std::chrono::milliseconds limit);

private:
    QThreadPool pool_;
};

// The application's pool for file-system work that may block: resolving folders, reading
// selector and environment files. A few threads keep other folders answering while one
// stalled mount holds a thread; the main thread never waits for any of them, nor does the
// program's end (see leaveIfFileWorkWaits).
WorkerPool& fileWorkPool();

}  // namespace hushwarden
