#include "app/server/ManagementServer.h"

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <optional>
#include <grp.h>
#include <mutex>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <semaphore>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "app/work/SerialThreadExecutor.h"
#include "app/server/testing/ScriptedSocketServer.h"
#include "core/ipc/IpcTestSupport.h"
#include "core/ipc/ManagementChallenge.h"
#include "core/ipc/ManagementClient.h"
#include "core/ipc/ManagementCodec.h"
#include "tests/testkit/Processes.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using namespace std::chrono_literals;
using Code = ManagementProtocolError::Code;
using testing::TempDirectory;

ManagementFinishedResponse defaultAnswer(const ManagementPreflightRequest& preflight) {
    switch (preflight.operation.kind()) {
    case ManagementOperation::Kind::status:
        return ManagementFinishedResponse::make(preflight.requestID, ManagementResponseCode::ok,
                                                ManagementFinishedPayload::status({true, 2}));
    case ManagementOperation::Kind::list:
        return ManagementFinishedResponse::make(preflight.requestID, ManagementResponseCode::ok,
                                                ManagementFinishedPayload::list({}));
    default:
        return ManagementFinishedResponse::make(preflight.requestID, ManagementResponseCode::ok,
                                                ManagementFinishedPayload::none());
    }
}

struct ManagementCall {
    ManagementPreflightRequest preflight;
    ManagementConnectionAuthorization authorization;
    std::thread::id thread;
};

class TestHandler final
    : public ManagementRequestHandler,
      public testing::ScriptedReplies<ManagementCall, ManagementReply, ManagementFinishedResponse> {
public:
    using Call = ManagementCall;
    struct Admission {
        PeerCredentials peer;
        std::thread::id thread;
    };

    std::optional<ManagementConnectionAuthorization> authorizeManagementPeer(const LocalPeer& peer) override {
        if (whileAdmitting) whileAdmitting();
        const std::lock_guard lock(mutex_);
        admissions_.push_back({peer.credentials(), std::this_thread::get_id()});
        if (!admit_) return std::nullopt;
        return ManagementConnectionAuthorization{
            .peerPID = peer.pid(), .peerUserID = peer.userID(), .context = {}, .answerOnly = std::nullopt};
    }

    void handleManagementRequest(ManagementPreflightRequest preflight, ManagementConnectionAuthorization authorization,
                                 ManagementConnectionLiveness liveness, ManagementReply reply) override {
        receive(
            Call{preflight, authorization, std::this_thread::get_id()}, std::move(reply),
            [&] { return respond(preflight); }, [&] { return defaultAnswer(preflight); },
            [&] { livenesses_.push_back(liveness); });
    }

    void setAdmit(bool admit) {
        const std::lock_guard lock(mutex_);
        admit_ = admit;
    }
    std::vector<Admission> admissions() {
        const std::lock_guard lock(mutex_);
        return admissions_;
    }
    ManagementConnectionLiveness liveness(std::size_t index) {
        const std::lock_guard lock(mutex_);
        return livenesses_.at(index);
    }

    std::function<ManagementFinishedResponse(const ManagementPreflightRequest&)> respond = defaultAnswer;
    // Runs as a peer is being admitted, before the server reads a byte of its request.
    std::function<void()> whileAdmitting;

private:
    std::vector<Admission> admissions_;
    std::vector<ManagementConnectionLiveness> livenesses_;
    bool admit_ = true;
};

using testing::DroppingExecutor;

ManagementPreflightRequest preflightFor(ManagementOperation operation) {
    return ManagementPreflightRequest::make(Uuid::random(), std::move(operation));
}

ManagementPreflightRequest addPreflight() {
    return preflightFor(ManagementOperation::add("API_TOKEN", ManagementRequestedScope::exactFolders({"~/src/app"})));
}

