#include "app/server/AgentServer.h"

#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <optional>
#include <grp.h>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "app/server/LocalSocketListener.h"
#include "app/work/SerialThreadExecutor.h"
#include "app/server/testing/ScriptedSocketServer.h"
#include "app/work/Stages.h"
#include "core/ipc/IpcTestSupport.h"
#include "core/ipc/WireProtocol.h"
#include "platform/files/SafeFiles.h"
#include "tests/testkit/CountedAllocations.h"
#include "tests/testkit/Processes.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using namespace std::chrono_literals;
using testing::TempDirectory;

AgentResponse readyResponse(const AgentRequest&) {
    AgentResponse response;
    response.success = true;
    response.message = "Hushwarden agent is ready.";
    return response;
}

AgentRequest pingRequest(std::int32_t claimedShellPID = 1) {
    return AgentRequest{.integrationProtocolVersion = ShellIntegrationProtocol::currentVersion,
                        .command = AgentCommand::ping,
                        .claimedShellPID = claimedShellPID,
                        .phase = ShellReleasePhase::startup,
                        .selectedNames = {}};
}

struct AgentCall {
    AgentRequest request;
    PeerCredentials peer;
    std::thread::id thread;
};

// Records every call; answers at once, or holds the replies until the test answers them.
class TestHandler final : public AgentRequestHandler,
                          public testing::ScriptedReplies<AgentCall, AgentReply, AgentResponse> {
public:
    using Call = AgentCall;

    void handleAgentRequest(AgentRequest request, const LocalPeer& peer, AgentReply reply) override {
        std::function<void()> notice = reply.ownerAskedNotice();
        receive(
            Call{request, peer.credentials(), std::this_thread::get_id()}, std::move(reply),
            [&] { return respond(request); }, [&] { return heldResponse(); },
            [&] { notices_.push_back(std::move(notice)); });
    }

    // The word that the person is being asked, of the call with that index.
    std::function<void()> ownerAskedNotice(std::size_t call) {
        const std::lock_guard lock(mutex_);
        return notices_.at(call);
    }

    // Set before the server starts.
    std::function<AgentResponse(const AgentRequest&)> respond = readyResponse;
    std::function<AgentResponse()> heldResponse = [] { return readyResponse({}); };

private:
    std::vector<std::function<void()>> notices_;
};

using testing::DroppingExecutor;

class AgentServerTest
    : public testing::ScriptedSocketServerTest<AgentServer, AgentServerOptions, TestHandler, SerialThreadExecutor> {
protected:
    AgentServerTest() : ScriptedSocketServerTest("agent.sock") {}

    AgentResponse exchange(const AgentRequest& request) const {
        const UniqueFd socket = connect();
        AgentProtocol::sendRequest(socket, request);
        return AgentProtocol::receiveResponse(socket);
    }

    // The answer to raw bytes (a request the server cannot read).
    AgentResponse answerTo(const std::string& bytes, bool closeAfter) const {
        const UniqueFd socket = connect();
        if (!bytes.empty()) testing::writeRaw(socket, bytes);
        if (closeAfter) ::shutdown(socket.get(), SHUT_WR);
        return AgentProtocol::receiveResponse(socket);
    }
};

std::string frameHeader(std::uint32_t length) {
    return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
            static_cast<char>(length)};
}

using testing::trickle;
using testing::wireBytes;

TEST_F(AgentServerTest, StartMakesThePrivateFolderAndReplacesAStaleSocket) {
    testing::makeDirectory(temp_ / "Hushwarden", 0755);
    testing::makeDirectory(options_.folderPath, 0755);
    testing::writeFile(socketPath(), "left over", 0644);

    server().start();
    EXPECT_TRUE(server().isListening());
    EXPECT_EQ(testing::modeOf(options_.folderPath), 0700u);
    EXPECT_EQ(testing::modeOf(socketPath()), 0600u);
    struct stat first {};
    ASSERT_EQ(::lstat(socketPath().c_str(), &first), 0);
    EXPECT_TRUE(S_ISSOCK(first.st_mode));

    server().start();  // already listening: nothing changes
    struct stat second {};
    ASSERT_EQ(::lstat(socketPath().c_str(), &second), 0);
    EXPECT_EQ(second.st_ino, first.st_ino);
    EXPECT_TRUE(exchange(pingRequest()).success);
}

TEST_F(AgentServerTest, HandlerRunsOnTheMainThreadWithTheKernelsPeer) {
    server().start();
    AgentRequest request = pingRequest(/*claimedShellPID=*/1);
    request.command = AgentCommand::exportEnvironment;
    request.selectedNames = {"API_TOKEN"};

    const AgentResponse response = exchange(request);
    EXPECT_EQ(response, readyResponse(request));

    const auto calls = handler_->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].request, request);
    EXPECT_EQ(calls[0].thread, executor_->threadId());
    // The peer is this process, whatever the request claims.
    EXPECT_EQ(calls[0].peer, (PeerCredentials{::getpid(), ::getuid()}));
}

