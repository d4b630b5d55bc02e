#include "platform/auth/AuthenticationCancellation.h"

#include <algorithm>

namespace hushwarden {

namespace {
void callQuietly(const std::function<void()>& callback) noexcept {
    try {
        callback();
    } catch (...) {
        // A subscriber that fails to close its prompt still sees isCancelled() at its next
        // answer; the cancel itself has already taken effect.
    }
}
}  // namespace

AuthenticationCancellation::Subscription& AuthenticationCancellation::Subscription::operator=(
    Subscription&& other) noexcept {
    if (this != &other) {
        reset();
        owner_ = std::exchange(other.owner_, nullptr);
        id_ = other.id_;
    }
    return *this;
}

void AuthenticationCancellation::Subscription::reset() noexcept {
    if (owner_ != nullptr) std::exchange(owner_, nullptr)->unsubscribe(id_);
}

void AuthenticationCancellation::cancel(Source source) noexcept {
    int expected = 0;
    if (!state_.compare_exchange_strong(expected, 1 + static_cast<int>(source), std::memory_order_acq_rel)) return;
    // Subscribers run under the lock: a dialog that ends its subscription while we call
    // it waits here, so we never call into a destroyed dialog.
    std::lock_guard lock(mutex_);
    for (auto& subscriber : subscribers_) {
        if (std::exchange(subscriber.called, true)) continue;
        callQuietly(subscriber.onCancel);
    }
}

std::optional<AuthenticationCancellation::Source> AuthenticationCancellation::source() const noexcept {
    const int state = state_.load(std::memory_order_acquire);
    if (state == 0) return std::nullopt;
    return static_cast<Source>(state - 1);
}

AuthenticationCancellation::Subscription AuthenticationCancellation::subscribe(std::function<void()> onCancel) {
    std::lock_guard lock(mutex_);
    const std::uint64_t id = nextId_++;
    subscribers_.push_back(Subscriber{id, std::move(onCancel), false});
    // A cancel that set the state before we were listed may or may not reach us in its
    // loop; `called` makes sure the subscriber runs exactly once either way.
    Subscriber& added = subscribers_.back();
    if (isCancelled()) {
        added.called = true;
        callQuietly(added.onCancel);
    }
    return Subscription(this, id);
}

void AuthenticationCancellation::unsubscribe(std::uint64_t id) noexcept {
    std::lock_guard lock(mutex_);
    std::erase_if(subscribers_, [id](const Subscriber& entry) { return entry.id == id; });
}

}  // namespace hushwarden
