#pragma once

#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/stat.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/server/AgentServer.h"
#include "app/work/SerialThreadExecutor.h"
#include "core/ipc/UnixSocket.h"
#include "platform/base/UniqueFd.h"
#include "tests/testkit/TempDirectory.h"

// What the agent server's and the management server's tests share: a server on a real
// socket in a temporary folder, started lazily, with a scripted handler that answers at
// once, holds its replies until the test answers them, or drops them.
namespace hushwarden::testing {

// Looks at `condition` every few milliseconds until it holds (true) or `limit` has passed
// (false). Only for what sends no event to wait on, such as a thread's end.
template <class Condition>
bool pollUntil(std::chrono::milliseconds limit, Condition&& condition) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Loses every task, as an event loop that has ended does.
class DroppingExecutor final : public MainThreadExecutor {
public:
    void post(std::function<void()>) override {}
};

// The bookkeeping of a scripted handler: every call recorded, and the replies it holds.
// Call is what the test looks at afterwards; a held entry pairs the response to send
// with the reply to send it on.
template <class Call, class Reply, class Response>
class ScriptedReplies {
public:
    enum class Mode { answer, hold, drop };

    void setMode(Mode mode) {
        const std::lock_guard lock(mutex_);
        mode_ = mode;
    }

    // Waits (up to 30 s) until count calls have come in.
    bool waitForCalls(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return calls_.size() >= count; });
    }

    std::vector<Call> calls() {
        const std::lock_guard lock(mutex_);
        return calls_;
    }

    // Answers the oldest held reply; false when none is held.
    bool answerOldest() {
        std::unique_lock lock(mutex_);
        if (held_.empty()) return false;
        auto [response, reply] = std::move(held_.front());
        held_.erase(held_.begin());
        lock.unlock();
        reply.send(std::move(response));
        return true;
    }

    void answerAll() {
        while (answerOldest()) {
        }
    }

protected:
    // Records call and, by the mode, sends makeResponse() now, keeps it with the reply for
    // later (held makes the response sent then), or drops the reply. `record` runs under
    // the lock, for a handler's own bookkeeping of the same call.
    template <class MakeResponse, class MakeHeldResponse, class Record>
    void receive(Call call, Reply reply, MakeResponse&& makeResponse, MakeHeldResponse&& held, Record&& record) {
        std::unique_lock lock(mutex_);
        calls_.push_back(std::move(call));
        record();
        changed_.notify_all();
        switch (mode_) {
        case Mode::answer: {
            Response response = makeResponse();
            lock.unlock();
            reply.send(std::move(response));
            return;
        }
        case Mode::hold: held_.emplace_back(held(), std::move(reply)); return;
        case Mode::drop: return;
        }
    }

    std::mutex mutex_;

private:
    std::condition_variable changed_;
    std::vector<Call> calls_;
    std::vector<std::pair<Response, Reply>> held_;
    Mode mode_ = Mode::answer;
};

// Peers that send a request a byte at a time, `pause` apart, and connect again as soon
// as the server drops them, until destroyed. They never send the last byte, so no request
// of theirs is ever complete: only the server's deadline or another connection can take
// their slots. The pause is real time on purpose: a slow peer is what they are.
class ReconnectingTricklers {
public:
    ReconnectingTricklers(std::string socketPath, std::string request, std::size_t count,
                          std::chrono::milliseconds pause)
        : socketPath_(std::move(socketPath)), request_(std::move(request)), pause_(pause) {
        for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
    }

    ~ReconnectingTricklers() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        stop_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }

    ReconnectingTricklers(const ReconnectingTricklers&) = delete;
    ReconnectingTricklers& operator=(const ReconnectingTricklers&) = delete;

    // How often a peer was dropped in the middle of its request and connected again.
    std::size_t drops() {
        const std::lock_guard lock(mutex_);
        return drops_;
    }

private:
    // False once stopping.
    bool pauseOrStop() {
        std::unique_lock lock(mutex_);
        return !stop_.wait_for(lock, pause_, [&] { return stopping_; });
    }

    void run() {
        for (;;) {
            UniqueFd socket;
            try {
                socket = UnixSocket::connect(socketPath_, std::chrono::seconds(1));
            } catch (const std::exception&) {
                if (!pauseOrStop()) return;
                continue;
            }
            std::size_t sent = 0;
            while (sent + 1 < request_.size() &&
                   ::send(socket.get(), request_.data() + sent, 1, MSG_NOSIGNAL) == 1) {
                ++sent;
                if (!pauseOrStop()) return;
            }
            // All but the last byte went: wait, as slowly, for the server to give up.
            char byte = 0;
            while (sent + 1 == request_.size() &&
                   ::recv(socket.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN) {
                if (!pauseOrStop()) return;
            }
            {
                const std::lock_guard lock(mutex_);
                if (stopping_) return;
                ++drops_;
            }
        }
    }

    const std::string socketPath_;
    const std::string request_;
    const std::chrono::milliseconds pause_;
    std::mutex mutex_;
    std::condition_variable stop_;
    bool stopping_ = false;
    std::size_t drops_ = 0;
    std::vector<std::thread> threads_;
};

