#include "app/shell/TerminationSignals.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <system_error>
#include <unistd.h>
#include <utility>

#include "app/server/LocalSocketListener.h"
#include "platform/files/FinishingWrites.h"

namespace hushwarden {

namespace {

constexpr int watched[] = {SIGTERM, SIGINT, SIGHUP};

sigset_t watchedSet() noexcept {
    sigset_t set;
    ::sigemptyset(&set);
    for (const int signal : watched) ::sigaddset(&set, signal);
    return set;
}

// The write end for the handler; -1 outside the object's life.
std::atomic<int> signalWrite{-1};

constexpr char stopByte = 0;

// Only for a thread that was started before the signals were blocked, and so may still
// take one: the byte reaches the watcher as the signalfd's would.
void onTerminationSignal(int signal) {
    const int saved = errno;
    const int fd = signalWrite.load(std::memory_order_relaxed);
    const char byte = static_cast<char>(signal);
    if (fd >= 0) (void)!::write(fd, &byte, 1);
    errno = saved;
}

void say(const char* text, std::size_t length) noexcept { (void)!::write(STDERR_FILENO, text, length); }

// The lock a forced end lets go of. Timed, so that an end forced beside a thread stuck while
// registering still ends.
std::timed_mutex letGoMutex;
int letGoDescriptor = -1;
// The bus name's step, under a lock of its own: the watching thread may hold it while the
// step waits for the bus, and the lock's step must not wait behind that.
std::timed_mutex letGoNameMutex;
std::function<void()> letGoName;

}  // namespace

void TerminationSignals::blockInEveryThread() noexcept {
    const sigset_t set = watchedSet();
    (void)::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

TerminationSignals::TerminationSignals(std::function<void()> askToQuit, std::chrono::milliseconds grace)
    : askToQuit_(std::move(askToQuit)), grace_(grace) {
    // In case main did not: this thread at least, and every thread it starts.
    blockInEveryThread();
    const sigset_t set = watchedSet();
    // Non-blocking: a thread started before the signals were blocked may take the signal the
    // descriptor showed, through the handler, between the watcher's poll and its read.
    signals_ = UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals_.valid()) throw std::system_error(errno, std::generic_category(), "signalfd");
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    read_ = UniqueFd(ends[0]);
    write_ = UniqueFd(ends[1]);
    // Non-blocking on the write end: a handler never waits, even with the pipe full.
    if (::fcntl(write_.get(), F_SETFL, O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "fcntl");
    watcher_ = std::thread(&TerminationSignals::watch, this);
    signalWrite.store(write_.get(), std::memory_order_relaxed);
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : watched) ::sigaction(signal, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
    {
        const std::lock_guard lock(mutex_);
        done_ = true;
    }
    finished_.notify_all();
    // Wakes a thread still waiting for its first signal; one in its grace period has
    // just been told by done_.
    (void)!::write(write_.get(), &stopByte, 1);
    if (watcher_.joinable()) watcher_.join();
    // What is left of the program ends as the signals' default action ends it, at once: this
    // thread takes them again, a signal that came meanwhile included. A handler already
    // running in an early thread may still write: both ends of the pipe stay open until the
    // process goes, so it never writes into a number reused since, nor into a pipe without a
    // reader.
    for (const int signal : watched) ::signal(signal, SIG_DFL);
    signalWrite.store(-1, std::memory_order_relaxed);
    (void)write_.release();
    (void)read_.release();
    const sigset_t set = watchedSet();
    (void)::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void TerminationSignals::watch() noexcept {
    int signal = 0;
    for (;;) {
        pollfd ends[2] = {{.fd = signals_.get(), .events = POLLIN, .revents = 0},
                          {.fd = read_.get(), .events = POLLIN, .revents = 0}};
        if (::poll(ends, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (ends[1].revents != 0) {
            char byte = stopByte;
            const ssize_t n = ::read(read_.get(), &byte, 1);
            if (n == 1 && byte == stopByte) return;
            if (n == 1) {
                signal = static_cast<unsigned char>(byte);
                break;
            }
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return;
        }
        if (ends[0].revents != 0) {
            signalfd_siginfo info{};
            const ssize_t n = ::read(signals_.get(), &info, sizeof info);
            if (n == static_cast<ssize_t>(sizeof info)) {
                signal = static_cast<int>(info.ssi_signo);
                break;
            }
            if (n < 0 && errno != EINTR && errno != EAGAIN) return;
        }
    }
    try {
        // No write into a person's folder begins from now on: whichever end comes, it would
        // only be cut.
        FinishingWrite::stopNew();
        if (askToQuit_) askToQuit_();
        const auto writesGrace = std::min(grace_ / 4, std::chrono::milliseconds(500));
        std::unique_lock lock(mutex_);
        if (finished_.wait_for(lock, grace_ - writesGrace, [this] { return done_; })) return;
        // The last part of the bound goes to a write about to finish, so that its temporary
        // does not stay beside the file.
        lock.unlock();
        (void)FinishingWrite::stopNewAndWait(writesGrace);
        lock.lock();
        if (done_) return;
    } catch (...) {
        // Whatever failed here, the process must still end.
    }
    static constexpr char notice[] = "Hushwarden: the orderly end took too long; ending now\n";
    say(notice, sizeof notice - 1);
    // Beside a main thread that may still run: nothing here waits long for a lock, and each
    // socket file goes only while it is still the one its listener bound. The bus name goes
    // before the lock, so that a new start that takes the lock finds the name free too.
    LetGoOfName::now();
    LetGoFirst::now();
    LocalSocketListener::removeSocketFilesBeforeForcedExit();
    ::_exit(forcedExitStatus(signal));
}

TerminationSignals::LetGoFirst::LetGoFirst(int lockedDescriptor) noexcept {
    const std::lock_guard lock(letGoMutex);
    letGoDescriptor = lockedDescriptor;
}

TerminationSignals::LetGoFirst::~LetGoFirst() {
    const std::lock_guard lock(letGoMutex);
    letGoDescriptor = -1;
}

void TerminationSignals::LetGoFirst::now() noexcept {
    std::unique_lock lock(letGoMutex, std::defer_lock);
    if (!lock.try_lock_for(std::chrono::milliseconds(500))) return;
    if (letGoDescriptor < 0) return;
    // Unlocked first: closing drops the lock only with the last descriptor of the open file,
    // and the kernel may yet hold another for a moment. Held to the end, so that the owner,
    // still running, cannot close the number again.
    (void)::flock(letGoDescriptor, LOCK_UN);
    (void)::close(letGoDescriptor);
    letGoDescriptor = -1;
    (void)lock.release();
}

TerminationSignals::LetGoOfName::LetGoOfName(std::function<void()> letGo) {
    const std::lock_guard lock(letGoNameMutex);
    letGoName = std::move(letGo);
}

TerminationSignals::LetGoOfName::~LetGoOfName() {
    const std::lock_guard lock(letGoNameMutex);
    letGoName = nullptr;
}

void TerminationSignals::LetGoOfName::now() noexcept {
    std::unique_lock lock(letGoNameMutex, std::defer_lock);
    if (!lock.try_lock_for(std::chrono::milliseconds(500))) return;
    const std::function<void()> step = std::exchange(letGoName, nullptr);
    try {
        if (step) step();
    } catch (...) {
        // The end goes on whatever the step met.
    }
    // Held to the end: the owner, still running, cannot run the step again meanwhile.
    (void)lock.release();
}

}  // namespace hushwarden
