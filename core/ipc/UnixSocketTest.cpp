#include "core/ipc/UnixSocket.h"

#include <csignal>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <linux/sched.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/ipc/IpcTestSupport.h"
#include "platform/process/ProcessEntry.h"
#include "tests/testkit/Processes.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using namespace std::chrono_literals;
using testing::TempDirectory;

// A socket path of exactly `length` bytes below `base`, its folders created.
std::string socketPathOfLength(const std::string& base, std::size_t length) {
    const std::string name = "/s.sock";
    std::string folder = base;
    while (folder.size() + name.size() < length) {
        std::size_t remaining = length - name.size() - folder.size();  // includes the "/"
        std::size_t component = std::min<std::size_t>(100, remaining - 1);
        if (remaining - 1 - component == 1) --component;  // never leave a lone "/" to fill
        folder += "/" + std::string(component, 'd');
        testing::makeDirectory(folder);
    }
    return folder + name;
}

std::string errorText(const std::function<void()>& action) {
    return testing::thrownMessage(testing::thrownHushwardenError(action)).value_or("(no error)");
}

TEST(UnixSocketAddress, RefusesPathsLinuxWouldReadAsAbstractOrRelative) {
    for (const char* path : {"", "agent.sock", "./agent.sock", "~/agent.sock"}) {
        EXPECT_EQ(errorText([&] { (void)UnixSocketAddress::forPath(path); }),
                  "Local agent error: socket path is not absolute")
            << '"' << path << '"';
        EXPECT_EQ(errorText([&] { (void)UnixSocket::connect(path, 500ms); }),
                  "Local agent error: socket path is not absolute");
    }
}

TEST(UnixSocketAddress, RefusesANameTooLongEvenThroughItsFolder) {
    const TempDirectory temp;
    const std::string path = temp / std::string(100, 'n');
    EXPECT_EQ(errorText([&] { (void)UnixSocketAddress::forPath(path); }), "Local agent error: socket path is too long");
}

// 107 bytes still fit an address; 108 and a 200-byte home go through the folder.
class SocketPathLength : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SocketPathLength, BindsAndConnects) {
    const TempDirectory temp;
    const std::string path = socketPathOfLength(temp.path(), GetParam());
    ASSERT_EQ(path.size(), GetParam());

    const UniqueFd listener = testing::listenAt(path);
    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));

    const UniqueFd client = UnixSocket::connect(path, 500ms);
    const UniqueFd server = testing::acceptFrom(listener);
    testing::writeRaw(client, "x");
    char received = 0;
    EXPECT_EQ(::read(server.get(), &received, 1), 1);
    EXPECT_EQ(received, 'x');
}

INSTANTIATE_TEST_SUITE_P(Lengths, SocketPathLength, ::testing::Values(107u, 108u, 200u),
                         [](const auto& paramInfo) { return "Bytes" + std::to_string(paramInfo.param); });

TEST(UnixSocketConnect, FailsAtOnceWhenNobodyListens) {
    const TempDirectory temp;
    const std::string stale = temp / "stale.sock";
    { const UniqueFd closed = testing::listenAt(stale); }

    const struct {
        std::string path;
        const char* message;
    } cases[] = {
        {temp / "missing.sock", "Local agent error: No such file or directory"},
        {stale, "Local agent error: Connection refused"},
    };
    for (const auto& c : cases) {
        std::string message;
        const auto elapsed = testing::timed([&] { message = errorText([&] { (void)UnixSocket::connect(c.path, 5s); }); });
        EXPECT_EQ(message, c.message);
        EXPECT_LT(elapsed, 1s) << "waited for the time limit instead of failing at once";
    }
}

TEST(UnixSocketConnect, FullBacklogIsRetriedUntilTheDeadline) {
    const TempDirectory temp;
    const std::string path = temp / "busy.sock";
    // A backlog of 0 holds one pending connection; Linux refuses the next with EAGAIN.
    const UniqueFd listener = testing::listenAt(path, 0);
    const UniqueFd first = UnixSocket::connect(path, 500ms);

    std::string message;
    auto elapsed = testing::timed([&] { message = errorText([&] { (void)UnixSocket::connect(path, 300ms); }); });
    EXPECT_EQ(message, "Local agent error: connection timed out");
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 2s);

    elapsed = testing::timed([&] { message = errorText([&] { (void)UnixSocket::connect(path, 0ms); }); });
    EXPECT_EQ(message, "Local agent error: connection timed out");
    EXPECT_LT(elapsed, 200ms);

    // Once the server drains its backlog, a waiting connect gets through. The pause is
    // real time on purpose: the connect must already be retrying when the backlog drains,
    // and nothing outside it shows that it is.
    std::thread drain([&] {
        std::this_thread::sleep_for(150ms);
        (void)testing::acceptFrom(listener);
    });
    elapsed = testing::timed([&] { EXPECT_TRUE(UnixSocket::connect(path, 3s).valid()); });
    drain.join();
    EXPECT_GE(elapsed, 100ms);
}

