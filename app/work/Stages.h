#pragma once

#include <atomic>
#include <chrono>

namespace hushwarden {

// The points a piece of work passes, so that a bench or a developer can see where its time
// goes. A mark names its point with a string literal that says what has just happened, and
// carries nothing else: never anything of the work. Off unless a program installs an
// observer for the track: a mark is then one relaxed load.
class StageTrack {
public:
    // Gets each point on the marking thread, as it is marked; `stage` is the mark's literal.
    using Observer = void (*)(const char* stage, std::chrono::steady_clock::time_point at);

    constexpr StageTrack() noexcept = default;
    StageTrack(const StageTrack&) = delete;
    StageTrack& operator=(const StageTrack&) = delete;

    // Installed before the work it watches starts; null turns the marks off again.
    void observe(Observer observer) noexcept { observer_.store(observer, std::memory_order_release); }
    [[nodiscard]] bool observed() const noexcept { return observer_.load(std::memory_order_relaxed) != nullptr; }

    void mark(const char* stage) const noexcept {
        if (const Observer observer = observer_.load(std::memory_order_relaxed)) {
            observer(stage, std::chrono::steady_clock::now());
        }
    }

private:
    std::atomic<Observer> observer_{nullptr};
};

// The application's start on its way to the first paint of its window.
inline StageTrack startStages;
// One agent request as the application serves it, from the connection to the answer written.
inline StageTrack requestStages;

}  // namespace hushwarden
