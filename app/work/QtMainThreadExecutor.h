#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include <QObject>

#include "app/work/MainThreadExecutor.h"

namespace hushwarden {

// The Qt main thread as the servers' and the stores' "main actor". Made on the main
// thread. Once closed (the model is going away), posted work is destroyed without
// running, which answers any reply it carries and breaks any wait on it.
class QtMainThreadExecutor final : public MainThreadExecutor {
public:
    QtMainThreadExecutor();
    ~QtMainThreadExecutor() override;

    void post(std::function<void()> task) override;
    // Runs `job` on the main thread and returns once it has run: inline when called there.
    // Throws std::runtime_error when the executor closed before the job could run.
    void runAndWait(const std::function<void()>& job);
    // Main thread only. Work posted earlier and not yet run is dropped.
    void close();

    [[nodiscard]] static bool isMainThread();

private:
    std::mutex mutex_;
    std::unique_ptr<QObject> context_;
};

}  // namespace hushwarden
