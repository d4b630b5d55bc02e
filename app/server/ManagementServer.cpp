#include "app/server/ManagementServer.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <utility>

#include "app/server/LocalSocketListener.h"
#include "core/ipc/ManagementChallenge.h"
#include "core/ipc/ManagementCodec.h"

namespace hushwarden {

namespace {

constexpr int kListenBacklog = 2;

// One value handed from the main thread to a waiting connection thread.
template <class T>
class Handoff {
public:
    void complete(T value) {
        {
            const std::lock_guard lock(mutex_);
            if (value_) return;
            value_.emplace(std::move(value));
        }
        ready_.notify_all();
    }

    T await() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return value_.has_value(); });
        return std::move(*value_);
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<T> value_;
};

}  // namespace

// ---- Liveness -------------------------------------------------------------------------

// The connection's descriptor, shared with the probes the handler holds. It is closed
// under the lock, so a probe that outlives the connection never polls a number that
// the process has since given to another file.
struct ManagementConnectionLiveness::Connection {
    std::mutex mutex;
    UniqueFd socket;

    void close() noexcept {
        const std::lock_guard lock(mutex);
        socket.reset();
    }
};

bool ManagementConnectionLiveness::check() const noexcept {
    if (!connection_) return false;
    const std::lock_guard lock(connection_->mutex);
    return ManagementServer::isPeerAlive(connection_->socket.get());
}

