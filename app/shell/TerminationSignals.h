#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/base/UniqueFd.h"

namespace hushwarden {

// SIGTERM, SIGINT and SIGHUP, taken by a thread of its own. They are blocked in every thread
// (blockInEveryThread, first thing in main, so every thread started later inherits the mask)
// and read from a signalfd by the watching thread alone: a main thread waiting in a call a
// handler cannot interrupt, such as a request to a mount whose server reads it and never
// answers, never takes the signal, and so never keeps the bound from starting. The watching
// thread asks the main thread to quit. A main thread that does not finish within the grace
// period (busy, or stuck in a call that does not return) cannot hold up a session's end or a
// `kill`: the thread then lets go of what a new start needs (the instance lock registered
// with LetGoFirst, the socket files of the process's local servers) and ends the process at
// once, as the signal's default action would. The stores commit by atomic renames and the
// log recovers a torn tail, so a process ended in the middle of a write loses nothing they
// had committed.
class TerminationSignals {
public:
    static constexpr std::chrono::milliseconds defaultGrace{3000};

    // Blocks the termination signals in the calling thread and in every thread it starts
    // from now on. Call before the process starts its first thread: a thread started earlier
    // keeps them open and may take one, which then reaches the watcher through a handler and
    // only once that thread comes back from what it waits in.
    static void blockInEveryThread() noexcept;

    // Starts watching; one object per process. askToQuit runs on the watching thread: it
    // must only post to the main thread, never wait for it. Throws std::system_error when no
    // descriptor or thread can be had.
    explicit TerminationSignals(std::function<void()> askToQuit, std::chrono::milliseconds grace = defaultGrace);
    // The orderly end has finished: the watching thread ends, and a later signal ends the
    // process at once, as by default.
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // The exit status of a process ended by the grace period: the shell's for a signal.
    static constexpr int forcedExitStatus(int signal) noexcept { return 128 + signal; }

    // An exclusive flock a forced end lets go of before anything else, for as long as this
    // object lives: a thread the kernel keeps in a mount that never answers keeps the
    // descriptor table, and with it every lock, after the process has otherwise ended.
    // The descriptor must outlive this object.
    class LetGoFirst final {
    public:
        explicit LetGoFirst(int lockedDescriptor) noexcept;
        ~LetGoFirst();
        LetGoFirst(const LetGoFirst&) = delete;
        LetGoFirst& operator=(const LetGoFirst&) = delete;

        // Unlocks and closes the registered descriptor, for an end that will not return;
        // gives up rather than wait long for a thread registering or leaving meanwhile.
        static void now() noexcept;
    };

    // What else a forced end lets go of, before the lock, for as long as this object lives:
    // a name the process holds on the session bus, which a thread kept in a mount would
    // otherwise keep with the connection. `letGo` runs on the watching thread beside a main
    // thread that may still run; it must be safe there and wait only briefly.
    class LetGoOfName final {
    public:
        explicit LetGoOfName(std::function<void()> letGo);
        ~LetGoOfName();
        LetGoOfName(const LetGoOfName&) = delete;
        LetGoOfName& operator=(const LetGoOfName&) = delete;

        // Runs the registered step once, for an end that will not return.
        static void now() noexcept;
    };

private:
    void watch() noexcept;

    std::function<void()> askToQuit_;
    const std::chrono::milliseconds grace_;
    UniqueFd signals_;
    UniqueFd read_;
    UniqueFd write_;
    std::mutex mutex_;
    std::condition_variable finished_;
    bool done_ = false;
    std::thread watcher_;
};

}  // namespace hushwarden
