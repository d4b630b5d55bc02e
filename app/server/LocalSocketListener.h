#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/server/ConnectionSlots.h"
#include "platform/base/FixedMessageError.h"
#include "platform/base/UniqueFd.h"

namespace hushwarden {

struct LocalSocketListenerOptions {
    // Absolute; created if missing and always set to 0700, the socket inside it to 0600.
    std::string folderPath;
    std::string socketName;
    int backlog = 8;
    // Per read and per write on a connection.
    std::chrono::milliseconds receiveTimeout{5'000};
    std::chrono::milliseconds sendTimeout{5'000};
    // Pause after a failed accept (out of descriptors or memory), which would otherwise
    // fail again at once for as long as the connection waits in the backlog.
    std::chrono::milliseconds acceptRetryDelay{100};
    // How long a connection thread that has served its connection waits for the next
    // before it ends; zero: one thread per connection. Only for a server whose connection
    // threads keep no per-thread state of a library, which a thread still waiting when the
    // program exits would never give back.
    std::chrono::milliseconds idleLinger{0};
    FixedText permissionsError = "could not restrict socket permissions";
    FixedText startError = "could not start the local agent";
};

// The listening half of a local server: the private folder and socket file, one accept
// thread, one thread per connection at a time, and the stop that both servers share. A
// connection beyond the free slots is closed at once, before a byte is read or written.
//
// `serve` runs on a connection thread with the connection configured (time-outs set) and
// the connection's unit of the slots, through which it reads its request; it must not
// throw. It may take the connection over and close it itself; otherwise the connection
// is closed once `serve` returns. The unit is given back after the connection is closed,
// unless `serve` gave it back with its answer's last byte (`Slot::sendLast`). With an idle
// linger, a connection thread that has served its connection waits that long for the
// next one before it ends (stop ends the wait at once). A connection thread holds only
// `serve` and the slots, so it outlives a stopped or destroyed listener and is served to
// the end.
class LocalSocketListener {
public:
    using Serve = std::function<void(UniqueFd& connection, ConnectionSlots::Slot& slot)>;

    LocalSocketListener(LocalSocketListenerOptions options, std::shared_ptr<ConnectionSlots> slots, Serve serve);
    ~LocalSocketListener();
    LocalSocketListener(const LocalSocketListener&) = delete;
    LocalSocketListener& operator=(const LocalSocketListener&) = delete;

    // Starts listening; nothing when already listening. Throws SafeFilesError for the
    // folder and HushwardenError::socket for the socket. A failed start leaves nothing.
    void start();
    // Stops listening and removes the socket file while it is still the one we bound;
    // returns once the accept thread has ended.
    void stop() noexcept;
    [[nodiscard]] bool isListening() const;

    // Removes the socket file of every listener of the process that is listening now, each
    // only while it is still the one its run bound; stops nothing. For an end that cannot
    // wait for the listeners' owners: safe beside any other thread, and gives up rather
    // than wait long for one stuck in a start or a stop.
    static void removeSocketFilesBeforeForcedExit() noexcept;

private:
    struct Listening;

    const LocalSocketListenerOptions options_;
    const std::shared_ptr<ConnectionSlots> slots_;
    const Serve serve_;
    mutable std::mutex stateMutex_;
    std::unique_ptr<Listening> listening_;
};

}  // namespace hushwarden
