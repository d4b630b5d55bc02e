#include "app/server/AgentServer.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <utility>

#include "core/model/CanonicalJson.h"
#include "core/model/FileDescriptorSecurityPolicy.h"
#include "core/model/HushwardenError.h"
#include "core/model/SafeFiles.h"

namespace hushwarden {

namespace {

constexpr int kListenBacklog = 8;

}  // namespace

// ---- AgentReply -------------------------------------------------------------------

struct AgentReply::Exchange {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<AgentResponse> response;

    void complete(AgentResponse answer) {
        {
            const std::lock_guard lock(mutex);
            if (response) return;
            response = std::move(answer);
        }
        answered.notify_all();
    }

    AgentResponse await() {
        std::unique_lock lock(mutex);
        answered.wait(lock, [&] { return response.has_value(); });
        return std::move(*response);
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

// ---- Options ------------------------------------------------------------------------

AgentServerOptions AgentServerOptions::forLayout(const HushwardenPaths::Layout& layout) {
    AgentServerOptions options;
    options.folderPath = layout.applicationSupportDirectory();
    return options;
}

// ---- Shared state of the connections ------------------------------------------------

struct AgentServer::Shared {
    Shared(std::shared_ptr<AgentRequestHandler> h, std::shared_ptr<MainThreadExecutor> e, AgentServerOptions o)
        : handler(std::move(h)), executor(std::move(e)), options(std::move(o)) {}

    const std::shared_ptr<AgentRequestHandler> handler;
    const std::shared_ptr<MainThreadExecutor> executor;
    const AgentServerOptions options;

    mutable std::mutex slotsMutex;
    mutable std::condition_variable slotsChanged;
    std::size_t busySlots = 0;

    bool tryTakeSlot() {
        const std::lock_guard lock(slotsMutex);
        if (busySlots >= options.connectionSlots) return false;
        ++busySlots;
        return true;
    }

    void giveBackSlot() noexcept {
        {
            const std::lock_guard lock(slotsMutex);
            --busySlots;
        }
        slotsChanged.notify_all();
    }
};

namespace {

using Shared = AgentServer::Shared;

// Stop requests for one listening run. The accept thread sleeps on it after a failed
// accept, so stop never waits out a back-off.
struct AcceptControl {
    std::mutex mutex;
    std::condition_variable wake;
    std::atomic<bool> stopping{false};

    void requestStop() {
        {
            const std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
    }

    void pause(std::chrono::milliseconds delay) {
        std::unique_lock lock(mutex);
        wake.wait_for(lock, delay, [&] { return stopping.load(); });
    }
};

// Writes the one answer of a connection. Nothing is retried: a helper that has gone or
// does not read within the send time-out simply loses its answer.
void answer(const UniqueFd& connection, const AgentResponse& response) noexcept {
    try {
        AgentProtocol::sendResponse(connection, response);
        return;
    } catch (const HushwardenError& error) {
        if (error.code() != HushwardenError::Code::requestTooLarge) return;
        // Too large for one frame; nothing was written, so a refusal still fits.
        try {
            AgentProtocol::sendResponse(connection, AgentResponse::refusal(AgentServer::responseTooLargeMessage));
        } catch (...) {
        }
        return;
    } catch (const JsonEncodeError&) {
        // A value that is not UTF-8 has no JSON form; nothing was written.
    } catch (...) {
        return;
    }
    try {
        AgentProtocol::sendResponse(connection, AgentResponse::refusal(AgentServer::responseNotEncodableMessage));
    } catch (...) {
    }
}

// Hands the request to the handler on the main thread and waits, without a time limit,
// for its answer: the handler may be waiting for the user to authenticate.
AgentResponse askHandler(const Shared& shared, AgentRequest request, const LocalPeer& peer) {
    auto exchange = std::make_shared<AgentReply::Exchange>();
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

void serve(const Shared& shared, const UniqueFd& connection) {
    const AgentServerOptions& options = shared.options;

    // The peer is identified and judged before a byte of its request is read.
    std::optional<LocalPeer> peer;
    try {
        peer.emplace(UnixSocket::identifyPeer(connection, options.pidfdSource));
    } catch (const HushwardenError& error) {
        answer(connection, AgentResponse::refusal(error.what()));
        return;
    }
    if (peer->userID() != options.allowedUserID) {
        answer(connection, AgentResponse::refusal(AgentServer::otherUserMessage));
        return;
    }

    AgentRequest request;
    try {
        request = AgentProtocol::receiveRequest(connection);
    } catch (const HushwardenError& error) {
        // Framing failures: time-out, early close, too large. Fixed texts all.
        answer(connection, AgentResponse::refusal(error.what()));
        return;
    } catch (...) {
        // Undecodable JSON. The answer is a fixed sentence: a reply never echoes the
        // peer's bytes, nor a parser's description of them.
        answer(connection, AgentResponse::refusal(sentence(HushwardenError::Code::malformedRequest)));
        return;
    }

    const AgentResponse response = askHandler(shared, std::move(request), *peer);
    answer(connection, response);
}

void serveConnection(std::shared_ptr<Shared> shared, UniqueFd accepted) noexcept {
    try {
        // The slot is given back only after the connection is closed.
        struct SlotRelease {
            Shared& shared;
            ~SlotRelease() { shared.giveBackSlot(); }
        } release{*shared};
        const UniqueFd connection = std::move(accepted);
        serve(*shared, connection);
    } catch (...) {
        // A boundary: nothing escapes a connection thread.
    }
}

void acceptLoop(std::shared_ptr<Shared> shared, int listener, std::shared_ptr<AcceptControl> control) noexcept {
    const AgentServerOptions& options = shared->options;
    for (;;) {
        // Waiting in poll rather than in accept4: accept4 reserves a descriptor number
        // before it blocks, so a blocked accept would take one connection even while
        // the process is out of descriptors, and hold that number the whole time.
        pollfd entry{.fd = listener, .events = POLLIN, .revents = 0};
        const int ready = ::poll(&entry, 1, -1);
        // stop() shut the socket down, which is what woke us; the descriptor stays
        // open until this thread has been joined, so the number is still ours.
        if (control->stopping) return;
        if (ready < 0 && errno != EINTR) control->pause(options.acceptRetryDelay);
        if (ready <= 0) continue;

        UniqueFd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        const int error = errno;
        if (control->stopping) return;
        if (!connection.valid()) {
            if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR || error == ECONNABORTED) continue;
            // EMFILE, ENFILE, ENOMEM, ENOBUFS: the connection stays in the backlog, so
            // an immediate retry would fail the same way and spin.
            control->pause(options.acceptRetryDelay);
            continue;
        }
        // All slots taken: close at once, unanswered; the helper retries on its own.
        if (!shared->tryTakeSlot()) continue;
        try {
            UnixSocket::configure(connection, options.receiveTimeout, options.sendTimeout);
            std::thread(serveConnection, shared, std::move(connection)).detach();
        } catch (...) {
            shared->giveBackSlot();
        }
    }
}

}  // namespace

// ---- AgentServer --------------------------------------------------------------------

struct AgentServer::Listening {
    UniqueFd folder;
    UniqueFd socket;
    dev_t device = 0;
    ino_t inode = 0;
    std::shared_ptr<AcceptControl> control;
    std::thread acceptThread;

    // Removes the socket file only while it is still the one this run bound: a newer
    // run, or another program, may have put its own there since.
    void removeSocketFile(const std::string& name) const noexcept {
        struct stat status {};
        if (::fstatat(folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && status.st_dev == device &&
            status.st_ino == inode) {
            ::unlinkat(folder.get(), name.c_str(), 0);
        }
    }
};

AgentServer::AgentServer(std::shared_ptr<AgentRequestHandler> handler, std::shared_ptr<MainThreadExecutor> executor,
                         AgentServerOptions options)
    : shared_(std::make_shared<Shared>(std::move(handler), std::move(executor), std::move(options))) {}

AgentServer::~AgentServer() { stop(); }

void AgentServer::start() {
    const std::lock_guard lock(stateMutex_);
    if (listening_) return;
    const AgentServerOptions& options = shared_->options;

    auto run = std::make_unique<Listening>();
    // SafeFiles refuses a relative or empty path, walks without following links and
    // creates missing folders 0700.
    run->folder = SafeFiles::openAbsoluteDirectory(options.folderPath, SafeFiles::MissingFolders::create);
    if (::fchmod(run->folder.get(), 0700) != 0) throw HushwardenError::socketErrno(errno);
    if (!FileDescriptorSecurityPolicy::isPrivateDirectory(run->folder.get(), ::getuid())) {
        throw HushwardenError::socket("could not restrict socket folder permissions");
    }
    const std::string& name = options.socketName;
    // A stale socket of an earlier run; whatever it was, bind below decides.
    ::unlinkat(run->folder.get(), name.c_str(), 0);

    // Non-blocking, for the accept loop only: accepted connections do not inherit it.
    run->socket = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!run->socket.valid()) throw HushwardenError::socketErrno(errno);
    // Bound through the folder just judged, never by re-resolving its path; this also
    // serves homes whose full socket path does not fit in an address.
    const UnixSocketAddress address = UnixSocketAddress::inFolder(run->folder, name);
    if (::bind(run->socket.get(), address.data(), address.length()) != 0) throw HushwardenError::socketErrno(errno);

    struct stat status {};
    if (::fstatat(run->folder.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(status.st_mode)) {
        throw HushwardenError::socket("could not restrict socket permissions");
    }
    run->device = status.st_dev;
    run->inode = status.st_ino;
    try {
        if (::listen(run->socket.get(), kListenBacklog) != 0) throw HushwardenError::socketErrno(errno);
        if (::fchmodat(run->folder.get(), name.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0) {
            throw HushwardenError::socket("could not restrict socket permissions");
        }
        run->control = std::make_shared<AcceptControl>();
        try {
            run->acceptThread = std::thread(acceptLoop, shared_, run->socket.get(), run->control);
        } catch (const std::system_error&) {
            throw HushwardenError::socket("could not start the local agent");
        }
    } catch (...) {
        run->removeSocketFile(name);
        throw;
    }
    listening_ = std::move(run);
}

void AgentServer::stop() noexcept {
    std::unique_ptr<Listening> run;
    {
        const std::lock_guard lock(stateMutex_);
        run = std::move(listening_);
    }
    if (!run) return;
    run->control->requestStop();
    // close() would not wake a thread blocked on the socket; shutdown() does, and new
    // connects are refused from here on. The descriptor itself is closed only after the
    // accept thread has ended, so that thread never uses a number that was reused.
    ::shutdown(run->socket.get(), SHUT_RDWR);
    if (run->acceptThread.joinable()) run->acceptThread.join();
    run->socket.reset();
    run->removeSocketFile(shared_->options.socketName);
}

bool AgentServer::isListening() const {
    const std::lock_guard lock(stateMutex_);
    return listening_ != nullptr;
}

std::size_t AgentServer::connectionsInService() const {
    const std::lock_guard lock(shared_->slotsMutex);
    return shared_->busySlots;
}

bool AgentServer::waitUntilIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(shared_->slotsMutex);
    return shared_->slotsChanged.wait_for(lock, timeout, [&] { return shared_->busySlots == 0; });
}

}  // namespace hushwarden
