// The whole system without a window, as real processes on a temporary home: the headless
// host runs from its sealed bundle, installs the bundle's helper, tool and zsh plugin into
// the home and opens its sockets; interactive zshs under /usr/bin/script (approved in the
// protected settings before the host starts) run the installed tool and receive their
// variables from the installed helper. Only the person at the command-line sheet is
// played, through the host's standard input. The activity log is read afterwards through
// the store the host wrote it with.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "app/terminals/TerminalDiscovery.h"
#include "core/activity/SecureAuditLogStore.h"
#include "core/authorization/ProtectedSettingsStore.h"
#include "core/authorization/testing/ProcessTree.h"
#include "core/model/HushwardenPaths.h"
#include "platform/auth/DeviceOwnerAuthenticator.h"
#include "core/model/DeviceKeyItemServices.h"
#include "platform/devicekeys/WrappedDeviceKeyBackend.h"
#include "platform/files/SafeFiles.h"
#include "platform/keychain/FileItemStore.h"
#include "tests/testkit/Processes.h"
#include "tests/testkit/SilentFuseMount.h"
#include "tests/testkit/TempDirectory.h"
#include "tests/testkit/TempHome.h"

namespace hushwarden {
namespace {

// The host is the real application under a sanitizer: on a machine several times busier than
// a quiet one, its start and each step of a sheet take minutes. A wait ends when the line shows.
constexpr std::chrono::seconds kHostLimit{240};

namespace fs = std::filesystem;

using testing::waitForOutput;

std::string contentsOf(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return file ? text.str() : "<missing>";
}

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class SessionLockUnlocked final : public SessionLockState {
public:
    [[nodiscard]] bool isLocked() const noexcept override { return false; }
};

class Approving final : public DeviceOwnerAuthenticator {
protected:
    void evaluate(const AuthenticationPrompt&) override {}
};

class SystemEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HUSHWARDEN_HOST_SIGNED) GTEST_SKIP() << "an unsigned build runs as the development preview, without sockets";
        ASSERT_EQ(::chmod(home_.path().c_str(), 0755), 0);
        for (const char* folder : {"out", "project", "plain", "bin"}) {
            fs::create_directories(home_.path() + "/" + folder);
        }
        std::ofstream(home_.path() + "/project/.env.warden") << "SCOPED_TOKEN\n";
        // A terminal the user never approved: a copy of script outside the system's own
        // programs.
        fs::copy_file("/usr/bin/script", home_.path() + "/bin/script");
        approveScriptTerminal();
    }

    // As the Terminals section does once the user approves it, straight into the
    // protected settings the host reads at start.
    void approveScriptTerminal() const {
        (void)SafeFiles::openAbsoluteDirectory(layout_.supportRootDirectory(), SafeFiles::MissingFolders::create);
        FileItemStore items(SafeFiles::openAbsoluteDirectory(layout_.supportRootDirectory()));
        ProtectedSettingsStore settings(items, SafeFiles::openAbsoluteDirectory(layout_.supportRootDirectory()));
        const auto initial = settings.initializeApprovedTerminals({});
        ApprovedTerminal script = TerminalDiscovery().approvedTerminal("/usr/bin/script", true);
        script.isEnabled = true;
        (void)settings.applyApprovedTerminalMutation({ApprovedTerminalSettingsMutation::Approve{script, initial.revision}});
    }

    // The host with the given lines ready on its input, one per sheet in order.
    void startHost(const std::string& sheetAnswers, bool firstStart = true, const std::string& folderSetup = "leave",
                   const std::string& started = "(listening)", const std::string& shellIntegration = "install") {
        auto output = testing::makePipe();
        auto input = testing::makePipe();
        const std::string program = HUSHWARDEN_HOST_IN_BUNDLE;
        const std::string homePath = home_.path();
        host_.emplace(testing::ForkedChild::start([&] {
            ::dup2(output.write.get(), STDOUT_FILENO);
            ::dup2(input.read.get(), STDIN_FILENO);
            output.read.reset();
            output.write.reset();
            input.read.reset();
            input.write.reset();
            ::unsetenv("ZDOTDIR");
            ::execl(program.c_str(), program.c_str(), "--home", homePath.c_str(), "--authentication", "approve",
                    "--session", "unlocked", "--shell-integration", shellIntegration.c_str(), "--sheet", "stdin", "--folder-setup",
                    folderSetup.c_str(), static_cast<char*>(nullptr));
            return 127;
        }));
        output.write.reset();
        input.read.reset();
        hostOutput_ = std::move(output.read);
        ASSERT_EQ(::write(input.write.get(), sheetAnswers.data(), sheetAnswers.size()),
                  static_cast<ssize_t>(sheetAnswers.size()));
        hostInput_ = std::move(input.write);
        ASSERT_TRUE(waitForOutput(hostOutput_, hostSeen_, started, kHostLimit)) << hostSeen_;
        if (firstStart) {
            ASSERT_NE(hostSeen_.find("status: Shell integration installed"), std::string::npos) << hostSeen_;
        }
    }

    void stopHost() {
        ASSERT_EQ(::kill(host_->pid(), SIGTERM), 0);
        EXPECT_EQ(host_->wait(), std::optional<int>(0));
        char buffer[512];
        for (ssize_t count; (count = ::read(hostOutput_.get(), buffer, sizeof buffer)) > 0;) {
            hostSeen_.append(buffer, static_cast<std::size_t>(count));
        }
    }

    // An interactive zsh with the home's own .zshrc (the installed plugin) under a
    // terminal, started apart from the test's ancestry, running the script's lines.
    // zshOptions: before -i, such as -f for a zsh that reads none of the home's startup files.
    void runTerminal(const std::string& lines, const std::string& terminal = "/usr/bin/script",
                     const std::string& shellWrapper = "", const std::string& zshOptions = "") const {
        std::optional<testing::DetachedProcess> process;
        startTerminal(process, "session", lines, terminal, shellWrapper, zshOptions);
        process->finish(static_cast<int>(std::chrono::milliseconds(kHostLimit).count()));
    }
    // The same, left running; its standard error goes to out/NAME-errors.
    void startTerminal(std::optional<testing::DetachedProcess>& process, const std::string& name,
                       const std::string& lines, const std::string& terminal = "/usr/bin/script",
                       const std::string& shellWrapper = "", const std::string& zshOptions = "") const {
        const std::string script = home_.path() + "/out/" + name + ".zsh";
        std::ofstream(script) << lines << "\ntrue\n";
        std::string zsh = "/usr/bin/zsh " + zshOptions + (zshOptions.empty() ? "" : " ") + "-i -c " + quoted("source " + quoted(script)) + " 2> " +
                          quoted(home_.path() + "/out/" + (name == "session" ? std::string("errors") : name + "-errors"));
        if (!shellWrapper.empty()) zsh = shellWrapper + " " + quoted(zsh + "; true");
        // The terminal's keyboard stays open, as a person's does: `script` whose input has
        // ended hands the shell an end of file (^D), which waits in the terminal as if it had
        // been typed. A fifo opened for reading and writing never ends and never carries a byte.
        const std::string keyboard = home_.path() + "/out/" + name + ".keyboard";
        (void)::mkfifo(keyboard.c_str(), 0600);
        process.emplace(std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" -q -e -c \"$1\" /dev/null <>\"$2\"",
                                                 terminal, "exec " + zsh, keyboard},
                        std::vector<std::string>{"HOME=" + home_.path(), "HUSHWARDEN_TEST_HOME=" + home_.path(),
                                                 "PATH=/usr/bin:/bin", "SHELL=/bin/sh", "TERM=dumb"},
                        home_.path());
    }

    [[nodiscard]] std::string out(const std::string& name) const { return contentsOf(home_.path() + "/out/" + name); }

    void expectServedAtEveryStart(const std::string& line);

    // Every entry of the activity log, oldest first, once the host has let go of it.
    [[nodiscard]] std::vector<AuditEvent> activity() const {
        FileItemStore items(SafeFiles::openAbsoluteDirectory(layout_.supportRootDirectory()));
        SessionLockUnlocked unlocked;
        WrappedDeviceKeyBackend keys(SafeFiles::openAbsoluteDirectory(layout_.supportRootDirectory()), unlocked,
                                     wrappedKeysIn(items, deviceKeyItemServices));
        Approving owner;
        SecureAuditLogStore log(items, keys, owner, SafeFiles::openAbsoluteDirectory(layout_.supportRootDirectory()));
        auto events = log.unlock("read the activity", Uuid::random()).events;
        std::reverse(events.begin(), events.end());
        return events;
    }

    testing::TempHome home_;
    HushwardenPaths::Layout layout_{home_.path()};
    std::optional<testing::ForkedChild> host_;
    UniqueFd hostOutput_;
    UniqueFd hostInput_;
    std::string hostSeen_;
};

