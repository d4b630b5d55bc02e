#include "platform/process/WorkerProcess.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/prctl.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "platform/base/SecretMemory.h"
#include "platform/base/SystemCalls.h"
#include "platform/process/StuckWorkers.h"

extern char** environ;

namespace hushwarden {

namespace {

// The spawn's attributes and actions, destroyed however the start ends.
struct SpawnSetup {
    posix_spawnattr_t attributes{};
    posix_spawn_file_actions_t actions{};
    bool attributesMade = false;
    bool actionsMade = false;
    ~SpawnSetup() {
        if (actionsMade) ::posix_spawn_file_actions_destroy(&actions);
        if (attributesMade) ::posix_spawnattr_destroy(&attributes);
    }
};

int millisecondsUntil(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
}

// Waits for `events` on fd until the deadline or the cancel descriptor; true when they came.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline, int cancel) {
    for (;;) {
        const int wait = millisecondsUntil(deadline);
        std::array<pollfd, 2> entries{pollfd{.fd = fd, .events = events, .revents = 0},
                                      pollfd{.fd = cancel, .events = POLLIN, .revents = 0}};
        const int ready = ::poll(entries.data(), cancel >= 0 ? 2 : 1, wait);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (cancel >= 0 && entries[1].revents != 0) return false;
        if (entries[0].revents != 0) return true;
        if (wait == 0) return false;
    }
}

ssize_t sendWithDescriptor(int socket, std::span<const unsigned char> bytes, int descriptor) noexcept {
    iovec data{.iov_base = const_cast<unsigned char*>(bytes.data()), .iov_len = bytes.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int))> control{};
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof(int));
    return ::sendmsg(socket, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// Whether this process has one thread, as /proc lists its tasks.
bool onlyThread() noexcept {
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr) return false;
    std::size_t count = 0;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(tasks);
    return count == 1;
}

// In the copy, before anything else: what a started program gets from posix_spawn's
// attributes and actions. Any step that fails ends the copy.
[[noreturn]] void becomeWorker(int theirs, WorkerProcess::Serve serve) noexcept {
    const auto fail = [] { ::_exit(71); };
    if (::setsid() < 0) fail();
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    ::sigemptyset(&standard.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal) (void)::sigaction(signal, &standard, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail();
    // Above the standard descriptors and the channel first: a starter without a standard
    // descriptor got the socket as one of them.
    const int socket = ::fcntl(theirs, F_DUPFD, WorkerProcess::channel + 1);
    const int null = ::open("/dev/null", O_RDWR);
    if (socket < 0 || null < 0) fail();
    for (const int standardFd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::dup2(null, standardFd) < 0) fail();
    }
    if (::dup2(socket, WorkerProcess::channel) < 0) fail();
    ::close_range(WorkerProcess::channel + 1, ~0U, 0);
    if (::chdir("/") != 0) fail();
    // Never returns into the starter's code, nor runs its exit handlers: a buffered line of
    // the starter's would be printed twice.
    ::_exit(serve());
}

}  // namespace

#if defined(HUSHWARDEN_SANITIZED_WORKERS)
const std::chrono::milliseconds WorkerProcess::startAllowance{15000};
#else
const std::chrono::milliseconds WorkerProcess::startAllowance{2000};
#endif

std::unique_ptr<WorkerProcess> WorkerProcess::startCopy(Serve serve) {
    if (!onlyThread()) return nullptr;
    std::array<int, 2> pair{-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()) != 0) return nullptr;
    UniqueFd ours(pair[0]);
    UniqueFd theirs(pair[1]);
    const pid_t pid = ::fork();
    if (pid < 0) return nullptr;
    if (pid == 0) becomeWorker(theirs.get(), serve);
    return std::make_unique<WorkerProcess>(pid, std::move(ours));
}

