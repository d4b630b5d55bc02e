#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "app/work/QtMainThreadExecutor.h"

namespace hushwarden {

// The one way the application's work leaves the main thread: `work` runs on a worker,
// and `apply` runs afterwards on the main thread with its result, unless this object was
// closed or destroyed meanwhile. An owner keeps its BackgroundWork as a member, so a
// result that arrives after its receiver is gone is dropped without touching it.
//
// The worker is what the work needs. A SerialThreadExecutor where order matters: the
// activity log must see its records in the order they were asked for, and the store's
// protected changes must never overlap. A WorkerPool where requests must not wait on
// each other: the editor's folder checks, since one stalled mount must not hold up the
// reading of other folders.
//
// Not QFuture::then with a context: it asserts in Qt 6.4 when the context is destroyed
// before the result arrives, which is exactly the case a closed sheet or a model going
// away produces.
class BackgroundWork final {
public:
    BackgroundWork();
    // Closes the main-thread side: results not yet applied are dropped.
    ~BackgroundWork();
    BackgroundWork(const BackgroundWork&) = delete;
    BackgroundWork& operator=(const BackgroundWork&) = delete;

    // `work` must not throw: it turns its failures into its result. `worker` is anything
    // that runs a posted std::function<void()> off the main thread.
    template <class Result, class Worker>
    void run(Worker& worker, std::function<Result()> work, std::function<void(Result)> apply) {
        auto mainThread = mainThread_;
        auto pending = pending_;
        ++*pending;
        worker.post([work = std::move(work), apply = std::move(apply), mainThread, pending]() {
            auto result = std::make_shared<Result>(work());
            mainThread->post([apply, result, pending]() {
                --*pending;
                apply(std::move(*result));
            });
        });
    }

    // The main thread as the servers and the stores see it.
    [[nodiscard]] const std::shared_ptr<QtMainThreadExecutor>& mainThread() const noexcept { return mainThread_; }
    // Runs `job` on the main thread from a worker and waits for it (inline on the main
    // thread). Throws "The app is shutting down." once the main-thread side is closed.
    [[nodiscard]] std::function<void(const std::function<void()>&)> onMainThread() const;
    // Drops results not yet applied; waits on the main thread fail from now on.
    void close();

    // Waits, running the main thread's events, until the work handed out before this call
    // has finished and its results have been applied. A result that hands out further work
    // counts that too. False when the time ran out.
    bool waitUntilIdle(std::chrono::milliseconds timeout);

private:
    std::shared_ptr<QtMainThreadExecutor> mainThread_;
    // Jobs handed to a worker whose result has not been applied yet (main thread only).
    std::shared_ptr<std::size_t> pending_;
};

}  // namespace hushwarden