// What one shell shows of the two variables.
const std::string kShow = "print -rn -- \"${GLOBAL_TOKEN-unset}|${SCOPED_TOKEN-unset}\"";

TEST_F(SystemEndToEnd, changesThroughTheSheetThenReleasesToApprovedShellsOnly) {
    startHost("value first value\nvalue scoped value\nvalue it's \"second\"\ncancel\nvalue doomed\nconfirm\n");

    // The tool under an approved terminal: each change through the challenge, the sheet
    // and the store. References come from the tool's own list.
    runTerminal(R"zsh(hw=$HOME/.local/bin/hush-warden
out=$HOME/out
$hw add GLOBAL_TOKEN --global > $out/add-global 2>&1; print $? >> $out/add-global
$hw add SCOPED_TOKEN --folder $HOME/project > $out/add-scoped 2>&1; print $? >> $out/add-scoped
$hw list > $out/list-1 2>&1
$hw update "$(awk -F'\t' '$2 == "GLOBAL_TOKEN" {print $1}' $out/list-1)" > $out/update 2>&1; print $? >> $out/update
$hw add CANCELLED --global > $out/cancelled 2>&1; print $? >> $out/cancelled
$hw add DOOMED --global > $out/add-doomed 2>&1; print $? >> $out/add-doomed
$hw list > $out/list-2 2>&1
$hw delete "$(awk -F'\t' '$2 == "DOOMED" {print $1}' $out/list-2)" > $out/delete 2>&1; print $? >> $out/delete
$hw list > $out/list-3 2>&1; print $? >> $out/list-3)zsh");
    EXPECT_EQ(out("errors"), "");
    EXPECT_EQ(out("add-global"), "The protected change was completed.\n0\n");
    EXPECT_EQ(out("add-scoped"), "The protected change was completed.\n0\n");
    EXPECT_EQ(out("update"), "The protected change was completed.\n0\n");
    EXPECT_EQ(out("cancelled"), "hush-warden: The request was cancelled.\n130\n");
    EXPECT_EQ(out("delete"), "The protected change was completed.\n0\n");
    const std::string list = out("list-3");
    EXPECT_NE(list.find("\tGLOBAL_TOKEN\tGlobal\t"), std::string::npos) << list;
    EXPECT_NE(list.find("\tSCOPED_TOKEN\t" + home_.path() + "/project\t"), std::string::npos) << list;
    EXPECT_EQ(list.find("DOOMED"), std::string::npos) << list;
    EXPECT_EQ(list.find("CANCELLED"), std::string::npos) << list;
    EXPECT_EQ(list.substr(list.size() - 2), "0\n") << list;

    // The helper at start and on each change of folder; leaving the folder drops its
    // variable.
    const std::string session = kShow + " > $HOME/out/start\ncd $HOME/project\n" + kShow +
                                " > $HOME/out/project\ncd $HOME/plain\n" + kShow + " > $HOME/out/plain";
    runTerminal(session);
    EXPECT_EQ(out("errors"), "");
    EXPECT_EQ(out("start"), "it's \"second\"|unset");
    EXPECT_EQ(out("project"), "it's \"second\"|scoped value");
    EXPECT_EQ(out("plain"), "it's \"second\"|unset");

    // Refused: a shell nested in another, and a terminal nobody approved.
    struct Refusal {
        const char* name;
        std::string terminal;
        std::string wrapper;
    };
    for (const Refusal& refusal : {Refusal{"nested shell", "/usr/bin/script", "/usr/bin/bash -c"},
                                   Refusal{"unapproved terminal", home_.path() + "/bin/script", ""}}) {
        SCOPED_TRACE(refusal.name);
        for (const char* name : {"start", "project", "plain", "errors"}) fs::remove(home_.path() + "/out/" + name);
        runTerminal(session, refusal.terminal, refusal.wrapper);
        EXPECT_EQ(out("start"), "unset|unset");
        EXPECT_EQ(out("project"), "unset|unset");
        EXPECT_NE(out("errors").find("hush-warden-shell-helper: Shell access was denied: "), std::string::npos)
            << out("errors");
    }
    stopHost();
    const std::vector<AuditEvent> events = activity();

    // Each sheet the host was shown, in order, the cancelled one included.
    EXPECT_NE(hostSeen_.find("sheet: add GLOBAL_TOKEN\nsheet: add SCOPED_TOKEN\nsheet: update GLOBAL_TOKEN\n"
                             "sheet: add CANCELLED\nsheet: add DOOMED\nsheet: delete DOOMED\n"),
              std::string::npos)
        << hostSeen_;

    // The two releases of the approved shell, recorded (the refused shells got none); the
    // changes opened and closed in the log.
    std::vector<std::int64_t> released;
    std::vector<AuditEventKind> changes;
    for (const AuditEvent& event : events) {
        if (event.kind() == AuditEventKind::environmentReleasePrepared) {
            released.push_back(event.itemCount().value_or(-1));
        } else if (event.kind() != AuditEventKind::auditTrailStarted && event.kind() != AuditEventKind::shellInstallStarted &&
                   event.kind() != AuditEventKind::shellInstallSucceeded) {
            changes.push_back(event.kind());
        }
    }
    EXPECT_EQ(released, (std::vector<std::int64_t>{1, 1}));
    using K = AuditEventKind;
    EXPECT_EQ(changes, (std::vector<K>{K::secretAddStarted, K::secretAddSucceeded, K::secretAddStarted,
                                       K::secretAddSucceeded, K::secretReplaceStarted, K::secretReplaceSucceeded,
                                       K::secretAddStarted, K::secretAddSucceeded, K::secretDeleteStarted,
                                       K::secretDeleteSucceeded}));

    // While a sheet stands open, every other protected request is refused, the shell's
    // release and the tool's alike; the values survived the host's restart.
    hostSeen_.clear();
    startHost("", false);
    std::optional<testing::DetachedProcess> waiting;
    startTerminal(waiting, "waiting",
                  "$HOME/.local/bin/hush-warden add WAITING --global > $HOME/out/waiting 2>&1; "
                  "print $? >> $HOME/out/waiting");
    ASSERT_TRUE(waitForOutput(hostOutput_, hostSeen_, "sheet: add WAITING\n", kHostLimit)) << hostSeen_;
    for (const char* name : {"start", "project", "plain", "errors"}) fs::remove(home_.path() + "/out/" + name);
    runTerminal(session + "\n$HOME/.local/bin/hush-warden list > $HOME/out/busy 2>&1; print $? >> $HOME/out/busy");
    EXPECT_EQ(out("start"), "unset|unset");
    EXPECT_NE(out("errors").find("hush-warden-shell-helper: Shell access was denied: Another protected operation is already in progress."),
              std::string::npos)
        << out("errors");
    EXPECT_EQ(out("busy"), "hush-warden: Another protected operation is in progress.\n75\n");
    ASSERT_EQ(::write(hostInput_.get(), "cancel\n", 7), 7);
    waiting->finish(static_cast<int>(std::chrono::milliseconds(kHostLimit).count()));
    EXPECT_EQ(out("waiting"), "hush-warden: The request was cancelled.\n130\n");
    runTerminal(session);
    EXPECT_EQ(out("start"), "it's \"second\"|unset");
    EXPECT_EQ(out("project"), "it's \"second\"|scoped value");

    // Once the log cannot take the release's record (a stranger has written into it), the
    // approved shell receives nothing.
    std::ofstream(layout_.auditLogPath(), std::ios::app | std::ios::binary) << "not a record";
    for (const char* name : {"start", "project", "plain", "errors"}) fs::remove(home_.path() + "/out/" + name);
    runTerminal(session);
    EXPECT_EQ(out("start"), "unset|unset");
    EXPECT_EQ(out("project"), "unset|unset");
    EXPECT_NE(out("errors").find("hush-warden-shell-helper: "), std::string::npos) << out("errors");
    stopHost();
}

