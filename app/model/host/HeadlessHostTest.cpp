// The headless host from its sealed test bundle: a team-signed model on a temporary home
// that opens both sockets, answers the agent socket and removes both at SIGTERM.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "core/ipc/AgentProtocol.h"
#include "core/ipc/UnixSocket.h"
#include "core/model/HushwardenPaths.h"
#include "tests/testkit/Processes.h"
#include "tests/testkit/TempHome.h"

namespace hushwarden {
namespace {

using testing::waitForOutput;

TEST(HeadlessHostTest, RunsTheModelWithBothServersAndStopsThemOnTermination) {
    if (!HUSHWARDEN_HOST_SIGNED) GTEST_SKIP() << "an unsigned build runs as the development preview, without sockets";
    testing::TempHome home;
    const HushwardenPaths::Layout layout(home.path());
    auto pipe = testing::makePipe();
    const std::string program = HUSHWARDEN_HOST_IN_BUNDLE;
    const std::string homePath = home.path();

    auto host = testing::ForkedChild::start([&] {
        ::dup2(pipe.write.get(), STDOUT_FILENO);
        pipe.read.reset();
        pipe.write.reset();
        ::execl(program.c_str(), program.c_str(), "--home", homePath.c_str(), "--authentication", "deny",
                "--session", "unlocked", static_cast<char*>(nullptr));
        return 127;
    });
    pipe.write.reset();

    std::string output;
    ASSERT_TRUE(waitForOutput(pipe.read, output, "Ready for approved local shells", std::chrono::seconds(60)))
        << output;
    EXPECT_TRUE(std::filesystem::exists(layout.agentSocketPath()));
    EXPECT_TRUE(std::filesystem::exists(layout.managementSocketPath()));

    // This test program is not the signed helper: the agent refuses it by name.
    const auto socket = UnixSocket::connect(layout.agentSocketPath(), std::chrono::milliseconds(500));
    AgentRequest ping;
    ping.command = AgentCommand::ping;
    ping.claimedShellPID = static_cast<std::int32_t>(::getppid());
    AgentProtocol::sendRequest(socket, ping);
    const auto answer = AgentProtocol::receiveResponse(socket);
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.message, std::optional<std::string>("The command-line helper signature did not match this app."));

    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    EXPECT_EQ(host.wait(), std::optional<int>(0));
    EXPECT_FALSE(std::filesystem::exists(layout.agentSocketPath()));
    EXPECT_FALSE(std::filesystem::exists(layout.managementSocketPath()));
}

}  // namespace
}  // namespace hushwarden
