#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

#include "core/ipc/AgentProtocol.h"
#include "core/ipc/UnixSocket.h"
#include "core/model/HushwardenPaths.h"
#include "app/work/MainThreadExecutor.h"

namespace hushwarden {

class LocalSocketListener;

// The one answer to one connection, sent from any thread, once. A reply that is
// destroyed unanswered (the handler dropped it, or the executor destroyed the task that
// carried it) answers "The app is shutting down.", so a connection never waits for ever.
class AgentReply {
public:
    AgentReply(AgentReply&&) noexcept = default;
    AgentReply& operator=(AgentReply&& other) noexcept;
    AgentReply(const AgentReply&) = delete;
    AgentReply& operator=(const AgentReply&) = delete;
    ~AgentReply();

    // The first answer counts; later ones, and answers through a moved-from reply, are
    // ignored. The answer is written on the caller's thread as far as the socket takes it
    // without waiting; the connection's own thread writes the rest.
    void send(AgentResponse response);

    // `gone` is called once if the helper goes before its answer is given: it closed its
    // connection or ended (its terminal was closed under a prompt). Called on the
    // connection's own thread, or here at once when it has gone already; it must be short
    // and thread-safe. Nothing through a moved-from or answered reply.
    void onPeerGone(std::function<void()> gone);

    // What tells the helper, ahead of the answer, that the person is being asked now (a
    // password prompt comes up): from then on the answer waits on them, not on the
    // application, and the helper no longer says it waits for Hushwarden. Callable from any
    // thread and at any time, never waiting for the helper; it says so at most once, and
    // nothing once the answer is given or the reply has gone.
    [[nodiscard]] std::function<void()> ownerAskedNotice() const;

    // The server's side of the answer; its definition is private to the server, so
    // only the server makes replies.
    struct Exchange;
    explicit AgentReply(std::shared_ptr<Exchange> exchange) noexcept : exchange_(std::move(exchange)) {}

private:
    std::shared_ptr<Exchange> exchange_;
};

// Decides every request: readiness, the caller's code identity, the protocol version,
// the shell's ancestry and the release itself. The server only moves bytes.
class AgentRequestHandler {
public:
    virtual ~AgentRequestHandler() = default;

    // Called on the main thread for each request that was read. `peer` is the process
    // the kernel reports for the connection, already checked to run as the allowed user;
    // it is never taken from the request, whose claimedShellPID is only a claim. `peer`
    // stays valid until `reply` is sent or destroyed. The handler may answer at once or
    // later (after an authentication prompt) without blocking the main thread; the
    // connection's own thread waits. It should not throw: an exception is swallowed and
    // the unanswered reply answers for it.
    virtual void handleAgentRequest(AgentRequest request, const LocalPeer& peer, AgentReply reply) = 0;
};

struct AgentServerOptions {
    // The per-user data folder, absolute. It is created if missing and always set to
    // 0700; the socket inside it to 0600.
    std::string folderPath;
    std::string socketName = std::string(HushwardenPaths::agentSocketName);
    // Per read and per write on a connection: a silent peer is dropped after this long.
    std::chrono::milliseconds receiveTimeout{5'000};
    std::chrono::milliseconds sendTimeout{5'000};
    // The whole request, from the first byte awaited to the last: a peer that trickles
    // its request is refused ("operation timed out") and its slot freed after this long.
    std::chrono::milliseconds requestDeadline{10'000};
    // Connections served at once; a connection's slot comes free with the last byte of its
    // answer, so a helper that comes back at once finds it free even while the thread that
    // answered has not run since (a terminal restoring many shells at once on a busy
    // machine). One more takes the slot of a peer still sending its
    // request that has sent nothing yet or has been at it longer than takeoverGrace (the
    // one that has gone longest without its request; it is refused as too slow,
    // "operation timed out"); when no peer yields, it is closed at once, unanswered.
    std::size_t connectionSlots = 8;
    // How long a peer that has begun to send its request keeps its slot against new
    // connections: well above the few milliseconds a helper takes, and above the hundreds
    // a loaded machine may add, yet short against the request deadline.
    std::chrono::milliseconds takeoverGrace{1'000};
    // Pause after a failed accept (out of descriptors or memory), which would otherwise
    // fail again at once for as long as the connection waits in the backlog.
    std::chrono::milliseconds acceptRetryDelay{100};
    // The signed-in user; a peer running as anyone else is refused before a byte of its
    // request is read.
    std::uint32_t allowedUserId = static_cast<std::uint32_t>(::getuid());
    PidfdSource pidfdSource = PidfdSource::peerSocket;

    // agent.sock in the layout's data folder, for the real user.
    [[nodiscard]] static AgentServerOptions forLayout(const HushwardenPaths::Layout& layout);
};

// The application's local agent at agent.sock. For each connection it identifies the
// peer from the kernel, reads one AgentRequest, hands it to the handler on the main
// thread, writes the one answer and closes the connection. Every connection that is
// served gets exactly one answer, a refusal when its request cannot be read.
//
// Threads: one accept thread while listening, one thread per connection. Connection
// threads share only the handler, the executor, the options and the slot count (held
// together, so a connection outlives a stopped or destroyed server and is served to the
// end); they never touch the listening socket.
class AgentServer {
public:
    AgentServer(std::shared_ptr<AgentRequestHandler> handler, std::shared_ptr<MainThreadExecutor> executor,
                AgentServerOptions options);
    ~AgentServer();
    AgentServer(const AgentServer&) = delete;
    AgentServer& operator=(const AgentServer&) = delete;

    // Starts listening; nothing when already listening. Throws SafeFilesError when the
    // data folder cannot be opened, created or judged safe, and HushwardenError::socket
    // for the socket's own failures ("socket path is not absolute", "could not restrict
    // socket permissions", the system's text). A failed start leaves nothing behind.
    void start();

    // Stops listening and removes the socket file (when it is still the one we bound).
    // Returns once the accept thread has ended; connections already accepted are served
    // to the end on their own threads. Safe to call on the main thread.
    void stop() noexcept;

    [[nodiscard]] bool isListening() const;
    [[nodiscard]] std::size_t connectionsInService() const;
    // Waits until no connection is in service. Never call it on the main thread while
    // connections may wait for the handler there.
    [[nodiscard]] bool waitUntilIdle(std::chrono::milliseconds timeout) const;
    // Waits until exactly `inService` connections are in service, `reading` of them still
    // sending their request.
    [[nodiscard]] bool waitUntilConnections(std::size_t inService, std::size_t reading,
                                            std::chrono::milliseconds timeout) const;
    // Waits until at least `count` connections would yield their slot to a new one.
    [[nodiscard]] bool waitUntilYielding(std::size_t count, std::chrono::milliseconds timeout) const;

    // Texts of the server's own answers.
    static constexpr std::string_view shuttingDownMessage = MainThreadExecutor::shuttingDownMessage;
    static constexpr std::string_view otherUserMessage = "The caller is not the signed-in user.";
    static constexpr std::string_view responseTooLargeMessage =
        "Protected values exceeded the local agent response limit.";
    static constexpr std::string_view responseNotEncodableMessage =
        "Protected values could not be encoded for the local agent.";

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<LocalSocketListener> listener_;
};

}  // namespace hushwarden
