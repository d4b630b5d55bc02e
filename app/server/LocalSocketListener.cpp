#include "app/server/LocalSocketListener.h"

#include <atomic>
#include <cerrno>
#include <deque>
#include <optional>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/ipc/UnixSocket.h"
#include "platform/files/FileIdentity.h"
#include "platform/files/FileDescriptorSecurityPolicy.h"
#include "core/model/HushwardenError.h"
#include "platform/files/SafeFiles.h"

namespace hushwarden {

namespace {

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

void serveConnection(const LocalSocketListener::Serve& serve, UniqueFd& connection,
                     ConnectionSlots::Slot& slot) noexcept {
    try {
        serve(connection, slot);
    } catch (...) {
        // A boundary: nothing escapes a connection thread.
    }
}

// One accepted connection with what serving it takes.
// The slot comes first, so that a job dropped unserved closes the connection before it
// gives the unit back.
struct ConnectionJob {
    ConnectionSlots::Slot slot;
    UniqueFd connection;
    LocalSocketListener::Serve serve;
};

// The connection threads of one listening run. Requests come in bursts (a shell start,
// then its changes of folder), and starting a thread is a good part of what a short
// request costs the server: with an idle linger, a thread that has served its connection
// waits that long for the next one, and ends when none comes, so an idle server keeps
// only its accept thread. A waiting thread holds nothing of the server (no `serve`, no
// slots): only a thread at work keeps those alive, as before.
class ConnectionWorkers {
public:
    explicit ConnectionWorkers(std::chrono::milliseconds idleLinger) noexcept : idleLinger_(idleLinger) {}

    // To a waiting thread, or to a new one. Throws std::system_error when no thread can be
    // started; the job is then dropped, which closes the connection.
    static void dispatch(const std::shared_ptr<ConnectionWorkers>& self, ConnectionJob job) {
        {
            const std::lock_guard lock(self->mutex_);
            if (self->waiting_ > self->handed_.size()) {
                self->handed_.push_back(std::move(job));
                self->wake_.notify_one();
                return;
            }
        }
        std::thread(&ConnectionWorkers::work, self, std::move(job)).detach();
    }

    // Waiting threads end now; a job already handed to one is still served.
    void stop() noexcept {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
    }

private:
    static void work(std::shared_ptr<ConnectionWorkers> self, ConnectionJob first) noexcept {
        std::optional<ConnectionJob> job(std::move(first));
        for (;;) {
            serveConnection(job->serve, job->connection, job->slot);
            const bool linger = self->idleLinger_.count() > 0;
            if (linger) {
                const std::lock_guard lock(self->mutex_);
                ++self->waiting_;
            }
            // Counted as waiting before the connection is closed (unless `serve` took it
            // and closed it), and the unit given back after that: a client that sees the
            // close and comes straight back with its next request finds this thread.
            job.reset();
            if (!linger) return;
            std::unique_lock lock(self->mutex_);
            self->wake_.wait_for(lock, self->idleLinger_, [&] { return self->stopping_ || !self->handed_.empty(); });
            --self->waiting_;
            if (self->handed_.empty()) return;
            job.emplace(std::move(self->handed_.front()));
            self->handed_.pop_front();
        }
    }

    const std::chrono::milliseconds idleLinger_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<ConnectionJob> handed_;
    std::size_t waiting_ = 0;
    bool stopping_ = false;
};

void acceptLoop(LocalSocketListenerOptions options, std::shared_ptr<ConnectionSlots> slots,
                LocalSocketListener::Serve serve, std::shared_ptr<ConnectionWorkers> workers, int listener,
                std::shared_ptr<AcceptControl> control) noexcept {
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
        // No unit free and none yields: close at once, unanswered; the client retries on
        // its own.
        try {
            std::optional<ConnectionSlots::Slot> slot = slots->take(connection);
            if (!slot) continue;
            // Made after the unit, so that a failure below closes it before the unit goes
            // back, as a job dropped unserved does.
            UniqueFd served = std::move(connection);
            UnixSocket::configure(served, options.receiveTimeout, options.sendTimeout);
            ConnectionWorkers::dispatch(workers, ConnectionJob{std::move(*slot), std::move(served), serve});
        } catch (...) {
            // Closed, and its unit given back.
        }
    }
}

}  // namespace

struct LocalSocketListener::Listening {
    UniqueFd folder;
    UniqueFd socket;
    FileIdentity bound;
    std::shared_ptr<AcceptControl> control;
    std::shared_ptr<ConnectionWorkers> workers;
    std::thread acceptThread;

