#include "app/server/RequestDeadlines.h"

#include <sys/socket.h>
#include <utility>

namespace hushwarden {

RequestDeadlines::~RequestDeadlines() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

RequestDeadlines::Watched::Watched(Watched&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      id_(other.id_),
      expired_(other.expired_),
      finished_(std::exchange(other.finished_, true)) {}

bool RequestDeadlines::Watched::finish() noexcept {
    if (finished_ || owner_ == nullptr) return expired_;
    finished_ = true;
    const std::lock_guard lock(owner_->mutex_);
    const auto found = owner_->entries_.find(id_);
    if (found != owner_->entries_.end()) {
        expired_ = found->second.expired;
        owner_->entries_.erase(found);
    }
    // The watch ends when nothing is left to watch.
    if (owner_->entries_.empty()) owner_->changed_.notify_all();
    return expired_;
}

RequestDeadlines::Watched RequestDeadlines::watch(const UniqueFd& connection) {
    const std::lock_guard lock(mutex_);
    if (!running_) {
        // The last watch ended when it ran out of requests; it takes the lock no more.
        if (thread_.joinable()) thread_.join();
        thread_ = std::thread([this] { run(); });
        running_ = true;
    }
    const std::uint64_t id = nextId_++;
    entries_.emplace(id, Entry{Clock::now() + limit_, connection.get(), false});
    changed_.notify_all();
    return Watched(this, id);
}

void RequestDeadlines::run() noexcept {
    std::unique_lock lock(mutex_);
    // Only while requests are being read, and a moment after the last, since requests
    // come in bursts: an idle server keeps no thread for this.
    for (;;) {
        if (!stopping_ && entries_.empty()) {
            changed_.wait_for(lock, kIdleLinger, [&] { return stopping_ || !entries_.empty(); });
        }
        if (stopping_ || entries_.empty()) break;
        const Clock::time_point now = Clock::now();
        Clock::time_point next = Clock::time_point::max();
        for (auto& [id, entry] : entries_) {
            if (entry.expired) continue;
            if (entry.deadline <= now) {
                // Under the lock: the connection is still registered, so its descriptor
                // is still open and still its own.
                ::shutdown(entry.descriptor, SHUT_RD);
                entry.expired = true;
            } else if (entry.deadline < next) {
                next = entry.deadline;
            }
        }
        if (next == Clock::time_point::max()) {
            changed_.wait(lock);
        } else {
            changed_.wait_until(lock, next);
        }
    }
    running_ = false;
}

}  // namespace hushwarden
