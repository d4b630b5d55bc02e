// The helper's attempts on a clock of the test's own: which failures it repeats, how long
// it waits, when it starts the application and which error it reports.
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/ipc/UnixSocket.h"
#include "core/ipc/WireProtocol.h"
#include "tests/testkit/TempDirectory.h"
#include "tools/hush-warden-shell-helper/ShellExportCommand.h"
#include "tools/testing/FakeClientServices.h"

namespace hushwarden {
namespace {

using namespace std::chrono_literals;

// A listener that serves a fixed number of connections the way the test says: read the
// request, then answer with a frame or just close. Given a time, it first says that it asks
// the person and answers that long after.
class OneShotAgent {
public:
    OneShotAgent(const std::string& path, std::optional<AgentResponse> answer,
                 std::optional<std::chrono::milliseconds> askingPerson = std::nullopt)
        : path_(path) {
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const UnixSocketAddress address = UnixSocketAddress::forPath(path);
        EXPECT_EQ(::bind(listener_.get(), address.data(), address.length()), 0);
        EXPECT_EQ(::listen(listener_.get(), 4), 0);
        thread_ = std::thread([this, answer = std::move(answer), askingPerson]() mutable {
            const UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection.valid()) return;
            try {
                (void)AgentProtocol::receiveRequest(connection);
                ++requests;
                if (askingPerson) {
                    WireProtocol::sendFrame(connection, {});
                    std::this_thread::sleep_for(*askingPerson);
                }
                if (answer) WireProtocol::sendFrame(connection, AgentProtocol::encodeResponse(*answer).expose());
            } catch (...) {
            }
        });
    }
    ~OneShotAgent() {
        ::shutdown(listener_.get(), SHUT_RDWR);
        thread_.join();
    }
    std::atomic<int> requests{0};

private:
    std::string path_;
    UniqueFd listener_;
    std::thread thread_;
};

class ShellExportSchedule : public ::testing::Test {
protected:
    AgentResponse request(bool peerAccepted, ClientClock& clock,
                          ShellExportCommand::DataFolders folders = {}) {
        testing::ScriptedPeerCheck peerCheck(peerAccepted);
        ShellExportCommand command(socketPath_, ClientServices{clock, launcher_, peerCheck}, std::move(folders));
        struct Count {
            int& target;
            testing::ScriptedPeerCheck& check;
            ~Count() { target = check.checks; }
        } count{checks_, peerCheck};
        return command.requestShellExport(ShellReleasePhase::startup, {});
    }

    static std::string messageOf(const std::function<void()>& body) {
        try {
            body();
        } catch (const HushwardenError& error) {
            return error.what();
        }
        return "<no error>";
    }