TEST(UnixSocketConnect, GivesABlockingSocketWithTheHelpersTimeouts) {
    const TempDirectory temp;
    const std::string path = temp / "agent.sock";
    const UniqueFd listener = testing::listenAt(path);
    const UniqueFd client = UnixSocket::connect(path, 500ms);

    EXPECT_EQ(::fcntl(client.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(client.get(), F_GETFD) & FD_CLOEXEC, 0);
    timeval receive{}, send{};
    socklen_t length = sizeof(timeval);
    ASSERT_EQ(::getsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &receive, &length), 0);
    ASSERT_EQ(::getsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &send, &length), 0);
    EXPECT_EQ(receive.tv_sec, 120);
    EXPECT_EQ(send.tv_sec, 5);

    UnixSocket::configure(client, 1500ms, std::nullopt);
    ASSERT_EQ(::getsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &receive, &length), 0);
    ASSERT_EQ(::getsockopt(client.get(), SOL_SOCKET, SO_SNDTIMEO, &send, &length), 0);
    EXPECT_EQ(receive.tv_sec, 1);
    EXPECT_EQ(receive.tv_usec, 500000);
    EXPECT_EQ(send.tv_sec, 5) << "an absent time-out stays as it was";
}

TEST(UnixSocketConnect, RefusesTimeoutsThatCannotBeKept) {
    const auto pair = testing::socketPair();
    // Zero would mean "no time-out at all" to the kernel.
    EXPECT_EQ(errorText([&] { UnixSocket::configure(pair.near, 0ms, std::nullopt); }),
              "Local agent error: invalid socket timeout");
    EXPECT_EQ(errorText([&] { UnixSocket::configure(pair.near, std::nullopt, -5ms); }),
              "Local agent error: invalid socket timeout");

    const TempDirectory temp;
    const std::string path = temp / "agent.sock";
    const UniqueFd listener = testing::listenAt(path);
    EXPECT_EQ(errorText([&] { (void)UnixSocket::connect(path, std::chrono::milliseconds::max()); }),
              "Local agent error: invalid connection timeout");
}

// ---- Peer identity ------------------------------------------------------------------

// Starts "sleep 60" as exactly `pid` through clone3's set_tid; -1 where this system does
// not let us choose pids (it needs CAP_SYS_ADMIN or CAP_CHECKPOINT_RESTORE).
pid_t spawnSleeperWithPid(pid_t pid) {
    pid_t wanted = pid;
    clone_args args{};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<std::uint64_t>(&wanted);
    args.set_tid_size = 1;
    const long cloned = ::syscall(SYS_clone3, &args, sizeof args);
    if (cloned == 0) {
        ::execl("/usr/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return cloned > 0 ? static_cast<pid_t>(cloned) : -1;
}


class PeerIdentity : public ::testing::TestWithParam<PidfdSource> {
protected:
    PeerIdentity() : path_(temp_ / "agent.sock"), listener_(testing::listenAt(path_)) {}

    // A child process that connects and exits at once; it has been reaped on return.
    UniqueFd connectionFromExitedChild(pid_t& childPid) {
        testing::ForkedChild child = testing::ForkedChild::start([&] {
            const UniqueFd client = UnixSocket::connect(path_, 2s);
            return 0;
        });
        childPid = child.pid();
        UniqueFd connection = testing::acceptFrom(listener_);
        EXPECT_EQ(child.wait(), 0);
        return connection;
    }

    TempDirectory temp_;
    std::string path_;
    UniqueFd listener_;
};

TEST_P(PeerIdentity, NamesTheConnectingProcess) {
    const UniqueFd client = UnixSocket::connect(path_, 500ms);
    const UniqueFd connection = testing::acceptFrom(listener_);

    const LocalPeer peer = UnixSocket::identifyPeer(connection, GetParam());
    EXPECT_EQ(peer.pid(), ::getpid());
    EXPECT_EQ(peer.userID(), ::getuid());
    EXPECT_TRUE(peer.isAlive());
    ASSERT_TRUE(peer.pidfd().valid());
    EXPECT_NE(::fcntl(peer.pidfd().get(), F_GETFD) & FD_CLOEXEC, 0);

    const auto entry = ProcessEntry::open(::getpid());
    ASSERT_TRUE(entry);
    const auto stat = entry->readStat();
    ASSERT_TRUE(stat);
    EXPECT_EQ(peer.instance(), instanceFromStat(*stat));

    // The client side sees the same kind of answer about its server.
    EXPECT_EQ(UnixSocket::peerCredentials(client), (PeerCredentials{::getpid(), ::getuid()}));
}

TEST_P(PeerIdentity, RefusesAPeerThatHasExited) {
    pid_t child = 0;
    const UniqueFd connection = connectionFromExitedChild(child);
    // SO_PEERCRED still reports the old pid; nothing may be said about it any more.
    EXPECT_EQ(UnixSocket::peerCredentials(connection).pid, child);
    EXPECT_EQ(errorText([&] { (void)UnixSocket::identifyPeer(connection, GetParam()); }),
              "Local agent error: could not identify the local peer");
}


// Another process of the same user takes the peer's pid, started before we look. Only
// the kernel's own reference to the peer (SO_PEERPIDFD) or the peer's socket (pidOpen,
// the path of kernels before 6.5) tells the two apart.
TEST_P(PeerIdentity, SeesThroughARecycledPid) {
    pid_t child = 0;
    const UniqueFd connection = connectionFromExitedChild(child);
    const pid_t successor = spawnSleeperWithPid(child);
    if (successor < 0) GTEST_SKIP() << "cannot choose pids here";
    EXPECT_EQ(errorText([&] { (void)UnixSocket::identifyPeer(connection, GetParam()); }),
              "Local agent error: could not identify the local peer");
    ::kill(successor, SIGKILL);
    ::waitpid(successor, nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(Sources, PeerIdentity, ::testing::Values(PidfdSource::peerSocket, PidfdSource::pidOpen),
                         [](const auto& paramInfo) {
                             return paramInfo.param == PidfdSource::peerSocket ? "PeerSocket" : "PidOpen";
                         });

}  // namespace
}  // namespace hushwarden