// A folder-limited add from the tool whose folder has no .env.warden yet, its setup left
// ("Not Now"): the tool names that folder (not one that lists the name already), no shell
// there gets the value, and once the setup is asked for again and created, a new shell
// there has it.
TEST_F(SystemEndToEnd, aFolderLimitedAddSaysWhichFoldersDoNotAskForItUntilTheyAreSetUp) {
    startHost("value plain value\nvalue scoped value\n", true, "leave");
    runTerminal(R"zsh(hw=$HOME/.local/bin/hush-warden
$hw add PLAIN_TOKEN --folder $HOME/plain > $HOME/out/add 2>&1; print $? >> $HOME/out/add
$hw add SCOPED_TOKEN --folder $HOME/project --folder ~/plain >> $HOME/out/add 2>&1; print $? >> $HOME/out/add
cd $HOME/plain
print -rn -- "${PLAIN_TOKEN-unset}|${SCOPED_TOKEN-unset}" > $HOME/out/left)zsh");
    EXPECT_EQ(out("errors"), "");
    const std::string done = "The protected change was completed.\n";
    const auto gap = [](const std::string& name) {
        return "~/plain/.env.warden does not list " + name +
               ": no shell there receives it until it does. Hushwarden offers to add it.\n";
    };
    EXPECT_EQ(out("add"), done + gap("PLAIN_TOKEN") + "0\n" + done + gap("SCOPED_TOKEN") + "0\n");
    EXPECT_EQ(out("left"), "unset|unset");
    const std::string plain = fs::canonical(home_.path() + "/plain").string();
    for (const char* name : {"PLAIN_TOKEN", "SCOPED_TOKEN"}) {
        const std::string offered = "folder setup: " + std::string(name) + " " + plain + "\n";
        ASSERT_TRUE(waitForOutput(hostOutput_, hostSeen_, offered, kHostLimit)) << hostSeen_;
    }
    EXPECT_EQ(contentsOf(home_.path() + "/plain/.env.warden"), "<missing>");

    // The setup asked for again, as from the variable's row, and created.
    ASSERT_EQ(::write(hostInput_.get(), "set up\n", 7), 7);
    ASSERT_TRUE(waitForOutput(hostOutput_, hostSeen_, "folder set up: " + plain + "\n", kHostLimit))
        << hostSeen_;
    EXPECT_EQ(contentsOf(home_.path() + "/plain/.env.warden"), "SCOPED_TOKEN\n");
    EXPECT_EQ(contentsOf(home_.path() + "/project/.env.warden"), "SCOPED_TOKEN\n");

    runTerminal("cd $HOME/plain\nprint -rn -- \"${PLAIN_TOKEN-unset}|${SCOPED_TOKEN-unset}\" > $HOME/out/plain\n"
                "cd $HOME/project\nprint -rn -- \"${PLAIN_TOKEN-unset}|${SCOPED_TOKEN-unset}\" > $HOME/out/project");
    EXPECT_EQ(out("errors"), "");
    EXPECT_EQ(out("plain"), "unset|scoped value");
    EXPECT_EQ(out("project"), "unset|scoped value");
    stopHost();
}