    // Removes the socket file only while it is still the one this run bound: a newer
    // run, or another program, may have put its own there since.
    void removeSocketFile(const std::string& name) const noexcept;
};

namespace {

// A socket file a run bound, as long as the run listens: its folder's descriptor is the
// run's own.
struct BoundSocket {
    int folder;
    std::string name;
    FileIdentity identity;
};

// The socket files of the runs listening now, for a process that must end before their
// owners stop them. Timed, so that an end forced beside a thread stuck while holding it
// still ends.
std::timed_mutex boundSocketsMutex;
std::vector<BoundSocket>& boundSockets() {
    static auto* sockets = new std::vector<BoundSocket>();
    return *sockets;
}

// Only while the file there is still the one bound: a newer run, or another program, may
// have put its own there since.
void removeIfStillBound(int folder, const std::string& name, const FileIdentity& bound) noexcept {
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        FileIdentity::of(status).sameInode(bound)) {
        ::unlinkat(folder, name.c_str(), 0);
    }
}

}  // namespace

void LocalSocketListener::Listening::removeSocketFile(const std::string& name) const noexcept {
    removeIfStillBound(folder.get(), name, bound);
}

void LocalSocketListener::removeSocketFilesBeforeForcedExit() noexcept {
    std::unique_lock lock(boundSocketsMutex, std::defer_lock);
    if (!lock.try_lock_for(std::chrono::milliseconds(500))) return;
    for (const BoundSocket& socket : boundSockets()) removeIfStillBound(socket.folder, socket.name, socket.identity);
}

LocalSocketListener::LocalSocketListener(LocalSocketListenerOptions options, std::shared_ptr<ConnectionSlots> slots,
                                         Serve serve)
    : options_(std::move(options)), slots_(std::move(slots)), serve_(std::move(serve)) {}

LocalSocketListener::~LocalSocketListener() { stop(); }

void LocalSocketListener::start() {
    const std::lock_guard lock(stateMutex_);
    if (listening_) return;

    auto run = std::make_unique<Listening>();
    // SafeFiles refuses a relative or empty path, walks without following links and
    // creates missing folders 0700.
    run->folder = SafeFiles::openAbsoluteDirectory(options_.folderPath, SafeFiles::MissingFolders::create);
    if (::fchmod(run->folder.get(), 0700) != 0) throw HushwardenError::socketErrno(errno);
    if (!FileDescriptorSecurityPolicy::isPrivateDirectory(run->folder.get(), ::getuid())) {
        throw HushwardenError::socket("could not restrict socket folder permissions");
    }
    const std::string& name = options_.socketName;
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
        throw HushwardenError::socket(options_.permissionsError);
    }
    run->bound = FileIdentity::of(status);
    try {
        if (::listen(run->socket.get(), options_.backlog) != 0) throw HushwardenError::socketErrno(errno);
        if (::fchmodat(run->folder.get(), name.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0) {
            throw HushwardenError::socket(options_.permissionsError);
        }
        run->control = std::make_shared<AcceptControl>();
        run->workers = std::make_shared<ConnectionWorkers>(options_.idleLinger);
        try {
            run->acceptThread =
                std::thread(acceptLoop, options_, slots_, serve_, run->workers, run->socket.get(), run->control);
        } catch (const std::system_error&) {
            throw HushwardenError::socket(options_.startError);
        }
    } catch (...) {
        run->removeSocketFile(name);
        throw;
    }
    {
        const std::lock_guard sockets(boundSocketsMutex);
        boundSockets().push_back(BoundSocket{run->folder.get(), name, run->bound});
    }
    listening_ = std::move(run);
}

void LocalSocketListener::stop() noexcept {
    std::unique_ptr<Listening> run;
    {
        const std::lock_guard lock(stateMutex_);
        run = std::move(listening_);
    }
    if (!run) return;
    {
        const std::lock_guard sockets(boundSocketsMutex);
        std::erase_if(boundSockets(), [&](const BoundSocket& socket) { return socket.folder == run->folder.get(); });
    }
    run->control->requestStop();
    // close() would not wake a thread blocked on the socket; shutdown() does, and new
    // connects are refused from here on. The descriptor itself is closed only after the
    // accept thread has ended, so that thread never uses a number that was reused.
    ::shutdown(run->socket.get(), SHUT_RDWR);
    if (run->acceptThread.joinable()) run->acceptThread.join();
    run->workers->stop();
    run->socket.reset();
    run->removeSocketFile(options_.socketName);
}

bool LocalSocketListener::isListening() const {
    const std::lock_guard lock(stateMutex_);
    return listening_ != nullptr;
}

}  // namespace hushwarden
