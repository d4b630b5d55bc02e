#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace hushwarden {

// Withdraws one device-owner authentication from another thread. While the prompt is
// on screen a cancel closes it (its subscriber is called) and the evaluation ends with
// appCancel or systemCancel; after a successful evaluation it invalidates the context
// that came out of it, so a key that demands user presence stops working mid-operation.
// One object serves one authentication request.
class AuthenticationCancellation {
public:
    enum class Source { application, system };

    // Ends a subscription on destruction; after that its callback is never running.
    class Subscription {
    public:
        Subscription() noexcept = default;
        Subscription(Subscription&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}
        Subscription& operator=(Subscription&& other) noexcept;
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription() { reset(); }

        void reset() noexcept;

    private:
        friend class AuthenticationCancellation;
        Subscription(AuthenticationCancellation* owner, std::uint64_t id) noexcept : owner_(owner), id_(id) {}

        AuthenticationCancellation* owner_ = nullptr;
        std::uint64_t id_ = 0;
    };

    AuthenticationCancellation() = default;
    AuthenticationCancellation(const AuthenticationCancellation&) = delete;
    AuthenticationCancellation& operator=(const AuthenticationCancellation&) = delete;

    // The first cancel wins and is final; later ones change nothing. Runs the subscribers
    // on the calling thread.
    void cancel(Source source) noexcept;

    [[nodiscard]] bool isCancelled() const noexcept { return state_.load(std::memory_order_acquire) != 0; }
    [[nodiscard]] std::optional<Source> source() const noexcept;

    // `onCancel` runs once when the request is cancelled, at once when it already is.
    // It must be short (close a dialog, post an event) and must not call back into this
    // object: subscribers run under the lock that makes ending a subscription safe.
    [[nodiscard]] Subscription subscribe(std::function<void()> onCancel);

private:
    void unsubscribe(std::uint64_t id) noexcept;

    std::atomic<int> state_{0};   // 0 pending, else 1 + Source
    std::mutex mutex_;
    std::uint64_t nextId_ = 1;
    struct Subscriber {
        std::uint64_t id;
        std::function<void()> onCancel;
        bool called;
    };
    std::vector<Subscriber> subscribers_;
};

}  // namespace hushwarden