namespace {

// Names of this process's environment passed on to every worker (passOnToWorkers).
struct PassedOn {
    std::mutex mutex;
    std::vector<std::string> names;
};

PassedOn& passedOn() {
    static PassedOn* names = new PassedOn();  // never destroyed: threads may start workers at the end
    return *names;
}

// What a worker's environment holds: the names passed on, and in a sanitized build the
// sanitizers' options (which a worker's runtime reads at its start, as the starter's did).
std::vector<std::string> workerEnvironment() {
    std::vector<std::string> names;
    {
        const std::lock_guard lock(passedOn().mutex);
        names = passedOn().names;
    }
#if defined(HUSHWARDEN_SANITIZED_WORKERS)
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) names.emplace_back(name);
#endif
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view name = text.substr(0, equals);
        if (std::find(names.begin(), names.end(), name) != names.end()) entries.emplace_back(text);
    }
    return entries;
}

// A worker from `path`; with `program` valid, that descriptor becomes the one after the
// channel in the new process, where `path` (/proc/self/fd/ and its number) finds it.
std::unique_ptr<WorkerProcess> spawn(const char* path, int program, const std::string& name) {
    constexpr int programInChild = WorkerProcess::channel + 1;
    std::array<int, 2> pair{-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair.data()) != 0) return nullptr;
    UniqueFd ours(pair[0]);
    UniqueFd theirs(pair[1]);
    // Each moved where the other's move cannot overwrite it first: above both places.
    const auto above = [](int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, programInChild + 1)); };
    UniqueFd programAbove;
    if (program >= 0 && program <= programInChild) {
        programAbove = above(program);
        if (!programAbove.valid()) return nullptr;
        program = programAbove.get();
    }
    if (program >= 0 && theirs.get() <= programInChild) {
        theirs = above(theirs.get());
        if (!theirs.valid()) return nullptr;
    }

    SpawnSetup setup;
    if (::posix_spawnattr_init(&setup.attributes) != 0) return nullptr;
    setup.attributesMade = true;
    if (::posix_spawn_file_actions_init(&setup.actions) != 0) return nullptr;
    setup.actionsMade = true;
    sigset_t all;
    sigset_t none;
    ::sigfillset(&all);
    ::sigemptyset(&none);
    const short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID;
    if (::posix_spawnattr_setsigdefault(&setup.attributes, &all) != 0 ||
        ::posix_spawnattr_setsigmask(&setup.attributes, &none) != 0 ||
        ::posix_spawnattr_setflags(&setup.attributes, flags) != 0) {
        return nullptr;
    }
    // The standard descriptors too: a worker left in a share must keep no terminal, pipe or
    // log of ours open (a reader of our output would wait for its end until the share answers).
    if (::posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0) != 0 ||
        ::posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0) != 0 ||
        ::posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0) != 0 ||
        ::posix_spawn_file_actions_adddup2(&setup.actions, theirs.get(), WorkerProcess::channel) != 0 ||
        (program >= 0 && ::posix_spawn_file_actions_adddup2(&setup.actions, program, programInChild) != 0) ||
        // Nowhere near a folder of the person's: a working folder in a share that stopped
        // answering would hold the start itself.
        ::posix_spawn_file_actions_addchdir_np(&setup.actions, "/") != 0 ||
        ::posix_spawn_file_actions_addclosefrom_np(&setup.actions,
                                                   program >= 0 ? programInChild + 1 : WorkerProcess::channel + 1) != 0) {
        return nullptr;
    }
    std::string argument0 = name;
    std::array<char*, 2> argv{argument0.data(), nullptr};
    std::vector<std::string> environment = workerEnvironment();
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, path, &setup.actions, &setup.attributes, argv.data(), envp.data()) != 0) return nullptr;
    return std::make_unique<WorkerProcess>(pid, std::move(ours));
}

}  // namespace

std::unique_ptr<WorkerProcess> WorkerProcess::start(const std::string& program, const std::string& name) {
    return spawn(program.c_str(), -1, name);
}

