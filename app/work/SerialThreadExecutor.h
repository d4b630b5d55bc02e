#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "app/work/MainThreadExecutor.h"

namespace hushwarden {

// Runs tasks one at a time, in order: posted tasks on a thread of its own, and a task
// handed to runHereIfIdle on the caller's thread, in its place among them. A serial worker
// of the model, and the "main thread" of programs and tests without a Qt event loop.
// Destroying it ends the thread after the task in progress (one running on a caller's
// thread included); tasks still queued, and tasks posted later, are destroyed without
// running (which answers any reply they carry).
class SerialThreadExecutor final : public MainThreadExecutor {
public:
    SerialThreadExecutor();
    ~SerialThreadExecutor() override;
    SerialThreadExecutor(const SerialThreadExecutor&) = delete;
    SerialThreadExecutor& operator=(const SerialThreadExecutor&) = delete;

    void post(std::function<void()> task) override;
    // Runs `task` on the calling thread when nothing is queued or running, as the next
    // task of this executor: what is posted meanwhile waits until it ends, exactly as
    // behind a posted task. False, and nothing run, when a task is queued or running or
    // the executor is stopping: the caller posts instead. Saves a caller that would only
    // post and wait the two crossings between threads. Never on the executor's own thread.
    bool runHereIfIdle(const std::function<void()>& task);
    [[nodiscard]] std::thread::id threadId() const noexcept { return thread_.get_id(); }

private:
    void run() noexcept;

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    // A task is running, on this executor's thread or on a caller's.
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;  // last: starts after the members it uses exist
};

}  // namespace hushwarden
