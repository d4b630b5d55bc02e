#include "app/work/SerialThreadExecutor.h"

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace hushwarden {
namespace {

using ::testing::ElementsAre;

// What ran, in order, from any thread.
class Journal {
public:
    void note(std::string entry) {
        const std::lock_guard lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> entries() {
        const std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> entries_;
};

// Posts a task and waits until it has run.
void drain(SerialThreadExecutor& executor) {
    std::promise<void> done;
    executor.post([&] { done.set_value(); });
    done.get_future().wait();
}

TEST(SerialThreadExecutorTest, AnIdleExecutorRunsTheTaskOnTheCallersThread) {
    SerialThreadExecutor executor;
    std::thread::id ranOn;
    EXPECT_TRUE(executor.runHereIfIdle([&] { ranOn = std::this_thread::get_id(); }));
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    // A task that throws is its own failure, as on the executor's thread, and the
    // executor goes on.
    EXPECT_TRUE(executor.runHereIfIdle([] { throw std::runtime_error("refused"); }));
    bool ranAfter = false;
    EXPECT_TRUE(executor.runHereIfIdle([&] { ranAfter = true; }));
    EXPECT_TRUE(ranAfter);
}

// A task borrowed onto a caller's thread keeps its place in the executor's order: what is
// posted while it runs waits for it, and it never overtakes a task queued or running.
TEST(SerialThreadExecutorTest, ATaskRunHereKeepsTheExecutorsOrder) {
    SerialThreadExecutor executor;
    Journal journal;

    std::promise<void> releaseFirst;
    std::shared_future<void> firstMayEnd = releaseFirst.get_future().share();
    std::promise<void> firstStarted;
    executor.post([&, firstMayEnd] {
        firstStarted.set_value();
        firstMayEnd.wait();
        journal.note("posted first");
    });
    firstStarted.get_future().wait();
    EXPECT_FALSE(executor.runHereIfIdle([&] { journal.note("refused while one runs"); }));
    executor.post([&] { journal.note("posted second"); });
    EXPECT_FALSE(executor.runHereIfIdle([&] { journal.note("refused while one waits"); }));
    releaseFirst.set_value();
    drain(executor);

    std::promise<void> postedDuring;
    std::promise<void> borrowedMayEnd;
    std::thread caller([&] {
        const std::function<void()> task = [&] {
            executor.post([&] { journal.note("posted while borrowed"); });
            postedDuring.set_value();
            borrowedMayEnd.get_future().wait();
            journal.note("borrowed");
        };
        // The drained task may still be winding up on the executor's thread.
        while (!executor.runHereIfIdle(task)) std::this_thread::yield();
    });
    postedDuring.get_future().wait();
    borrowedMayEnd.set_value();
    caller.join();
    drain(executor);

    EXPECT_THAT(journal.entries(), ElementsAre("posted first", "posted second", "borrowed", "posted while borrowed"));
}

TEST(SerialThreadExecutorTest, EndingWaitsForATaskRunningOnACallersThread) {
    auto executor = std::make_unique<SerialThreadExecutor>();
    Journal journal;
    std::promise<void> started;
    std::promise<void> mayEnd;
    std::thread caller([&] {
        EXPECT_TRUE(executor->runHereIfIdle([&] {
            started.set_value();
            mayEnd.get_future().wait();
            journal.note("task ended");
        }));
    });
    started.get_future().wait();
    std::thread ender([&] {
        executor.reset();
        journal.note("executor ended");
    });
    // The ender cannot finish before the task: only then is the task allowed to end.
    mayEnd.set_value();
    ender.join();
    caller.join();
    EXPECT_THAT(journal.entries(), ElementsAre("task ended", "executor ended"));
}

}  // namespace
}  // namespace hushwarden
