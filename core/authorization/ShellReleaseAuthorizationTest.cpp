// Shell releases judged on real process trees: a terminal started apart from the test
// runner, the system's zsh on the terminal's pseudo-terminal, and signed copies of the
// probe as the helper, exactly as the application sees them through /proc.

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/authorization/CanonicalTerminalCodeRequirement.h"
#include "core/authorization/LinuxProcessInspector.h"
#include "core/authorization/testing/ProcessTree.h"
#include "platform/process/ProcessTestSupport.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using testing::installProgram;
using testing::probeProgramPath;
using testing::shellQuoted;

enum class Terminal { script, teamSigned, otherTeamSigned };
enum class Helper { installed, elsewhere, unsigned_, otherTeam, altered };
enum class Wrapper { none, sshdSessionByName, moshServerByFile };
enum class Line { plain, nested, otherUser, otherFolder };

RequirementData bytesOf(const std::optional<std::string>& text) { return RequirementData(text->begin(), text->end()); }

class ShellRelease : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        world_ = new World();
        world_->build();
    }
    static void TearDownTestSuite() {
        delete world_;
        world_ = nullptr;
    }

    struct World {
        // Reachable by the helper that runs as another user, whatever TMPDIR is.
        testing::TempDirectory directory{testing::TempDirectory::Reach::everyAccount};
        const P256PrivateKey team = P256PrivateKey::generate();
        const P256PrivateKey otherTeam = P256PrivateKey::generate();
        CodeSignatureVerifier verifier{testing::anchorsOf({&team, &otherTeam}), std::make_shared<VerificationCache>()};
        CodeSignatureIdentity application;
        std::set<RequirementData> approved;
        int sockets = 0;

        [[nodiscard]] std::string path(const std::string& relative) const { return directory / relative; }

        void build() {
            for (const char* folder : {"home", "installed", "elsewhere", "unsigned", "other-team", "altered", "terminal",
                                       "terminal-other-team", "wrappers", "app"}) {
                testing::makeDirectory(path(folder), 0755);
            }
            const std::string helperId = "com.hushwarden.Hushwarden.shell-helper";
            const std::string probe = probeProgramPath();
            installProgram(probe, path("installed/hush-warden-shell-helper"), helperId, &team);
            installProgram(probe, path("elsewhere/hush-warden-shell-helper"), helperId, &team);
            installProgram(probe, path("unsigned/hush-warden-shell-helper"));
            installProgram(probe, path("other-team/hush-warden-shell-helper"), helperId, &otherTeam);
            installProgram(probe, path("altered/hush-warden-shell-helper"), helperId, &team);
            testing::alterMarkerByte(path("altered/hush-warden-shell-helper"));
            installProgram(probe, path("terminal/test-terminal"), "org.hushwarden.test-terminal", &team);
            installProgram(probe, path("terminal-other-team/test-terminal"), "org.hushwarden.test-terminal", &otherTeam);
            installProgram(probe, path("wrappers/mosh-server"));
            installProgram(probe, path("app/Hushwarden"), "com.hushwarden.app", &team);
            application = *verifier.identity(path("app/Hushwarden"));

            using R = CanonicalTerminalCodeRequirement;
            approved = {bytesOf(R::requirementText("script", std::nullopt, ApprovedTerminalSignerKind::platform)),
                        bytesOf(R::requirementText("org.hushwarden.test-terminal", teamIdentifierOf(team.publicKey()),
                                                   ApprovedTerminalSignerKind::developer))};
        }
    };

    [[nodiscard]] static std::string helperPath(Helper helper) {
        switch (helper) {
        case Helper::installed: return world_->path("installed/hush-warden-shell-helper");
        case Helper::elsewhere: return world_->path("elsewhere/hush-warden-shell-helper");
        case Helper::unsigned_: return world_->path("unsigned/hush-warden-shell-helper");
        case Helper::otherTeam: return world_->path("other-team/hush-warden-shell-helper");
        case Helper::altered: return world_->path("altered/hush-warden-shell-helper");
        }
        return {};
    }
    // Where the installed helper is expected: the variant's own file stands in for the
    // installed one, except for the copy run from elsewhere.
    [[nodiscard]] static std::string expectedPath(Helper helper) {
        return helper == Helper::elsewhere ? helperPath(Helper::installed) : helperPath(helper);
    }

    [[nodiscard]] static testing::ShellSessionOptions session(Terminal terminal, Wrapper wrapper, const std::string& line) {
        testing::ShellSessionOptions options;
        switch (wrapper) {
        case Wrapper::none: break;
        case Wrapper::sshdSessionByName: options.terminalPrefix = {probeProgramPath(), "wrap", "sshd-session"}; break;
        case Wrapper::moshServerByFile: options.terminalPrefix = {world_->path("wrappers/mosh-server"), "wrap", "-"}; break;
        }
        switch (terminal) {
        case Terminal::script:
            options.terminalPrefix.insert(options.terminalPrefix.end(), {"/usr/bin/script", "-q", "-e", "-c"});
            options.terminalSuffix = {"/dev/null"};
            break;
        case Terminal::teamSigned:
        case Terminal::otherTeamSigned:
            options.terminalPrefix.insert(options.terminalPrefix.end(),
                                          {world_->path(terminal == Terminal::teamSigned ? "terminal/test-terminal"
                                                                                        : "terminal-other-team/test-terminal"),
                                           "terminal", "/usr/bin/zsh", "-c"});
            break;
        }
        options.shellLine = line;
        options.workingDirectory = world_->path("home");
        options.home = world_->path("home");
        return options;
    }

    [[nodiscard]] static std::string shellLine(Line line, const std::string& helper, const std::string& socket) {
        const std::string run = shellQuoted(helper) + " connect " + shellQuoted(socket);
        switch (line) {
        case Line::plain: return run + "; true";
        case Line::nested: {
            const std::string innerZsh = "/usr/bin/zsh -f -c " + shellQuoted(run + "; true") + "; true";
            return "/usr/bin/bash -c " + shellQuoted(innerZsh) + "; true";
        }
        case Line::otherUser: return "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups " + run + "; true";
        case Line::otherFolder: return "/usr/bin/env -C / " + run + "; true";
        }
        return {};
    }

    [[nodiscard]] static std::string nextSocketPath() {
        return world_->path("agent-" + std::to_string(++world_->sockets) + ".sock");
    }

    [[nodiscard]] static testing::ReleaseAuthorization authorize(const testing::AgentListener::Connection& helper,
                                                                 const std::string& expectedHelperPath,
                                                                 std::shared_ptr<JudgedRunningCode> judged = nullptr) {
        return testing::authorizeShellRelease(world_->verifier, world_->application, ShellAuthorizationPolicy(), helper,
                                              ::geteuid(), expectedHelperPath, world_->approved, std::move(judged));
    }

    static World* world_;
};

