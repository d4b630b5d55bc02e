#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sys/types.h>
#include <thread>

#include "platform/base/UniqueFd.h"

namespace hushwarden {

// The connections a server serves at once, and how long each may take to send its
// request.
//
// A unit is taken by the accept thread without waiting and held by the connection until
// it has been closed, or until the last byte of its answer has gone into the socket. While
// every unit is held, a new connection takes over the unit of a connection whose request
// has not been read yet that either has sent nothing or has held its unit longer than a
// short grace time; among those, the one that has held its unit longest. Both halves are
// needed. A peer that sends a byte now and then and reconnects as soon as it is dropped
// would otherwise keep every unit for as long as it likes; once past the grace time it can
// be taken over. And peers that only connect, and connect again as soon as they are
// dropped, would otherwise take the unit of a client that writes its request over a few
// hundred milliseconds, again and again: a client that is sending is safe for the grace
// time, and an idle connection never is. A connection whose request has been read
// (waiting for the application, or being answered) keeps its unit to the end.
//
// That end is the answer's last byte, not the close. A client reads its whole answer and
// comes back with its next request at once, while the thread that wrote the answer may not
// run again for a long time on a busy machine: a unit given back only when that thread
// closes the connection would close the client's next connection unanswered whenever the
// answered connections of earlier requests still held every unit. So the unit goes back
// in the same step as the last byte is written (`sendLast`), under the lock the accept
// thread takes its units under: once a client can have read its whole answer, its unit is
// free. No peer can keep a thread or a descriptor past its unit that way: from there the
// thread only closes the connection, which waits for nothing the peer does.
//
// The request must also be read whole by one deadline (the socket's receive time-out only
// bounds each read). Both cut a connection the same way: its reading side is shut down,
// which wakes its thread from a blocked read with end of stream, and the thread learns
// why when it finishes reading.
//
// Each unit keeps a duplicate of its connection's descriptor until the request has been
// read: it looks at that one for bytes waiting and shuts that one down, so a connection
// can be judged and cut from its acceptance on, and a number that the connection's
// thread has closed and the process reused is never touched. One watch thread runs only
// while some request is being read (and up to a second after, for the next request of a
// burst).
class ConnectionSlots : public std::enable_shared_from_this<ConnectionSlots> {
public:
    ConnectionSlots(std::size_t capacity, std::chrono::milliseconds requestDeadline,
                    std::chrono::milliseconds takeoverGrace) noexcept
        : capacity_(capacity), requestDeadline_(requestDeadline), takeoverGrace_(takeoverGrace) {}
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

        // The connection starts reading its request: from here the deadline runs. (The
        // unit may be taken over from the connection's acceptance until the returned
        // request is finished.) The descriptor must outlive the request. Throws
        // std::system_error when the watch thread cannot be started; the caller then
        // serves nothing.
        [[nodiscard]] Request readRequest(const UniqueFd& connection);

        // Writes the connection's last bytes and gives the unit back in the same step as the
        // last of them goes into the socket. Until then the unit is held as before, also
        // while the socket has no room (each wait for room ends after `timeout`). False when
        // the bytes could not all be written, errno saying why (EAGAIN: a wait ran out); the
        // unit is then still held. Nothing may be written to the connection after this.
        [[nodiscard]] bool sendLast(const UniqueFd& connection, std::span<const unsigned char> bytes,
                                    std::chrono::milliseconds timeout) noexcept;

        // As sendLast, but only as far as the socket takes the bytes at once, for a thread
        // that must not wait for the peer: how many went, errno saying why when not all
        // (EAGAIN: no room). The unit goes back only with the last of them; the rest may be
        // written with sendLast.
        [[nodiscard]] std::size_t sendLastWithoutWaiting(const UniqueFd& connection,
                                                         std::span<const unsigned char> bytes) noexcept;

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

        // Waits, within the socket's receive time-out, until the peer's first byte (or
        // end of stream) is there; from then on the peer counts as sending and keeps its
        // unit for what is left of the grace time. False when nothing came within the
        // time-out. A cut (take-over, deadline) ends the wait at once, as end of stream.
        [[nodiscard]] bool awaitFirstByte() noexcept;

        // The request has been read or has failed: from here only the per-read and
        // per-write limits hold, and the unit can no longer be taken over. Repeated
        // calls give the first answer.
        RequestEnd finish() noexcept;

    private:
        friend class ConnectionSlots;
        Request(ConnectionSlots* slots, std::uint64_t id, int descriptor) noexcept
            : slots_(slots), id_(id), descriptor_(descriptor) {}
        ConnectionSlots* slots_;
        std::uint64_t id_;
        int descriptor_;
        std::optional<RequestEnd> end_;
    };

    // For the accept thread, without waiting, for a new connection: a free unit, or else
    // the unit of a connection that yields it (its request not read yet, and silent or
    // past the grace time), the one that has held its unit longest, whose reading side
    // is shut down at once. Nothing when no connection yields, or when no duplicate of
    // the new connection's descriptor can be made. Throws std::bad_alloc.
    [[nodiscard]] std::optional<Slot> take(const UniqueFd& connection);

    [[nodiscard]] std::size_t inService() const;
    [[nodiscard]] bool waitUntilIdle(std::chrono::milliseconds timeout) const { return waitUntil(0, 0, timeout); }
    // Waits until exactly `holding` connections hold a unit, `reading` of them reading
    // their request.
    [[nodiscard]] bool waitUntil(std::size_t holding, std::size_t reading, std::chrono::milliseconds timeout) const;
    // Waits until at least `count` connections would yield their unit to a new one.
    [[nodiscard]] bool waitUntilYielding(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    using Clock = std::chrono::steady_clock;
    struct Holder {
        // When the unit was taken: the grace time runs from here.
        Clock::time_point since;
        // The duplicate, until the request has been read.
        UniqueFd socket;
        // Set while the request is being read.
        std::optional<Clock::time_point> readingSince;
        bool read = false;
        bool pastDeadline = false;
        // Some byte of the request has arrived.
        bool heard = false;
    };

    // Under the lock: whether a new connection may take this one's unit over now.
    [[nodiscard]] bool yields(const Holder& holder, Clock::time_point now) const noexcept;

    void giveBack(std::uint64_t id) noexcept;
    // Writes the last bytes without waiting, as `send` does, and gives the unit back if
    // they all went.
    ssize_t sendFinal(std::uint64_t id, const UniqueFd& connection, std::span<const unsigned char> bytes) noexcept;
    RequestEnd finishReading(std::uint64_t id) noexcept;
    void markHeard(std::uint64_t id) noexcept;
    void watchDeadlines() noexcept;

    // How long the watch thread waits for the next request once none is being read.
    static constexpr std::chrono::milliseconds kWatchLinger{1'000};

    const std::size_t capacity_;
    const std::chrono::milliseconds requestDeadline_;
    const std::chrono::milliseconds takeoverGrace_;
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