// A folder the tool's own process would name by a text of its view, or reach through a
// link into it (each of these links leads the tool to a real folder, its own): refused,
// saying why, before anything is sent; nothing is stored.
TEST_F(SystemEndToEnd, aFolderOfTheToolsOwnViewIsRefusedAndNothingIsStored) {
    const std::string links = home_.path() + "/links";
    fs::create_directories(links);
    for (const auto& [name, target] : std::vector<std::pair<std::string, std::string>>{
             {"cwd", "/proc/self/cwd"},
             {"root", "/proc/self/root" + home_.path() + "/project"},
             {"fd", "/dev/fd/3"},
             {"chain", links + "/cwd"}}) {
        ASSERT_EQ(::symlink(target.c_str(), (links + "/" + name).c_str()), 0) << name;
    }
    startHost("", true, "leave");
    runTerminal(R"zsh(hw=$HOME/.local/bin/hush-warden
cd $HOME/project
$hw add CWD_TOKEN --folder /proc/self/cwd > $HOME/out/cwd 2>&1; print $? >> $HOME/out/cwd
$hw add FD_TOKEN --folder /dev/fd/3 3< $HOME/project > $HOME/out/fd 2>&1; print $? >> $HOME/out/fd
for link in cwd root chain; do
  $hw add LINKED_TOKEN --folder ~/links/$link > $HOME/out/link-$link 2>&1; print $? >> $HOME/out/link-$link
done
$hw add LINKED_TOKEN --folder ~/links/fd 3< $HOME/project > $HOME/out/link-fd 2>&1; print $? >> $HOME/out/link-fd
$hw list > $HOME/out/list 2>&1)zsh");
    EXPECT_EQ(out("errors"), "");
    const std::string refused =
        "hush-warden: Paths under /proc and /dev/fd lead to a different folder in every program that reads them, so "
        "Hushwarden cannot keep one. Give the folder's own path, as pwd -P prints it there.\n64\n";
    EXPECT_EQ(out("cwd"), refused);
    EXPECT_EQ(out("fd"), refused);
    for (const char* link : {"cwd", "root", "fd", "chain"}) EXPECT_EQ(out("link-" + std::string(link)), refused) << link;
    EXPECT_EQ(out("list"), "No protected variables.\n");
    stopHost();
    EXPECT_EQ(hostSeen_.find("sheet:"), std::string::npos) << hostSeen_;
}