std::unique_ptr<WorkerProcess> WorkerProcess::start(const UniqueFd& program, const std::string& name) {
    if (!program.valid()) return nullptr;
    // Left open in the new process until its program runs (prepareWorkerProcess closes it).
    static const std::string path = "/proc/self/fd/" + std::to_string(channel + 1);
    return spawn(path.c_str(), program.get(), name);
}

UniqueFd WorkerProcess::openProgram(const std::string& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
}

void WorkerProcess::passOnToWorkers(std::vector<std::string> names) {
    const std::lock_guard lock(passedOn().mutex);
    passedOn().names = std::move(names);
}

std::chrono::steady_clock::duration WorkerProcess::allowanceFor(std::chrono::steady_clock::duration took) noexcept {
    if (took <= quickStart) return std::chrono::steady_clock::duration::zero();
    return std::min<std::chrono::steady_clock::duration>(took - quickStart, startAllowance);
}

WorkerProcess::~WorkerProcess() { abandon(); }

void WorkerProcess::abandon() noexcept {
    if (pid_ <= 0) return;
    // Killed whether it answered or not: one that answered is done with, and one that did not
    // must not go on to answer no one, or to print.
    ::kill(pid_, SIGKILL);
    socket_.reset();
    // Reaped the moment it ends; one killed for a look that did not answer holds its folder
    // until then.
    StuckWorkers::keep(std::exchange(pid_, -1), stuck_ ? folder_ : std::string());
}

