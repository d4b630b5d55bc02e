#pragma once

#include <functional>
#include <string_view>

namespace hushwarden {

// Runs work on the application's main thread (the Qt main thread in the application, a
// dedicated thread in tests and in programs without an event loop).
class MainThreadExecutor {
public:
    // What a wait on a main thread that has ended throws, and what a connection that
    // waited on it is answered.
    static constexpr std::string_view shuttingDownMessage = "The app is shutting down.";

    virtual ~MainThreadExecutor() = default;
    // Queues `task` to run once on the main thread and returns without waiting. An
    // executor whose loop has ended destroys tasks without running them; it must never
    // block the caller until the task has run.
    virtual void post(std::function<void()> task) = 0;
};

}  // namespace hushwarden
