/*
 * Hands out a token when a step starts and honours its outcome just while that token is still
 * stored: once finish(), lock() or invalidate() has emptied the optional, a later finish() finds
 * nothing to match and returns false.
 */
#include "app/modelrules/AuditCoordinators.h"

namespace hushwarden {

std::optional<Uuid> AuditUnlockCoordinator::begin() {
    if (activeRequestID_) return std::nullopt;
    activeRequestID_ = Uuid::random();
    return activeRequestID_;
}

bool AuditUnlockCoordinator::finish(const Uuid& requestID) noexcept {
    if (!activeRequestID_ || *activeRequestID_ != requestID) return false;
    activeRequestID_.reset();
    return true;
}

std::optional<Uuid> AuditUnlockCoordinator::lock() noexcept { return std::exchange(activeRequestID_, std::nullopt); }

std::uint64_t AuditReadinessRefreshCoordinator::begin() noexcept {
    ++generation_;  // unsigned: wraps to 0 after the largest value, by definition
    activeGeneration_ = generation_;
    return generation_;
}

bool AuditReadinessRefreshCoordinator::finish(std::uint64_t generation) noexcept {
    if (!activeGeneration_ || *activeGeneration_ != generation) return false;
    activeGeneration_.reset();
    return true;
}

void AuditReadinessRefreshCoordinator::invalidate() noexcept {
    // Uses up a number as well, so the next begin() skips one: begin() gives 1, then invalidate()
    // and begin() give 3.
    ++generation_;
    activeGeneration_.reset();
}

}  // namespace hushwarden
