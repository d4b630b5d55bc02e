#include "core/authorization/LinuxProcessInspector.h"

#include <chrono>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/authorization/testing/ProcessTree.h"
#include "tests/testkit/Processes.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

auto startTime(const ProcessInstanceIdentity& id) { return std::tuple(id.startTimeSeconds, id.startTimeMicroseconds); }

// A child that renames itself (comm) and then waits until the parent closes its pipe.
class WaitingChild {
public:
    explicit WaitingChild(const char* comm) : WaitingChild(comm, testing::makePipe(), testing::makePipe()) {}
    ~WaitingChild() { finish(); }

    [[nodiscard]] pid_t pid() const { return child_.pid(); }
    // Lets the child exit and waits until it has, without reaping it: it stays a zombie.
    void exitWithoutReaping() {
        release_.reset();
        siginfo_t info{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child_.pid()), &info, WEXITED | WNOWAIT), 0);
    }
    void finish() {
        release_.reset();
        (void)child_.wait();
    }

private:
    WaitingChild(const char* comm, testing::Pipe ready, testing::Pipe release)
        : child_(testing::ForkedChild::start([&] {
              ready.read.reset();
              release.write.reset();
              if (comm != nullptr) ::prctl(PR_SET_NAME, comm, 0, 0, 0);
              (void)testing::sendByte(ready.write, 'r');
              while (testing::receiveByte(release.read)) {
              }
              return 0;
          })),
          release_(std::move(release.write)) {
        if (!child_.started()) std::abort();
        ready.write.reset();
        EXPECT_EQ(testing::receiveByte(ready.read), 'r');
    }

    testing::ForkedChild child_;
    UniqueFd release_;
};

TEST(LinuxProcessInspector, IdentifiesThisProcessStablyAndSinceBoot) {
    const LinuxProcessInspector inspector;
    const auto self = inspector.instanceIdentity(::getpid());
    ASSERT_TRUE(self.has_value());
    EXPECT_EQ(self->pid, ::getpid());
    EXPECT_LT(self->startTimeMicroseconds, 1'000'000u);
    EXPECT_EQ(inspector.instanceIdentity(::getpid()), self);

    // Counted from boot, not from 1970: no later than now on the boot clock, and this
    // test program has not been running for a day.
    timespec boot{};
    ASSERT_EQ(::clock_gettime(CLOCK_BOOTTIME, &boot), 0);
    EXPECT_LE(self->startTimeSeconds, static_cast<std::uint64_t>(boot.tv_sec));
    EXPECT_GE(self->startTimeSeconds + 86'400, static_cast<std::uint64_t>(boot.tv_sec));
}

TEST(LinuxProcessInspector, IdentifiesAChildWhoseNameMimicsStatFields) {
    // The child chooses its own comm; a parser that stops at the first ')' would read
    // these digits as the following fields.
    WaitingChild child("x) 7 7 (y) 9");
    const LinuxProcessInspector inspector;
    const auto self = inspector.instanceIdentity(::getpid());
    const auto identity = inspector.instanceIdentity(child.pid());
    ASSERT_TRUE(self && identity);
    EXPECT_EQ(identity->pid, child.pid());
    EXPECT_NE(identity, self);
    EXPECT_GE(startTime(*identity), startTime(*self));
    const auto snapshot = inspector.snapshot(child.pid());
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->processName, "x) 7 7 (y) 9");
    EXPECT_EQ(snapshot->parentPID, ::getpid());
}