// Variables under names zsh sets itself (HOST) or uses only inside its widgets (PREFIX):
// listed like any other, and what a program started from an approved shell receives. (The
// host without a window has no import: the values come in through the command line.) A
// folder-limited HOST holds in its folder only: once the folder is left, the shell has
// its own name of the machine back, as zsh set it, not exported.
TEST_F(SystemEndToEnd, namesTheShellAlsoSetsReachTheProgramsItStarts) {
    std::ofstream(home_.path() + "/project/.env.warden") << "PREFIX\n";
    fs::create_directories(home_.path() + "/served");
    std::ofstream(home_.path() + "/served/.env.warden") << "HOST\n";
    startHost("value 0.0.0.0\nvalue /opt/app\nconfirm\nvalue 0.0.0.0\n");
    runTerminal(R"zsh(hw=$HOME/.local/bin/hush-warden
$hw add HOST --global > $HOME/out/add 2>&1
$hw add PREFIX --folder $HOME/project >> $HOME/out/add 2>&1
$hw list > $HOME/out/list 2>&1)zsh");
    EXPECT_EQ(out("add"), "The protected change was completed.\nThe protected change was completed.\n");
    const std::string list = out("list");
    EXPECT_NE(list.find("\tHOST\tGlobal\t"), std::string::npos) << list;
    EXPECT_EQ(list.find("never released"), std::string::npos) << list;

    runTerminal("/usr/bin/env > $HOME/out/start-env\ncd $HOME/project\n/usr/bin/env > $HOME/out/project-env");
    EXPECT_EQ(out("errors"), "");
    const std::string start = "\n" + out("start-env");
    EXPECT_NE(start.find("\nHOST=0.0.0.0\n"), std::string::npos) << start;
    EXPECT_EQ(start.find("PREFIX="), std::string::npos) << start;
    const std::string project = "\n" + out("project-env");
    EXPECT_NE(project.find("\nHOST=0.0.0.0\n"), std::string::npos) << project;
    EXPECT_NE(project.find("\nPREFIX=/opt/app\n"), std::string::npos) << project;

    // HOST again, limited to one folder.
    runTerminal(R"zsh(hw=$HOME/.local/bin/hush-warden
$hw list > $HOME/out/list 2>&1
$hw delete "$(awk -F'\t' '$2 == "HOST" {print $1}' $HOME/out/list)" > $HOME/out/move 2>&1
$hw add HOST --folder $HOME/served >> $HOME/out/move 2>&1
$hw list > $HOME/out/list 2>&1)zsh");
    EXPECT_EQ(out("move"), "The protected change was completed.\nThe protected change was completed.\n");
    EXPECT_NE(out("list").find("\tHOST\t" + home_.path() + "/served\t"), std::string::npos) << out("list");

    // The machine's name as a fresh zsh sets it, with no HOST handed down.
    const std::string machine = testing::commandOutput("env -u HOST /usr/bin/zsh -fc 'print -r -- $HOST'");
    ASSERT_GT(machine.size(), 1u);
    ASSERT_NE(machine, "0.0.0.0\n");
    const std::string show = "print -r -- \"$HOST ${(t)HOST}\" > $HOME/out/";
    runTerminal(show + "host-start\ncd $HOME/served\n" + show + "host-served\n/usr/bin/env > $HOME/out/served-env\n" +
                "cd $HOME/plain\n" + show + "host-left\n/usr/bin/env > $HOME/out/left-env");
    EXPECT_EQ(out("errors"), "");
    const std::string name = machine.substr(0, machine.size() - 1);
    EXPECT_EQ(out("host-start"), name + " scalar\n");
    EXPECT_EQ(out("host-served"), "0.0.0.0 scalar-export\n");
    EXPECT_NE(("\n" + out("served-env")).find("\nHOST=0.0.0.0\n"), std::string::npos) << out("served-env");
    EXPECT_EQ(out("host-left"), name + " scalar\n");
    EXPECT_EQ(("\n" + out("left-env")).find("\nHOST="), std::string::npos) << out("left-env");
    stopHost();
}

