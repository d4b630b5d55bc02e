#include "app/server/ConnectionSlots.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <utility>

namespace hushwarden {

ConnectionSlots::~ConnectionSlots() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (watch_.joinable()) watch_.join();
}

// ---- Units ------------------------------------------------------------------------------

namespace {

// Bytes of the peer wait in the socket.
bool hasPendingBytes(const UniqueFd& socket) noexcept {
    char byte = 0;
    return ::recv(socket.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

}  // namespace

bool ConnectionSlots::yields(const Holder& holder, Clock::time_point now) const noexcept {
    if (holder.read) return false;
    return !holder.heard || now - holder.since >= takeoverGrace_;
}

std::optional<ConnectionSlots::Slot> ConnectionSlots::take(const UniqueFd& connection) {
    // Made before the lock. A connection that could not be cut is not served: the process
    // is out of descriptors, and the client tries again.
    UniqueFd duplicate(::fcntl(connection.get(), F_DUPFD_CLOEXEC, 0));
    if (!duplicate.valid()) return std::nullopt;
    const std::lock_guard lock(mutex_);
    const Clock::time_point now = Clock::now();
    if (holders_.size() >= capacity_) {
        auto longest = holders_.end();
        for (auto it = holders_.begin(); it != holders_.end(); ++it) {
            Holder& holder = it->second;
            // A client whose first bytes arrived before its thread looked is sending all
            // the same.
            if (!holder.read && !holder.heard && hasPendingBytes(holder.socket)) {
                holder.heard = true;
            }
            if (!yields(holder, now)) continue;
            if (longest == holders_.end() || holder.since < longest->second.since) longest = it;
        }
        if (longest == holders_.end()) return std::nullopt;
        // Its thread learns that the unit is gone when it finishes reading, or finds it
        // gone when it begins.
        ::shutdown(longest->second.socket.get(), SHUT_RD);
        if (longest->second.readingSince) --reading_;
        holders_.erase(longest);
    }
    const std::uint64_t id = nextId_++;
    Holder holder;
    holder.since = now;
    holder.socket = std::move(duplicate);
    holders_.emplace(id, std::move(holder));
    changed_.notify_all();
    return Slot(shared_from_this(), id);
}

void ConnectionSlots::giveBack(std::uint64_t id) noexcept {
    {
        const std::lock_guard lock(mutex_);
        const auto found = holders_.find(id);
        if (found == holders_.end()) return;  // taken over: the new holder gives it back
        if (found->second.readingSince) --reading_;
        holders_.erase(found);
    }
    changed_.notify_all();
}

ssize_t ConnectionSlots::sendFinal(std::uint64_t id, const UniqueFd& connection,
                                   std::span<const unsigned char> bytes) noexcept {
    ssize_t sent = 0;
    int error = 0;
    bool givenBack = false;
    {
        // The accept thread takes units under this lock, so it sees the unit free from the
        // moment the peer can have read the last byte.
        const std::lock_guard lock(mutex_);
        if (!bytes.empty()) {
            sent = ::send(connection.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            error = errno;
        }
        const auto found = holders_.find(id);
        if (sent == static_cast<ssize_t>(bytes.size()) && found != holders_.end()) {
            if (found->second.readingSince) --reading_;
            holders_.erase(found);
            givenBack = true;
        }
    }
    if (givenBack) changed_.notify_all();
    errno = error;
    return sent;
}

std::size_t ConnectionSlots::inService() const {
    const std::lock_guard lock(mutex_);
    return holders_.size();
}

bool ConnectionSlots::waitUntil(std::size_t holding, std::size_t reading, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return holders_.size() == holding && reading_ == reading; });
}

// The watch thread wakes the waiters when a sending connection's grace time ends.
bool ConnectionSlots::waitUntilYielding(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        const Clock::time_point now = Clock::now();
        std::size_t yielding = 0;
        for (const auto& [id, holder] : holders_) yielding += yields(holder, now) ? 1 : 0;
        return yielding >= count;
    });
}

ConnectionSlots::Slot::Slot(Slot&& other) noexcept : slots_(std::move(other.slots_)), id_(other.id_) {}

ConnectionSlots::Slot::~Slot() {
    if (slots_) slots_->giveBack(id_);
}

namespace {

// Until the socket takes more bytes, or `timeout` has passed (false, with EAGAIN).
bool awaitRoom(const UniqueFd& connection, std::chrono::milliseconds timeout) noexcept {
    pollfd entry{.fd = connection.get(), .events = POLLOUT, .revents = 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
        // An error or a hang-up too: the write that follows says which.
        if (ready > 0) return true;
        if (ready == 0) {
            errno = EAGAIN;
            return false;
        }
        if (errno != EINTR) return false;
    }
}

}  // namespace

