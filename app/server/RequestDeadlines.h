#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include "platform/base/UniqueFd.h"

namespace hushwarden {

// The whole-request limit of a server. The socket's receive time-out bounds each read, so
// a peer that sends one byte now and then would hold its connection slot for ever; here
// each connection's request must be read completely by one deadline. At the deadline the
// connection's reading side is shut down, which wakes its thread from a blocked read with
// end of stream; the thread then ends the connection as for any unreadable request.
//
// One watch thread per server, running only while some request is being read (and up to
// a second after, for the next request of a burst); connections register while their
// request is read and leave as soon as it is. The watch never touches a connection
// after it left, and a connection leaves before its descriptor is closed, so a number
// reused by the process is never shut down.
class RequestDeadlines {
public:
    explicit RequestDeadlines(std::chrono::milliseconds limit) noexcept : limit_(limit) {}
    ~RequestDeadlines();
    RequestDeadlines(const RequestDeadlines&) = delete;
    RequestDeadlines& operator=(const RequestDeadlines&) = delete;

    // One connection's request being read. Leaves the watch when it ends or by
    // finish(); the descriptor must outlive it.
    class Watched {
    public:
        Watched(Watched&& other) noexcept;
        Watched& operator=(Watched&&) = delete;
        Watched(const Watched&) = delete;
        Watched& operator=(const Watched&) = delete;
        ~Watched() { finish(); }

        // The request was read: from here on only the per-read and per-write limits hold.
        // True when the deadline had already passed and the connection was shut down.
        bool finish() noexcept;

    private:
        friend class RequestDeadlines;
        Watched(RequestDeadlines* owner, std::uint64_t id) noexcept : owner_(owner), id_(id) {}
        RequestDeadlines* owner_;
        std::uint64_t id_;
        bool expired_ = false;
        bool finished_ = false;
    };

    // Starts the clock for one connection's request. Throws std::system_error when the
    // watch thread cannot be started; the caller then serves nothing.
    [[nodiscard]] Watched watch(const UniqueFd& connection);

private:
    using Clock = std::chrono::steady_clock;
    struct Entry {
        Clock::time_point deadline;
        int descriptor = -1;
        bool expired = false;
    };

    void run() noexcept;

    // How long the watch thread waits for the next request once none is being read.
    static constexpr std::chrono::milliseconds kIdleLinger{1'000};

    const std::chrono::milliseconds limit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::uint64_t, Entry> entries_;
    std::uint64_t nextId_ = 1;
    bool stopping_ = false;
    bool running_ = false;
    std::thread thread_;
};

}  // namespace hushwarden