// A home whose .zshenv names another startup folder and then hangs when zsh is asked where it
// reads its .zshrc (nvm, conda, a share that stopped answering): the host started again listens
// and serves an approved terminal while that question is still held, going by the folder the
// installation's receipt names; nothing waits on the .zshenv.
TEST_F(SystemEndToEnd, theAgentServesWhileTheZshenvHoldsTheQuestion) {
    const std::string question = home_.path() + "/out/question";
    const std::string hold = home_.path() + "/out/hold";
    // Only the question is held: it never has the name every test terminal is given.
    std::ofstream(home_.path() + "/.zshenv")
        << "export ZDOTDIR=$HOME/.config/zsh\n"
           "if [[ -z $HUSHWARDEN_TEST_HOME && -p $HOME/out/hold ]]; then\n"
           "  print -r -- $$ > $HOME/out/question\n"
           "  read -r < $HOME/out/hold\n"
           "  print -r -- released >> $HOME/out/question\n"
           "fi\n";
    fs::create_directories(home_.path() + "/.config/zsh");
    startHost("value held value\n");
    runTerminal("$HOME/.local/bin/hush-warden add GLOBAL_TOKEN --global > $HOME/out/add 2>&1");
    EXPECT_EQ(out("add"), "The protected change was completed.\n");
    stopHost();
    ASSERT_NE(contentsOf(home_.path() + "/.config/zsh/.zshrc").find("hush-warden.plugin.zsh"), std::string::npos);

    ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
    hostSeen_.clear();
    startHost("", false, "leave", "(listening)", "refresh");
    // Listening, with the question asked and held still.
    std::string asked;
    ASSERT_TRUE(testing::eventually([&] { return (asked = contentsOf(question)).ends_with("\n"); }, kHostLimit))
        << asked;
    const std::string state = contentsOf("/proc/" + asked.substr(0, asked.size() - 1) + "/stat");
    const std::size_t nameEnd = state.rfind(')');
    ASSERT_NE(nameEnd, std::string::npos) << "the question had ended before the host listened: " << state;
    EXPECT_NE(state.substr(nameEnd + 2, 1), "Z") << "the question had ended before the host listened: " << state;

    runTerminal(kShow + " > $HOME/out/start");
    EXPECT_EQ(out("errors"), "");
    EXPECT_EQ(out("start"), "held value|unset");

    // Let go (where the bound has not ended it meanwhile), so that the host stops at once.
    if (const UniqueFd release(::open(hold.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)); release.valid()) {
        EXPECT_TRUE(testing::writeAll(release, "\n")) << "the held question took no line: " << contentsOf(question);
    }
    stopHost();
}