class ManagementServerTest : public testing::ScriptedSocketServerTest<ManagementServer, ManagementServerOptions,
                                                                      TestHandler, MainThreadExecutor> {
protected:
    ManagementServerTest() : ScriptedSocketServerTest("management-v1.sock") {}

    // True when the server ended the exchange without another message: end of stream,
    // or a reset when it closed with our unread request still in its buffer.
    // A peer the server refuses at admission may be closed before its request is written:
    // then the write itself fails (EPIPE, or ECONNRESET), which is the same refusal.
    template <class Message>
    static void sendUnlessRefused(const Message& message, const UniqueFd& socket) {
        try {
            ManagementWireProtocol::send(message, socket);
        } catch (const ManagementProtocolError& error) {
            if (error.code() != Code::ioFailure || (error.status() != EPIPE && error.status() != ECONNRESET)) throw;
        }
    }

    static bool endedWithoutAnswer(const UniqueFd& socket) {
        try {
            (void)ManagementWireProtocol::receive<ManagementFinishedResponse>(socket);
        } catch (const ManagementProtocolError& error) {
            return error.code() == Code::connectionClosed ||
                   (error.code() == Code::ioFailure && error.status() == ECONNRESET);
        }
        return false;
    }
};

using testing::trickle;
using testing::wireBytes;

TEST_F(ManagementServerTest, ReadsGetNoChallengeAndRunOnTheMainThread) {
    testing::makeDirectory(temp_ / "Hushwarden", 0755);
    testing::makeDirectory(options_.folderPath, 0755);
    server().start();
    EXPECT_EQ(testing::modeOf(options_.folderPath), 0700u);
    EXPECT_EQ(testing::modeOf(socketPath()), 0600u);

    const auto status = preflightFor(ManagementOperation::status());
    {
        const UniqueFd socket = connect();
        ManagementWireProtocol::send(status, socket);
        // The very next message is the finished response, no challenge.
        const auto response = ManagementWireProtocol::receive<ManagementFinishedResponse>(socket);
        EXPECT_EQ(response, defaultAnswer(status));
    }
    const UniqueFd socket = connect();
    const auto list = preflightFor(ManagementOperation::list());
    EXPECT_EQ(ManagementClient::exchange(socket, list), defaultAnswer(list));

    const auto admissions = handler_->admissions();
    const auto calls = handler_->calls();
    ASSERT_EQ(admissions.size(), 2u);
    ASSERT_EQ(calls.size(), 2u);
    const auto mainThread = std::static_pointer_cast<SerialThreadExecutor>(executor_)->threadId();
    EXPECT_EQ(admissions[0].peer.pid, ::getpid());
    EXPECT_EQ(admissions[0].peer.userID, ::getuid());
    EXPECT_EQ(admissions[0].thread, mainThread);
    EXPECT_EQ(calls[0].thread, mainThread);
    EXPECT_EQ(calls[0].preflight, status);
    EXPECT_EQ(calls[0].authorization.peerPID, ::getpid());

    server().stop();
    EXPECT_NE(::access(socketPath().c_str(), F_OK), 0);
    EXPECT_THROW((void)connect(), HushwardenError);
}

// One tool trickles its preflight, the other its commit after a prompt challenge: the
// deadline covers both messages, so both are cut off and both slots come free.
TEST_F(ManagementServerTest, TricklingToolsAreCutOffAtTheRequestDeadline) {
    options_.requestDeadline = 400ms;
    server().start();
    const std::string preflight =
        wireBytes([](const UniqueFd& s) { ManagementWireProtocol::send(preflightFor(ManagementOperation::list()), s); });
    ASSERT_GT(preflight.size(), 80u) << "the trickle must outlast the deadline many times";

    std::size_t preflightSent = 0;
    std::size_t commitSent = 0;
    std::size_t commitSize = 0;
    bool preflightCutOff = false;
    bool commitCutOff = false;
    std::thread slowPreflight([&] {
        try {
            const UniqueFd socket = connect();
            preflightSent = trickle(socket, preflight, 80ms);
            preflightCutOff = endedWithoutAnswer(socket);
        } catch (const std::exception&) {
        }
    });
    std::thread slowCommit([&] {
        try {
            const UniqueFd socket = connect();
            ManagementWireProtocol::send(addPreflight(), socket);
            const auto challenge = ManagementWireProtocol::receive<ManagementChallengeMessage>(socket);
            const std::string commit = wireBytes(
                [&](const UniqueFd& s) { ManagementWireProtocol::send(ManagementCommitRequest::echoing(challenge), s); });
            commitSize = commit.size();
            commitSent = trickle(socket, commit, 80ms);
            commitCutOff = endedWithoutAnswer(socket);
        } catch (const std::exception&) {
        }
    });
    // No other connection comes to take a slot over: only the deadline ends these.
    slowPreflight.join();
    slowCommit.join();
    EXPECT_TRUE(server().waitUntilIdle(5s));
    const auto status = preflightFor(ManagementOperation::status());
    const UniqueFd socket = connect();
    EXPECT_EQ(ManagementClient::exchange(socket, status), defaultAnswer(status)) << "the slots are free again";
    EXPECT_LT(preflightSent, preflight.size());
    EXPECT_TRUE(preflightCutOff);
    EXPECT_GT(commitSize, 80u);
    EXPECT_LT(commitSent, commitSize);
    EXPECT_TRUE(commitCutOff);
    const auto calls = handler_->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].preflight, status);
}