    testing::TempDirectory directory_;
    std::string socketPath_ = directory_ / "agent.sock";
    testing::CountingLauncher launcher_;
    int checks_ = 0;
};

const std::vector<std::chrono::milliseconds> kSchedule{100ms, 200ms, 400ms, 500ms, 500ms, 500ms, 500ms, 500ms, 500ms,
                                                       500ms, 500ms, 500ms, 500ms, 500ms, 500ms, 500ms, 500ms};
const std::string kUnavailable =
    "Hushwarden's local agent is unavailable. Open the intended Hushwarden app and resolve its status. If multiple "
    "copies exist, keep only that app open and reinstall Shell Integration from it before opening a new shell.";

TEST_F(ShellExportSchedule, noApplicationMeansEighteenAttemptsSeventeenWaitsAndOneStart) {
    testing::FakeClientClock clock;
    EXPECT_EQ(messageOf([&] { (void)request(true, clock); }), kUnavailable);
    EXPECT_EQ(clock.waits, kSchedule);
    EXPECT_EQ(launcher_.launches, 1);
}

TEST_F(ShellExportSchedule, anImpostorIsReportedOverLaterSocketErrors) {
    OneShotAgent agent(socketPath_, std::nullopt);  // one connection, then nobody listens
    testing::FakeClientClock clock;
    EXPECT_EQ(messageOf([&] { (void)request(false, clock); }),
              "Shell access was denied: the local agent is not the signed Hushwarden app");
    EXPECT_EQ(agent.requests, 0);
    EXPECT_EQ(clock.waits, kSchedule);
}

TEST_F(ShellExportSchedule, aFailureAfterTheRequestWasSentIsFinal) {
    OneShotAgent agent(socketPath_, std::nullopt);  // reads the request, then closes
    testing::FakeClientClock clock;
    EXPECT_EQ(messageOf([&] { (void)request(true, clock); }), kUnavailable);
    EXPECT_EQ(agent.requests, 1);
    EXPECT_EQ(checks_, 1);
    EXPECT_TRUE(clock.waits.empty());
    EXPECT_EQ(launcher_.launches, 0);
}

TEST_F(ShellExportSchedule, aBusyRefusalIsAnAnswerAndIsNotRepeated) {
    OneShotAgent agent(socketPath_, AgentResponse::refusal("Another protected operation is in progress."));
    testing::FakeClientClock clock;
    const AgentResponse response = request(true, clock);
    EXPECT_FALSE(response.success);
    EXPECT_EQ(response.message, "Another protected operation is in progress.");
    EXPECT_EQ(checks_, 1);
    EXPECT_TRUE(clock.waits.empty());
}

TEST_F(ShellExportSchedule, theWholeWaitIsCapped) {
    // Every attempt as slow as one that takes 20 s: no attempt starts after about 130 s
    // (the clock's last 20 s are the attempt that found no time left).
    testing::FakeClientClock clock(20s);
    EXPECT_EQ(messageOf([&] { (void)request(true, clock); }), kUnavailable);
    EXPECT_LE(clock.elapsed() - 20s, 130s);
    EXPECT_LT(clock.waits.size(), kSchedule.size());
}

// A clock that moves on by a fixed step at every look, as if each step of the helper took that
// long.
class SteppingClock final : public ClientClock {
public:
    explicit SteppingClock(std::chrono::milliseconds step) : step_(step) {}
    std::chrono::steady_clock::time_point now() override { return std::exchange(now_, now_ + step_); }
    void sleep(std::chrono::milliseconds duration) override { now_ += duration; }

private:
    std::chrono::milliseconds step_;
    std::chrono::steady_clock::time_point now_{};
};

// Told that the person is being asked, the helper waits for them, and for the answer behind
// the word; yet no longer than it would have waited for an answer without the word, counted
// from its request. A word that came when that time was up leaves the answer a moment, not
// a whole receive time-out, and the attempt is final: the request is out. No answer after the
// word is said as what it is, a prompt not answered in time, not as an agent that is not there.
TEST_F(ShellExportSchedule, theWordThatThePersonIsAskedKeepsTheWaitForTheAnswerWithinItsBound) {
    const std::string late = "answered after the word";
    {
        OneShotAgent agent(socketPath_, AgentResponse::refusal(late), 2s);
        testing::FakeClientClock clock;
        EXPECT_EQ(request(true, clock).message, late);
    }
    ASSERT_EQ(::unlink(socketPath_.c_str()), 0);
    // 50 s at every look: the request goes out with 80 s left for its answer, and the word
    // is read 100 s after that (by then the helper has said that it waits: by this clock the
    // application was slow before its word).
    OneShotAgent agent(socketPath_, AgentResponse::refusal(late), 2s);
    SteppingClock clock(50s);
    EXPECT_EQ(messageOf([&] { (void)request(true, clock); }),
              HushwardenError::unauthorized(ShellExportCommand::promptNotAnswered).what());
    EXPECT_EQ(agent.requests, 1);
    EXPECT_EQ(launcher_.launches, 0);
}

// The application ends at its prompt (killed, or crashed) with time left for the answer: the
// connection closes after the word, and the terminal is not told that a prompt went unanswered.
TEST_F(ShellExportSchedule, aConnectionThatEndsAfterTheWordIsNoUnansweredPrompt) {
    OneShotAgent agent(socketPath_, std::nullopt, 0ms);
    testing::FakeClientClock clock;
    const std::string said = messageOf([&] { (void)request(true, clock); });
    EXPECT_NE(said, HushwardenError::unauthorized(ShellExportCommand::promptNotAnswered).what());
    EXPECT_EQ(said, kUnavailable);
    EXPECT_EQ(agent.requests, 1);
}

// A copy started while the support folder is open to others cannot tell whether it is the only
// one and would only put its alert over the copy already there: the helper starts none, and
// waits as it would have. Another folder open starts the application as before.
TEST_F(ShellExportSchedule, startsNoCopyWhileTheSupportFolderIsOpenToOthers) {
    const std::string support = directory_ / "Hushwarden";
    testing::makeDirectory(support, 0700);
    testing::makeDirectory(support + "/com.hushwarden.app", 0700);
    ASSERT_EQ(::chmod(support.c_str(), 0755), 0);
    testing::FakeClientClock clock;
    EXPECT_EQ(messageOf([&] { (void)request(true, clock, {support, directory_.path()}); }), kUnavailable);
    EXPECT_EQ(launcher_.launches, 0);
    EXPECT_EQ(clock.waits, kSchedule);
    ASSERT_EQ(::chmod(support.c_str(), 0700), 0);
    ASSERT_EQ(::chmod((support + "/com.hushwarden.app").c_str(), 0777), 0);
    testing::FakeClientClock again;
    EXPECT_EQ(messageOf([&] { (void)request(true, again, {support, directory_.path()}); }), kUnavailable);
    EXPECT_EQ(launcher_.launches, 1);
}

}  // namespace
}  // namespace hushwarden