bool ManagementServer::isPeerAlive(int descriptor) noexcept {
    if (descriptor < 0) return false;
    pollfd entry{.fd = descriptor, .events = POLLIN, .revents = 0};
    int ready = -1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        ready = ::poll(&entry, 1, 0);
        if (ready >= 0 || errno != EINTR) break;
    }
    if (ready < 0) return false;
    if ((entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
    if (ready == 0 || (entry.revents & POLLIN) == 0) return true;
    // The tool sends nothing after its last message, so any byte, like end of stream,
    // means it is not the tool waiting for its answer any more.
    char byte = 0;
    const ssize_t n = ::recv(descriptor, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n >= 0) return false;
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

// ---- Reply ------------------------------------------------------------------------------

struct ManagementReply::Exchange {
    explicit Exchange(Uuid id) : requestID(id) {}
    const Uuid requestID;
    Handoff<ManagementFinishedResponse> handoff;
};

namespace {

ManagementFinishedResponse internalError(Uuid requestID) {
    return ManagementFinishedResponse::make(requestID, ManagementResponseCode::internalError,
                                            ManagementFinishedPayload::none());
}

}  // namespace

ManagementReply& ManagementReply::operator=(ManagementReply&& other) noexcept {
    if (this != &other) {
        ManagementReply dropped(std::move(*this));
        exchange_ = std::move(other.exchange_);
    }
    return *this;
}

ManagementReply::~ManagementReply() {
    if (!exchange_) return;
    try {
        exchange_->handoff.complete(internalError(exchange_->requestID));
    } catch (...) {
        // Out of memory: the connection thread must still wake; it answers itself.
        ManagementFinishedResponse bare;
        bare.requestID = exchange_->requestID;
        exchange_->handoff.complete(std::move(bare));
    }
}

void ManagementReply::send(ManagementFinishedResponse response) {
    if (!exchange_) return;
    std::exchange(exchange_, nullptr)->handoff.complete(std::move(response));
}

// ---- Options and shared state ---------------------------------------------------------

ManagementServerOptions ManagementServerOptions::forLayout(const HushwardenPaths::Layout& layout) {
    ManagementServerOptions options;
    options.folderPath = layout.applicationSupportDirectory();
    return options;
}

struct ManagementServer::Shared {
    Shared(std::shared_ptr<ManagementRequestHandler> h, std::shared_ptr<MainThreadExecutor> e,
           ManagementServerOptions o)
        : handler(std::move(h)), executor(std::move(e)), options(std::move(o)),
          slots(std::make_shared<ConnectionSlots>(options.connectionSlots, options.requestDeadline,
                                                  options.takeoverGrace)) {}

    const std::shared_ptr<ManagementRequestHandler> handler;
    const std::shared_ptr<MainThreadExecutor> executor;
    const ManagementServerOptions options;
    const std::shared_ptr<ConnectionSlots> slots;
};

namespace {

using Shared = ManagementServer::Shared;
using AuthorizationHandoff = Handoff<std::optional<ManagementConnectionAuthorization>>;

// Completes the handoff with a refusal unless the task ran: an executor that destroys
// tasks unrun (its loop has ended) refuses every peer.
struct AuthorizationTask {
    std::shared_ptr<AuthorizationHandoff> handoff;
    ~AuthorizationTask() {
        if (handoff) handoff->complete(std::nullopt);
    }
};

std::optional<ManagementConnectionAuthorization> authorize(const Shared& shared, const LocalPeer& peer) {
    auto handoff = std::make_shared<AuthorizationHandoff>();
    auto task = std::make_shared<AuthorizationTask>();
    task->handoff = handoff;
    std::shared_ptr<ManagementRequestHandler> handler = shared.handler;
    try {
        // `peer` lives until the handoff completes, which is no earlier than the task
        // has run or been destroyed.
        shared.executor->post([handler, task, &peer]() noexcept {
            std::optional<ManagementConnectionAuthorization> result;
            try {
                result = handler->authorizeManagementPeer(peer);
            } catch (...) {
                result.reset();
            }
            std::exchange(task->handoff, nullptr)->complete(std::move(result));
        });
    } catch (...) {
        // Not queued: the task is gone and has refused.
    }
    task.reset();
    return handoff->await();
}

ManagementFinishedResponse askHandler(const Shared& shared, ManagementPreflightRequest preflight,
                                      ManagementConnectionAuthorization authorization,
                                      ManagementConnectionLiveness liveness) {
    auto exchange = std::make_shared<ManagementReply::Exchange>(preflight.requestID);
    auto reply = std::make_shared<ManagementReply>(ManagementReply(exchange));
    std::shared_ptr<ManagementRequestHandler> handler = shared.handler;
    try {
        shared.executor->post([handler, reply, preflight = std::move(preflight),
                               authorization = std::move(authorization),
                               liveness = std::move(liveness)]() mutable noexcept {
            try {
                handler->handleManagementRequest(std::move(preflight), std::move(authorization), std::move(liveness),
                                                 std::move(*reply));
            } catch (...) {
                // The reply the handler held has answered for it.
            }
        });
    } catch (...) {
        // The task was not queued and is gone with its reply, which has answered.
    }
    reply.reset();
    return exchange->handoff.await();
}

// Nothing is retried. A response that cannot be encoded (over a limit, not UTF-8) leaves
// no byte on the wire, so the tool still gets a truthful internalError instead of a
// closed connection; a tool that has gone simply loses its answer. The answer is the
// connection's last message: its last byte gives the slot back (see ConnectionSlots), so
// a tool run right after this one finds the slot free.
void answer(ConnectionSlots::Slot& slot, const UniqueFd& socket, const ManagementFinishedResponse& response,
            std::chrono::milliseconds sendTimeout) noexcept {
    try {
        std::string body;
        try {
            body = ManagementJSONCodec::encode(response);
        } catch (const ManagementProtocolError&) {
            body = ManagementJSONCodec::encode(internalError(response.requestID));
        }
        ManagementWireProtocol::writeAll(ManagementWireProtocol::headerFor(body.size()), socket);
        (void)slot.sendLast(socket, {reinterpret_cast<const unsigned char*>(body.data()), body.size()}, sendTimeout);
    } catch (...) {
        // The tool has gone or does not read (the header could not be written), or out of
        // memory: it loses its answer.
    }
}

void serve(Shared& shared, ConnectionSlots::Slot& slot, UniqueFd accepted) {
    const ManagementServerOptions& options = shared.options;
    auto connection = std::make_shared<ManagementConnectionLiveness::Connection>();
    connection->socket = std::move(accepted);
    struct CloseAtEnd {
        ManagementConnectionLiveness::Connection& connection;
        ~CloseAtEnd() { connection.close(); }
    } closeAtEnd{*connection};
    const UniqueFd& socket = connection->socket;

    // Identified and judged before a byte of the request is read. Every refusal below
    // is a closed connection: the server never tells an unadmitted peer why. A peer the
    // handler admits only to answer (answerOnly) has its request read as any other and
    // gets that answer, and the handler never sees the request.
    const LocalPeer peer = UnixSocket::identifyPeer(socket, options.pidfdSource);
    if (peer.userID() != options.allowedUserId) return;
    std::optional<ManagementConnectionAuthorization> authorization = authorize(shared, peer);
    if (!authorization) return;

    // From here until the last message has arrived: a tool that trickles its messages
    // is cut off at the deadline, or sooner when a new connection takes its unit over,
    // and the read that was waiting throws.
    ConnectionSlots::Request reading = slot.readRequest(socket);
    if (!reading.awaitFirstByte()) return;
    const auto preflight = ManagementWireProtocol::receive<ManagementPreflightRequest>(socket);
    if (preflight.operation.requiresCommit()) {
        // One store per connection with room for one challenge: it cannot outlive the
        // connection, and a wrong, late or repeated commit ends the exchange.
        ManagementChallengeStore store(1, options.challengeLifetimeSeconds);
        ManagementWireProtocol::send(store.issue(preflight, Date::now()), socket);
        const auto commit = ManagementWireProtocol::receive<ManagementCommitRequest>(socket);
        const ManagementPreflightRequest issuedFor = store.consume(commit, Date::now());
        if (issuedFor.version != preflight.version || issuedFor.requestID != preflight.requestID ||
            issuedFor.operation != preflight.operation) {
            return;
        }
    }
    if (reading.finish() != ConnectionSlots::RequestEnd::read) return;

    if (authorization->answerOnly) {
        return answer(slot, socket,
                      ManagementFinishedResponse::make(preflight.requestID, *authorization->answerOnly,
                                                       ManagementFinishedPayload::none()),
                      options.sendTimeout);
    }
    ManagementConnectionLiveness liveness(connection);
    if (!liveness.check()) return;
    const ManagementFinishedResponse response =
        askHandler(shared, preflight, std::move(*authorization), std::move(liveness));
    answer(slot, socket, response, options.sendTimeout);
}

}  // namespace

// ---- ManagementServer -------------------------------------------------------------------

ManagementServer::ManagementServer(std::shared_ptr<ManagementRequestHandler> handler,
                                   std::shared_ptr<MainThreadExecutor> executor, ManagementServerOptions options)
    : shared_(std::make_shared<Shared>(std::move(handler), std::move(executor), std::move(options))) {
    const ManagementServerOptions& o = shared_->options;
    LocalSocketListenerOptions listening{.folderPath = o.folderPath,
                                         .socketName = o.socketName,
                                         .backlog = kListenBacklog,
                                         .receiveTimeout = o.receiveTimeout,
                                         .sendTimeout = o.sendTimeout,
                                         .acceptRetryDelay = o.acceptRetryDelay,
                                         .permissionsError = "could not restrict management socket permissions",
                                         .startError = "could not start the management server"};
    listener_ = std::make_unique<LocalSocketListener>(std::move(listening), shared_->slots,
                                                      [shared = shared_](UniqueFd& connection,
                                                                         ConnectionSlots::Slot& slot) {
                                                          try {
                                                              serve(*shared, slot, std::move(connection));
                                                          } catch (...) {
                                                              // Closed without an answer.
                                                          }
                                                      });
}

ManagementServer::~ManagementServer() { stop(); }

void ManagementServer::start() { listener_->start(); }

void ManagementServer::stop() noexcept { listener_->stop(); }

bool ManagementServer::isListening() const { return listener_->isListening(); }

std::size_t ManagementServer::connectionsInService() const { return shared_->slots->inService(); }

bool ManagementServer::waitUntilIdle(std::chrono::milliseconds timeout) const {
    return shared_->slots->waitUntilIdle(timeout);
}

bool ManagementServer::waitUntilConnections(std::size_t inService, std::size_t reading, std::chrono::milliseconds timeout) const {
    return shared_->slots->waitUntil(inService, reading, timeout);
}

bool ManagementServer::waitUntilYielding(std::size_t count, std::chrono::milliseconds timeout) const {
    return shared_->slots->waitUntilYielding(count, timeout);
}

}  // namespace hushwarden