std::size_t ConnectionSlots::Slot::sendLastWithoutWaiting(const UniqueFd& connection,
                                                         std::span<const unsigned char> bytes) noexcept {
    std::size_t done = 0;
    for (;;) {
        const std::size_t left = bytes.size() - done;
        ssize_t sent = 0;
        if (left > 1) {
            // All but the last byte as any write, the unit still held.
            sent = ::send(connection.get(), bytes.data() + done, left - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        } else if (slots_) {
            // Also for no bytes at all: the unit goes back all the same.
            sent = slots_->sendFinal(id_, connection, bytes.subspan(done));
            if (sent == static_cast<ssize_t>(left)) return bytes.size();
        } else {
            errno = EBADF;
            return done;
        }
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent == 0) errno = EIO;  // a stream socket never takes nothing of something
        return done;
    }
}

bool ConnectionSlots::Slot::sendLast(const UniqueFd& connection, std::span<const unsigned char> bytes,
                                     std::chrono::milliseconds timeout) noexcept {
    std::size_t done = 0;
    for (;;) {
        done += sendLastWithoutWaiting(connection, bytes.subspan(done));
        if (done == bytes.size()) return true;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (!awaitRoom(connection, timeout)) return false;
    }
}

// ---- Requests -----------------------------------------------------------------------------

ConnectionSlots::Request ConnectionSlots::Slot::readRequest(const UniqueFd& connection) {
    ConnectionSlots& slots = *slots_;
    const std::lock_guard lock(slots.mutex_);
    Request request(&slots, id_, connection.get());
    const auto found = slots.holders_.find(id_);
    // Taken over before it began: the request is over before it started, and its reading
    // side already shut down.
    if (found == slots.holders_.end()) {
        request.end_ = RequestEnd::takenOver;
        return request;
    }
    if (!slots.watching_) {
        // The last watch ended when it ran out of requests; it takes the lock no more.
        if (slots.watch_.joinable()) slots.watch_.join();
        slots.watch_ = std::thread([&slots] { slots.watchDeadlines(); });
        slots.watching_ = true;
    }
    Holder& holder = found->second;
    if (!holder.readingSince) ++slots.reading_;
    holder.readingSince = Clock::now();
    holder.read = false;
    holder.pastDeadline = false;
    slots.changed_.notify_all();
    return request;
}

ConnectionSlots::Request::Request(Request&& other) noexcept
    : slots_(std::exchange(other.slots_, nullptr)), id_(other.id_), descriptor_(other.descriptor_), end_(other.end_) {}

bool ConnectionSlots::Request::awaitFirstByte() noexcept {
    if (slots_ == nullptr || end_) return true;
    // A peek, so that the frame is still read whole from its first byte; it waits as any
    // read does, up to the socket's receive time-out.
    char byte = 0;
    ssize_t n = -1;
    do {
        n = ::recv(descriptor_, &byte, 1, MSG_PEEK);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    // A byte, end of stream or a failure: the read that follows tells which.
    slots_->markHeard(id_);
    return true;
}

void ConnectionSlots::markHeard(std::uint64_t id) noexcept {
    {
        const std::lock_guard lock(mutex_);
        const auto found = holders_.find(id);
        if (found == holders_.end() || found->second.read) return;
        found->second.heard = true;
    }
    changed_.notify_all();
}

ConnectionSlots::RequestEnd ConnectionSlots::Request::finish() noexcept {
    if (!end_ && slots_ != nullptr) end_ = slots_->finishReading(id_);
    return end_.value_or(RequestEnd::read);
}

ConnectionSlots::RequestEnd ConnectionSlots::finishReading(std::uint64_t id) noexcept {
    const std::lock_guard lock(mutex_);
    const auto found = holders_.find(id);
    if (found == holders_.end()) return RequestEnd::takenOver;
    Holder& holder = found->second;
    if (!holder.readingSince) return RequestEnd::read;
    holder.readingSince.reset();
    holder.read = true;
    // Never cut from here on.
    holder.socket.reset();
    --reading_;
    // The watch ends when nothing is left to watch.
    changed_.notify_all();
    return holder.pastDeadline ? RequestEnd::pastDeadline : RequestEnd::read;
}

void ConnectionSlots::watchDeadlines() noexcept {
    std::unique_lock lock(mutex_);
    // Only while requests are being read, and a moment after the last, since requests
    // come in bursts: an idle server keeps no thread for this.
    for (;;) {
        if (!stopping_ && reading_ == 0) {
            changed_.wait_for(lock, kWatchLinger, [&] { return stopping_ || reading_ > 0; });
        }
        if (stopping_ || reading_ == 0) break;
        const Clock::time_point now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        for (auto& [id, holder] : holders_) {
            // Waiters learn when a sending connection starts to yield its unit.
            const Clock::time_point graceEnd = holder.since + takeoverGrace_;
            if (!holder.read && holder.heard && graceEnd > now && graceEnd < next) next = graceEnd;
            if (!holder.readingSince || holder.pastDeadline) continue;
            const Clock::time_point deadline = *holder.readingSince + requestDeadline_;
            if (deadline <= now) {
                ::shutdown(holder.socket.get(), SHUT_RD);
                holder.pastDeadline = true;
            } else if (deadline < next) {
                next = deadline;
            }
        }
        if (next == Clock::time_point::max()) {
            changed_.wait(lock);
        } else if (changed_.wait_until(lock, next) == std::cv_status::timeout) {
            changed_.notify_all();
        }
    }
    watching_ = false;
}

}  // namespace hushwarden