TEST(LinuxProcessInspector, GivesNothingForZombiesReapedAndImpossiblePids) {
    WaitingChild child(nullptr);
    const LinuxProcessInspector inspector;
    ASSERT_TRUE(inspector.instanceIdentity(child.pid()).has_value());
    const pid_t pid = child.pid();

    child.exitWithoutReaping();
    EXPECT_EQ(inspector.instanceIdentity(pid), std::nullopt) << "a zombie has no executable to vouch for";
    EXPECT_EQ(inspector.snapshot(pid), std::nullopt);
    child.finish();
    EXPECT_EQ(inspector.instanceIdentity(pid), std::nullopt);
    EXPECT_EQ(inspector.snapshot(pid), std::nullopt);

    for (std::int32_t impossible : {0, -1, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(inspector.instanceIdentity(impossible), std::nullopt) << impossible;
        EXPECT_EQ(inspector.snapshot(impossible), std::nullopt) << impossible;
    }
}

TEST(LinuxProcessInspector, SnapshotsThisUnsignedProcessWithoutCodeIdentity) {
    const LinuxProcessInspector inspector;
    const auto self = inspector.snapshot(::getpid());
    ASSERT_TRUE(self.has_value());
    char exe[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    struct stat here{};
    ASSERT_EQ(::stat(".", &here), 0);

    EXPECT_EQ(self->pid, ::getpid());
    EXPECT_EQ(self->parentPID, ::getppid());
    EXPECT_EQ(self->userID, ::geteuid());
    EXPECT_EQ(self->executablePath, exe);
    EXPECT_FALSE(self->isRestricted);
    EXPECT_EQ(self->bundleIdentifier, std::nullopt);
    EXPECT_EQ(self->signerKind, std::nullopt);
    EXPECT_EQ(self->designatedRequirement, std::nullopt);
    EXPECT_FALSE(self->isPlatformSigned);
    EXPECT_FALSE(self->satisfiesDesignatedRequirement);
    ASSERT_TRUE(self->currentDirectory.has_value());
    EXPECT_EQ(self->currentDirectory->inode, here.st_ino);
    EXPECT_EQ(self->currentDirectory->deviceID, here.st_dev);
    EXPECT_EQ(self->instance(), inspector.instanceIdentity(::getpid()));
}

// The platform program and the team-signed program both run for real.
class RunningPrograms : public ::testing::Test {
protected:
    void SetUp() override {
        signedProbe_ = directory_ / "terminal";
        testing::installProgram(testing::probeProgramPath(), signedProbe_, "org.hushwarden.test-terminal", &team_);
    }

    testing::TempDirectory directory_;
    const P256PrivateKey team_ = P256PrivateKey::generate();
    const CodeSignatureVerifier verifier_{testing::anchorsOf({&team_}), std::make_shared<VerificationCache>()};
    std::string signedProbe_;
};

TEST_F(RunningPrograms, ThePlatformZshHasItsCanonicalIdentity) {
    testing::ChildProcess zsh({"/usr/bin/zsh", "-f", "-c", "sleep 30; true"});
    ASSERT_TRUE(zsh.waitUntilRunning());
    const auto snapshot = LinuxProcessInspector(verifier_).snapshot(zsh.pid());
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->executablePath, "/usr/bin/zsh");
    EXPECT_EQ(snapshot->bundleIdentifier, "zsh");
    EXPECT_EQ(snapshot->signerKind, ApprovedTerminalSignerKind::platform);
    EXPECT_TRUE(snapshot->isPlatformSigned);
    EXPECT_EQ(snapshot->teamIdentifier, std::nullopt);
    const std::string text = R"(anchor platform and identifier "zsh")";
    EXPECT_EQ(snapshot->designatedRequirement, RequirementData(text.begin(), text.end()));
    EXPECT_TRUE(snapshot->satisfiesDesignatedRequirement);
    EXPECT_EQ(snapshot->processName, "zsh");
}

TEST_F(RunningPrograms, ATeamSignedProgramKeepsItsIdentityWhenItsFileIsRemoved) {
    testing::ChildProcess probe({signedProbe_, "wrap", "-", "/usr/bin/sleep", "30"});
    ASSERT_TRUE(probe.waitUntilRunning());
    const LinuxProcessInspector inspector(verifier_);
    const auto snapshot = inspector.snapshot(probe.pid());
    ASSERT_TRUE(snapshot.has_value());
    EXPECT_EQ(snapshot->executablePath, signedProbe_);
    EXPECT_EQ(snapshot->bundleIdentifier, "org.hushwarden.test-terminal");
    EXPECT_EQ(snapshot->teamIdentifier, teamIdentifierOf(team_.publicKey()));
    EXPECT_EQ(snapshot->signerKind, ApprovedTerminalSignerKind::developer);
    EXPECT_FALSE(snapshot->isPlatformSigned);

    // Replaced by an unsigned program under the same name: the process still runs the
    // signed file, and that is what is judged; its path is the one it was started from.
    ASSERT_EQ(::unlink(signedProbe_.c_str()), 0);
    testing::installProgram(testing::probeProgramPath(), signedProbe_);
    const auto replaced = inspector.snapshot(probe.pid());
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(replaced->executablePath, signedProbe_);
    EXPECT_EQ(replaced->bundleIdentifier, "org.hushwarden.test-terminal");

    EXPECT_EQ(LinuxProcessInspector().snapshot(probe.pid())->bundleIdentifier, std::nullopt)
        << "a team this build does not trust gives no identity";
}

// A request's later look at its processes takes a code identity established earlier in
// the request only while the process still runs the very file it was established on: an
// exec of another program is judged afresh, and what a process changes without an exec
// (its parent, its folder) is read anew at every look. The earlier judgement is planted
// with a marker identity, so each case shows whether it was taken up.
enum class Change { none, execsAnotherProgram, movesToAnotherFolder, isReparented };

struct LaterLookCase {
    const char* label;
    Change change;
    bool earlierJudgementTaken;
};

class LaterLook : public ::testing::TestWithParam<LaterLookCase> {
protected:
    // Each wait below may take up to 30 s: room for a machine many times slower than this
    // one, where each look, which reads the program's identity, takes long under a sanitizer.
    // Hands the shell a line once it reads its channel.
    static bool tell(const std::string& fifo) {
        return testing::eventually([&fifo] {
            const UniqueFd channel(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            return channel.valid() && ::write(channel.get(), "go\n", 3) == 3;
        });
    }
    // The fields a look may differ in, for a failure's message.
    static std::string described(const std::optional<ProcessSnapshot>& look) {
        if (!look) return "no process";
        return "parent " + std::to_string(look->parentPID) + ", user " + std::to_string(look->userID) +
               ", terminal " + std::to_string(look->terminalDevice) + ", " + look->executablePath + " (" +
               look->processName + "), in " + (look->currentDirectory ? look->currentDirectory->canonicalPath : "?") +
               ", identity " + (look->satisfiesDesignatedRequirement ? look->bundleIdentifier.value_or("?") : "none") +
               (look->isRestricted ? ", restricted" : "") + ", started " + std::to_string(look->startTimeSeconds) +
               "." + std::to_string(look->startTimeMicroseconds);
    }
    // Everything but the code identity.
    static ProcessSnapshot withoutCode(ProcessSnapshot snapshot) {
        snapshot.bundleIdentifier.reset();
        snapshot.teamIdentifier.reset();
        snapshot.signerKind.reset();
        snapshot.isPlatformSigned = false;
        snapshot.designatedRequirement.reset();
        snapshot.satisfiesDesignatedRequirement = false;
        return snapshot;
    }

    testing::TempDirectory directory_;
};

TEST_P(LaterLook, TakesAnEarlierJudgementOnlyForTheSameRunningFile) {
    const std::string fifo = directory_ / "channel";
    const std::string pidFile = directory_ / "child";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string wait = "read -r < " + testing::shellQuoted(fifo);
    // A second wait may open the pipe while the line that ended the first is still being
    // written, and then reads only its end: it waits again until a whole line comes.
    const std::string waitAgain = "until " + wait + "; do :; done";
    std::string script;
    switch (GetParam().change) {
    case Change::none: script = wait + "; " + waitAgain; break;
    case Change::execsAnotherProgram: script = wait + "; exec /usr/bin/sleep 30"; break;
    case Change::movesToAnotherFolder: script = wait + "; cd /; " + waitAgain; break;
    case Change::isReparented:
        // Disowned: no hangup from its shell as the shell ends.
        script = "/usr/bin/sleep 30 &! print $! > " + testing::shellQuoted(pidFile) + "; " + wait;
        break;
    }
    testing::ChildProcess zsh({"/usr/bin/zsh", "-f", "-c", script});
    ASSERT_TRUE(zsh.waitUntilRunning());
    pid_t target = zsh.pid();
    if (GetParam().change == Change::isReparented) {
        std::string named;
        ASSERT_TRUE(testing::eventually([&] {
            named = testing::readFile(pidFile);
            return !named.empty() && named.back() == '\n';
        }));
        target = std::stoi(named);
    }
    const LinuxProcessInspector fresh;
    // The exe link changes early in an exec and the process's name later: the first look
    // waits for both, so it sees the program itself and not the moment between.
    const bool reparented = GetParam().change == Change::isReparented;
    ASSERT_TRUE(testing::eventually([&] {
        const auto started = fresh.snapshot(target);
        return started && started->executablePath == (reparented ? "/usr/bin/sleep" : "/usr/bin/zsh") &&
               started->processName == (reparented ? "sleep" : "zsh");
    })) << "the program never finished starting";
    // The orphan is ours to end; its start time proves it is still the same process.
    const auto targetInstance = fresh.instanceIdentity(target);
    struct EndOrphan {
        pid_t pid;
        std::optional<ProcessInstanceIdentity> instance;
        bool orphan;
        ~EndOrphan() {
            if (orphan && instance && LinuxProcessInspector().instanceIdentity(pid) == instance) ::kill(pid, SIGKILL);
        }
    } endOrphan{target, targetInstance, reparented};

    const auto first = fresh.snapshot(target);
    ASSERT_TRUE(first && targetInstance);
    ASSERT_TRUE(first->satisfiesDesignatedRequirement) << "a platform program has its identity";
    struct stat running{};
    ASSERT_EQ(::stat(("/proc/" + std::to_string(target) + "/exe").c_str(), &running), 0);
    const std::string marker = "judged-earlier";
    auto judged = std::make_shared<JudgedRunningCode>();
    judged->remember(*targetInstance, first->executablePath, FileIdentity::of(running),
                     CanonicalTerminalCodeIdentity{marker, std::nullopt, ApprovedTerminalSignerKind::platform,
                                                   RequirementData(marker.begin(), marker.end())});

    ASSERT_TRUE(tell(fifo));
    ASSERT_TRUE(testing::eventually([&] {
        const auto now = fresh.snapshot(target);
        switch (GetParam().change) {
        case Change::none: return now == first;
        // The name changes after the exe link: a look between would read zsh's name.
        case Change::execsAnotherProgram: return now && now->executablePath == "/usr/bin/sleep" && now->processName == "sleep";
        case Change::movesToAnotherFolder: return now && now->currentDirectory && now->currentDirectory->canonicalPath == "/";
        case Change::isReparented: return now && now->parentPID != zsh.pid();
        }
        return false;
    })) << (fresh.snapshot(target) ? "the process never changed" : "the process is gone") << ": first "
        << described(first) << "; now " << described(fresh.snapshot(target));

    const auto later = LinuxProcessInspector(CodeSignatureVerifier(), judged).snapshot(target);
    const auto now = fresh.snapshot(target);
    ASSERT_TRUE(later && now);
    EXPECT_EQ(withoutCode(*later), withoutCode(*now)) << "read anew";
    if (GetParam().earlierJudgementTaken) {
        EXPECT_EQ(later->bundleIdentifier, marker);
    } else {
        EXPECT_EQ(*later, *now) << "judged afresh";
        EXPECT_EQ(now->bundleIdentifier, "sleep");
    }
    if (GetParam().change != Change::none) {
        EXPECT_NE(withoutCode(*later), withoutCode(*first));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, LaterLook,
    ::testing::Values(LaterLookCase{"Unchanged", Change::none, true},
                      LaterLookCase{"ExecsAnotherProgram", Change::execsAnotherProgram, false},
                      LaterLookCase{"MovesToAnotherFolder", Change::movesToAnotherFolder, true},
                      LaterLookCase{"IsReparented", Change::isReparented, true}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

// What another user sees of us: the kernel hides our executable and folder from an
// unprivileged process of another uid, so the snapshot is restricted.
TEST(LinuxProcessInspector, AProcessHiddenByTheKernelGivesARestrictedSnapshot) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
    const pid_t target = ::getpid();
    const auto expected = LinuxProcessInspector().snapshot(target);
    ASSERT_TRUE(expected.has_value());
    testing::Pipe results = testing::makePipe();
    testing::ForkedChild child = testing::ForkedChild::start([&] {
        results.read.reset();
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 2;
        const auto seen = LinuxProcessInspector().snapshot(target);
        std::string line = !seen ? "none"
                                 : std::to_string(seen->isRestricted) + " " + std::to_string(seen->parentPID) + " " +
                                       std::to_string(seen->userID) + " " + std::to_string(seen->startTimeSeconds) + " " +
                                       std::to_string(seen->startTimeMicroseconds) + " " +
                                       std::to_string(seen->currentDirectory.has_value()) + " " +
                                       std::to_string(seen->signerKind.has_value()) + " [" + seen->executablePath +
                                       "] [" + seen->processName + "]";
        (void)testing::writeAll(results.write, line);
        return 0;
    });
    ASSERT_TRUE(child.started());
    results.write.reset();
    const std::string line = testing::readAll(results.read);
    ASSERT_TRUE(child.wait().has_value());
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(line, "1 " + std::to_string(::getppid()) + " 0 " + std::to_string(expected->startTimeSeconds) +
                                       " " + std::to_string(expected->startTimeMicroseconds) + " 0 0 [] [" +
                                       expected->processName + "]");
}

}  // namespace
}  // namespace hushwarden
