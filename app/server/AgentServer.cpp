#include "app/server/AgentServer.h"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <utility>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app/server/LocalSocketListener.h"
#include "app/work/Stages.h"
#include "core/ipc/WireProtocol.h"
#include "core/model/CanonicalJson.h"
#include "core/model/HushwardenError.h"

namespace hushwarden {

namespace {

constexpr int kListenBacklog = 8;
constexpr std::chrono::milliseconds kConnectionLinger{1'000};

}  // namespace

// ---- AgentReply -------------------------------------------------------------------

struct AgentReply::Exchange {
    Exchange(const UniqueFd& socket, ConnectionSlots::Slot& unit, const UniqueFd& peerProcess)
        : connection(socket), slot(unit), peer(peerProcess), wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    // What the connection's own thread still has to do once the answer is given: write
    // the answer, finish `frame` from byte `sent` on, or nothing.
    struct Remaining {
        std::optional<AgentResponse> response;
        SecretBytes frame;
        std::size_t sent = 0;
        bool unfinished = false;
    };

    // The connection and its unit outlive the exchange's use of them: its thread waits in
    // await() until complete() is done with them.
    const UniqueFd& connection;
    ConnectionSlots::Slot& slot;
    const UniqueFd& peer;  // the helper's pidfd; may be invalid
    // Wakes the connection's thread from its watch of the helper once the answer is given.
    const UniqueFd wake;
    std::mutex mutex;
    std::condition_variable answered;
    bool given = false;
    bool saidOwnerAsked = false;
    bool peerGone = false;
    std::function<void()> onPeerGone;
    Remaining remaining;

    void complete(AgentResponse answer) {
        {
            const std::lock_guard lock(mutex);
            if (given) return;
            given = true;
            remaining = writeNow(std::move(answer));
        }
        answered.notify_all();
        if (wake.valid()) {
            const std::uint64_t one = 1;
            (void)!::write(wake.get(), &one, sizeof one);
        }
    }