TEST_F(AgentServerTest, ReleasedRecordsReachTheHelperIntact) {
    handler_->respond = [](const AgentRequest&) {
        AgentResponse response;
        response.success = true;
        response.records.emplace();
        response.records->emplace_back(ShellExportLifetime::global, "API_TOKEN",
                                       SecretBytes::copyOf("a\nb \"c\" 'd' \xE2\x9C\x93"));
        response.records->emplace_back(ShellExportLifetime::scoped, "EMPTY", SecretBytes());
        return response;
    };
    server().start();
    EXPECT_EQ(exchange(pingRequest()), handler_->respond(pingRequest()));
}

// The thread that gives an answer writes what the socket takes at once and goes on; the
// connection's own thread finishes the frame for a helper that reads only later.
TEST_F(AgentServerTest, AnAnswerTheSocketCannotTakeAtOnceArrivesWhole) {
    const std::string value(3'000'000, 'v');
    handler_->heldResponse = [&value] {
        AgentResponse response;
        response.success = true;
        response.records.emplace();
        response.records->emplace_back(ShellExportLifetime::global, "LARGE", SecretBytes::copyOf(value));
        response.records->emplace_back(ShellExportLifetime::scoped, "AFTER", SecretBytes::copyOf("end"));
        return response;
    };
    handler_->setMode(TestHandler::Mode::hold);
    server().start();
    const UniqueFd socket = connect();
    AgentProtocol::sendRequest(socket, pingRequest());
    ASSERT_TRUE(handler_->waitForCalls(1));
    // Returns with nothing read yet on this side.
    handler_->answerAll();
    EXPECT_EQ(AgentProtocol::receiveResponse(socket), handler_->heldResponse());
}

// The word that the person is being asked goes ahead of the answer, from any thread, once
// however often it is said: the helper reads one empty frame, then the answer whole. Said only
// once the answer is given, it adds nothing behind it.
TEST_F(AgentServerTest, TheWordThatThePersonIsAskedGoesAheadOfTheAnswerOnce) {
    handler_->setMode(TestHandler::Mode::hold);
    server().start();
    const SecretBytes answer = WireProtocol::frame(AgentProtocol::encodeResponse(handler_->heldResponse()).expose());
    const std::string framed = testing::textOf(answer.expose());

    const UniqueFd socket = connect();
    AgentProtocol::sendRequest(socket, pingRequest());
    ASSERT_TRUE(handler_->waitForCalls(1));
    const std::function<void()> notice = handler_->ownerAskedNotice(0);
    std::thread([&notice] {
        notice();
        notice();
    }).join();
    handler_->answerAll();
    notice();
    EXPECT_EQ(testing::readAll(socket), std::string(4, '\0') + framed);

    const UniqueFd late = connect();
    AgentProtocol::sendRequest(late, pingRequest());
    ASSERT_TRUE(handler_->waitForCalls(2));
    handler_->answerAll();
    handler_->ownerAskedNotice(1)();
    EXPECT_EQ(testing::readAll(late), framed);
}

TEST_F(AgentServerTest, UnreadableRequestsGetAFixedAnswerWithoutTheHandler) {
    options_.receiveTimeout = 300ms;
    server().start();
    const std::string canary = "canary-7f3a91";

    EXPECT_EQ(answerTo("", false).message, "Local agent error: operation timed out");
    EXPECT_EQ(answerTo(frameHeader(WireProtocol::maximumBodySize + 1), false).message,
              "The local agent request was too large.");
    EXPECT_EQ(answerTo(frameHeader(100) + "{\"command\"", true).message,
              "Local agent error: connection closed before the message completed");

    const std::string body = "{\"command\":\"" + canary + "\"}";
    const AgentResponse malformed = answerTo(frameHeader(static_cast<std::uint32_t>(body.size())) + body, false);
    EXPECT_FALSE(malformed.success);
    EXPECT_EQ(malformed.message, "The local agent received a malformed request.");
    EXPECT_EQ(malformed.message->find(canary), std::string::npos);

    EXPECT_TRUE(handler_->calls().empty());
}

