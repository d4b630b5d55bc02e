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

// The points of a request, in the order a release passes them, each named once here: its
// observers tell the requests apart by some of them.
namespace requestStage {
inline constexpr const char connectionTaken[] = "connection taken";
inline constexpr const char peerIdentified[] = "peer identified";
inline constexpr const char requestRead[] = "request read";
inline constexpr const char onTheMainThread[] = "on the main thread";
inline constexpr const char peerChecked[] = "peer checked";
inline constexpr const char gateTakenAtFolderChange[] = "gate taken at a folder change";
inline constexpr const char gateTakenAtShellStart[] = "gate taken at shell start";
inline constexpr const char ancestryChecked[] = "ancestry checked";
inline constexpr const char logHealthChecked[] = "log health checked";
inline constexpr const char prepared[] = "prepared";
inline constexpr const char secondLookAsked[] = "second look asked";
inline constexpr const char secondLookDone[] = "second look done";
inline constexpr const char rechecked[] = "rechecked";
inline constexpr const char recorded[] = "recorded";
inline constexpr const char answerHandedOver[] = "answer handed over";
inline constexpr const char answerWritten[] = "answer written";
// The connection's own thread is done with it and closes it next; an answer has gone by
// then, and its unit with it.
inline constexpr const char connectionServed[] = "connection served";
}  // namespace requestStage

}  // namespace hushwarden