// The application runs, but a folder holds its local agent's socket path: the installed
// tool's `status` and `list` say that the agent could not start, what is in the way and what
// to do, not that Hushwarden does not run.
TEST_F(SystemEndToEnd, statusSaysWhatKeepsTheAgentOfARunningApplicationFromStarting) {
    startHost("");
    stopHost();
    const std::string inTheWay = layout_.agentSocketPath();
    fs::create_directories(inTheWay);
    hostSeen_.clear();
    startHost("", false, "leave", "status: Local agent unavailable");
    runTerminal("$HOME/.local/bin/hush-warden status > $HOME/out/status 2>&1; print $? >> $HOME/out/status\n"
                "$HOME/.local/bin/hush-warden list > $HOME/out/list 2>&1; print $? >> $HOME/out/list");
    const std::string cause = "hush-warden: Hushwarden is running, but its local agent could not start: a folder is "
                              "in the way at ~" + inTheWay.substr(home_.path().size()) +
                              ". Move or remove that folder, then choose Retry Local Agent in Hushwarden's tray "
                              "menu.\n69\n";
    EXPECT_EQ(out("status"), cause);
    EXPECT_EQ(out("list"), cause);
    stopHost();
}

// A home whose startup folder only zsh can tell, installed by a first start: every later
// start without ZDOTDIR (the menu's, the login's, the session bus's) finds it whole, listens,
// and an approved terminal receives its value through the real helper.
void SystemEndToEnd::expectServedAtEveryStart(const std::string& line) {
    // The question (never a test terminal) takes three seconds, as a .zshenv that loads nvm
    // may: a start serves at once by the receipt, or once zsh has answered.
    std::ofstream(home_.path() + "/.zshenv") << "export A=1\n" << line << "\n[[ -n $HUSHWARDEN_TEST_HOME ]] || sleep 3\n";
    fs::create_directories(home_.path() + "/.config/zsh");
    startHost("value folder value\n");
    runTerminal("$HOME/.local/bin/hush-warden add GLOBAL_TOKEN --global > $HOME/out/add 2>&1");
    EXPECT_EQ(out("add"), "The protected change was completed.\n");
    stopHost();
    ASSERT_NE(contentsOf(home_.path() + "/.config/zsh/.zshrc").find("hush-warden.plugin.zsh"), std::string::npos)
        << hostSeen_;

    hostSeen_.clear();
    startHost("", false, "leave", "(listening)", "refresh");
    // (The helper may say it waits: the refresh with zsh's answer can hold the host a moment.)
    runTerminal(kShow + " > $HOME/out/start");
    EXPECT_EQ(out("start"), "folder value|unset") << out("errors");
    stopHost();
    EXPECT_EQ(hostSeen_.find("Install zsh"), std::string::npos) << hostSeen_;
}