// Nothing of such an answer was written, so the helper still gets a refusal.
TEST_F(AgentServerTest, AnswersThatCannotBeSentBecomeRefusals) {
    handler_->respond = [](const AgentRequest& request) {
        AgentResponse response;
        response.success = true;
        response.records.emplace();
        if (request.claimedShellPID == 1) {
            // The value alone fills a frame; its JSON does not fit.
            response.records->emplace_back(ShellExportLifetime::global, "HUGE",
                                           SecretBytes::copyOf(std::string(WireProtocol::maximumBodySize, 'v')));
        } else {
            response.records->emplace_back(ShellExportLifetime::global, "NOT_TEXT", SecretBytes::copyOf("\xFF\xFE"));
        }
        return response;
    };
    server().start();
    const struct {
        std::int32_t pid;
        std::string_view message;
    } cases[] = {{1, AgentServer::responseTooLargeMessage}, {2, AgentServer::responseNotEncodableMessage}};
    for (const auto& c : cases) {
        const AgentResponse response = exchange(pingRequest(c.pid));
        EXPECT_FALSE(response.success);
        EXPECT_EQ(response.message, c.message);
        EXPECT_FALSE(response.records);
    }
}

TEST_F(AgentServerTest, NinthConnectionIsClosedAtOnceUntilASlotIsFree) {
    handler_->setMode(TestHandler::Mode::hold);
    server().start();
    std::vector<UniqueFd> waiting;
    for (int i = 0; i < 8; ++i) {
        waiting.push_back(connect());
        AgentProtocol::sendRequest(waiting.back(), pingRequest());
    }
    ASSERT_TRUE(handler_->waitForCalls(8));

    const UniqueFd ninth = connect();
    std::optional<std::string> message;
    const auto elapsed = testing::timed([&] {
        message = testing::thrownMessage(testing::thrownHushwardenError([&] { (void)WireProtocol::receiveFrame(ninth); }));
    });
    EXPECT_EQ(message, "Local agent error: connection closed before the message completed");
    EXPECT_LT(elapsed, 2s);

    // One answer frees one slot.
    ASSERT_TRUE(handler_->answerOldest());
    ASSERT_TRUE(server().waitUntilConnections(7, 0, 5s));
    handler_->setMode(TestHandler::Mode::answer);
    EXPECT_TRUE(exchange(pingRequest()).success) << "a freed slot serves the next connection";

    handler_->answerAll();
    for (const UniqueFd& socket : waiting) EXPECT_TRUE(AgentProtocol::receiveResponse(socket).success);
    EXPECT_EQ(handler_->calls().size(), 9u);
}

// Holds each connection's thread once it is done with its connection, before it closes it,
// as a busy machine may keep a thread from running again for a long time; all go on when
// it is released or destroyed.
class HeldConnectionThreads {
public:
    HeldConnectionThreads() {
        {
            const std::lock_guard lock(mutex_);
            open_ = false;
            held_ = 0;
        }
        requestStages.observe(&HeldConnectionThreads::mark);
    }
    ~HeldConnectionThreads() {
        release();
        requestStages.observe(nullptr);
    }
    HeldConnectionThreads(const HeldConnectionThreads&) = delete;
    HeldConnectionThreads& operator=(const HeldConnectionThreads&) = delete;

    bool waitUntilHeld(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return held_ >= count; });
    }

    void release() {
        {
            const std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }

private:
    static void mark(const char* stage, std::chrono::steady_clock::time_point) {
        if (std::string_view(stage) != requestStage::connectionServed) return;
        std::unique_lock lock(mutex_);
        ++held_;
        changed_.notify_all();
        changed_.wait(lock, [] { return open_; });
    }

    static inline std::mutex mutex_;
    static inline std::condition_variable changed_;
    static inline bool open_ = true;
    static inline std::size_t held_ = 0;
};

