#include "app/work/SerialThreadExecutor.h"

#include <utility>

namespace hushwarden {

SerialThreadExecutor::SerialThreadExecutor() : thread_([this] { run(); }) {}

SerialThreadExecutor::~SerialThreadExecutor() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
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

void SerialThreadExecutor::run() noexcept {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            task = std::move(queue_.front());
            queue_.pop_front();
        }
        try {
            task();
        } catch (...) {
            // A task's failure is its own; the thread goes on with the next.
        }
    }
}

}  // namespace hushwarden