// Two tools trickle their preflights and connect again as soon as they are dropped, so
// both slots are always taken; once their grace time is over, a tool that sends its
// request at once is served, every time, and on the connection it made. Until its first
// byte is there the server cannot tell the tool from a peer that only connects, and gives
// its unit to the next trickler back: the tool, kept waiting by a busy machine between its
// connect and its write (in the second row for half a second, on purpose), connects again,
// and nothing of the request it was cut off from reaches the application.
TEST_F(ManagementServerTest, ReconnectingTricklersNeverKeepAToolWaiting) {
    options_.takeoverGrace = 300ms;
    server().start();
    const std::string preflight =
        wireBytes([](const UniqueFd& s) { ManagementWireProtocol::send(preflightFor(ManagementOperation::list()), s); });
    const testing::ReconnectingTricklers tricklers(socketPath(), preflight, options_.connectionSlots, 100ms);
    std::vector<ManagementPreflightRequest> sent;
    constexpr int rounds = 10;
    for (const auto firstWriteAfter : {0ms, 500ms}) {
        SCOPED_TRACE(::testing::Message() << "first write " << firstWriteAfter.count() << " ms after the connect");
        int servedOnTheFirstConnection = 0;
        for (int round = 0; round < rounds; ++round) {
            ASSERT_TRUE(server().waitUntilConnections(options_.connectionSlots, options_.connectionSlots, 10s))
                << "the tricklers did not fill the slots before round " << round;
            // Both tricklers hold a slot and yield it: neither is connecting again to race the
            // tool for the slot.
            ASSERT_TRUE(server().waitUntilYielding(options_.connectionSlots, 10s))
                << "the tricklers do not yield their slots before round " << round;
            sent.push_back(preflightFor(ManagementOperation::status()));
            std::optional<ManagementFinishedResponse> answer;
            int connects = 0;
            answer = ManagementClient::exchangeConnecting(
                [&] {
                    UniqueFd socket = connect();
                    if (++connects == 1) std::this_thread::sleep_for(firstWriteAfter);
                    return socket;
                },
                sent.back());
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(*answer, defaultAnswer(sent.back())) << "round " << round;
            if (connects == 1) ++servedOnTheFirstConnection;
        }
        // A tool that writes at once keeps its unit: the trickler held longest goes first, and
        // the tool's request is there long before both tricklers have been dropped in turn and
        // come back. Only a machine that holds the tool between its connect and its write for
        // that long makes it connect again: now and then, never in most rounds.
        if (firstWriteAfter == 0ms) {
            EXPECT_GT(servedOnTheFirstConnection, rounds / 2) << "the tool's first connection was cut in most rounds";
        }
    }
    const auto calls = handler_->calls();
    ASSERT_EQ(calls.size(), sent.size()) << "only the normal tool's requests reach the handler, each once";
    for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].preflight, sent[i]);
}

TEST_F(ManagementServerTest, ChangeRunsOnceAfterOneEchoedChallenge) {
    server().start();
    const auto add = addPreflight();
    const UniqueFd socket = connect();
    ManagementWireProtocol::send(add, socket);
    const auto challenge = ManagementWireProtocol::receive<ManagementChallengeMessage>(socket);
    EXPECT_EQ(challenge.requestID, add.requestID);
    EXPECT_EQ(challenge.operationDigest, managementOperationDigest(add));
    EXPECT_NO_THROW(ManagementClientValidation::validate(challenge, add, Date::now()));
    EXPECT_LE(challenge.expiresAtUnixMilliseconds, managementUnixMilliseconds(Date::now()) + 30'000);
    ManagementWireProtocol::send(ManagementCommitRequest::echoing(challenge), socket);
    const auto response = ManagementWireProtocol::receive<ManagementFinishedResponse>(socket);
    EXPECT_NO_THROW(ManagementClientValidation::validate(response, add));
    EXPECT_EQ(response.code, ManagementResponseCode::ok);

    const UniqueFd second = connect();
    const auto remove = preflightFor(ManagementOperation::remove(ManagementRecordReference("abc")));
    EXPECT_EQ(ManagementClient::exchange(second, remove).code, ManagementResponseCode::ok);

    const auto calls = handler_->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].preflight, add);
    EXPECT_EQ(calls[1].preflight, remove);
}