// A terminal restoring many shells at once: each helper comes back as soon as it has its
// answer, while the threads that answered the helpers before it have not run since. One
// more helper than there are slots is served all the same, whether the main thread wrote
// the whole answer or the connection's own thread finished it.
TEST_F(AgentServerTest, HelpersInARowAreServedWhileTheThreadsThatAnsweredHaveNotRunSince) {
    const std::string large(1'000'000, 'v');
    const struct {
        const char* label;
        std::size_t valueBytes;
    } cases[] = {{"an answer the socket takes at once", 8}, {"an answer left to the connection's thread", large.size()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        handler_->respond = [&](const AgentRequest&) {
            AgentResponse response;
            response.success = true;
            response.records.emplace();
            response.records->emplace_back(ShellExportLifetime::global, "VALUE",
                                           SecretBytes::copyOf(std::string_view(large).substr(0, c.valueBytes)));
            return response;
        };
        HeldConnectionThreads held;
        server().start();
        const std::size_t helpers = options_.connectionSlots + 1;
        std::vector<UniqueFd> answered;
        for (std::size_t i = 0; i < helpers; ++i) {
            answered.push_back(connect());
            std::optional<AgentResponse> response;
            const std::optional<std::string> failure = testing::thrownMessage(testing::thrownHushwardenError([&] {
                AgentProtocol::sendRequest(answered.back(), pingRequest());
                response = AgentProtocol::receiveResponse(answered.back());
            }));
            EXPECT_EQ(failure, std::nullopt) << "helper " << i;
            EXPECT_TRUE(response && response->success && response->records &&
                        response->records->at(0).value().size() == c.valueBytes)
                << "helper " << i;
        }
        EXPECT_TRUE(held.waitUntilHeld(helpers, 15s)) << "every answering thread was held";
        held.release();
        EXPECT_TRUE(server().waitUntilIdle(15s));
    }
}

// Each byte arrives well within the per-read limit, and no other connection comes to take
// a slot over: only the whole-request deadline ends these requests, and frees the slots.
TEST_F(AgentServerTest, TricklingPeersAreCutOffAtTheRequestDeadline) {
    options_.connectionSlots = 2;
    options_.requestDeadline = 400ms;
    server().start();
    const std::string request = wireBytes([](const UniqueFd& s) { AgentProtocol::sendRequest(s, pingRequest()); });
    ASSERT_GT(request.size(), 80u) << "the trickle must outlast the deadline many times";

    struct Trickler {
        std::size_t sent = 0;
        std::optional<AgentResponse> answer;
    };
    std::vector<Trickler> tricklers(2);
    std::vector<std::thread> threads;
    for (Trickler& trickler : tricklers) {
        threads.emplace_back([&] {
            try {
                const UniqueFd socket = connect();
                trickler.sent = trickle(socket, request, 80ms);
                trickler.answer = AgentProtocol::receiveResponse(socket);
            } catch (const std::exception&) {
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    for (const Trickler& trickler : tricklers) {
        EXPECT_LT(trickler.sent, request.size());
        ASSERT_TRUE(trickler.answer.has_value());
        EXPECT_FALSE(trickler.answer->success);
        EXPECT_EQ(trickler.answer->message, std::string(HushwardenError::socket("operation timed out").what()));
    }
    EXPECT_TRUE(server().waitUntilIdle(5s));
    EXPECT_TRUE(exchange(pingRequest()).success) << "the slots are free again";
    EXPECT_EQ(handler_->calls().size(), 1u);
}

// With every slot taken, a new connection takes the slot of the peer that has gone
// longest without its request being read, once the grace time of those sending has
// passed; a peer whose request was read keeps its slot.
TEST_F(AgentServerTest, ANewConnectionTakesTheSlotOfThePeerSlowestWithItsRequest) {
    options_.connectionSlots = 3;
    options_.takeoverGrace = 100ms;
    handler_->setMode(TestHandler::Mode::hold);
    server().start();
    const std::string request = wireBytes([](const UniqueFd& s) { AgentProtocol::sendRequest(s, pingRequest()); });

    const UniqueFd waiting = connect();
    AgentProtocol::sendRequest(waiting, pingRequest());
    ASSERT_TRUE(handler_->waitForCalls(1));
    const UniqueFd older = connect();
    testing::writeRaw(older, request.substr(0, 1));
    ASSERT_TRUE(server().waitUntilConnections(2, 1, 5s));
    const UniqueFd younger = connect();
    testing::writeRaw(younger, request.substr(0, 1));
    ASSERT_TRUE(server().waitUntilConnections(3, 2, 5s));
    ASSERT_TRUE(server().waitUntilYielding(2, 5s));

    const UniqueFd newcomer = connect();
    AgentProtocol::sendRequest(newcomer, pingRequest());
    ASSERT_TRUE(handler_->waitForCalls(2)) << "the newcomer was not served";
    const AgentResponse cut = AgentProtocol::receiveResponse(older);
    EXPECT_FALSE(cut.success);
    EXPECT_EQ(cut.message, std::string(HushwardenError::socket("operation timed out").what()));

    // The younger peer still has its slot and is served once its request is whole.
    testing::writeRaw(younger, request.substr(1));
    ASSERT_TRUE(handler_->waitForCalls(3));
    ASSERT_TRUE(server().waitUntilConnections(3, 0, 5s));

    // Now every slot is held by a peer whose request was read: none is taken over.
    const UniqueFd refused = connect();
    EXPECT_EQ(testing::thrownMessage(
                  testing::thrownHushwardenError([&] { (void)WireProtocol::receiveFrame(refused); })),
              "Local agent error: connection closed before the message completed");

    handler_->answerAll();
    for (const UniqueFd* socket : {&waiting, &newcomer, &younger}) {
        EXPECT_TRUE(AgentProtocol::receiveResponse(*socket).success);
    }
    EXPECT_EQ(handler_->calls().size(), 3u);
}

// A peer that has begun to send its request keeps its slot for the grace time; one that
// has sent nothing yields it to the next connection at once, however recent it is.
TEST_F(AgentServerTest, ASendingPeerKeepsItsSlotWhereAnIdleOneDoesNot) {
    options_.connectionSlots = 2;
    options_.takeoverGrace = 60s;  // never over within this test
    handler_->setMode(TestHandler::Mode::hold);
    server().start();
    const std::string request = wireBytes([](const UniqueFd& s) { AgentProtocol::sendRequest(s, pingRequest(7)); });

    const UniqueFd sending = connect();
    testing::writeRaw(sending, request.substr(0, 3));
    const UniqueFd idle = connect();
    ASSERT_TRUE(server().waitUntilConnections(2, 2, 5s));

    const UniqueFd newcomer = connect();
    AgentProtocol::sendRequest(newcomer, pingRequest(8));
    ASSERT_TRUE(handler_->waitForCalls(1)) << "the newcomer was not served";
    EXPECT_EQ(AgentProtocol::receiveResponse(idle).message,
              std::string(HushwardenError::socket("operation timed out").what()));

    // The sender is within its grace time and the newcomer's request has been read: no
    // slot yields, so the next connection is closed at once, unanswered.
    ASSERT_TRUE(server().waitUntilConnections(2, 1, 5s));
    const UniqueFd refused = connect();
    EXPECT_TRUE(testing::thrownHushwardenError([&] { (void)WireProtocol::receiveFrame(refused); }));

    testing::writeRaw(sending, request.substr(3));
    ASSERT_TRUE(handler_->waitForCalls(2)) << "the sender lost its slot";
    handler_->answerAll();
    EXPECT_TRUE(AgentProtocol::receiveResponse(sending).success);
    EXPECT_TRUE(AgentProtocol::receiveResponse(newcomer).success);
    const auto calls = handler_->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].request.claimedShellPID, 8);
    EXPECT_EQ(calls[1].request.claimedShellPID, 7);
}

// Sixteen peers connect, send nothing and connect again as soon as they are dropped, so a
// new connection arrives all the time; a client that writes its request in pieces over
// about a tenth of a second is still served, every time.
TEST_F(AgentServerTest, IdleConnectorsCannotEvictASlowWriter) {
    server().start();
    testing::ReconnectingIdlers idlers(socketPath(), 2 * options_.connectionSlots);
    ASSERT_TRUE(idlers.waitForDrops(4 * options_.connectionSlots, 10s)) << "the idle peers are not coming and going";

    constexpr int kWriters = 4;
    for (int writer = 0; writer < kWriters; ++writer) {
        const std::string request =
            wireBytes([&](const UniqueFd& s) { AgentProtocol::sendRequest(s, pingRequest(writer + 1)); });
        std::optional<AgentResponse> answer;
        std::string failure;
        try {
            // A connect may find the backlog full of idle peers; a helper tries again too.
            UniqueFd socket;
            for (int attempt = 0; !socket.valid(); ++attempt) {
                try {
                    socket = connect();
                } catch (const HushwardenError&) {
                    if (attempt == 100) throw;
                    std::this_thread::sleep_for(5ms);
                }
            }
            const std::size_t piece = request.size() / 5 + 1;
            for (std::size_t sent = 0; sent < request.size(); sent += piece) {
                if (sent > 0) std::this_thread::sleep_for(25ms);
                testing::writeRaw(socket, request.substr(sent, piece));
            }
            answer = AgentProtocol::receiveResponse(socket);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        ASSERT_TRUE(answer.has_value()) << "writer " << writer << ": " << failure;
        EXPECT_TRUE(answer->success) << "writer " << writer << ": " << answer->message.value_or("");
    }
    const auto calls = handler_->calls();
    ASSERT_EQ(calls.size(), static_cast<std::size_t>(kWriters)) << "only the writers reach the handler";
}

// Eight peers at once send requests that cost far more than any helper's: a frame that
// announces a megabyte, and a body within the size cap that holds tens of thousands of
// values. Each is refused as too large, and the whole application holds less at its peak
// than one such tree would take.
TEST_F(AgentServerTest, ConcurrentBigRequestsAreRefusedWithoutTheirTrees) {
    server().start();
    const auto values = [](std::size_t count) {
        std::string out = R"({"integrationProtocolVersion":1,"command":"ping","claimedShellPID":1,)"
                          R"("phase":"startup","selectedNames":[],"padding":[0)";
        for (std::size_t i = 1; i < count; ++i) out += ",0";
        return out + "]}";
    };
    const auto framed = [](const std::string& body) { return frameHeader(static_cast<std::uint32_t>(body.size())) + body; };
    const struct {
        const char* label;
        std::string bytes;
    } cases[] = {
        {"AMegabyteFrame", framed(values(512 * 1024))},
        {"ManyValuesUnderTheCap", framed(values((AgentProtocol::maximumRequestBytes - 200) / 2))},
    };
    constexpr int kPeers = 8;
    for (const auto& c : cases) {
        std::vector<std::optional<AgentResponse>> answers(kPeers);
        const testing::AllocationWindow window;
        std::vector<std::thread> peers;
        for (auto& answer : answers) {
            peers.emplace_back([&] {
                try {
                    const UniqueFd socket = connect();
                    // The server stops reading at its limit and closes: the rest of the write
                    // fails, and the answer waits to be read.
                    std::size_t sent = 0;
                    while (sent < c.bytes.size()) {
                        const ssize_t n = ::send(socket.get(), c.bytes.data() + sent, c.bytes.size() - sent, MSG_NOSIGNAL);
                        if (n <= 0) break;
                        sent += static_cast<std::size_t>(n);
                    }
                    answer = AgentProtocol::receiveResponse(socket);
                } catch (const std::exception&) {
                }
            });
        }
        for (std::thread& peer : peers) peer.join();
        for (const auto& answer : answers) {
            ASSERT_TRUE(answer.has_value()) << c.label;
            EXPECT_EQ(answer->message, "The local agent request was too large.") << c.label;
        }
        EXPECT_LT(window.peakAboveStart(), 256u * 1024) << c.label;
        EXPECT_TRUE(server().waitUntilIdle(5s));
    }
    EXPECT_TRUE(handler_->calls().empty());
}

// Eight peers trickle their requests and connect again as soon as they are dropped, so
// every slot is always taken; once their grace time is over, a shell that sends its
// request at once is served within a second, every time.
TEST_F(AgentServerTest, ReconnectingTricklersNeverKeepAShellWaiting) {
    options_.takeoverGrace = 300ms;
    server().start();
    const std::string request = wireBytes([](const UniqueFd& s) { AgentProtocol::sendRequest(s, pingRequest()); });
    const testing::ReconnectingTricklers tricklers(socketPath(), request, options_.connectionSlots, 100ms);
    for (int round = 0; round < 10; ++round) {
        ASSERT_TRUE(server().waitUntilConnections(options_.connectionSlots, options_.connectionSlots, 10s))
            << "the tricklers did not fill the slots before round " << round;
        // Every trickler holds a slot and yields it: none is connecting again to race the
        // shell for the slot.
        ASSERT_TRUE(server().waitUntilYielding(options_.connectionSlots, 10s))
            << "the tricklers do not yield their slots before round " << round;
        std::optional<AgentResponse> answer;
        const auto elapsed = testing::timed([&] { answer = exchange(pingRequest(round + 1)); });
        ASSERT_TRUE(answer.has_value());
        EXPECT_TRUE(answer->success) << "round " << round;
        EXPECT_LT(elapsed, 1s) << "round " << round;
    }
    const auto calls = handler_->calls();
    ASSERT_EQ(calls.size(), 10u) << "only the shell's requests reach the handler";
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].request.claimedShellPID, static_cast<int>(i + 1));
}

TEST_F(AgentServerTest, RefusesAPeerOfAnotherUserBeforeReadingItsRequest) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
    placeWithinReachOfOtherAccounts();
    server().start();
    ASSERT_NO_FATAL_FAILURE(openToOtherAccounts());

    testing::Pipe result = testing::makePipe();
    testing::ForkedChild child = testing::ForkedChild::start([&] {
        result.read.reset();
        std::string message = "no answer";
        if (::setgroups(0, nullptr) == 0 && ::setresgid(65534, 65534, 65534) == 0 &&
            ::setresuid(65534, 65534, 65534) == 0) {
            try {
                const UniqueFd socket = UnixSocket::connect(socketPath(), 1s, {.receive = 5s, .send = 2s});
                const AgentResponse response = AgentProtocol::receiveResponse(socket);
                message = response.success ? "granted" : response.message.value_or("no message");
            } catch (const std::exception& error) {
                message = error.what();
            }
        }
        (void)testing::writeAll(result.write, message);
        return 0;
    });
    result.write.reset();
    const std::string message = testing::readAll(result.read);
    (void)child.wait();

    EXPECT_EQ(message, AgentServer::otherUserMessage);
    EXPECT_TRUE(handler_->calls().empty());
}

TEST_F(AgentServerTest, StopEndsListeningButAnswersTheConnectionInService) {
    handler_->setMode(TestHandler::Mode::hold);
    server().start();
    const UniqueFd inService = connect();
    AgentProtocol::sendRequest(inService, pingRequest());
    ASSERT_TRUE(handler_->waitForCalls(1));

    // stop() runs on the main thread in the application: it must not wait for handlers.
    const auto elapsed = testing::timed([&] { server().stop(); });
    EXPECT_LT(elapsed, 2s);
    EXPECT_FALSE(server().isListening());
    struct stat status {};
    EXPECT_NE(::lstat(socketPath().c_str(), &status), 0) << "the socket file must be gone";
    EXPECT_EQ(testing::thrownMessage(testing::thrownHushwardenError([&] { (void)connect(); })),
              "Local agent error: No such file or directory");

    handler_->answerAll();
    EXPECT_TRUE(AgentProtocol::receiveResponse(inService).success);

    handler_->setMode(TestHandler::Mode::answer);
    server().start();
    EXPECT_TRUE(exchange(pingRequest()).success) << "a stopped server starts again";
}

TEST_F(AgentServerTest, HelperThatLeavesWhileTheHandlerRunsIsNoProblem) {
    handler_->setMode(TestHandler::Mode::hold);
    server().start();
    {
        const UniqueFd gone = connect();
        AgentProtocol::sendRequest(gone, pingRequest());
        ASSERT_TRUE(handler_->waitForCalls(1));
    }
    handler_->answerAll();
    EXPECT_TRUE(server().waitUntilIdle(5s));
    handler_->setMode(TestHandler::Mode::answer);
    EXPECT_TRUE(exchange(pingRequest()).success);
}

TEST_F(AgentServerTest, UnansweredRequestsGetTheShutdownAnswer) {
    handler_->setMode(TestHandler::Mode::drop);
    server().start();
    EXPECT_EQ(exchange(pingRequest()).message, AgentServer::shuttingDownMessage);

    // An event loop that has ended destroys the task instead of running it.
    AgentServerOptions options = options_;
    options.folderPath = temp_ / "second";
    AgentServer dropping(handler_, std::make_shared<DroppingExecutor>(), options);
    dropping.start();
    const UniqueFd socket = UnixSocket::connect(options.folderPath + "/agent.sock", 1s);
    AgentProtocol::sendRequest(socket, pingRequest());
    EXPECT_EQ(AgentProtocol::receiveResponse(socket).message, AgentServer::shuttingDownMessage);
    EXPECT_EQ(handler_->calls().size(), 1u);
}

TEST_F(AgentServerTest, RefusesAFolderThatIsNotAbsolute) {
    for (const char* folder : {"", "relative/com.hushwarden.app"}) {
        options_.folderPath = folder;
        AgentServer refused(handler_, executor_, options_);
        EXPECT_THROW(refused.start(), SafeFilesError) << '"' << folder << '"';
        EXPECT_FALSE(refused.isListening());
    }
}

TEST_F(AgentServerTest, ServesAHomeWhoseSocketPathDoesNotFitAnAddress) {
    options_.folderPath = temp_ / (std::string(100, 'h') + "/" + std::string(60, 'o') + "/com.hushwarden.app");
    ASSERT_GT(socketPath().size(), UnixSocketAddress::maximumPathBytes);
    server().start();
    EXPECT_EQ(testing::modeOf(socketPath()), 0600u);
    EXPECT_TRUE(exchange(pingRequest()).success);
}

// ---- Connection threads -----------------------------------------------------------------

// A shell start and the changes of folder after it come one right after the other: the
// thread that served one connection serves the next, and stop ends its wait at once.
TEST(LocalSocketListenerThreads, OneThreadServesABurstAndStopEndsItsWait) {
    const TempDirectory temp;
    const std::size_t threadsBefore = testing::entriesOf("/proc/self/task").size();
    std::mutex mutex;
    std::vector<pid_t> servedBy;  // kernel thread ids: a new thread never gets the last one's
    LocalSocketListener listener(
        LocalSocketListenerOptions{
            .folderPath = temp / "com.hushwarden.app", .socketName = "burst.sock", .idleLinger = 1s},
        std::make_shared<ConnectionSlots>(8, 10s, 1s), [&](UniqueFd& connection, ConnectionSlots::Slot&) {
            {
                const std::lock_guard lock(mutex);
                servedBy.push_back(::gettid());
            }
            const char done = 'd';
            (void)::send(connection.get(), &done, 1, MSG_NOSIGNAL);
        });
    listener.start();
    for (int i = 0; i < 3; ++i) {
        const UniqueFd client = UnixSocket::connect(temp / "com.hushwarden.app/burst.sock", 1s);
        char answer = 0;
        ASSERT_EQ(::recv(client.get(), &answer, 1, 0), 1);
        // Closed by the server once served: the thread is free again before the next.
        ASSERT_EQ(::recv(client.get(), &answer, 1, 0), 0);
    }
    {
        const std::lock_guard lock(mutex);
        ASSERT_EQ(servedBy.size(), 3U);
        EXPECT_EQ(servedBy[1], servedBy[0]);
        EXPECT_EQ(servedBy[2], servedBy[0]);
    }
    listener.stop();
    // Well inside the second a waiting thread would otherwise wait. A thread's end sends
    // no event, so /proc is looked at until then.
    EXPECT_TRUE(testing::pollUntil(500ms, [&] { return testing::entriesOf("/proc/self/task").size() <= threadsBefore; }))
        << "a waiting connection thread outlived stop";
}

// ---- Accept failures ------------------------------------------------------------------

// Fraction of samples in which some thread of `pid` was runnable, over about half a
// second. A thread that retries a failing accept at once is runnable nearly always. The
// samples are spread over real time on purpose: spinning shows only over time.
int runnableSamplesOf(pid_t pid) {
    int runnable = 0;
    for (int sample = 0; sample < 100; ++sample) {
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        bool anyRunnable = false;
        for (const std::string& task : testing::entriesOf(tasks)) {
            const std::string stat = testing::readFile(tasks + "/" + task + "/stat");
            const std::size_t close = stat.rfind(')');
            if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'R') anyRunnable = true;
        }
        runnable += anyRunnable ? 1 : 0;
        std::this_thread::sleep_for(5ms);
    }
    return runnable;
}