TEST_F(SystemEndToEnd, aFolderACommandWorksOutIsServedAtEveryStart) {
    expectServedAtEveryStart("export ZDOTDIR=$(print -r -- $HOME/.config/zsh)");
}

TEST_F(SystemEndToEnd, aFolderSetOnlyOnATerminalIsServedAtEveryStart) {
    expectServedAtEveryStart("[[ -t 0 ]] && export ZDOTDIR=$HOME/.config/zsh");
}

// ~/.zshenv a link into a share that stopped answering: the start reads nothing there on its
// main thread (the question's zsh waits in it, off that thread), so the host listens and
// answers the tool while the question is held; SIGTERM then ends it at once, the question
// given up with everything it started.
TEST_F(SystemEndToEnd, aZshenvOnASilentShareHoldsNeitherTheStartNorTheEnd) {
    std::ofstream(home_.path() + "/.zshenv") << "export A=1\n";
    startHost("value share value\n");
    runTerminal("$HOME/.local/bin/hush-warden add GLOBAL_TOKEN --global > $HOME/out/add 2>&1");
    EXPECT_EQ(out("add"), "The protected change was completed.\n");
    stopHost();

    testing::TempDirectory away;
    const std::string shared = away.path() + "/zshenv";
    std::ofstream(shared) << "";
    std::string whyNot;
    std::unique_ptr<testing::SilentFuseMount> mount =
        testing::SilentFuseMount::mount(shared, whyNot, testing::SilentFuseMount::Root::file);
    if (!mount) GTEST_SKIP() << whyNot;
    // Past the host's own limit: a host that waits on the share fails before it is let go.
    const testing::MountWatchdog watchdog(mount, kHostLimit + std::chrono::seconds(60));
    fs::remove(home_.path() + "/.zshenv");
    ASSERT_EQ(::symlink(shared.c_str(), (home_.path() + "/.zshenv").c_str()), 0);

    hostSeen_.clear();
    startHost("", false, "leave", "(listening)", "refresh");
    ASSERT_TRUE(mount->waitForRequests(1, kHostLimit)) << "the question never reached the share";
    // The tool from an approved terminal's zsh that reads none of the home's startup files (it
    // would wait in the share): the host's main thread answers it.
    runTerminal("$HOME/.local/bin/hush-warden status > $HOME/out/status 2>&1", "/usr/bin/script", "", "-f");
    EXPECT_EQ(out("status"), "Protection: ready\nVariables: 1\n") << out("errors");
    // Within a second, as a person ending the session expects; four leave room for a busy
    // machine and stay short of the question's own bound, which would otherwise end it.
    ASSERT_EQ(::kill(host_->pid(), SIGTERM), 0);
    EXPECT_TRUE(host_->endsWithin(std::chrono::seconds(4))) << "the end waited on the share";
    EXPECT_EQ(host_->wait(), std::optional<int>(0));
    host_.reset();
}

}  // namespace
}  // namespace hushwarden