ShellRelease::World* ShellRelease::world_ = nullptr;

struct SessionCase {
    const char* label;
    Terminal terminal;
    Wrapper wrapper;
    Helper helper;
    Line line;
    bool helperIdentityMatches;
    const char* refusal;  // nullptr: the ancestry is authorized
};

class ShellReleaseSession : public ShellRelease, public ::testing::WithParamInterface<SessionCase> {};

TEST_P(ShellReleaseSession, IsJudgedOnTheRealProcessTree) {
    if (GetParam().line == Line::otherUser && ::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
    testing::AgentListener listener(nextSocketPath());
    testing::ShellSession tree(
        listener, session(GetParam().terminal, GetParam().wrapper,
                          shellLine(GetParam().line, helperPath(GetParam().helper), listener.path())));
    ASSERT_TRUE(tree.connected()) << "the helper never connected";

    const testing::ReleaseAuthorization result = authorize(tree.helper(), expectedPath(GetParam().helper));
    EXPECT_EQ(result.helperIdentityMatches, GetParam().helperIdentityMatches);
    if (GetParam().refusal != nullptr) {
        ASSERT_FALSE(result.outcome.isAuthorized());
        EXPECT_EQ(result.outcome.refusal().payloadText(), GetParam().refusal);
        return;
    }
    ASSERT_TRUE(result.outcome.isAuthorized()) << result.outcome.refusal().what();
    const AuthorizedTerminalContext& context = result.outcome.context();
    EXPECT_EQ(context.signingIdentifier,
              GetParam().terminal == Terminal::script ? "script" : "org.hushwarden.test-terminal");
    EXPECT_EQ(context.currentDirectory.canonicalPath, world_->path("home"));
    ASSERT_GE(context.processInstances.size(), 3u);
    EXPECT_EQ(context.processInstances[0].pid, tree.helper().pid);
    EXPECT_EQ(context.processInstances[1].pid, tree.helper().parentPid);
    EXPECT_EQ(context.processInstances[2].pid, tree.terminalPid());
}

const char* const kNested = "nested shells are never authorized";
const char* const kRemote = "remote login ancestry is never authorized";

INSTANTIATE_TEST_SUITE_P(
    Sessions, ShellReleaseSession,
    ::testing::Values(
        SessionCase{"ZshUnderScript", Terminal::script, Wrapper::none, Helper::installed, Line::plain, true, nullptr},
        SessionCase{"ZshUnderTeamSignedTerminal", Terminal::teamSigned, Wrapper::none, Helper::installed, Line::plain, true,
                    nullptr},
        SessionCase{"TerminalOfAnotherTeam", Terminal::otherTeamSigned, Wrapper::none, Helper::installed, Line::plain, true,
                    "no approved terminal app was found in the process ancestry"},
        SessionCase{"ZshUnderBashUnderZsh", Terminal::script, Wrapper::none, Helper::installed, Line::nested, true, kNested},
        SessionCase{"SshSessionByProcessName", Terminal::script, Wrapper::sshdSessionByName, Helper::installed, Line::plain,
                    true, kRemote},
        SessionCase{"MoshServerByFileName", Terminal::teamSigned, Wrapper::moshServerByFile, Helper::installed, Line::plain,
                    true, kRemote},
        SessionCase{"UnsignedHelper", Terminal::script, Wrapper::none, Helper::unsigned_, Line::plain, false, nullptr},
        SessionCase{"HelperOfAnotherTeam", Terminal::script, Wrapper::none, Helper::otherTeam, Line::plain, false, nullptr},
        SessionCase{"HelperAlteredAfterSigning", Terminal::script, Wrapper::none, Helper::altered, Line::plain, false,
                    nullptr},
        SessionCase{"HelperRunFromAnotherPath", Terminal::script, Wrapper::none, Helper::elsewhere, Line::plain, true,
                    "the caller is not the installed Hushwarden helper"},
        SessionCase{"HelperOfAnotherUser", Terminal::script, Wrapper::none, Helper::installed, Line::otherUser, true,
                    "the helper belongs to another user"},
        SessionCase{"HelperInAnotherFolder", Terminal::script, Wrapper::none, Helper::installed, Line::otherFolder, true,
                    "the helper and shell working directories do not match"}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

// The application decides again just before it hands values over and requires the same
// context. A helper that ended, with its pid taken by a new helper of the same shell,
// gives another context: the release goes to nobody, also when the second decision takes
// up the code identities the first one established.
TEST_F(ShellRelease, APidReusedBetweenTwoChecksChangesTheContext) {
    const std::string fifo = world_->path("continue-" + std::to_string(world_->sockets) + ".fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    testing::AgentListener listener(nextSocketPath());
    const std::string helper = shellQuoted(helperPath(Helper::installed)) + " connect " + shellQuoted(listener.path());
    // The shell starts one helper, then another each time the test says so.
    testing::ShellSession tree(
        listener, session(Terminal::script, Wrapper::none,
                          helper + "; while read -r line < " + shellQuoted(fifo) + " && [[ $line == again ]]; do " +
                              helper + "; done; true"));
    ASSERT_TRUE(tree.connected());
    const pid_t pid = tree.helper().pid;
    auto judged = std::make_shared<JudgedRunningCode>();
    const auto first = authorize(tree.helper(), expectedPath(Helper::installed), judged);
    ASSERT_TRUE(first.outcome.isAuthorized()) << first.outcome.refusal().what();

    // Waits (up to 5 s) until the shell reads the channel, so a shell that is still
    // waiting for its helper never blocks the test.
    auto tellShell = [&fifo](const char* word) {
        const std::string line = std::string(word) + "\n";
        for (int waited = 0; waited < 5000; waited += 5) {
            const UniqueFd channel(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            if (channel.valid()) {
                return ::write(channel.get(), line.data(), line.size()) == static_cast<ssize_t>(line.size());
            }
            ::usleep(5'000);
        }
        return false;
    };
    // However the test ends, the last helper goes and then the shell's loop.
    struct StopShell {
        std::function<void()> stop;
        ~StopShell() { stop(); }
    } stopShell{[&] {
        if (tree.connected()) (void)tree.takeConnection();
        (void)tellShell("stop");
    }};
    // Other processes of a busy machine may take the pid first; a few tries suffice.
    bool reused = false;
    bool pidsCanBeChosen = true;
    for (int attempt = 0; attempt < 8 && !reused && pidsCanBeChosen; ++attempt) {
        const pid_t ending = tree.takeConnection().pid;  // that helper ends; the shell reaps it
        // The pid must be free again, that is reaped by the shell, not only ended (which a
        // pidfd would show); nothing tells this process when, so the pid is looked at.
        for (int waited = 0; ::kill(ending, 0) == 0 && waited < 5000; waited += 5) ::usleep(5'000);
        // Start times count clock ticks; let one pass so the new process cannot share it.
        ::usleep(30'000);
        pidsCanBeChosen = testing::prepareNextPid(pid);
        ASSERT_TRUE(tellShell("again"));
        auto next = listener.accept();
        ASSERT_TRUE(next.has_value());
        reused = next->pid == pid;
        tree.setConnection(std::move(*next));
    }
    if (!pidsCanBeChosen) GTEST_SKIP() << "this system does not let a test choose a pid";
    if (!reused) GTEST_SKIP() << "other processes kept taking the pid";

    const auto again = authorize(tree.helper(), expectedPath(Helper::installed), judged);
    ASSERT_TRUE(again.outcome.isAuthorized()) << again.outcome.refusal().what();
    EXPECT_NE(again.outcome.context(), first.outcome.context());
    const auto& before = first.outcome.context().processInstances;
    const auto& after = again.outcome.context().processInstances;
    ASSERT_EQ(before.size(), after.size());
    EXPECT_EQ(after[0].pid, before[0].pid);
    EXPECT_NE(after[0], before[0]) << "same pid, another start";
    EXPECT_TRUE(std::equal(before.begin() + 1, before.end(), after.begin() + 1)) << "the shell and terminal are the same";
    EXPECT_EQ(LinuxProcessInspector().instanceIdentity(pid), after[0]);
}

// The second decision of a release takes up the code identities of the first only for
// processes still running the same file: a shell that exec'd another program between the
// two is refused exactly as a decision without them refuses it.
TEST_F(ShellRelease, AShellThatExecsAnotherProgramBetweenTheChecksIsRefusedAsBefore) {
    const std::string fifo = world_->path("exec-" + std::to_string(world_->sockets) + ".fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    testing::AgentListener listener(nextSocketPath());
    const std::string helper = shellQuoted(helperPath(Helper::installed)) + " connect " + shellQuoted(listener.path());
    const std::string wait = "read -r < " + shellQuoted(fifo);
    // bash may open the pipe while the line that woke the shell is still being written, and
    // then reads only its end: it waits again until a whole line comes.
    const std::string waitForLine = "until " + wait + "; do :; done";
    // The helper stays connected while its shell becomes bash, which ends at the next line;
    // disowned, it gets no hangup from the shell that execs.
    testing::ShellSession tree(
        listener, session(Terminal::script, Wrapper::none,
                          helper + " &! " + wait + "; exec /usr/bin/bash -c " + shellQuoted(waitForLine)));
    ASSERT_TRUE(tree.connected());
    auto tellShell = [&fifo] {
        for (int waited = 0; waited < 5000; waited += 5) {
            const UniqueFd channel(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
            if (channel.valid()) return ::write(channel.get(), "go\n", 3) == 3;
            ::usleep(5'000);
        }
        return false;
    };
    struct EndShell {
        std::function<void()> end;
        ~EndShell() { end(); }
    } endShell{[&] { (void)tellShell(); }};

    auto judged = std::make_shared<JudgedRunningCode>();
    const auto first = authorize(tree.helper(), expectedPath(Helper::installed), judged);
    ASSERT_TRUE(first.outcome.isAuthorized()) << first.outcome.refusal().what();

    ASSERT_TRUE(tellShell());
    const std::string exe = "/proc/" + std::to_string(tree.helper().parentPid) + "/exe";
    bool exchanged = false;
    for (int waited = 0; !exchanged && waited < 5000; waited += 5) {
        char target[4096] = {};
        exchanged = ::readlink(exe.c_str(), target, sizeof target - 1) > 0 && std::string(target) == "/usr/bin/bash";
        if (!exchanged) ::usleep(5'000);
    }
    ASSERT_TRUE(exchanged) << "the shell never became bash";

    const auto again = authorize(tree.helper(), expectedPath(Helper::installed), judged);
    const auto fresh = authorize(tree.helper(), expectedPath(Helper::installed));
    ASSERT_FALSE(again.outcome.isAuthorized());
    ASSERT_FALSE(fresh.outcome.isAuthorized());
    EXPECT_EQ(again.outcome.refusal().payloadText(), "only the system's own /usr/bin/zsh is supported");
    EXPECT_EQ(again.outcome.refusal().payloadText(), fresh.outcome.refusal().payloadText());
}

}  // namespace
}  // namespace hushwarden
