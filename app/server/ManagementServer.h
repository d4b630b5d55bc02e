#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#include "app/server/AgentServer.h"
#include "core/ipc/ManagementProtocol.h"
#include "core/ipc/UnixSocket.h"
#include "core/model/HushwardenPaths.h"

namespace hushwarden {

class LocalSocketListener;

// What the application's authorizer found when it admitted a peer (the approved
// terminals at that time, the terminal and shell ancestry that admitted the tool). The
// server carries it to the handler unchanged and never looks inside.
class ManagementAdmissionContext {
public:
    virtual ~ManagementAdmissionContext() = default;
};

struct ManagementConnectionAuthorization {
    // As the kernel reported them for the connection.
    std::int32_t peerPID = 0;
    std::uint32_t peerUserID = 0;
    std::shared_ptr<const ManagementAdmissionContext> context;
    // Set when the peer is admitted only to be told that the application cannot serve it
    // (the installed tool of this account, kept out by what the application cannot read):
    // its request is read and answered with this code, and no handler sees it.
    std::optional<ManagementResponseCode> answerOnly;
};

// Whether the tool is still connected. Callable from any thread, any number of times;
// it never blocks. Once the connection has been closed it answers false.
class ManagementConnectionLiveness {
public:
    struct Connection;
    explicit ManagementConnectionLiveness(std::shared_ptr<Connection> connection) noexcept
        : connection_(std::move(connection)) {}

    [[nodiscard]] bool check() const noexcept;

private:
    std::shared_ptr<Connection> connection_;
};

// The one finished response of a connection, sent from any thread, once. A reply that is
// destroyed unanswered answers internalError with no payload, so the connection never
// waits for ever.
class ManagementReply {
public:
    ManagementReply(ManagementReply&&) noexcept = default;
    ManagementReply& operator=(ManagementReply&& other) noexcept;
    ManagementReply(const ManagementReply&) = delete;
    ManagementReply& operator=(const ManagementReply&) = delete;
    ~ManagementReply();

    // The first answer counts; later ones are ignored.
    void send(ManagementFinishedResponse response);

    struct Exchange;
    explicit ManagementReply(std::shared_ptr<Exchange> exchange) noexcept : exchange_(std::move(exchange)) {}

private:
    std::shared_ptr<Exchange> exchange_;
};

// The application's side: who may manage variables, and what each command does. Both
// run on the main thread and should not throw (an exception counts as a refusal, or as
// an unanswered reply).
class ManagementRequestHandler {
public:
    virtual ~ManagementRequestHandler() = default;

    // Admits or refuses a peer already checked to run as the signed-in user: the
    // application checks that it is the installed tool, run directly by an approved
    // local zsh, and that its services are ready. Nothing refuses: the connection is
    // closed before a byte of the request is read. An authorization with answerOnly set
    // is answered with that code and nothing more.
    virtual std::optional<ManagementConnectionAuthorization> authorizeManagementPeer(const LocalPeer& peer) = 0;

    // Performs one command. `preflight` is the exact request the challenge (for a
    // change) was bound to. The handler may answer later, after the user's answer to a
    // confirmation or value-entry sheet; it re-checks `liveness` before it commits a
    // change that waited. The response must carry the preflight's request id.
    virtual void handleManagementRequest(ManagementPreflightRequest preflight,
                                         ManagementConnectionAuthorization authorization,
                                         ManagementConnectionLiveness liveness, ManagementReply reply) = 0;
};

struct ManagementServerOptions {
    std::string folderPath;
    std::string socketName = std::string(HushwardenPaths::managementSocketName);
    std::chrono::milliseconds receiveTimeout{5'000};
    std::chrono::milliseconds sendTimeout{5'000};
    // The preflight and, for a change, the commit must both have arrived this long after
    // the server began to wait for the preflight; a tool that trickles them is closed.
    std::chrono::milliseconds requestDeadline{10'000};
    // Two commands in progress at once; a command's slot comes free with the last byte of
    // its answer, so the next tool run finds it free. A third invocation takes the slot of
    // a tool still sending its messages that has sent nothing yet or has been at it longer
    // than takeoverGrace (the one that has gone longest without them; it is closed), or is
    // closed at once when neither yields.
    std::size_t connectionSlots = 2;
    // As for the agent server.
    std::chrono::milliseconds takeoverGrace{1'000};
    std::chrono::milliseconds acceptRetryDelay{100};
    // Lifetime of a change's challenge.
    double challengeLifetimeSeconds = 30.0;
    std::uint32_t allowedUserId = static_cast<std::uint32_t>(::getuid());
    PidfdSource pidfdSource = PidfdSource::peerSocket;

    // management-v1.sock in the layout's data folder, for the real user.
    [[nodiscard]] static ManagementServerOptions forLayout(const HushwardenPaths::Layout& layout);
};

// The application's end of the hush-warden tool at management-v1.sock. Per connection:
// identify the peer from the kernel and refuse another user, ask the application to
// admit it, read the preflight, and for a change run one challenge exchange that binds
// the commit to that exact preflight; then check the tool is still there, hand the
// request to the handler on the main thread and write its finished response.
//
// The server never writes a refusal of its own: a refused peer, a malformed or late
// message and a failed challenge all end in a closed connection; a peer admitted only to
// be answered (answerOnly) gets that answer. At most two messages
// leave per connection, the challenge and the finished response.
class ManagementServer {
public:
    ManagementServer(std::shared_ptr<ManagementRequestHandler> handler, std::shared_ptr<MainThreadExecutor> executor,
                     ManagementServerOptions options);
    ~ManagementServer();
    ManagementServer(const ManagementServer&) = delete;
    ManagementServer& operator=(const ManagementServer&) = delete;

    // As AgentServer::start; "could not restrict management socket permissions" when
    // the socket file's mode cannot be set.
    void start();
    // As AgentServer::stop. The application stops this server before the agent server.
    void stop() noexcept;

    [[nodiscard]] bool isListening() const;
    [[nodiscard]] std::size_t connectionsInService() const;
    [[nodiscard]] bool waitUntilIdle(std::chrono::milliseconds timeout) const;
    // Waits until exactly `inService` connections are in service, `reading` of them still
    // sending their request.
    [[nodiscard]] bool waitUntilConnections(std::size_t inService, std::size_t reading,
                                            std::chrono::milliseconds timeout) const;
    // Waits until at least `count` connections would yield their slot to a new one.
    [[nodiscard]] bool waitUntilYielding(std::size_t count, std::chrono::milliseconds timeout) const;

    // The liveness probe on one descriptor: a negative descriptor, a poll error, a
    // hang-up, or readable data or end of stream (the tool sends nothing more once it
    // waits for its answer) mean gone.
    [[nodiscard]] static bool isPeerAlive(int descriptor) noexcept;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<LocalSocketListener> listener_;
};

}  // namespace hushwarden