WorkerProcess::Outcome WorkerProcess::exchange(std::span<const unsigned char> request, SecretBytes& answer,
                                               std::chrono::steady_clock::time_point deadline, int cancel,
                                               int handed) {
    if (!socket_.valid()) return Outcome::broken;
    if (request.size() > maximumFrame) return Outcome::broken;
    // The start's part of the look is from here: none of one that was over before it was asked.
    const auto asked = std::chrono::steady_clock::now();
    // Kept as a secret too: a request may carry what a worker is to write.
    SecretBytes frame(4 + request.size());
    const std::span<unsigned char> bytes = frame.mutableBytes();
    for (std::size_t i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(request.size() >> (8 * i));
    std::copy(request.begin(), request.end(), bytes.begin() + 4);
    const auto fail = [&](Outcome outcome) {
        stuck_ = outcome == Outcome::silent;
        abandon();
        return outcome;
    };

    std::size_t sent = 0;
    while (sent < frame.size()) {
        if (!waitFor(socket_.get(), POLLOUT, deadline, cancel)) return fail(Outcome::silent);
        // The descriptor goes with the frame's first bytes, so that it arrives with its request.
        const ssize_t n = sent == 0 && handed >= 0
                              ? sendWithDescriptor(socket_.get(), bytes, handed)
                              : ::send(socket_.get(), bytes.data() + sent, frame.size() - sent,
                                       MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return fail(Outcome::broken);
        sent += static_cast<std::size_t>(n);
    }

    // A new worker's start (its program loaded, a sanitized build's runtime made ready) comes
    // out of the same deadline; only a slow one moves it on, by what it took beyond a quick
    // start, so that the whole look is bounded from the request however long the start
    // takes, and by the bound alone when the start was quick.
    if (!ready_) {
        std::array<unsigned char, 4> ready{};
        std::size_t readyGot = 0;
        while (readyGot < ready.size()) {
            if (!waitFor(socket_.get(), POLLIN, deadline + startAllowance, cancel)) return fail(Outcome::silent);
            const ssize_t n = ::recv(socket_.get(), ready.data() + readyGot, ready.size() - readyGot, MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) return fail(Outcome::broken);
            readyGot += static_cast<std::size_t>(n);
        }
        if (ready != std::array<unsigned char, 4>{}) return fail(Outcome::broken);
        ready_ = true;
        deadline += allowanceFor(std::chrono::steady_clock::now() - asked);
    }

    std::array<unsigned char, 4> header{};
    std::size_t got = 0;
    SecretBytes body;
    std::size_t length = 0;
    bool haveLength = false;
    for (;;) {
        if (haveLength && got == length) break;
        if (!waitFor(socket_.get(), POLLIN, deadline, cancel)) return fail(Outcome::silent);
        unsigned char* into = haveLength ? body.mutableBytes().data() + got : header.data() + got;
        const std::size_t want = haveLength ? length - got : header.size() - got;
        const ssize_t n = ::recv(socket_.get(), into, want, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return fail(Outcome::broken);
        got += static_cast<std::size_t>(n);
        if (!haveLength && got == header.size()) {
            for (std::size_t i = 0; i < 4; ++i) length |= static_cast<std::size_t>(header[i]) << (8 * i);
            if (length > maximumFrame) return fail(Outcome::broken);
            body = SecretBytes(length);
            haveLength = true;
            got = 0;
        }
    }
    answer = std::move(body);
    return Outcome::answered;
}

Cancellation::Cancellation() : signal_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!signal_.valid()) throwErrno("eventfd");
}

void Cancellation::cancel() noexcept {
    const std::uint64_t one = 1;
    (void)!::write(signal_.get(), &one, sizeof one);
}

bool prepareWorkerProcess() noexcept {
    ::prctl(PR_SET_DUMPABLE, 0);
    // Started through /proc/self/exe, it would be listed as "exe".
    ::prctl(PR_SET_NAME, "folder-worker");
    forbidCoreFiles();
    struct stat status {};
    if (::fstat(WorkerProcess::channel, &status) != 0 || !S_ISSOCK(status.st_mode)) return false;
    ::close_range(WorkerProcess::channel + 1, ~0U, 0);
    return true;
}

std::optional<SecretBytes> readWorkerFrame(int fd, UniqueFd* handed) {
    UniqueFd received;
    const auto readWhole = [fd, &received](unsigned char* into, std::size_t size) {
        std::size_t got = 0;
        while (got < size) {
            iovec data{.iov_base = into + got, .iov_len = size - got};
            alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(int) * 4)> control{};
            msghdr message{};
            message.msg_iov = &data;
            message.msg_iovlen = 1;
            message.msg_control = control.data();
            message.msg_controllen = control.size();
            const ssize_t n = ::recvmsg(fd, &message, MSG_CMSG_CLOEXEC);
            if (n < 0 && errno == EINTR) continue;
            // Every descriptor that came is owned here, whatever else came: one kept, the rest closed.
            for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
                if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
                const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (std::size_t i = 0; i < count; ++i) {
                    int descriptor = -1;
                    std::memcpy(&descriptor, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
                    UniqueFd owned(descriptor);
                    if (!received.valid()) received = std::move(owned);
                }
            }
            if (n <= 0) return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    };
    std::array<unsigned char, 4> header{};
    if (!readWhole(header.data(), header.size())) return std::nullopt;
    std::size_t length = 0;
    for (std::size_t i = 0; i < 4; ++i) length |= static_cast<std::size_t>(header[i]) << (8 * i);
    if (length > WorkerProcess::maximumFrame) return std::nullopt;
    SecretBytes body(length);
    if (!readWhole(body.mutableBytes().data(), length)) return std::nullopt;
    if (handed != nullptr) *handed = std::move(received);
    return body;
}

bool writeWorkerFrame(int fd, std::span<const unsigned char> payload) noexcept {
    if (payload.size() > WorkerProcess::maximumFrame) return false;
    std::array<unsigned char, 4> header{};
    for (std::size_t i = 0; i < 4; ++i) header[i] = static_cast<unsigned char>(payload.size() >> (8 * i));
    const auto writeWhole = [fd](const unsigned char* from, std::size_t size) {
        std::size_t sent = 0;
        while (sent < size) {
            const ssize_t n = ::send(fd, from + sent, size - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    };
    return writeWhole(header.data(), header.size()) && writeWhole(payload.data(), payload.size());
}

}  // namespace hushwarden
