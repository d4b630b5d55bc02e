#pragma once

#include <atomic>
#include <chrono>

namespace hushwarden {

// The points one agent request passes as the application serves it, in their order, so
// that a bench can print where the time of a release goes. Off unless a program installs
// an observer: a mark is then one relaxed load. A mark carries the point and the time,
// never anything of the request.
enum class RequestStage {
    connected,         // a connection thread took the connection
    peerIdentified,    // its peer's credentials are known
    requestRead,       // the request is read whole
    handlerEntered,    // the main thread took the request up
    peerChecked,       // the caller's user and code identity
    gateTaken,         // the protocol is compatible and the release holds the gate: at shell start,
    gateTakenAtFolderChange,  // or at a change of folder
    ancestryChecked,   // the shell's ancestry under an approved terminal
    healthChecked,     // the activity log's health
    secondLookAsked,   // the store's worker selected, found its credential and asks for the second look
    secondLookDone,    // the main thread looked at the shell and its settings again
    prepareWorked,     // the store prepared the release on its worker
    prepared,          // the main thread took the prepared release up
    recorded,          // the release is in the activity log
    refreshed,         // the log's readiness applied (a release takes it from its own record)
    recheckWorked,     // the store's last check on its worker
    rechecked,         // the main thread took the last check up
    answered,          // the main thread gives the answer
    written,           // the answer is encoded and written, by the thread that gave it where the socket took it whole
};

using RequestStageObserver = void (*)(RequestStage, std::chrono::steady_clock::time_point);

namespace requeststages {

inline std::atomic<RequestStageObserver> observer{nullptr};

// Installed once, before the servers start; null turns the marks off again.
inline void observe(RequestStageObserver installed) noexcept { observer.store(installed, std::memory_order_release); }

inline void mark(RequestStage stage) noexcept {
    if (const auto installed = observer.load(std::memory_order_relaxed)) installed(stage, std::chrono::steady_clock::now());
}

}  // namespace requeststages
}  // namespace hushwarden