struct TamperCase {
    const char* label;
    std::function<void(ManagementCommitRequest&)> alter;
};

class ManagementChallengeRefusal : public ManagementServerTest, public ::testing::WithParamInterface<TamperCase> {};

// An altered echo ends the exchange: the connection closes with no finished response and
// the change never reaches the application.
TEST_P(ManagementChallengeRefusal, ClosesWithoutAnAnswer) {
    server().start();
    const UniqueFd socket = connect();
    ManagementWireProtocol::send(addPreflight(), socket);
    auto commit = ManagementCommitRequest::echoing(ManagementWireProtocol::receive<ManagementChallengeMessage>(socket));
    GetParam().alter(commit);
    ManagementWireProtocol::send(commit, socket);
    EXPECT_TRUE(endedWithoutAnswer(socket));
    EXPECT_TRUE(server().waitUntilIdle(5s));
    EXPECT_TRUE(handler_->calls().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Tampering, ManagementChallengeRefusal,
    ::testing::Values(TamperCase{"Nonce", [](auto& c) { c.nonce[0] ^= 1; }},
                      TamperCase{"ChallengeID", [](auto& c) { c.challengeID = Uuid::random(); }},
                      TamperCase{"Digest", [](auto& c) { c.operationDigest[31] ^= 1; }},
                      TamperCase{"RequestID", [](auto& c) { c.requestID = Uuid::random(); }}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

TEST_F(ManagementServerTest, ReplayedAndForeignCommitsAreRefused) {
    server().start();
    const auto add = addPreflight();
    ManagementCommitRequest used;
    {
        const UniqueFd socket = connect();
        ManagementWireProtocol::send(add, socket);
        used = ManagementCommitRequest::echoing(ManagementWireProtocol::receive<ManagementChallengeMessage>(socket));
        ManagementWireProtocol::send(used, socket);
        EXPECT_EQ(ManagementWireProtocol::receive<ManagementFinishedResponse>(socket).code, ManagementResponseCode::ok);
    }
    // Replayed: the same preflight again, answered with the earlier, spent commit.
    {
        const UniqueFd socket = connect();
        ManagementWireProtocol::send(add, socket);
        (void)ManagementWireProtocol::receive<ManagementChallengeMessage>(socket);
        ManagementWireProtocol::send(used, socket);
        EXPECT_TRUE(endedWithoutAnswer(socket));
    }
    // Foreign: two tools each echo the other's challenge; a challenge never leaves its
    // connection. Both slots must be free for the two of them.
    ASSERT_TRUE(server().waitUntilIdle(5s));
    {
        const UniqueFd first = connect();
        const UniqueFd second = connect();
        ManagementWireProtocol::send(addPreflight(), first);
        ManagementWireProtocol::send(addPreflight(), second);
        const auto firstChallenge = ManagementWireProtocol::receive<ManagementChallengeMessage>(first);
        const auto secondChallenge = ManagementWireProtocol::receive<ManagementChallengeMessage>(second);
        ManagementWireProtocol::send(ManagementCommitRequest::echoing(secondChallenge), first);
        ManagementWireProtocol::send(ManagementCommitRequest::echoing(firstChallenge), second);
        EXPECT_TRUE(endedWithoutAnswer(first));
        EXPECT_TRUE(endedWithoutAnswer(second));
    }
    EXPECT_TRUE(server().waitUntilIdle(5s));
    EXPECT_EQ(handler_->calls().size(), 1u);
}

TEST_F(ManagementServerTest, LateOrMissingCommitIsRefused) {
    options_.challengeLifetimeSeconds = 0.05;
    options_.receiveTimeout = 300ms;
    server().start();
    {
        const UniqueFd socket = connect();
        ManagementWireProtocol::send(addPreflight(), socket);
        const auto challenge = ManagementWireProtocol::receive<ManagementChallengeMessage>(socket);
        // Past the lifetime, within the receive time-out: the challenge ages on the clock,
        // so real time must pass here.
        std::this_thread::sleep_for(100ms);
        ManagementWireProtocol::send(ManagementCommitRequest::echoing(challenge), socket);
        EXPECT_TRUE(endedWithoutAnswer(socket));
    }
    {
        const UniqueFd socket = connect();
        ManagementWireProtocol::send(addPreflight(), socket);
        (void)ManagementWireProtocol::receive<ManagementChallengeMessage>(socket);
        // No commit: the server's receive time-out ends the exchange.
        EXPECT_TRUE(endedWithoutAnswer(socket));
    }
    EXPECT_TRUE(handler_->calls().empty());
}

TEST_F(ManagementServerTest, PeerTheApplicationRefusesGetsNothing) {
    handler_->setAdmit(false);
    server().start();
    const UniqueFd socket = connect();
    sendUnlessRefused(addPreflight(), socket);
    EXPECT_TRUE(endedWithoutAnswer(socket));
    EXPECT_EQ(handler_->admissions().size(), 1u);
    EXPECT_TRUE(handler_->calls().empty());
}

TEST_F(ManagementServerTest, EndedEventLoopRefusesEveryPeer) {
    executor_ = std::make_shared<DroppingExecutor>();
    server().start();
    const UniqueFd socket = connect();
    sendUnlessRefused(preflightFor(ManagementOperation::status()), socket);
    EXPECT_TRUE(endedWithoutAnswer(socket));
}

TEST_F(ManagementServerTest, PeerOfAnotherUserIsRefusedBeforeTheApplicationIsAsked) {
    placeWithinReachOfOtherAccounts();
    server().start();
    ASSERT_NO_FATAL_FAILURE(openToOtherAccounts());
    testing::ForkedChild child = testing::ForkedChild::start([&] {
        int status = 10;
        try {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0) {
                return 11;
            }
            const UniqueFd socket = UnixSocket::connect(socketPath(), 1s, {.receive = 5s, .send = 2s});
            status = 12;
            try {
                sendUnlessRefused(preflightFor(ManagementOperation::status()), socket);
                if (endedWithoutAnswer(socket)) status = 0;
            } catch (const ManagementProtocolError& error) {
                // Already closed when the preflight went out.
                if (error.code() == Code::ioFailure) status = 0;
            }
        } catch (...) {
            status = 13;
        }
        return status;
    });
    ASSERT_TRUE(child.started());
    const std::optional<int> status = child.wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(handler_->admissions().empty());
}

TEST_F(ManagementServerTest, ToolThatLeftOrSpokeOutOfTurnIsNotHandled) {
    // Admission waits until the tool has spoken out of turn, so the server reads a request
    // that is already followed by a byte or by the end of the stream, whatever the timing.
    std::counting_semaphore<2> spoken(0);
    handler_->whileAdmitting = [&spoken] { spoken.acquire(); };
    server().start();
    for (const bool extraByte : {false, true}) {
        const UniqueFd socket = connect();
        ManagementWireProtocol::send(preflightFor(ManagementOperation::status()), socket);
        if (extraByte) {
            testing::writeRaw(socket, "x");
        } else {
            ::shutdown(socket.get(), SHUT_WR);
        }
        spoken.release();
        EXPECT_TRUE(endedWithoutAnswer(socket));
    }
    EXPECT_TRUE(server().waitUntilIdle(5s));
    EXPECT_TRUE(handler_->calls().empty());
    EXPECT_EQ(handler_->admissions().size(), 2u);
}

TEST_F(ManagementServerTest, LivenessFollowsTheConnection) {
    handler_->setMode(TestHandler::Mode::hold);
    server().start();
    auto socket = std::make_unique<UniqueFd>(connect());
    ManagementWireProtocol::send(preflightFor(ManagementOperation::status()), *socket);
    ASSERT_TRUE(handler_->waitForCalls(1));
    const ManagementConnectionLiveness liveness = handler_->liveness(0);
    EXPECT_TRUE(liveness.check());
    EXPECT_TRUE(liveness.check());
    socket.reset();
    EXPECT_FALSE(liveness.check());
    handler_->answerAll();  // the write fails unnoticed
    EXPECT_TRUE(server().waitUntilIdle(5s));
    // After the connection is closed the probe never touches a reused descriptor.
    EXPECT_FALSE(liveness.check());
    EXPECT_FALSE(ManagementServer::isPeerAlive(-1));
}

TEST_F(ManagementServerTest, TwoCommandsAtATime) {
    handler_->setMode(TestHandler::Mode::hold);
    server().start();
    const UniqueFd first = connect();
    const UniqueFd second = connect();
    ManagementWireProtocol::send(preflightFor(ManagementOperation::status()), first);
    ManagementWireProtocol::send(preflightFor(ManagementOperation::status()), second);
    ASSERT_TRUE(handler_->waitForCalls(2));

    const UniqueFd third = connect();
    EXPECT_TRUE(endedWithoutAnswer(third));

    ASSERT_TRUE(handler_->answerOldest());
    ASSERT_TRUE(server().waitUntilConnections(1, 0, 5s));
    handler_->setMode(TestHandler::Mode::answer);
    const UniqueFd fourth = connect();
    EXPECT_EQ(ManagementClient::exchange(fourth, preflightFor(ManagementOperation::list())).code, ManagementResponseCode::ok);
}

// Tool runs follow each other as fast as they can: each gives its slot back with the last
// byte of its answer, so none is left held by a connection whose thread has not closed it
// yet when the next run connects.
TEST_F(ManagementServerTest, AToolsSlotIsFreeOnceItHasReadItsAnswer) {
    server().start();
    for (int run = 0; run < 20; ++run) {
        const UniqueFd socket = connect();
        const auto preflight = run % 2 == 0 ? preflightFor(ManagementOperation::status()) : addPreflight();
        EXPECT_EQ(ManagementClient::exchange(socket, preflight).code, ManagementResponseCode::ok);
        EXPECT_EQ(server().connectionsInService(), 0u) << "run " << run;
    }
}

TEST_F(ManagementServerTest, UnansweredOrUnsendableResponsesBecomeInternalError) {
    handler_->setMode(TestHandler::Mode::drop);
    server().start();
    {
        const UniqueFd socket = connect();
        const auto status = preflightFor(ManagementOperation::status());
        ManagementWireProtocol::send(status, socket);
        const auto response = ManagementWireProtocol::receive<ManagementFinishedResponse>(socket);
        EXPECT_EQ(response.code, ManagementResponseCode::internalError);
        EXPECT_EQ(response.requestID, status.requestID);
    }
    handler_->setMode(TestHandler::Mode::answer);
    handler_->respond = [](const ManagementPreflightRequest& preflight) {
        const auto record = ManagementRecordMetadata::make(ManagementRecordReference("abc"), "A",
                                                           ManagementRequestedScope::global(), 1, 0);
        return ManagementFinishedResponse::make(preflight.requestID, ManagementResponseCode::ok,
                                                ManagementFinishedPayload::list(std::vector(257, record)));
    };
    const UniqueFd socket = connect();
    const auto list = preflightFor(ManagementOperation::list());
    ManagementWireProtocol::send(list, socket);
    EXPECT_EQ(ManagementWireProtocol::receive<ManagementFinishedResponse>(socket).code, ManagementResponseCode::internalError);
}

TEST_F(ManagementServerTest, LargestListReachesTheTool) {
    std::vector<ManagementRecordMetadata> records;
    for (int i = 0; i < 256; ++i) {
        std::vector<std::string> folders;
        for (int f = 0; f < 32; ++f) {
            std::string path = "/home/alice/projects/" + std::to_string(i) + "/" + std::to_string(f) + "/";
            path.resize(512, 'd');
            folders.push_back(path);
        }
        records.push_back(ManagementRecordMetadata::make(ManagementRecordReference("ref-" + std::to_string(i)),
                                                         "VARIABLE_" + std::to_string(i),
                                                         ManagementRequestedScope::exactFolders(std::move(folders)), 1, 0));
    }
    handler_->respond = [records](const ManagementPreflightRequest& preflight) {
        return ManagementFinishedResponse::make(preflight.requestID, ManagementResponseCode::ok,
                                                ManagementFinishedPayload::list(records));
    };
    server().start();
    // What this judges is that the largest list arrives whole. Encoding it takes seconds in a
    // sanitized build on a busy machine, before the first byte is sent: the wait for that byte
    // has room for a machine three times slower than a quiet one.
    const UniqueFd socket = UnixSocket::connect(socketPath(), std::chrono::seconds(1),
                                                {.receive = std::chrono::seconds(30), .send = std::chrono::seconds(2)});
    const auto response = ManagementClient::exchange(socket, preflightFor(ManagementOperation::list()));
    EXPECT_EQ(response.payload.records(), records);
}

}  // namespace
}  // namespace hushwarden
