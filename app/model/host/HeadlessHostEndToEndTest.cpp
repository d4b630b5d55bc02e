// The headless host as a whole process on a temporary home: it installs the shell
// integration of its own sealed bundle into the home, then opens its sockets, and a
// program that is not the installed tool under an approved terminal is turned away.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "core/ipc/ManagementClient.h"
#include "core/ipc/UnixSocket.h"
#include "core/model/HushwardenPaths.h"
#include "tests/testkit/Processes.h"
#include "tests/testkit/TempHome.h"

namespace hushwarden {
namespace {

using testing::waitForOutput;

std::string contentsOf(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(HeadlessHostEndToEndTest, InstallsItsBundlesShellIntegrationAndServesOnlyTheInstalledTool) {
    if (!HUSHWARDEN_HOST_SIGNED) GTEST_SKIP() << "an unsigned build runs as the development preview, without sockets";
    testing::TempHome home;
    const HushwardenPaths::Layout layout(home.path());
    auto output = testing::makePipe();
    auto input = testing::makePipe();
    const std::string program = HUSHWARDEN_HOST_IN_BUNDLE;
    const std::string homePath = home.path();

    auto host = testing::ForkedChild::start([&] {
        ::dup2(output.write.get(), STDOUT_FILENO);
        ::dup2(input.read.get(), STDIN_FILENO);
        output.read.reset();
        output.write.reset();
        input.read.reset();
        input.write.reset();
        ::unsetenv("ZDOTDIR");  // the startup file is the home's own .zshrc
        ::execl(program.c_str(), program.c_str(), "--home", homePath.c_str(), "--authentication", "approve",
                "--session", "unlocked", "--shell-integration", "install", "--sheet", "stdin",
                static_cast<char*>(nullptr));
        return 127;
    });
    output.write.reset();
    input.read.reset();

    std::string seen;
    ASSERT_TRUE(waitForOutput(output.read, seen, "(listening)", std::chrono::seconds(60))) << seen;
    EXPECT_NE(seen.find("status: Shell integration installed"), std::string::npos) << seen;
    for (const auto& path : {layout.installedShellHelperPath(), layout.installedCommandLineToolPath(),
                             layout.installedZshPluginPath(), layout.installationManifestPath()}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(path)) << path;
    }
    EXPECT_NE(contentsOf(home.path() + "/.zshrc").find("hush-warden.plugin.zsh"), std::string::npos);

    // This test program is neither the installed tool nor run by an approved terminal's
    // zsh: the connection is closed before a byte of the request is read.
    const auto socket = UnixSocket::connect(layout.managementSocketPath(), std::chrono::milliseconds(500));
    EXPECT_ANY_THROW((void)ManagementClient::exchange(
        socket, ManagementPreflightRequest::make(Uuid::random(), ManagementOperation::list())));
    EXPECT_EQ(seen.find("sheet:"), std::string::npos);

    ASSERT_EQ(::kill(host.pid(), SIGTERM), 0);
    EXPECT_EQ(host.wait(), std::optional<int>(0));
    EXPECT_FALSE(std::filesystem::exists(layout.managementSocketPath()));
}

}  // namespace
}  // namespace hushwarden
