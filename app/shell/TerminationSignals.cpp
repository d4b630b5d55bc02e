#include "app/shell/TerminationSignals.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

#include "app/server/LocalSocketListener.h"

namespace hushwarden {

namespace {

// The write end for the handler; -1 outside the object's life.
std::atomic<int> signalWrite{-1};

constexpr char stopByte = 0;

void onTerminationSignal(int signal) {
    const int saved = errno;
    const int fd = signalWrite.load(std::memory_order_relaxed);
    const char byte = static_cast<char>(signal);
    if (fd >= 0) (void)!::write(fd, &byte, 1);
    errno = saved;
}

void say(const char* text, std::size_t length) noexcept { (void)!::write(STDERR_FILENO, text, length); }

}  // namespace

TerminationSignals::TerminationSignals(std::function<void()> askToQuit, std::chrono::milliseconds grace)
    : askToQuit_(std::move(askToQuit)), grace_(grace) {
    int ends[2] = {-1, -1};
    // Non-blocking on the write end: a handler never waits, even with the pipe full.
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
    read_ = UniqueFd(ends[0]);
    write_ = UniqueFd(ends[1]);
    if (::fcntl(write_.get(), F_SETFL, O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "fcntl");
    watcher_ = std::thread(&TerminationSignals::watch, this);
    signalWrite.store(write_.get(), std::memory_order_relaxed);
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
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
    // What is left of the program ends as the signals' default action ends it. A handler
    // already running may still write: both ends stay open until the process goes, so it
    // never writes into a number reused since, nor into a pipe without a reader.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::signal(signal, SIG_DFL);
    signalWrite.store(-1, std::memory_order_relaxed);
    (void)write_.release();
    (void)read_.release();
}

void TerminationSignals::watch() noexcept {
    char signal = stopByte;
    for (;;) {
        const ssize_t n = ::read(read_.get(), &signal, 1);
        if (n == 1) break;
        if (n < 0 && errno == EINTR) continue;
        return;
    }
    if (signal == stopByte) return;
    try {
        if (askToQuit_) askToQuit_();
        std::unique_lock lock(mutex_);
        if (finished_.wait_for(lock, grace_, [this] { return done_; })) return;
    } catch (...) {
        // Whatever failed here, the process must still end.
    }
    static constexpr char notice[] = "Hushwarden: the orderly end took too long; ending now\n";
    say(notice, sizeof notice - 1);
    // Beside a main thread that may still run: each file goes only while it is still the
    // one its listener bound, and nothing here waits long for a lock.
    LocalSocketListener::removeSocketFilesBeforeForcedExit();
    ::_exit(forcedExitStatus(static_cast<unsigned char>(signal)));
}

}  // namespace hushwarden