// Peers that connect and send nothing, and connect again as soon as the server drops
// them, until destroyed: they hold no slot for long, but there is always one of them
// coming. A connect the server cannot take yet is tried again a millisecond later.
class ReconnectingIdlers {
public:
    ReconnectingIdlers(std::string socketPath, std::size_t count) : socketPath_(std::move(socketPath)) {
        for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { run(); });
    }

    ~ReconnectingIdlers() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        for (std::thread& thread : threads_) thread.join();
    }

    ReconnectingIdlers(const ReconnectingIdlers&) = delete;
    ReconnectingIdlers& operator=(const ReconnectingIdlers&) = delete;

    // Waits until the server has dropped them `count` times in all.
    bool waitForDrops(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return drops_ >= count; });
    }

private:
    bool stopping() {
        const std::lock_guard lock(mutex_);
        return stopping_;
    }

    void run() {
        while (!stopping()) {
            UniqueFd socket;
            try {
                socket = UnixSocket::connect(socketPath_, std::chrono::seconds(1));
            } catch (const std::exception&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                continue;
            }
            // Read whatever the server says until it closes; look at the stop now and then.
            for (;;) {
                pollfd entry{.fd = socket.get(), .events = POLLIN, .revents = 0};
                if (::poll(&entry, 1, 20) == 0) {
                    if (stopping()) return;
                    continue;
                }
                char bytes[256];
                const ssize_t n = ::recv(socket.get(), bytes, sizeof bytes, MSG_DONTWAIT);
                if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
                break;
            }
            {
                const std::lock_guard lock(mutex_);
                ++drops_;
            }
            changed_.notify_all();
        }
    }

    const std::string socketPath_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    std::size_t drops_ = 0;
    std::vector<std::thread> threads_;
};

// A test fixture with one server of type Server on a socket named socketName in a private
// folder of a temporary directory. The server is made at the first server() call, so a
// test can change options_ or executor_ first; at the end every held reply is answered,
// the server stopped and its connections waited for, their threads until they have ended.
template <class Server, class Options, class Handler, class Executor>
class ScriptedSocketServerTest : public ::testing::Test {
protected:
    explicit ScriptedSocketServerTest(std::string socketName) : socketName_(std::move(socketName)) {
        options_.folderPath = temp_ / "Hushwarden/com.hushwarden.app";
        options_.receiveTimeout = std::chrono::seconds(2);
        options_.sendTimeout = std::chrono::seconds(2);
    }

    ~ScriptedSocketServerTest() override {
        handler_->answerAll();
        if (server_) {
            server_->stop();
            EXPECT_TRUE(server_->waitUntilIdle(std::chrono::seconds(5)));
            server_.reset();
        }
        // A connection thread that has answered still frees libcrypto's per-thread state
        // (its random generators) in its thread-local destructors; a program ending then
        // would have the leak check find those blocks taken out of the thread but not yet
        // freed. The limit only ends a test whose thread never ends.
        EXPECT_TRUE(pollUntil(std::chrono::seconds(30),
                              [this] { return entriesOf("/proc/self/task").size() <= threadsBefore_; }))
            << "a connection thread of the server outlived the test";
    }

    Server& server() {
        if (!server_) server_ = std::make_unique<Server>(handler_, executor_, options_);
        return *server_;
    }

    std::string socketPath() const { return options_.folderPath + "/" + socketName_; }

    UniqueFd connect() const {
        // The test's own limits only end a test that hangs: the server's answers, refusals
        // and timeouts come well before them even under a sanitizer on a busy machine.
        return UnixSocket::connect(socketPath(), std::chrono::seconds(10),
                                   {.receive = std::chrono::seconds(30), .send = std::chrono::seconds(10)});
    }

    // For a peer run as another account: the server's folder goes where that account can
    // reach it, whatever TMPDIR is. Before the first server().
    void placeWithinReachOfOtherAccounts() {
        reachable_.emplace(TempDirectory::Reach::everyAccount);
        options_.folderPath = *reachable_ / "Hushwarden/com.hushwarden.app";
    }
    // Once the server has started: the folders it made (its own, 0700) and its socket opened
    // up, so that the server's own check of the peer's account, and no file mode, is what
    // refuses another account.
    void openToOtherAccounts() const {
        const std::string folders = options_.folderPath.substr(0, options_.folderPath.rfind('/'));
        for (const std::string& folder : {folders, options_.folderPath}) {
            ASSERT_EQ(::chmod(folder.c_str(), 0711), 0) << folder;
        }
        ASSERT_EQ(::chmod(socketPath().c_str(), 0666), 0);
    }

    TempDirectory temp_;
    // Destroyed after the server, which removes its socket from it.
    std::optional<TempDirectory> reachable_;
    Options options_;
    std::shared_ptr<Handler> handler_ = std::make_shared<Handler>();
    std::shared_ptr<Executor> executor_ = std::make_shared<SerialThreadExecutor>();
    std::unique_ptr<Server> server_;

private:
    std::string socketName_;
    // Counted once every member above is made, the executor's thread among them.
    const std::size_t threadsBefore_ = entriesOf("/proc/self/task").size();
};

}  // namespace hushwarden::testing