    // Under the lock the answer is written under, so the notice never lands inside it.
    void sayOwnerAsked() noexcept {
        const std::lock_guard lock(mutex);
        if (given || std::exchange(saidOwnerAsked, true)) return;
        const auto& frame = AgentProtocol::ownerAskedFrame;
        ssize_t sent = 0;
        do {
            sent = ::send(connection.get(), frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (sent < 0 && errno == EINTR);
        // Nothing written is nothing said: the helper may then say that it waits, nothing
        // worse. A unix stream socket takes so few bytes whole or not at all; were it ever to
        // take part of them, the answer behind them would be read out of step, so the
        // connection ends instead, as for a helper that went.
        if (sent > 0 && static_cast<std::size_t>(sent) < frame.size()) ::shutdown(connection.get(), SHUT_RDWR);
    }

    void watchPeer(std::function<void()> gone) {
        {
            const std::lock_guard lock(mutex);
            if (given) return;
            if (!peerGone) {
                onPeerGone = std::move(gone);
                return;
            }
        }
        gone();
    }

    // Waits for the answer. Meanwhile the helper is watched: one that hangs up or ends will
    // never read its answer, and whoever prepares it is told so that a prompt shown for it
    // does not wait for a password nobody is there to give.
    Remaining await() {
        if (wake.valid()) watchUntilAnswered();
        std::unique_lock lock(mutex);
        answered.wait(lock, [&] { return given; });
        return std::move(remaining);
    }

private:
    void watchUntilAnswered() {
        // Only a full hang-up counts: a helper that shut its sending side alone may still read.
        std::array<pollfd, 3> watched{pollfd{wake.get(), POLLIN, 0}, pollfd{connection.get(), 0, 0},
                                      pollfd{peer.valid() ? peer.get() : -1, POLLIN, 0}};
        for (;;) {
            int ready = 0;
            do {
                ready = ::poll(watched.data(), watched.size(), -1);
            } while (ready < 0 && errno == EINTR);
            if (ready < 0) return;
            if ((watched[0].revents & POLLIN) != 0) return;
            const bool hungUp = (watched[1].revents & (POLLHUP | POLLERR)) != 0;
            const bool ended = (watched[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
            if (!hungUp && !ended) continue;
            std::function<void()> gone;
            {
                const std::lock_guard lock(mutex);
                if (given) return;
                peerGone = true;
                gone = std::move(onPeerGone);
            }
            if (gone) gone();
            return;
        }
    }

    // The answer goes out from the thread that gives it, as far as the socket takes it
    // without waiting, so the helper is not kept waiting for the connection's thread to
    // wake; its last byte gives the connection's unit back (see ConnectionSlots), so a
    // helper that comes back at once is served even before that thread has run. Only what
    // the socket leaves over, or an answer that cannot be written as it is (too large, not
    // encodable), is left to that thread. A helper that has gone simply loses its answer,
    // as when its thread writes it.
    Remaining writeNow(AgentResponse answer) noexcept {
        try {
            SecretBytes frame = AgentProtocol::frameResponse(answer);
            const std::size_t sent = slot.sendLastWithoutWaiting(connection, frame.expose());
            if (sent == frame.size() || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                requestStages.mark(requestStage::answerWritten);
                return {};
            }
            return {std::nullopt, std::move(frame), sent, true};
        } catch (...) {
            // Too large for a frame or not encodable: nothing was written, and its thread
            // says so. Out of memory: its thread tries again.
            return {std::move(answer), SecretBytes(), 0, false};
        }
    }
};

AgentReply& AgentReply::operator=(AgentReply&& other) noexcept {
    if (this != &other) {
        AgentReply dropped(std::move(*this));
        exchange_ = std::move(other.exchange_);
    }
    return *this;
}

AgentReply::~AgentReply() {
    if (!exchange_) return;
    try {
        exchange_->complete(AgentResponse::refusal(AgentServer::shuttingDownMessage));
    } catch (...) {
        // Out of memory for the refusal text: answer with no message rather than never.
        AgentResponse bare;
        exchange_->complete(std::move(bare));
    }
}

void AgentReply::send(AgentResponse response) {
    if (!exchange_) return;
    std::exchange(exchange_, nullptr)->complete(std::move(response));
}

std::function<void()> AgentReply::ownerAskedNotice() const {
    // Weak: the notice keeps no connection alive. An exchange still there whose answer is
    // given touches nothing; one not yet answered has its connection's thread waiting for it.
    return [exchange = std::weak_ptr<Exchange>(exchange_)] {
        if (const std::shared_ptr<Exchange> held = exchange.lock()) held->sayOwnerAsked();
    };
}

void AgentReply::onPeerGone(std::function<void()> gone) {
    if (exchange_ && gone) exchange_->watchPeer(std::move(gone));
}

// ---- Options ------------------------------------------------------------------------

AgentServerOptions AgentServerOptions::forLayout(const HushwardenPaths::Layout& layout) {
    AgentServerOptions options;
    options.folderPath = layout.applicationSupportDirectory();
    return options;
}

// ---- Shared state of the connections ------------------------------------------------

struct AgentServer::Shared {
    Shared(std::shared_ptr<AgentRequestHandler> h, std::shared_ptr<MainThreadExecutor> e, AgentServerOptions o)
        : handler(std::move(h)), executor(std::move(e)), options(std::move(o)),
          slots(std::make_shared<ConnectionSlots>(options.connectionSlots, options.requestDeadline,
                                                  options.takeoverGrace)) {}

    const std::shared_ptr<AgentRequestHandler> handler;
    const std::shared_ptr<MainThreadExecutor> executor;
    const AgentServerOptions options;
    const std::shared_ptr<ConnectionSlots> slots;
};

namespace {

using Shared = AgentServer::Shared;

// Writes the one answer of a connection, the connection's last message: its last byte
// gives the unit back. Nothing is retried: a helper that has gone or does not read within
// the send time-out simply loses its answer.
void answer(ConnectionSlots::Slot& slot, const UniqueFd& connection, const AgentResponse& response,
            std::chrono::milliseconds sendTimeout) noexcept {
    const auto sendLast = [&](const AgentResponse& last) {
        const SecretBytes frame = AgentProtocol::frameResponse(last);
        (void)slot.sendLast(connection, frame.expose(), sendTimeout);
    };
    try {
        sendLast(response);
        return;
    } catch (const HushwardenError& error) {
        if (error.code() != HushwardenError::Code::requestTooLarge) return;
        // Too large for one frame; nothing was written, so a refusal still fits.
        try {
            sendLast(AgentResponse::refusal(AgentServer::responseTooLargeMessage));
        } catch (...) {
        }
        return;
    } catch (const JsonEncodeError&) {
        // A value that is not UTF-8 has no JSON form; nothing was written.
    } catch (...) {
        return;
    }
    try {
        sendLast(AgentResponse::refusal(AgentServer::responseNotEncodableMessage));
    } catch (...) {
    }
}

// Hands the request to the handler on the main thread and waits, without a time limit,
// for its answer: the handler may be waiting for the user to authenticate. The answer is
// written by whoever gives it; what is left over comes back here.
AgentReply::Exchange::Remaining askHandler(const Shared& shared, AgentRequest request, const LocalPeer& peer,
                                           ConnectionSlots::Slot& slot, const UniqueFd& connection) {
    auto exchange = std::make_shared<AgentReply::Exchange>(connection, slot, peer.pidfd());
    // Only the task holds the reply, so a task destroyed unrun answers through it.
    auto reply = std::make_shared<AgentReply>(AgentReply(exchange));
    std::shared_ptr<AgentRequestHandler> handler = shared.handler;
    try {
        shared.executor->post([handler, reply, request = std::move(request), &peer]() mutable noexcept {
            try {
                handler->handleAgentRequest(std::move(request), peer, std::move(*reply));
            } catch (...) {
                // The reply the handler held has answered for it.
            }
        });
    } catch (...) {
        // The task was not queued and is gone with its reply, which has answered.
    }
    reply.reset();
    return exchange->await();
}

// The request, read whole before the server's deadline and before a new connection took
// the unit over; nothing when it could not be read, after the refusal that says why.
std::optional<AgentRequest> receiveWithinDeadline(ConnectionSlots::Slot& slot, const UniqueFd& connection,
                                                  std::chrono::milliseconds sendTimeout) {
    const auto refuse = [&](std::string_view text) {
        answer(slot, connection, AgentResponse::refusal(text), sendTimeout);
        return std::nullopt;
    };
    // Both cuts show as an early close; the peer learns that it was too slow.
    const auto tooSlow = [&] { return refuse(HushwardenError::socket("operation timed out").what()); };
    std::optional<ConnectionSlots::Request> reading;
    try {
        reading.emplace(slot.readRequest(connection));
    } catch (...) {
        return refuse(HushwardenError::socket("could not start the local agent").what());
    }
    using End = ConnectionSlots::RequestEnd;
    // Until its first byte arrives a peer may lose its slot to any new connection.
    if (!reading->awaitFirstByte()) {
        (void)reading->finish();
        return tooSlow();
    }
    try {
        AgentRequest request = AgentProtocol::receiveRequest(connection);
        // A deadline that passed just after the last byte cut only the reading side: the
        // request is whole and the answer can still be written. A connection whose unit
        // was taken over is served no further, so that no more are served than there are
        // units.
        if (reading->finish() == End::takenOver) return tooSlow();
        return request;
    } catch (const HushwardenError& error) {
        if (reading->finish() != End::read) return tooSlow();
        // Framing failures: time-out, early close, too large. Fixed texts all.
        return refuse(error.what());
    } catch (...) {
        if (reading->finish() != End::read) return tooSlow();
        // Undecodable JSON. The answer is a fixed sentence: a reply never echoes the
        // peer's bytes, nor a parser's description of them.
        return refuse(sentence(HushwardenError::Code::malformedRequest));
    }
}

void serveConnection(Shared& shared, ConnectionSlots::Slot& slot, const UniqueFd& connection) {
    const AgentServerOptions& options = shared.options;
    requestStages.mark(requestStage::connectionTaken);

    // The peer is identified and judged before a byte of its request is read.
    std::optional<LocalPeer> peer;
    try {
        peer.emplace(UnixSocket::identifyPeer(connection, options.pidfdSource));
    } catch (const HushwardenError& error) {
        answer(slot, connection, AgentResponse::refusal(error.what()), options.sendTimeout);
        return;
    }
    requestStages.mark(requestStage::peerIdentified);
    if (peer->userID() != options.allowedUserId) {
        answer(slot, connection, AgentResponse::refusal(AgentServer::otherUserMessage), options.sendTimeout);
        return;
    }

    std::optional<AgentRequest> read = receiveWithinDeadline(slot, connection, options.sendTimeout);
    if (!read) return;
    requestStages.mark(requestStage::requestRead);
    AgentReply::Exchange::Remaining remaining = askHandler(shared, std::move(*read), *peer, slot, connection);
    if (remaining.response) {
        answer(slot, connection, *remaining.response, options.sendTimeout);
    } else if (remaining.unfinished) {
        // Nothing is retried: a helper that has gone loses its answer.
        (void)slot.sendLast(connection, remaining.frame.expose().subspan(remaining.sent), options.sendTimeout);
    } else {
        return;  // written whole by the thread that gave it
    }
    requestStages.mark(requestStage::answerWritten);
}

void serve(Shared& shared, ConnectionSlots::Slot& slot, const UniqueFd& connection) {
    serveConnection(shared, slot, connection);
    requestStages.mark(requestStage::connectionServed);
}

}  // namespace

// ---- AgentServer --------------------------------------------------------------------

AgentServer::AgentServer(std::shared_ptr<AgentRequestHandler> handler, std::shared_ptr<MainThreadExecutor> executor,
                         AgentServerOptions options)
    : shared_(std::make_shared<Shared>(std::move(handler), std::move(executor), std::move(options))) {
    const AgentServerOptions& o = shared_->options;
    LocalSocketListenerOptions listening{.folderPath = o.folderPath,
                                         .socketName = o.socketName,
                                         .backlog = kListenBacklog,
                                         .receiveTimeout = o.receiveTimeout,
                                         .sendTimeout = o.sendTimeout,
                                         .acceptRetryDelay = o.acceptRetryDelay,
                                         // A shell start and its changes of folder come one
                                         // after the other; a connection thread here only
                                         // reads, waits for the main thread and writes.
                                         .idleLinger = kConnectionLinger};
    // The connection threads hold the shared state, never the server.
    listener_ = std::make_unique<LocalSocketListener>(
        std::move(listening), shared_->slots,
        [shared = shared_](UniqueFd& connection, ConnectionSlots::Slot& slot) { serve(*shared, slot, connection); });
}

AgentServer::~AgentServer() { stop(); }

void AgentServer::start() { listener_->start(); }

void AgentServer::stop() noexcept { listener_->stop(); }

bool AgentServer::isListening() const { return listener_->isListening(); }

std::size_t AgentServer::connectionsInService() const { return shared_->slots->inService(); }

bool AgentServer::waitUntilIdle(std::chrono::milliseconds timeout) const {
    return shared_->slots->waitUntilIdle(timeout);
}

bool AgentServer::waitUntilConnections(std::size_t inService, std::size_t reading, std::chrono::milliseconds timeout) const {
    return shared_->slots->waitUntil(inService, reading, timeout);
}

bool AgentServer::waitUntilYielding(std::size_t count, std::chrono::milliseconds timeout) const {
    return shared_->slots->waitUntilYielding(count, timeout);
}

}  // namespace hushwarden
