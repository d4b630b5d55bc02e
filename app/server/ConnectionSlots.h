#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/base/UniqueFd.h"

namespace hushwarden {

// The connections a server serves at once, and how long each may take to send its
// request.
//
// A unit is taken by the accept thread without waiting and held by the connection until
// it has been closed. While every unit is held, a new connection takes the unit of the
// connection that has gone longest without its request being read: a peer that sends
// a byte now and then and reconnects as soon as it is dropped would otherwise keep every
// unit for as long as it likes, and a client that sends its request at once would never
// get one. Only a connection still reading its request can lose its unit; one that has
// been read (waiting for the application, or being answered) keeps it to the end.
//
// The request must also be read whole by one deadline (the socket's receive time-out only
// bounds each read). Both cut a connection the same way: its reading side is shut down,
// which wakes its thread from a blocked read with end of stream, and the thread learns
// why when it finishes reading.
//
// A connection is cut only while it is registered as reading, under the lock, and it
// leaves before its descriptor is closed, so a number the process has reused is never
// shut down. One watch thread runs only while some request is being read (and up to a
// second after, for the next request of a burst).
class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
public:
    ConnectionSlots(std::size_t capacity, std::chrono::milliseconds requestDeadline) noexcept
        : capacity_(capacity), requestDeadline_(requestDeadline) {}
    ~ConnectionSlots();
    ConnectionSlots(const ConnectionSlots&) = delete;
    ConnectionSlots& operator=(const ConnectionSlots&) = delete;

    class Request;

    // One unit, held by one connection. Given back when destroyed, unless a new
    // connection has taken it over.
    class Slot {
    public:
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&&) = delete;
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        ~Slot();

        // The connection starts reading its request: from here the deadline runs, and
        // the unit may be taken over until the returned request is finished. The
        // descriptor must outlive it. Throws std::system_error when the watch thread
        // cannot be started; the caller then serves nothing.
        [[nodiscard]] Request readRequest(const UniqueFd& connection);

    private:
        friend class ConnectionSlots;
        Slot(std::shared_ptr<ConnectionSlots> slots, std::uint64_t id) noexcept : slots_(std::move(slots)), id_(id) {}
        std::shared_ptr<ConnectionSlots> slots_;
        std::uint64_t id_;
    };

    // How reading a request ended.
    enum class RequestEnd {
        read,          // in time, and the unit is still the connection's
        pastDeadline,  // the deadline cut the reading side; the unit is still held
        takenOver,     // a new connection took the unit: serve nothing more
    };

    // One connection's request being read.
    class Request {
    public:
        Request(Request&& other) noexcept;
        Request& operator=(Request&&) = delete;
        Request(const Request&) = delete;
        Request& operator=(const Request&) = delete;
        ~Request() { (void)finish(); }

        // The request has been read or has failed: from here only the per-read and
        // per-write limits hold, and the unit can no longer be taken over. Repeated
        // calls give the first answer.
        RequestEnd finish() noexcept;

    private:
        friend class ConnectionSlots;
        Request(ConnectionSlots* slots, std::uint64_t id) noexcept : slots_(slots), id_(id) {}
        ConnectionSlots* slots_;
        std::uint64_t id_;
        std::optional<RequestEnd> end_;
    };

    // For the accept thread, without waiting: a free unit, or else the unit of the
    // connection that has gone longest without its request being read, whose reading
    // side is shut down at once. Nothing when every unit is held by a connection that
    // is not reading its request.
    [[nodiscard]] std::optional<Slot> take();

    [[nodiscard]] std::size_t inService() const;
    [[nodiscard]] bool waitUntilIdle(std::chrono::milliseconds timeout) const { return waitUntil(0, 0, timeout); }
    // Waits until exactly `holding` connections hold a unit, `reading` of them reading
    // their request.
    [[nodiscard]] bool waitUntil(std::size_t holding, std::size_t reading, std::chrono::milliseconds timeout) const;

private:
    using Clock = std::chrono::steady_clock;
    struct Holder {
        // Set while the request is being read.
        std::optional<Clock::time_point> readingSince;
        int descriptor = -1;
        bool pastDeadline = false;
    };

    void giveBack(std::uint64_t id) noexcept;
    RequestEnd finishReading(std::uint64_t id) noexcept;
    void watchDeadlines() noexcept;

    // How long the watch thread waits for the next request once none is being read.
    static constexpr std::chrono::milliseconds kWatchLinger{1'000};

    const std::size_t capacity_;
    const std::chrono::milliseconds requestDeadline_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    // Every connection that holds a unit, by the order units were taken.
    std::map<std::uint64_t, Holder> holders_;
    std::size_t reading_ = 0;
    std::uint64_t nextId_ = 1;
    bool stopping_ = false;
    bool watching_ = false;
    std::thread watch_;
};

}  // namespace hushwarden
