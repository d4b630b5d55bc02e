/*
 * Moves leave the source unevaluated and invalidated, so one object at most carries the proof, and
 * validity is worked out afresh on each call.
 */
#include "platform/auth/AuthenticationContext.h"

namespace hushwarden {

AuthenticationContext::AuthenticationContext(AuthenticationContext&& other) noexcept
    : id_(std::exchange(other.id_, 0)),
      invalidated_(std::exchange(other.invalidated_, true)),
      cancellation_(std::move(other.cancellation_)) {}

AuthenticationContext& AuthenticationContext::operator=(AuthenticationContext&& other) noexcept {
    if (this != &other) {
        id_ = std::exchange(other.id_, 0);
        invalidated_ = std::exchange(other.invalidated_, true);
        cancellation_ = std::move(other.cancellation_);
    }
    return *this;
}

bool AuthenticationContext::isValid() const noexcept {
    // The null test must come before isCancelled(), because a moved-from context holds no
    // cancellation.
    return id_ != 0 && !invalidated_ && cancellation_ != nullptr && !cancellation_->isCancelled();
}

}  // namespace hushwarden
