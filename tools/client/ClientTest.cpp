// The client code both programs share: the loaded crypto against the linked one, the
// signed-application check with its cache file, the escaping of text for the terminal,
// and the start of the application with nothing of the caller passed on.
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/authorization/testing/ProcessTree.h"
#include "core/model/ApplicationInstanceLock.h"
#include "platform/crypto/P256.h"
#include "platform/crypto/Sha256.h"
#include "tests/testkit/Processes.h"
#include "tests/testkit/TempDirectory.h"
#include "tools/client/ApplicationLauncher.h"
#include "tools/client/LoadedCrypto.h"
#include "tools/client/RunningApplication.h"
#include "tools/client/SignedApplicationCheck.h"
#include "tools/client/TerminalText.h"
#include "tools/testing/CliProcesses.h"

namespace hushwarden {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::span<const unsigned char> bytesOf(std::string_view text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The wait ends as soon as the file is there; its limit is for a machine busy enough that a
// bus or a program started by one takes many seconds to come up.
bool waitForFile(const std::string& path, std::chrono::milliseconds limit = 60s) {
    return testing::waitForPath(path, limit);
}

TEST(LoadedCrypto, agreesWithTheLinkedCrypto) {
    const std::unique_ptr<LoadedCrypto> crypto = LoadedCrypto::load();
    ASSERT_NE(crypto, nullptr);
    const std::string message = R"({"cdhash":"00","identifier":"com.hushwarden.app"})";
    EXPECT_EQ(crypto->sha256(bytesOf(message)), Sha256::hash(bytesOf(message)));

    const P256PrivateKey key = P256PrivateKey::generate();
    const P256PrivateKey other = P256PrivateKey::generate();
    const P256PublicKeyBytes keyBytes = key.publicKey().x963();
    const P256PublicKeyBytes otherBytes = other.publicKey().x963();
    // Many signatures, so r and s with a high first bit and with leading zero bytes occur.
    for (int i = 0; i < 64; ++i) {
        const std::string signed_ = message + std::to_string(i);
        P256Signature signature = key.sign(bytesOf(signed_));
        EXPECT_TRUE(crypto->verifyP256(keyBytes, bytesOf(signed_), signature));
        EXPECT_FALSE(crypto->verifyP256(otherBytes, bytesOf(signed_), signature));
        EXPECT_FALSE(crypto->verifyP256(keyBytes, bytesOf(signed_ + " "), signature));
        signature[40] ^= 1;
        EXPECT_FALSE(crypto->verifyP256(keyBytes, bytesOf(signed_), signature));
    }
}

class SignedApplication : public ::testing::Test {
protected:
    void SetUp() override {
        cacheFolder_ = directory_ / "cache";
        fs::create_directories(cacheFolder_);
        ::chmod(cacheFolder_.c_str(), 0700);
    }
    [[nodiscard]] UniqueFd open(const std::string& path) const {
        return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    }
    [[nodiscard]] SignedApplicationCheck check() const {
        const P256PublicKeyBytes keyBytes = team_.publicKey().x963();
        return SignedApplicationCheck(keyBytes, cacheFolder_);
    }

    testing::TempDirectory directory_;
    std::string cacheFolder_;
    const P256PrivateKey team_ = P256PrivateKey::generate();
    const P256PrivateKey otherTeam_ = P256PrivateKey::generate();
};

TEST_F(SignedApplication, acceptsOnlyTheApplicationOfTheTeam) {
    const std::string probe = testing::probeProgramPath();
    struct Case {
        const char* name;
        std::string identifier;
        const P256PrivateKey* key;
        bool alter;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"the application", "com.hushwarden.app", &team_, false, true},
        {"another program of the team", "com.hushwarden.Hushwarden.cli", &team_, false, false},
        {"another team", "com.hushwarden.app", &otherTeam_, false, false},
        {"altered after signing", "com.hushwarden.app", &team_, true, false},
        {"unsigned", "", nullptr, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = directory_ / (std::string("program-") + c.name);
        testing::installProgram(probe, path, c.identifier, c.key);
        if (c.alter) testing::alterMarkerByte(path);
        SignedApplicationCheck files = check();
        EXPECT_EQ(files.isSignedApplication(open(path)), c.accepted);
        EXPECT_EQ(files.lastAnswer(), SignedApplicationCheck::Answer::verification);
    }
    // No trusted team (an unsigned build): nothing passes.
    SignedApplicationCheck none({}, cacheFolder_);
    EXPECT_FALSE(none.isSignedApplication(open(directory_ / "program-the application")));
}

TEST_F(SignedApplication, aLaterRunTakesItsAnswerFromTheCacheFileUntilTheFileChanges) {
    const std::string path = directory_ / "Hushwarden";
    testing::installProgram(testing::probeProgramPath(), path, "com.hushwarden.app", &team_);
    // Versions younger than a second are never cached (file times are coarse). Real time
    // on purpose: the check and its cache file read the system's clock, as the helper does.
    std::this_thread::sleep_for(1100ms);
    {
        SignedApplicationCheck first = check();
        EXPECT_TRUE(first.isSignedApplication(open(path)));
        EXPECT_EQ(first.lastAnswer(), SignedApplicationCheck::Answer::verification);
    }
    SignedApplicationCheck second = check();  // reads the file the first one wrote
    EXPECT_TRUE(second.isSignedApplication(open(path)));
    EXPECT_EQ(second.lastAnswer(), SignedApplicationCheck::Answer::cache);

    // The cached answer names the key that verified it: a build of another team does not
    // take it.
    const P256PublicKeyBytes otherKey = otherTeam_.publicKey().x963();
    SignedApplicationCheck otherBuild(otherKey, cacheFolder_);
    EXPECT_FALSE(otherBuild.isSignedApplication(open(path)));

    testing::alterMarkerByte(path);
    SignedApplicationCheck third = check();
    EXPECT_FALSE(third.isSignedApplication(open(path)));
    EXPECT_EQ(third.lastAnswer(), SignedApplicationCheck::Answer::verification);
}

// Hushwarden runs only when the program holding its single-instance lock is the signed
// application of this user: any other program can lock the file as well. Each holder takes
// the lock with flock(1) and, keeping its pid, becomes the program, which then waits on a
// socket of the test so that the look happens while it holds the lock.
TEST_F(SignedApplication, onlyTheSignedApplicationHoldingTheLockIsHushwardenRunning) {
    const std::string probe = testing::probeProgramPath();
    const std::string support = directory_ / "support";
    fs::create_directories(support);
    ::chmod(support.c_str(), 0700);
    const std::string lockFile = support + "/" + std::string(ApplicationInstanceLock::lockFileName());
    ASSERT_TRUE(UniqueFd(::open(lockFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)).valid());
    SignedApplicationCheck files = check();
    EXPECT_FALSE(signedApplicationHoldsInstanceLock(support, files)) << "nobody holds it";

    struct Case {
        const char* name;
        std::string identifier;
        const P256PrivateKey* key;
        bool running;
    };
    const std::vector<Case> cases{
        {"the application", "com.hushwarden.app", &team_, true},
        {"another program of the team", "com.hushwarden.Hushwarden.cli", &team_, false},
        {"another team's application", "com.hushwarden.app", &otherTeam_, false},
        {"an unsigned program", "", nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string program = directory_ / (std::string("holder-") + c.name);
        testing::installProgram(probe, program, c.identifier, c.key);
        testing::AgentListener listener(directory_ / "holder.sock");
        testing::ChildProcess holder({"/usr/bin/flock", "-F", lockFile, program, "connect", listener.path()});
        const auto connection = listener.accept(60'000);
        ASSERT_TRUE(connection.has_value());
        const ApplicationInstanceLockHolders holders = ApplicationInstanceLock::holders(support);
        ASSERT_EQ(holders.processes.size(), 1u);
        ASSERT_EQ(holders.processes[0].pid, holder.pid());
        EXPECT_EQ(signedApplicationHoldsInstanceLock(support, files), c.running);
    }

    // The kernel's list of locks names the process that took the lock. Here that process
    // lets go of its descriptor, leaving the lock to a child it forked, and then becomes the
    // signed application, as a copy of another home that got the pid later would be: it
    // holds no lock on this file, so Hushwarden does not run here.
    const std::string application = directory_ / "holder-the application";
    testing::AgentListener listener(directory_ / "taker.sock");
    // Made before the fork: a child of a process with threads allocates nothing, since another
    // thread may have held the allocator's lock at the fork.
    const std::string path = listener.path();
    testing::ForkedChild taker = testing::ForkedChild::start([&] {
        UniqueFd locked(::open(lockFile.c_str(), O_RDWR | O_CLOEXEC));
        // Waits for it: the kernel may still list the last holder's lock for a moment after
        // that process was reaped (another process looking into its descriptors then drops
        // the file's last reference), and the test's limit ends a wait that never ends.
        if (!locked.valid() || ::flock(locked.get(), LOCK_EX) != 0) return 1;
        const pid_t keeper = ::fork();
        if (keeper == 0) {
            // Goes with the taker, whose thread it dies with.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (;;) ::pause();
        }
        if (keeper < 0) return 1;
        locked.reset();
        ::execl(application.c_str(), application.c_str(), "connect", path.c_str(), static_cast<char*>(nullptr));
        return 127;
    });
    // Kept open: the application runs until its connection closes, and with it the keeper.
    const auto connection = listener.accept(60'000);
    ASSERT_TRUE(connection.has_value()) << "the taker runs the signed application";
    const ApplicationInstanceLockHolders holders = ApplicationInstanceLock::holders(support);
    EXPECT_TRUE(holders.held);
    ASSERT_EQ(holders.processes.size(), 1u);
    EXPECT_NE(holders.processes[0].pid, taker.pid());
    EXPECT_FALSE(signedApplicationHoldsInstanceLock(support, files));
}

TEST(TerminalText, escapesWhatCouldDriveTheTerminal) {
    const std::vector<std::pair<std::string, std::string>> table{
        {"/home/user/project", "/home/user/project"},
        {"/srv/caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC", "/srv/caf\xC3\xA9/\xE6\x97\xA5\xE6\x9C\xAC"},
        {"a\x1b[31mb", "a\\x1B[31mb"},
        {"tab\there\nline", "tab\\x09here\\x0Aline"},
        {"del\x7f", "del\\x7F"},
        {"csi\xC2\x9B" "2J", "csi\\x9B2J"},
        {"rlo\xE2\x80\xAE" "txt", "rlo\\u202Etxt"},
        {"isolate\xE2\x81\xA6x\xE2\x81\xA9", "isolate\\u2066x\\u2069"},
        {"zero\xE2\x80\x8Bwidth\xEF\xBB\xBF", "zero\\u200Bwidth\\uFEFF"},
        {"tag\xF3\xA0\x80\x81", "tag\\U000E0001"},
        {"bad\xFF\xC3", "bad\\xFF\\xC3"},
        {"overlong\xC0\xAF", "overlong\\xC0\\xAF"},
        {"back\\slash", "back\\\\slash"},
    };
    for (const auto& [in, out] : table) EXPECT_EQ(terminalSafeText(in), out) << ::testing::PrintToString(in);
}

TEST(ApplicationLauncher, readsOnlyAnAbsoluteProgramFromTheServiceFile) {
    const std::string head = "[D-BUS Service]\nName=com.hushwarden.app\n";
    const std::vector<std::pair<std::string, std::optional<std::string>>> table{
        {head + "Exec=\"/opt/My Apps/Hushwarden\" --background\n", "/opt/My Apps/Hushwarden"},
        {head + "Exec=/opt/Hushwarden.app/Contents/bin/Hushwarden --background\n",
         "/opt/Hushwarden.app/Contents/bin/Hushwarden"},
        {"[D-BUS Service]\r\nExec=\"/opt/x\" --background\r\n", "/opt/x"},
        {head + "Exec=\"/opt/a\\\\$b/100%/\\\\\"q\\\\\"\"\n", "/opt/a$b/100%/\"q\""},
        {head + "Exec=Hushwarden --background\n", std::nullopt},
        {"Exec=\"/opt/x\"\n", std::nullopt},
        {head, std::nullopt},
        {head + "Exec=\"/opt/x --background\n", std::nullopt},
        {head + "[Other]\nExec=/opt/x\n", std::nullopt},
        {head + "Exec=/opt/x;/bin/sh\n", std::nullopt},
    };
    for (const auto& [text, program] : table) {
        EXPECT_EQ(SystemApplicationLauncher::executableOfServiceFile(text), program) << text;
    }
}

TEST(ApplicationLauncher, passesOnOnlyTheSessionVariables) {
    const char* environment[] = {"SECRET_TOKEN=released value", "DISPLAY=:1", "HOME=/elsewhere",
                                 "PATH=/tmp/evil:/usr/bin", "LD_PRELOAD=/tmp/evil.so", "LANG=C.UTF-8",
                                 "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1/bus", nullptr};
    const std::vector<std::string> scrubbed = SystemApplicationLauncher::scrubbedEnvironment(environment, "/home/me");
    const auto has = [&](const std::string& entry) {
        return std::find(scrubbed.begin(), scrubbed.end(), entry) != scrubbed.end();
    };
    EXPECT_TRUE(has("DISPLAY=:1"));
    EXPECT_TRUE(has("LANG=C.UTF-8"));
    EXPECT_TRUE(has("DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1/bus"));
    EXPECT_TRUE(has("HOME=/home/me"));
    EXPECT_TRUE(has("PATH=/usr/local/bin:/usr/bin:/bin"));
    for (const std::string& entry : scrubbed) {
        EXPECT_FALSE(entry.starts_with("SECRET_TOKEN=") || entry.starts_with("LD_PRELOAD=") ||
                     entry == "HOME=/elsewhere" || entry == "PATH=/tmp/evil:/usr/bin")
            << entry;
    }
}

class LaunchingTheApplication : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = directory_ / "home";
        services_ = home_ + "/.local/share/dbus-1/services";
        fs::create_directories(services_);
        fs::create_directories(directory_ / "app");
        program_ = directory_ / "app/Hushwarden";
        launched_ = directory_ / "app/launched.txt";
    }
    void writeServiceFile(const std::string& program) const {
        const std::string path = services_ + "/com.hushwarden.app.service";
        std::ofstream(path) << "[D-BUS Service]\nName=com.hushwarden.app\nExec=" << program << " --background\n";
        ::chmod(path.c_str(), 0644);
    }
    [[nodiscard]] SystemApplicationLauncher launcher(const char* const* environment) const {
        const P256PublicKeyBytes keyBytes = team_.publicKey().x963();
        return SystemApplicationLauncher(HushwardenPaths::Layout(home_), SignedApplicationCheck(keyBytes, std::nullopt),
                                         {.environment = environment});
    }

    testing::TempDirectory directory_;
    std::string home_;
    std::string services_;
    std::string program_;
    std::string launched_;
    const P256PrivateKey team_ = P256PrivateKey::generate();
};

TEST_F(LaunchingTheApplication, withoutABusStartsTheVerifiedProgramWithNothingOfTheCaller) {
    testing::installProgram(HUSHWARDEN_LAUNCH_RECORDER, program_, "com.hushwarden.app", &team_);
    writeServiceFile(program_);
    // What a shell could pass on: a released value, a folder, a descriptor, an ignored and
    // a blocked signal.
    const char* environment[] = {"SECRET_TOKEN=released value", "LANG=C.UTF-8", nullptr};
    const UniqueFd inherited(::open("/dev/null", O_RDONLY));  // not close-on-exec
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    ::sigaction(SIGHUP, &ignore, &previous);
    sigset_t blocked, before;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &before);

    SystemApplicationLauncher start = launcher(environment);
    const bool started = start.startExecutableDetached();
    ::sigaction(SIGHUP, &previous, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);

    ASSERT_TRUE(started);
    ASSERT_TRUE(waitForFile(launched_));
    const std::string record = readFile(launched_);
    EXPECT_NE(record.find("arg --background\n"), std::string::npos) << record;
    EXPECT_EQ(record.find("SECRET_TOKEN"), std::string::npos) << record;
    EXPECT_NE(record.find("env LANG=C.UTF-8\n"), std::string::npos) << record;
    EXPECT_NE(record.find("env HOME=" + home_ + "\n"), std::string::npos) << record;
    EXPECT_NE(record.find("cwd /\n"), std::string::npos) << record;
    EXPECT_NE(record.find("fd 0\nfd 1\nfd 2\n"), std::string::npos) << record;
    EXPECT_EQ(record.find("fd 3"), std::string::npos) << record;
    EXPECT_NE(record.find("SigIgn:\t0000000000000000\n"), std::string::npos) << record;
    EXPECT_NE(record.find("SigBlk:\t0000000000000000\n"), std::string::npos) << record;
    EXPECT_EQ(record.find("sid " + std::to_string(::getsid(0)) + "\n"), std::string::npos) << record;
}

TEST_F(LaunchingTheApplication, withoutABusStartsNothingThatIsNotTheSignedApplication) {
    testing::installProgram(HUSHWARDEN_LAUNCH_RECORDER, program_, "com.hushwarden.Hushwarden.cli", &team_);
    writeServiceFile(program_);
    const char* environment[] = {nullptr};
    SystemApplicationLauncher start = launcher(environment);
    // Whatever the launcher starts, its detached grandchild included, becomes a child of
    // this process when orphaned: with no child left to wait for, nothing was started.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    EXPECT_FALSE(start.startExecutableDetached());
    start.launchApplication();
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_FALSE(fs::exists(launched_));
}

TEST_F(LaunchingTheApplication, asksTheSessionBusToStartTheApplicationByName) {
    // A private bus whose only service is the application's, as its service file names it.
    testing::installProgram(HUSHWARDEN_LAUNCH_RECORDER, program_);
    writeServiceFile(program_);
    const std::string busSocket = directory_ / "bus";
    const std::string config = directory_ / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:path="
                          << busSocket << "</listen><servicedir>" << services_
                          << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    testing::ChildProcess bus({"/usr/bin/dbus-daemon", "--config-file=" + config, "--nofork"});
    ASSERT_TRUE(waitForFile(busSocket));
    const std::string address = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + busSocket;
    const char* environment[] = {address.c_str(), "SECRET_TOKEN=released value", nullptr};
    SystemApplicationLauncher start = launcher(environment);
    EXPECT_TRUE(start.activateOverBus());
    ASSERT_TRUE(waitForFile(launched_));
    const std::string record = readFile(launched_);
    EXPECT_NE(record.find("arg --background\n"), std::string::npos) << record;
    EXPECT_EQ(record.find("SECRET_TOKEN"), std::string::npos) << record;
}

}  // namespace
}  // namespace hushwarden
