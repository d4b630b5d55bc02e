#include "app/work/BackgroundWork.h"

#include <time.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <gtest/gtest.h>

#include "app/work/SerialThreadExecutor.h"

namespace hushwarden {
namespace {

using namespace std::chrono_literals;

// The CPU time this process has spent, by the kernel's count: what a wait costs, whatever
// the wall clock says.
std::chrono::nanoseconds processCpuTime() {
    timespec spent{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &spent);
    return std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec);
}

// How the work is handed out before the wait, and where the wait is called from.
struct WaitCase {
    std::string name;
    // Hands out work through `background` on `worker`; `applied` is set by the last result.
    std::function<void(BackgroundWork& background, SerialThreadExecutor& worker, bool& applied)> handOut;
    // The wait runs inside a queued call on the main thread, as a start's first step does.
    bool insideAnEvent = false;
};

void sleepingWork(BackgroundWork& background, SerialThreadExecutor& worker, bool& applied) {
    background.run<int>(
        worker,
        [] {
            std::this_thread::sleep_for(2s);
            return 1;
        },
        [&applied](int) { applied = true; });
}

const WaitCase kWaitCases[] = {
    {"work that sleeps", sleepingWork},
    {"the same wait called from inside an event of the main thread", sleepingWork, true},
    {"work that runs a job on the main thread and then sleeps",
     [](BackgroundWork& background, SerialThreadExecutor& worker, bool& applied) {
         auto onMain = background.onMainThread();
         background.run<int>(
             worker,
             [onMain] {
                 int ran = 0;
                 onMain([&ran] { ran = 1; });
                 std::this_thread::sleep_for(2s);
                 return ran;
             },
             [&applied](int ran) { applied = ran == 1; });
     }},
    {"a result that hands out further work, which sleeps",
     [](BackgroundWork& background, SerialThreadExecutor& worker, bool& applied) {
         background.run<int>(
             worker, [] { return 1; },
             [&background, &worker, &applied](int) { sleepingWork(background, worker, applied); });
     }},
};

// A wait for background work sleeps until the work's result comes back, on every path by
// which the work reaches the main thread: while the work sleeps two seconds the wait
// spends well under a tenth of a second of CPU, and it returns only once the last result
// has been applied.
TEST(BackgroundWork, aWaitForWorkSpendsNoCpuWhileTheWorkSleeps) {
    for (const WaitCase& waitCase : kWaitCases) {
        SCOPED_TRACE(waitCase.name);
        SerialThreadExecutor worker;
        BackgroundWork background;
        bool applied = false;
        bool idle = false;
        std::chrono::nanoseconds spent{};
        auto wait = [&] {
            waitCase.handOut(background, worker, applied);
            const auto before = processCpuTime();
            idle = background.waitUntilIdle(60s);
            spent = processCpuTime() - before;
        };
        if (waitCase.insideAnEvent) {
            QObject context;
            QMetaObject::invokeMethod(
                &context,
                [&wait] {
                    wait();
                    QCoreApplication::exit(0);
                },
                Qt::QueuedConnection);
            QCoreApplication::exec();
        } else {
            wait();
        }
        EXPECT_TRUE(idle);
        EXPECT_TRUE(applied);
        EXPECT_LT(spent, 100ms) << std::chrono::duration<double>(spent).count() << " s of CPU";
    }
}

// The bound ends a wait while the work still runs, also when no event comes meanwhile, and
// the late result is still applied by a later wait.
TEST(BackgroundWork, theBoundEndsAWaitForWorkThatOutlastsIt) {
    SerialThreadExecutor worker;
    BackgroundWork background;
    bool applied = false;
    sleepingWork(background, worker, applied);
    EXPECT_FALSE(background.waitUntilIdle(200ms));
    EXPECT_FALSE(applied);
    EXPECT_TRUE(background.waitUntilIdle(60s));
    EXPECT_TRUE(applied);
}

}  // namespace
}  // namespace hushwarden
