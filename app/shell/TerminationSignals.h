#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/base/UniqueFd.h"

namespace hushwarden {

// SIGTERM, SIGINT and SIGHUP, noticed off the main thread. The handler only writes a byte;
// a thread of its own reads it and asks the main thread to quit. A main thread that does not
// finish within the grace period (busy, or stuck in a call that does not return) cannot hold
// up a session's end or a `kill`: the thread then removes the socket files of the process's
// local servers (LocalSocketListener) and ends the process at once, as the signal's default
// action would. The stores commit by atomic renames and the
// log recovers a torn tail, so a process ended in the middle of a write loses nothing they
// had committed.
class TerminationSignals {
public:
    static constexpr std::chrono::milliseconds defaultGrace{3000};

    // Installs the handlers; one object per process. askToQuit runs on the watching thread:
    // it must only post to the main thread, never wait for it. Throws std::system_error when
    // no descriptor or thread can be had.
    explicit TerminationSignals(std::function<void()> askToQuit, std::chrono::milliseconds grace = defaultGrace);
    // The orderly end has finished: the watching thread ends, and a later signal ends the
    // process at once, as by default.
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // The exit status of a process ended by the grace period: the shell's for a signal.
    static constexpr int forcedExitStatus(int signal) noexcept { return 128 + signal; }

private:
    void watch() noexcept;

    std::function<void()> askToQuit_;
    const std::chrono::milliseconds grace_;
    UniqueFd read_;
    UniqueFd write_;
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
    std::thread watcher_;
};

}  // namespace hushwarden
