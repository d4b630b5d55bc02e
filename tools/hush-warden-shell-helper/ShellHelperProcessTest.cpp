// The helper as it runs for real: started by the zsh plugin in an interactive zsh under a
// test terminal, talking to the stand-in application over agent.sock, which judges it
// with the landed authorization code. And run alone against servers it must refuse.
#include <array>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/authorization/testing/ProcessTree.h"
#include "core/ipc/UnixSocket.h"
#include "core/model/HushwardenPaths.h"
#include "tests/testkit/TempDirectory.h"
#include "tools/testing/CliProcesses.h"

namespace hushwarden {
namespace {

namespace fs = std::filesystem;
using testing::runProgram;
using testing::shellQuoted;
using testing::TestApplication;

const std::string kScriptTerminal = R"(anchor platform and identifier "script")";
const std::string kStreamOfNothing(std::string("HUSHWARDEN2") + '\0' + '\0');

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return in ? text.str() : "<missing>";
}

class ShellHelperProcess : public ::testing::Test {
protected:
    void SetUp() override {
        // The stand-in that runs as another user opens each folder on the way to its own, so
        // it must be able to read them as well as pass through.
        ASSERT_EQ(::chmod(directory_.path().c_str(), 0755), 0);
        home_ = directory_ / "home";
        layout_.emplace(home_);
        for (const std::string& folder : {home_, home_ + "/zdot", home_ + "/out", home_ + "/project", home_ + "/plain",
                                          home_ + "/.local/libexec/hush-warden", home_ + "/.local/share"}) {
            fs::create_directories(folder);
            ::chmod(folder.c_str(), 0755);
        }
        helper_ = layout_->installedShellHelperPath();
        fs::copy_file(HUSHWARDEN_TEST_SHELL_HELPER, helper_);
        ::chmod(helper_.c_str(), 0755);
        std::ofstream(home_ + "/zdot/.zshrc") << "source " << shellQuoted(HUSHWARDEN_ZSH_PLUGIN) << "\n";
        writeSelector(home_ + "/project", "SCOPED_TOKEN\n");
    }

    static void writeSelector(const std::string& folder, const std::string& names) {
        const std::string path = folder + "/.env.warden";
        std::ofstream(path) << names;
        ::chmod(path.c_str(), 0644);
    }

    [[nodiscard]] std::vector<std::string> environment() const {
        return {"HOME=" + home_, "ZDOTDIR=" + home_ + "/zdot", "HUSHWARDEN_TEST_HOME=" + home_, "PATH=/usr/bin:/bin",
                "SHELL=/bin/sh", "TERM=dumb"};
    }

    [[nodiscard]] std::vector<std::string> applicationArguments(bool approveScript) const {
        std::vector<std::string> arguments{"--home", home_, "--global", "GLOBAL_TOKEN=line one\nit's \"$HOME\" é",
                                           "--scoped", "SCOPED_TOKEN=" + home_ + "/project=scoped value"};
        if (approveScript) arguments.insert(arguments.end(), {"--approve", kScriptTerminal});
        return arguments;
    }