TEST(AgentServerAccept, BacksOffWhileOutOfDescriptorsAndRecovers) {
    const TempDirectory temp;
    const std::string folder = temp / "com.hushwarden.app";
    // Socket pairs rather than pipes: a child that died must not end this program
    // with SIGPIPE when the parent writes to it.
    // near: the test's end; far: the child's.
    const testing::SocketPair toChild = testing::socketPair();
    const testing::SocketPair fromChild = testing::socketPair();

    testing::ForkedChild child = testing::ForkedChild::start([&]() -> int {
        // Leaves by _exit only: the server's threads are never joined under the tight limit.
        // A server of its own, so that the descriptor limit below is its alone.
        AgentServerOptions options;
        options.folderPath = folder;
        options.acceptRetryDelay = 50ms;
        auto executor = std::make_shared<SerialThreadExecutor>();
        AgentServer server(std::make_shared<TestHandler>(), executor, options);
        server.start();
        // One exchange first, so that every kind of thread has started and ended once
        // (the sanitizers need descriptors of their own the first time).
        try {
            const UniqueFd warmUp = UnixSocket::connect(folder + "/agent.sock", 1s);
            AgentProtocol::sendRequest(warmUp, pingRequest());
            if (!AgentProtocol::receiveResponse(warmUp).success) ::_exit(1);
        } catch (...) {
            ::_exit(1);
        }
        if (!server.waitUntilIdle(5s)) ::_exit(1);
        // ...and ended: main, executor and accept thread are left. A thread's end sends
        // no event, so /proc is looked at until then.
        if (!testing::pollUntil(5s, [] { return testing::entriesOf("/proc/self/task").size() <= 3; })) ::_exit(1);
        // Below every open descriptor: from here each new one fails with EMFILE.
        rlimit saved{};
        ::getrlimit(RLIMIT_NOFILE, &saved);
        const rlimit tight{3, saved.rlim_max};
        if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) ::_exit(1);
        char step = 'r';
        if (::write(fromChild.far.get(), &step, 1) != 1) ::_exit(1);
        if (::read(toChild.far.get(), &step, 1) != 1) ::_exit(1);  // measured
        ::setrlimit(RLIMIT_NOFILE, &saved);
        if (::read(toChild.far.get(), &step, 1) != 1) ::_exit(1);  // answered
        ::_exit(0);
    });
    ASSERT_TRUE(child.started());
    char step = 0;
    ASSERT_EQ(::read(fromChild.near.get(), &step, 1), 1);

    // The connection waits in the backlog while every accept fails.
    const UniqueFd client = UnixSocket::connect(folder + "/agent.sock", 1s, {.receive = 5s, .send = 2s});
    AgentProtocol::sendRequest(client, pingRequest());
    const int runnable = runnableSamplesOf(child.pid());
    EXPECT_LT(runnable, 30) << "the accept loop spins on EMFILE";

    ASSERT_EQ(::send(toChild.near.get(), "g", 1, MSG_NOSIGNAL), 1);
    EXPECT_TRUE(AgentProtocol::receiveResponse(client).success) << "accepting resumes once descriptors are free";
    ASSERT_EQ(::send(toChild.near.get(), "q", 1, MSG_NOSIGNAL), 1);
    EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace hushwarden
