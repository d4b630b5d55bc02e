#include "app/server/ConnectionSlots.h"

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

std::optional<ConnectionSlots::Slot> ConnectionSlots::take() {
    const std::lock_guard lock(mutex_);
    if (holders_.size() >= capacity_) {
        auto longest = holders_.end();
        for (auto it = holders_.begin(); it != holders_.end(); ++it) {
            if (!it->second.readingSince) continue;
            if (longest == holders_.end() || *it->second.readingSince < *longest->second.readingSince) longest = it;
        }
        if (longest == holders_.end()) return std::nullopt;
        // Under the lock: the connection is still reading, so its descriptor is still open
        // and still its own. Its thread learns that the unit is gone when it finishes.
        ::shutdown(longest->second.descriptor, SHUT_RD);
        holders_.erase(longest);
        --reading_;
    }
    const std::uint64_t id = nextId_++;
    holders_.emplace(id, Holder{});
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

std::size_t ConnectionSlots::inService() const {
    const std::lock_guard lock(mutex_);
    return holders_.size();
}

bool ConnectionSlots::waitUntil(std::size_t holding, std::size_t reading, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return holders_.size() == holding && reading_ == reading; });
}

ConnectionSlots::Slot::Slot(Slot&& other) noexcept : slots_(std::move(other.slots_)), id_(other.id_) {}

ConnectionSlots::Slot::~Slot() {
    if (slots_) slots_->giveBack(id_);
}

// ---- Requests -----------------------------------------------------------------------------

ConnectionSlots::Request ConnectionSlots::Slot::readRequest(const UniqueFd& connection) {
    ConnectionSlots& slots = *slots_;
    const std::lock_guard lock(slots.mutex_);
    const auto found = slots.holders_.find(id_);
    // Taken over before it began: the request is over before it started.
    if (found == slots.holders_.end()) return Request(&slots, id_);
    if (!slots.watching_) {
        // The last watch ended when it ran out of requests; it takes the lock no more.
        if (slots.watch_.joinable()) slots.watch_.join();
        slots.watch_ = std::thread([&slots] { slots.watchDeadlines(); });
        slots.watching_ = true;
    }
    Holder& holder = found->second;
    if (!holder.readingSince) ++slots.reading_;
    holder.readingSince = Clock::now();
    holder.descriptor = connection.get();
    holder.pastDeadline = false;
    slots.changed_.notify_all();
    return Request(&slots, id_);
}

ConnectionSlots::Request::Request(Request&& other) noexcept
    : slots_(std::exchange(other.slots_, nullptr)), id_(other.id_), end_(other.end_) {}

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
    holder.descriptor = -1;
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
            if (!holder.readingSince || holder.pastDeadline) continue;
            const Clock::time_point deadline = *holder.readingSince + requestDeadline_;
            if (deadline <= now) {
                // Under the lock, as for a take-over.
                ::shutdown(holder.descriptor, SHUT_RD);
                holder.pastDeadline = true;
            } else if (deadline < next) {
                next = deadline;
            }
        }
        if (next == Clock::time_point::max()) {
            changed_.wait(lock);
        } else {
            changed_.wait_until(lock, next);
        }
    }
    watching_ = false;
}

}  // namespace hushwarden
