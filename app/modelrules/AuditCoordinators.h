#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "core/model/Uuid.h"

// Small values the application model keeps beside the activity log store, mutated only on
// its main thread: which unlock of the history may still apply its outcome, which
// readiness refresh is the newest, and the order of a release.
namespace hushwarden {

// At most one unlock in flight, and only the attempt still active applies its outcome:
// an unlock that was locked away or superseded finishes into nothing, so a late answer
// can never reopen a history the user already closed.
class AuditUnlockCoordinator {
public:
    AuditUnlockCoordinator() = default;

    [[nodiscard]] bool isUnlocking() const noexcept { return activeRequestID_.has_value(); }
    [[nodiscard]] const std::optional<Uuid>& activeRequestID() const noexcept { return activeRequestID_; }

    // A new random request id, or nothing (and no change) while one is active.
    [[nodiscard]] std::optional<Uuid> begin();
    // True, and idle again, when `requestID` is the active request; otherwise nothing changes.
    [[nodiscard]] bool finish(const Uuid& requestID) noexcept;
    // The active request id, if any; afterwards no request is active.
    [[nodiscard]] std::optional<Uuid> lock() noexcept;

private:
    std::optional<Uuid> activeRequestID_;
};

// Numbers readiness refreshes so that only the newest one's answer is applied. Every
// begin() and invalidate() moves the generation on (wrapping after 2^64), so a number
// handed out earlier is never active again.
class AuditReadinessRefreshCoordinator {
public:
    AuditReadinessRefreshCoordinator() = default;
    // A coordinator whose last refresh number was `generation`, nothing pending.
    [[nodiscard]] static AuditReadinessRefreshCoordinator startingAt(std::uint64_t generation) noexcept {
        AuditReadinessRefreshCoordinator coordinator;
        coordinator.generation_ = generation;
        return coordinator;
    }

    [[nodiscard]] bool isPending() const noexcept { return activeGeneration_.has_value(); }
    [[nodiscard]] std::uint64_t generation() const noexcept { return generation_; }

    // The number of the refresh it starts; any earlier refresh stops being active.
    [[nodiscard]] std::uint64_t begin() noexcept;
    // True, and settled, when `generation` is the active refresh; otherwise nothing changes.
    [[nodiscard]] bool finish(std::uint64_t generation) noexcept;
    // Drops any active refresh.
    void invalidate() noexcept;

private:
    std::uint64_t generation_ = 0;
    std::optional<std::uint64_t> activeGeneration_;
};

// The order of every release: the values go back to the caller only after the release
// has been recorded. A recording that fails passes its failure up, and the values go
// nowhere (they are destroyed here, wiped if they are SecretBytes).
class AuditedReleasePolicy final {
public:
    AuditedReleasePolicy() = delete;

    template <class Values, class Recording>
    [[nodiscard]] static Values release(Values values, Recording&& afterRecording) {
        std::forward<Recording>(afterRecording)();
        return values;
    }
};

}  // namespace hushwarden