    // An interactive zsh with the plugin under /usr/bin/script, started apart from the
    // test's own ancestry; it records what it received at start, after a cd into the
    // folder with a selector and after a cd into one without.
    void runSession(const std::vector<std::string>& terminalPrefix, const std::string& shellWrapper = "") {
        const std::string out = home_ + "/out";
        const std::string show = "print -rn -- \"${GLOBAL_TOKEN-unset}|${SCOPED_TOKEN-unset}\"";
        const std::string line = show + " > " + out + "/start; cd " + home_ + "/project; " + show + " > " + out +
                                 "/project; cd " + home_ + "/plain; " + show + " > " + out + "/plain";
        std::string zsh = "/usr/bin/zsh -i -c " + shellQuoted(line) + " 2> " + out + "/errors";
        if (!shellWrapper.empty()) zsh = shellWrapper + " " + shellQuoted(zsh + "; true");
        std::vector<std::string> argv = terminalPrefix;
        argv.insert(argv.end(), {"/usr/bin/script", "-q", "-e", "-c", "exec " + zsh, "/dev/null"});
        testing::DetachedProcess terminal(argv, environment(), home_);
        // Sanitized zsh starts on a machine busy with a whole suite take many seconds each; the
        // wait ends when the terminal does.
        terminal.finish(180'000);
    }

    [[nodiscard]] std::string result(const std::string& name) const { return readFile(home_ + "/out/" + name); }

    [[nodiscard]] testing::ProgramRun runHelperAlone(const std::string& phase = "startup") const {
        return runProgram({helper_, "shell-export0", "--phase", phase}, environment(), home_ + "/plain");
    }

    // The helper at a shell's start, writing to the given ends. Given a terminal's end for its
    // standard error, it runs in a session of its own with that terminal as its controlling
    // one, as a shell's helper does.
    [[nodiscard]] testing::ForkedChild startHelper(const UniqueFd& out, const UniqueFd& err, bool errIsTerminal) const {
        std::vector<std::string> argv{helper_, "shell-export0", "--phase", "startup"};
        std::vector<std::string> variables = environment();
        const std::string folder = home_ + "/plain";
        return testing::ForkedChild::start([&] {
            std::vector<char*> argp;
            for (std::string& argument : argv) argp.push_back(argument.data());
            argp.push_back(nullptr);
            std::vector<char*> envp;
            for (std::string& variable : variables) envp.push_back(variable.data());
            envp.push_back(nullptr);
            if (errIsTerminal && (::setsid() < 0 || ::ioctl(err.get(), TIOCSCTTY, 0) != 0)) return 126;
            if (::dup2(out.get(), 1) < 0 || ::dup2(err.get(), 2) < 0) return 126;
            if (::chdir(folder.c_str()) != 0) return 126;
            ::execve(argp[0], argp.data(), envp.data());
            return 127;
        });
    }

    // Reachable by a stand-in that runs as another user, whatever TMPDIR is.
    testing::TempDirectory directory_{testing::TempDirectory::Reach::everyAccount};
    std::string home_;
    std::optional<HushwardenPaths::Layout> layout_;
    std::string helper_;
};

TEST_F(ShellHelperProcess, approvedTerminalReceivesGlobalsAtStartAndScopedOnChangeOfFolder) {
    TestApplication application(HUSHWARDEN_TEST_APPLICATION, applicationArguments(true));
    ASSERT_TRUE(application.ready());
    runSession({});
    EXPECT_EQ(result("start"), "line one\nit's \"$HOME\" é|unset");
    EXPECT_EQ(result("project"), "line one\nit's \"$HOME\" é|scoped value");
    // Leaving the folder drops what only it carried; globals stay.
    EXPECT_EQ(result("plain"), "line one\nit's \"$HOME\" é|unset");
    EXPECT_EQ(result("errors"), "");
}

// A line the application has for the person reaches the shell's standard error, made safe
// for a terminal, and the variables still arrive.
TEST_F(ShellHelperProcess, theApplicationsLineForThePersonIsShownBesideTheVariables) {
    std::vector<std::string> arguments = applicationArguments(true);
    arguments.insert(arguments.end(), {"--notice", "Not given here: SCOPED_TOKEN.\x1b[2J"});
    TestApplication application(HUSHWARDEN_TEST_APPLICATION, arguments);
    ASSERT_TRUE(application.ready());
    runSession({});
    EXPECT_EQ(result("project"), "line one\nit's \"$HOME\" é|scoped value");
    const std::string line = "hush-warden-shell-helper: Not given here: SCOPED_TOKEN.\\x";
    const std::string errors = result("errors");
    EXPECT_NE(errors.find(line), std::string::npos) << errors;
    EXPECT_EQ(errors.find('\x1b'), std::string::npos) << "an escape reached the terminal";
}

// Keys typed for the terminal that the password prompt dropped as it took the keyboard leave
// nothing in the terminal for the helper to drop: the shell still says, once, that what was
// typed was dropped, on a line of its own, and the variables arrive.
TEST_F(ShellHelperProcess, keysThePromptDroppedAreSaidOnceInTheTerminal) {
    std::vector<std::string> arguments = applicationArguments(true);
    arguments.emplace_back("--prompt-dropped-keys");
    TestApplication application(HUSHWARDEN_TEST_APPLICATION, arguments);
    ASSERT_TRUE(application.ready());
    runSession({});
    EXPECT_EQ(result("project"), "line one\nit's \"$HOME\" é|scoped value");
    const std::string line =
        "hush-warden-shell-helper: what was typed in this terminal while Hushwarden asked for your password was "
        "dropped";
    const std::string errors = result("errors");
    ASSERT_NE(errors.find(line), std::string::npos) << errors;
    EXPECT_EQ(errors.find(line), errors.rfind(line)) << "said more than once: " << errors;
}

// An application slow to answer (its window's thread busy): the terminal is told what it waits
// for, once, and the variables still arrive when the answer comes; a prompt answer adds nothing.
TEST_F(ShellHelperProcess, aLateAnswerIsSaidInTheTerminalAndAPromptOneIsNot) {
    const std::string waiting = "hush-warden-shell-helper: waiting for Hushwarden to answer...\n";
    const std::string answerNow = home_ + "/out/answer";
    std::vector<std::string> arguments = applicationArguments(false);
    arguments.insert(arguments.end(), {"--trust-any-caller", "--answer-once", answerNow});
    TestApplication application(HUSHWARDEN_TEST_APPLICATION, arguments);
    ASSERT_TRUE(application.ready());

    testing::Pipe out = testing::makePipe();
    testing::Pipe err = testing::makePipe();
    testing::ForkedChild late = startHelper(out.write, err.write, false);
    out.write.reset();
    err.write.reset();
    std::string said;
    EXPECT_TRUE(testing::waitForOutput(err.read, said, waiting, std::chrono::seconds(60))) << said;
    std::ofstream(answerNow) << "now";
    said += testing::readAll(err.read);
    const std::string stream = testing::readAll(out.read);
    EXPECT_EQ(late.wait(), 0);
    EXPECT_EQ(said, waiting);
    EXPECT_NE(stream.find("GLOBAL_TOKEN"), std::string::npos);

    // The same application, now answering at once.
    const testing::ProgramRun prompt = runHelperAlone();
    EXPECT_EQ(prompt.status, 0);
    EXPECT_EQ(prompt.err, "");
    EXPECT_NE(prompt.out.find("GLOBAL_TOKEN"), std::string::npos);
}

// Keys typed into the terminal before the helper speaks are echoed there: the waiting line of a
// slow application, and a refusal's line, start below letters typed without a line end, not glued
// to them, and add no empty line after whole lines typed, or where nothing was typed. The waiting
// line is said once.
TEST_F(ShellHelperProcess, theHelpersLinesStandOnLinesOfTheirOwnInTheTerminal) {
    const std::string waiting = "hush-warden-shell-helper: waiting for Hushwarden to answer...\r\n";
    const std::string refused = "hush-warden-shell-helper: Shell access was denied: ";
    struct Case {
        const char* label;
        bool late;  // the application answers late, with values; else at once, with a refusal
        std::string typed;
        std::string echo;
        std::string shown;  // in the terminal after the echo: the start of what the helper says
    };
    const std::vector<Case> cases{
        {"waiting, nothing typed", true, "", "", waiting},
        {"waiting, letters without a line end", true, "ls", "ls", "\r\n" + waiting},
        {"waiting, a whole line", true, "ls\n", "ls\r\n", waiting},
        {"refused, nothing typed", false, "", "", refused},
        {"refused, letters without a line end", false, "5", "5", "\r\n" + refused},
        {"refused, a whole line", false, "ls\n", "ls\r\n", refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string answerNow = home_ + "/out/answer";
        fs::remove(answerNow);
        std::vector<std::string> arguments = applicationArguments(false);
        if (c.late) arguments.insert(arguments.end(), {"--trust-any-caller", "--answer-once", answerNow});
        TestApplication application(HUSHWARDEN_TEST_APPLICATION, arguments);
        ASSERT_TRUE(application.ready());

        const UniqueFd terminal(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
        ASSERT_TRUE(terminal.valid());
        ASSERT_EQ(::grantpt(terminal.get()), 0);
        ASSERT_EQ(::unlockpt(terminal.get()), 0);
        std::array<char, 64> name{};
        ASSERT_EQ(::ptsname_r(terminal.get(), name.data(), name.size()), 0);
        UniqueFd shellEnd(::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC));
        ASSERT_TRUE(shellEnd.valid());
        // Typed before the helper starts, echoed by the terminal at once.
        std::string shown;
        ASSERT_TRUE(testing::writeAll(terminal, c.typed));
        ASSERT_TRUE(c.echo.empty() || testing::waitForOutput(terminal, shown, c.echo, std::chrono::seconds(60)));
        ASSERT_EQ(shown, c.echo);

        testing::Pipe out = testing::makePipe();
        testing::ForkedChild helper = startHelper(out.write, shellEnd, true);
        out.write.reset();
        shellEnd.reset();
        if (c.late) {
            EXPECT_TRUE(testing::waitForOutput(terminal, shown, waiting, std::chrono::seconds(60))) << shown;
            std::ofstream(answerNow) << "now";
        }
        const std::string stream = testing::readAll(out.read);
        EXPECT_EQ(helper.wait(), c.late ? 0 : 1);
        // The helper has ended and with it the terminal's last other end: what is left to read
        // ends there.
        shown += testing::readAll(terminal);
        EXPECT_EQ(shown.substr(0, c.echo.size() + c.shown.size()), c.echo + c.shown) << shown;
        if (c.late) {
            EXPECT_EQ(shown, c.echo + c.shown);
            EXPECT_NE(stream.find("GLOBAL_TOKEN"), std::string::npos);
        } else {
            EXPECT_TRUE(stream.empty());
        }
    }
}

// While the application asks the person for their password it has said so at once, and the
// terminal waits for them without a word of waiting, however long they take; what comes of it
// (the values, or a refusal) is shown as it always was.
TEST_F(ShellHelperProcess, aTerminalWaitingForThePersonsPasswordSaysNothingOfWaiting) {
    struct Case {
        const char* label;
        bool trustCaller;
        int status;
        const char* out;
        const char* err;
    };
    const std::vector<Case> cases{
        {"values", true, 0, "GLOBAL_TOKEN", ""},
        {"refusal", false, 1, "", "hush-warden-shell-helper: Shell access was denied: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<std::string> arguments = applicationArguments(false);
        // Well past the helper's 2.5 s.
        arguments.insert(arguments.end(), {"--ask-person", "4000"});
        if (c.trustCaller) arguments.emplace_back("--trust-any-caller");
        TestApplication application(HUSHWARDEN_TEST_APPLICATION, arguments);
        ASSERT_TRUE(application.ready());
        const testing::ProgramRun run = runHelperAlone();
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err.find("waiting"), std::string::npos) << run.err;
        EXPECT_EQ(run.err.rfind(c.err, 0), 0u) << run.err;
        EXPECT_NE(run.out.find(c.out), std::string::npos);
        EXPECT_TRUE(c.status == 0 || run.out.empty()) << run.out;
    }
}

TEST_F(ShellHelperProcess, refusedShellsReceiveNothing) {
    struct Case {
        const char* name;
        bool approveScript;
        std::vector<std::string> terminalPrefix;
        std::string shellWrapper;
        const char* reason;
    };
    const std::vector<Case> cases{
        {"unapproved terminal", false, {}, "", "Shell access was denied: "},
        {"nested shell", true, {}, "/usr/bin/bash -c", "Shell access was denied: "},
        {"remote-login ancestor", true, {testing::probeProgramPath(), "wrap", "sshd-session"}, "", "Shell access was denied: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home_ + "/out");
        fs::create_directories(home_ + "/out");
        TestApplication application(HUSHWARDEN_TEST_APPLICATION, applicationArguments(c.approveScript));
        ASSERT_TRUE(application.ready());
        runSession(c.terminalPrefix, c.shellWrapper);
        EXPECT_EQ(result("start"), "unset|unset");
        EXPECT_EQ(result("project"), "unset|unset");
        EXPECT_NE(result("errors").find(std::string("hush-warden-shell-helper: ") + c.reason), std::string::npos)
            << result("errors");
        // One prefix, however many layers pass the refusal on.
        EXPECT_EQ(result("errors").find("Shell access was denied: Shell access was denied"), std::string::npos)
            << result("errors");
    }
}

TEST_F(ShellHelperProcess, changeIntoFolderWithoutSelectorPrintsTheEmptyStreamWithoutAsking) {
    // A listener on agent.sock that never accepts: a connection would wait in its backlog.
    const std::string folder = layout_->applicationSupportDirectory();
    fs::create_directories(folder);
    const UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    const UnixSocketAddress address = UnixSocketAddress::forPath(layout_->agentSocketPath());
    ASSERT_EQ(::bind(listener.get(), address.data(), address.length()), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);

    const testing::ProgramRun run = runHelperAlone("chpwd");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, kStreamOfNothing);
    EXPECT_EQ(run.out.size(), 13u);
    EXPECT_EQ(run.err, "");
    const UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_FALSE(connection.valid()) << "the helper connected";
}

TEST_F(ShellHelperProcess, untrustworthyAnswersGiveNothingAndStatusOne) {
    const std::string notSigned =
        "hush-warden-shell-helper: Shell access was denied: the local agent is not the signed Hushwarden app\n";
    struct Case {
        const char* name;
        std::string program;
        std::vector<std::string> extra;
        std::vector<std::string> prefix;
        std::string err;
    };
    // The stand-in of another user owns its folder; everything up to it stays the test's.
    const std::string folder = layout_->applicationSupportDirectory();
    const std::vector<Case> cases{
        {"a NUL in a value", HUSHWARDEN_TEST_APPLICATION, {"--trust-any-caller", "--nul-in", "GLOBAL_TOKEN"}, {},
         "hush-warden-shell-helper: Environment values cannot contain a null byte.\n"},
        {"an unsigned server", HUSHWARDEN_UNSIGNED_TEST_APPLICATION, {"--trust-any-caller"}, {}, notSigned},
        {"a server of another user", HUSHWARDEN_TEST_APPLICATION, {"--trust-any-caller", "--allowed-uid", "0"},
         {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, notSigned},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home_ + "/.local/share/Hushwarden");
        if (!c.prefix.empty()) {
            if (::getuid() != 0) GTEST_SKIP() << "another user's server needs root to start";
            fs::create_directories(folder);
            for (std::string path = folder; path != home_ + "/.local/share"; path = fs::path(path).parent_path()) {
                ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
                ::chmod(path.c_str(), path == folder ? 0700 : 0755);
            }
        }
        std::vector<std::string> arguments = applicationArguments(false);
        arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
        TestApplication application(c.program, arguments, c.prefix);
        ASSERT_TRUE(application.ready());
        const testing::ProgramRun run = runHelperAlone();
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, c.err);
    }
}

// No agent answers and folders Hushwarden reads are open to others: the line names them and
// what puts them right, with the home as "~", not the advice about several copies and
// reinstalling. A folder the person made there is no part of it.
TEST_F(ShellHelperProcess, withNoAgentNamesTheDataFoldersOpenToOthers) {
    const std::string support = layout_->supportRootDirectory();
    fs::create_directories(layout_->applicationSupportDirectory());
    fs::create_directories(support + "/notes");
    ASSERT_EQ(::chmod(support.c_str(), 0700), 0);
    ASSERT_EQ(::chmod((support + "/notes").c_str(), 0777), 0);
    ASSERT_EQ(::chmod(layout_->applicationSupportDirectory().c_str(), 0750), 0);
    const testing::ProgramRun run = runHelperAlone();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "hush-warden-shell-helper: The permissions of Hushwarden's data folder "
              "~/.local/share/Hushwarden/com.hushwarden.app are unsafe: other accounts can list what is in it, so "
              "Hushwarden does not use it. Run chmod 700 ~/.local/share/Hushwarden/com.hushwarden.app, then quit and "
              "open Hushwarden again.\n");
}

}  // namespace
}  // namespace hushwarden
