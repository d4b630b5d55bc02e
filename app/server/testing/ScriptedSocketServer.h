#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/server/AgentServer.h"
#include "app/server/SerialThreadExecutor.h"
#include "core/ipc/UnixSocket.h"
#include "platform/base/UniqueFd.h"
#include "tests/testkit/TempDirectory.h"

// What the agent server's and the management server's tests share: a server on a real
// socket in a temporary folder, started lazily, with a scripted handler that answers at
// once, holds its replies until the test answers them, or drops them.
namespace hushwarden::testing {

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

    // Waits (up to 5 s) until count calls have come in.
    bool waitForCalls(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return calls_.size() >= count; });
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

// A test fixture with one server of type Server on a socket named socketName in a private
// folder of a temporary directory. The server is made at the first server() call, so a
// test can change options_ or executor_ first; at the end every held reply is answered,
// the server stopped and its connections waited for.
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
        }
    }

    Server& server() {
        if (!server_) server_ = std::make_unique<Server>(handler_, executor_, options_);
        return *server_;
    }

    std::string socketPath() const { return options_.folderPath + "/" + socketName_; }

    UniqueFd connect() const {
        return UnixSocket::connect(socketPath(), std::chrono::seconds(1),
                                   {.receive = std::chrono::seconds(5), .send = std::chrono::seconds(2)});
    }

    TempDirectory temp_;
    Options options_;
    std::shared_ptr<Handler> handler_ = std::make_shared<Handler>();
    std::shared_ptr<Executor> executor_ = std::make_shared<SerialThreadExecutor>();
    std::unique_ptr<Server> server_;

private:
    std::string socketName_;
};

}  // namespace hushwarden::testing
