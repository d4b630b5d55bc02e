/*
 * Counts the writes in progress under one mutex. begin adds one unless the end has begun, the
 * returned object's destructor takes it off, and stopNewAndWait waits for zero. The ending flag is
 * never cleared, so a refusal is final.
 */
#include "platform/files/FinishingWrites.h"

#include <condition_variable>
#include <mutex>

namespace hushwarden {

namespace {

// Never destroyed: a write may still finish on its thread while the program's statics go.
struct Writes {
    std::mutex mutex;
    std::condition_variable finished;
    int inProgress = 0;
    bool ending = false;
};

Writes& writes() {
    static auto* state = new Writes();
    return *state;
}

}  // namespace

std::optional<FinishingWrite> FinishingWrite::begin() noexcept {
    Writes& state = writes();
    const std::lock_guard lock(state.mutex);
    if (state.ending) return std::nullopt;
    ++state.inProgress;
    return FinishingWrite();
}

// The count passes to the new object. Were the source still holding it, one write would be taken
// off twice, already when begin moves its result into the optional.
FinishingWrite::FinishingWrite(FinishingWrite&& other) noexcept : held_(other.held_) { other.held_ = false; }

FinishingWrite::~FinishingWrite() {
    if (!held_) return;
    Writes& state = writes();
    {
        const std::lock_guard lock(state.mutex);
        --state.inProgress;
    }
    state.finished.notify_all();
}

void FinishingWrite::stopNew() noexcept {
    Writes& state = writes();
    const std::lock_guard lock(state.mutex);
    state.ending = true;
}

bool FinishingWrite::stopNewAndWait(std::chrono::milliseconds grace) noexcept {
    Writes& state = writes();
    std::unique_lock lock(state.mutex);
    state.ending = true;
    // Waiting releases the mutex, so destructors can count down; with nothing in progress it
    // returns at once.
    return state.finished.wait_for(lock, grace, [&] { return state.inProgress == 0; });
}

}  // namespace hushwarden
