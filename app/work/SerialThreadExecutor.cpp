#include "app/work/SerialThreadExecutor.h"

#include <utility>

namespace hushwarden {

SerialThreadExecutor::SerialThreadExecutor() : thread_([this] { run(); }) {}

SerialThreadExecutor::~SerialThreadExecutor() {
    {
        std::unique_lock lock(mutex_);
        stopping_ = true;
        // What the tasks use ends with this executor's owner: a task running on a caller's
        // thread must end first, as one on this thread does by the join.
        wake_.notify_all();
        wake_.wait(lock, [&] { return !busy_ || std::this_thread::get_id() == thread_.get_id(); });
    }
    thread_.join();
    // Destroyed outside the lock: a task's captures may run code (an unanswered reply
    // answers) that must not wait on this executor.
    std::deque<std::function<void()>> unrun;
    {
        const std::lock_guard lock(mutex_);
        unrun.swap(queue_);
    }
}

void SerialThreadExecutor::post(std::function<void()> task) {
    {
        const std::lock_guard lock(mutex_);
        if (!stopping_) {
            queue_.push_back(std::move(task));
            wake_.notify_one();
            return;
        }
    }
    // Stopped: `task` is destroyed unrun when this returns.
}

bool SerialThreadExecutor::runHereIfIdle(const std::function<void()>& task) {
    {
        const std::lock_guard lock(mutex_);
        if (stopping_ || busy_ || !queue_.empty()) return false;
        busy_ = true;
    }
    struct Done {
        SerialThreadExecutor& executor;
        ~Done() {
            const std::lock_guard lock(executor.mutex_);
            executor.busy_ = false;
            // The thread may have tasks waiting, and a destructor may wait for this one;
            // told under the lock, since that destructor may end the executor right after.
            executor.wake_.notify_all();
        }
    } done{*this};
    try {
        task();
    } catch (...) {
        // As on the executor's thread: a task's failure is its own.
    }
    return true;
}

void SerialThreadExecutor::run() noexcept {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || (!busy_ && !queue_.empty()); });
            if (stopping_) return;
            task = std::move(queue_.front());
            queue_.pop_front();
            busy_ = true;
        }
        try {
            task();
        } catch (...) {
            // A task's failure is its own; the thread goes on with the next.
        }
        {
            const std::lock_guard lock(mutex_);
            busy_ = false;
        }
        // A destructor on another thread may be waiting for the task to end.
        wake_.notify_all();
    }
}

}  // namespace hushwarden
