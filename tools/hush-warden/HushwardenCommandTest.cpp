// The management command as a table: argument lists to exact standard output, standard
// error and exit status, against the real management server on a real socket, with the
// peer check, the application's start and the clock replaced.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <algorithm>

#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <csignal>
#include <cstring>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <cerrno>
#include <fstream>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <sstream>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "app/server/ManagementServer.h"
#include "app/work/SerialThreadExecutor.h"
#include "core/ipc/ManagementChallenge.h"
#include "core/ipc/ManagementCodec.h"
#include "core/ipc/FolderWorker.h"
#include "core/model/DataFolderText.h"
#include "core/model/NameRefusalReason.h"
#include "tests/testkit/NamesReadAsCode.h"
#include "tests/testkit/Processes.h"
#include "tests/testkit/SilentFuseMount.h"
#include "tests/testkit/StuckStandIns.h"
#include "tests/testkit/TempDirectory.h"
#include "platform/crypto/P256.h"
#include "platform/process/ProcessEntry.h"
#include "platform/process/StuckWorkers.h"
#include "platform/process/WorkerProcess.h"
#include "tools/hush-warden/HushwardenCommand.h"
#include "tools/hush-warden/StartObstacle.h"
#include "tools/hush-warden/LookLedger.h"
#include "tools/testing/CliProcesses.h"
#include "tools/testing/FakeClientServices.h"

namespace hushwarden {
namespace {

using namespace std::chrono_literals;
using R = ManagementResponseCode;

class CapturedStreams final : public CommandStreams {
public:
    void writeOut(std::string_view text) override { out += text; }
    void writeErr(std::string_view text) override { err += text; }
    [[nodiscard]] bool outIsTerminal() const override { return terminal; }
    std::string out;
    std::string err;
    bool terminal = false;
};

// Answers every command with the code and payload the test sets.
class AnsweringHandler final : public ManagementRequestHandler {
public:
    std::optional<ManagementConnectionAuthorization> authorizeManagementPeer(const LocalPeer& peer) override {
        ++connections;
        if (!admits) return std::nullopt;
        // Closed unanswered before a byte is read, as a connection whose unit went to another.
        if (closeUnanswered > 0) {
            --closeUnanswered;
            return std::nullopt;
        }
        return ManagementConnectionAuthorization{
            .peerPID = peer.pid(), .peerUserID = peer.userID(), .context = {}, .answerOnly = answerOnly};
    }
    void handleManagementRequest(ManagementPreflightRequest preflight, ManagementConnectionAuthorization,
                                 ManagementConnectionLiveness, ManagementReply reply) override {
        ++requests;
        {
            const std::lock_guard lock(mutex);
            received = preflight;
        }
        if (beforeReply) beforeReply();
        reply.send(ManagementFinishedResponse::make(preflight.requestID, code, payload));
    }
    [[nodiscard]] std::optional<ManagementPreflightRequest> last() {
        const std::lock_guard lock(mutex);
        return received;
    }
    std::atomic<bool> admits{true};  // false: the terminal is not approved
    // How many of the next connections are closed unanswered, the terminal approved.
    std::atomic<int> closeUnanswered{0};
    std::atomic<int> connections{0};
    // Set: the application cannot read what admits a terminal, and says so.
    std::optional<R> answerOnly;
    R code = R::ok;
    ManagementFinishedPayload payload = ManagementFinishedPayload::none();
    std::atomic<int> requests{0};
    std::mutex mutex;
    std::optional<ManagementPreflightRequest> received;
    // Run while the tool waits for the answer, before it is sent.
    std::function<void()> beforeReply;
};

struct Outcome {
    std::string out;
    std::string err;
    int status = -1;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
    *os << "{out=\"" << ::testing::PrintToString(o.out) << "\", err=" << ::testing::PrintToString(o.err)
        << ", status=" << o.status << "}";
}

class HushwardenCommandTable : public ::testing::Test {
protected:
    void SetUp() override {
        ManagementServerOptions options;
        options.folderPath = directory_ / "app";
        server_ = std::make_unique<ManagementServer>(handler_, std::make_shared<SerialThreadExecutor>(), options);
        server_->start();
        socketPath_ = directory_ / "app/management-v1.sock";
    }

    Outcome run(const std::vector<std::string>& arguments, bool peerAccepted = true, int parent = 4242,
                const std::string& socket = "") {
        testing::ScriptedPeerCheck peerCheck(peerAccepted);
        CapturedStreams streams;
        streams.terminal = outIsTerminal_;
        HushwardenCommand command({.managementSocketPath = socket.empty() ? socketPath_ : socket,
                                   .services = ClientServices{clock_, launcher_, peerCheck},
                                   .clock = Date::now,
                                   .parentProcessID = [parent] { return parent; },
                                   .homeDirectory = home_.empty() ? directory_.path() : home_,
                                   .applicationRunning = [this] { return applicationRunning_; },
                                   .socketFolderPath = socketFolder_.empty() ? directory_ / "app" : socketFolder_,
                                   .startObstacle = [this] { return startObstacle_; },
                                   .supportRootPath = supportRoot_,
                                   .folderWorkerProgram = workerProgram_,
                                   .folderWorkerServe = workerServe_,
                                   .runtimeFolderPath = runtimeFolder_,
                                   .accountRuntimeFolderPath = {}},
                                  streams);
        const int status = command.main(arguments);
        checks_ = peerCheck.checks;
        return {streams.out, streams.err, status};
    }

    // The list's answer: API_KEY (reference "limited"), chosen for ~/project, which exists and
    // lists it in its .env.warden. Returns the folder's path.
    std::string listOneVariableLimitedToAProject() {
        const std::string project = directory_ / "project";
        testing::makeDirectory(project);
        testing::writeFile(project + "/.env.warden", "API_KEY\n");
        struct stat status {};
        EXPECT_EQ(::stat(project.c_str(), &status), 0);
        const ManagementResolvedFolder folder{.path = project, .deviceID = static_cast<std::uint64_t>(status.st_dev),
                                              .inode = static_cast<std::uint64_t>(status.st_ino)};
        handler_->payload = ManagementFinishedPayload::list({ManagementRecordMetadata::make(
            ManagementRecordReference("limited"), "API_KEY",
            ManagementRequestedScope::exactFolders({project}, {folder}), 1, 0, true)});
        return project;
    }

    testing::TempDirectory directory_;
    std::shared_ptr<AnsweringHandler> handler_ = std::make_shared<AnsweringHandler>();
    std::unique_ptr<ManagementServer> server_;
    std::string socketPath_;
    testing::FakeClientClock clock_;
    testing::CountingLauncher launcher_;
    int checks_ = 0;
    bool applicationRunning_ = false;
    std::string socketFolder_;
    std::optional<std::string> startObstacle_;
    bool outIsTerminal_ = false;
    std::string supportRoot_;
    std::string workerProgram_ = HUSHWARDEN_TOOL;
    // A copy where this process has one thread (the list in a share's child), else the
    // program: the copy needs no program built for the test.
    WorkerProcess::Serve workerServe_ = []() noexcept { return FolderWorker::serve(); };
    std::string runtimeFolder_;
    // The home the tool is given; the temporary folder when empty.
    std::string home_;
};

Outcome error(const std::string& message, int status) { return {"", "hush-warden: " + message + "\n", status}; }

// A command line the grammar does not know points to the help.
Outcome usageError(const std::string& message) {
    return error(message + " " + std::string(HushwardenCommand::helpPointer), 64);
}

TEST_F(HushwardenCommandTable, answersWithoutTheApplication) {
    const std::string usage = HushwardenCommand::usageText();
    const std::string reference129(129, 'a');
    const std::vector<std::pair<std::vector<std::string>, Outcome>> table{
        {{}, {usage, "", 0}},
        {{"help"}, {usage, "", 0}},
        {{"--help"}, {usage, "", 0}},
        {{"--version"}, {"0.1.0\n", "", 0}},
        {{"help", "status"}, usageError("The management command is not supported.")},
        {{"frobnicate"}, usageError("The management command is not supported.")},
        {{"--bogus"}, usageError("The management command contained an unknown option.")},
        {{"add", "API_KEY"}, usageError("The management command is missing an argument.")},
        {{"status", "--bogus"}, usageError("The management command contained an unknown option.")},
        {{"add", "my-token", "--global"},
         error("That name cannot be exported as a normal zsh variable. Try MY_TOKEN.", 64)},
        {{"add", "1TOKEN", "--global"}, error("That name cannot be exported as a normal zsh variable. Try _1TOKEN.", 64)},
        {{"add", "T\xC3\x96KEN", "--global"},
         error("That name cannot be exported safely. Use a non-reserved name made of letters, numbers, and underscores.",
               64)},
        {{"add", "--global"}, usageError("The management command is not supported.")},
        {{"add", "IFS", "--global"},
         error("IFS cannot be exported safely: zsh holds it as a special parameter of its own, and assigning it "
               "changes the shell. Use a different name, such as APP_IFS.",
               64)},
        {{"add", "PWD", "--folder", "/a"},
         error("PWD cannot be exported safely: zsh or a function it ships keeps it or reads it as a setting of its "
               "own. Use a different name, such as APP_PWD.",
               64)},
        {{"add", "__searching", "--global"},
         error("__searching cannot be exported safely: zsh or a function it ships uses this name for its own "
               "state, and a name in lower case or with a leading underscore that zsh uses is left to zsh. Use a "
               "different name, such as SEARCHING.",
               64)},
        {{"add", "_hush_warden_x", "--global"},
         error("_hush_warden_x cannot be exported safely: Hushwarden's shell integration keeps its own state under "
               "this name. Use a different name, such as HUSH_WARDEN_X.",
               64)},
        {{"add", "API_KEY", "--folder", "/a", "--folder", "/a"}, usageError("The management command repeated an option.")},
        {{"add", "API_KEY", "--folder", "/a", "--global"},
         usageError("The management command combined conflicting options.")},
        {{"add", "API_KEY", "--bogus"}, usageError("The management command contained an unknown option.")},
        {{"update", reference129}, error("The protected-variable reference is malformed.", 64)},
        {{"list", std::string(4097, 'x')}, error("The management message exceeded a safety limit.", 64)},
    };
    for (const auto& [arguments, expected] : table) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        EXPECT_EQ(run(arguments), expected);
    }
    std::vector<std::string> tooMany(67, "x");
    tooMany[0] = "status";
    EXPECT_EQ(run(tooMany), error("The management message exceeded a safety limit.", 64));
    EXPECT_EQ(handler_->requests, 0);
    EXPECT_EQ(launcher_.launches, 0);
}

// Refused before the application is asked, with the reason, whatever the scope: also a
// hook list whose upper-case spelling would be an ordinary name. The reason is the one the
// window gives, in the same words, and a name to use instead is offered.
TEST_F(HushwardenCommandTable, refusesEveryNameReadAsCode) {
    for (const std::string& name : testing::namesReadAsCode()) {
        const Outcome refused = error(name + " cannot be exported safely: " + nameRefusalReasonText(name) +
                                          ". Use a different name, such as " + nameRenameExample(name).value() + ".",
                                      64);
        EXPECT_EQ(run({"add", name, "--global"}), refused) << name;
        EXPECT_EQ(run({"add", name, "--folder", "/a"}), refused) << name;
    }
    EXPECT_EQ(handler_->requests, 0);
    EXPECT_EQ(launcher_.launches, 0);
}

// Variables stored before their names were refused are listed, for their references,
// and each is said to be never released, with the reason.
TEST_F(HushwardenCommandTable, listsStoredVariablesWhoseNamesAreRefusedAndSaysWhy) {
    const auto record = [](const char* reference, const char* name) {
        return ManagementRecordMetadata::make(ManagementRecordReference(reference), name,
                                              ManagementRequestedScope::global(), 1, 0);
    };
    handler_->payload =
        ManagementFinishedPayload::list({record("r1", "API_TOKEN"), record("r2", "RPROMPT"), record("r3", "IFS")});
    EXPECT_EQ(run({"list"}),
              (Outcome{"REFERENCE\tVARIABLE\tAVAILABILITY\tDATE ADDED\tSTATUS\n"
                       "r1\tAPI_TOKEN\tGlobal\t1970-01-01T00:00:00Z\tActive\n"
                       "r2\tRPROMPT\tGlobal\t1970-01-01T00:00:00Z\tActive\n"
                       "r3\tIFS\tGlobal\t1970-01-01T00:00:00Z\tActive\n",
                       "hush-warden: RPROMPT is never released: zsh shows it as a prompt, and a prompt can run the "
                       "commands written in it. Delete it and add its value again under another name.\n"
                       "hush-warden: IFS is never released: zsh holds it as a special parameter of its own, and "
                       "assigning it changes the shell. Delete it and add its value again under another name.\n",
                       0}));
}

TEST_F(HushwardenCommandTable, printsStatusListAndChanges) {
    handler_->payload = ManagementFinishedPayload::status(ManagementStatusMetadata::make(true, 3));
    EXPECT_EQ(run({"status"}), (Outcome{"Protection: ready\nVariables: 3\n", "", 0}));
    handler_->payload = ManagementFinishedPayload::status(ManagementStatusMetadata::make(false, 0));
    EXPECT_EQ(run({"status"}), (Outcome{"Protection: not ready\nVariables: 0\n", "", 0}));

    handler_->payload = ManagementFinishedPayload::list({});
    EXPECT_EQ(run({"list"}), (Outcome{"No protected variables.\n", "", 0}));

    // Many variables on long folders, in the server's order; one folder name carries a
    // terminal escape, a C1 control and a right-to-left override, which print as escapes.
    std::vector<ManagementRecordMetadata> records;
    std::string expected = "REFERENCE\tVARIABLE\tAVAILABILITY\tDATE ADDED\tSTATUS\n";
    for (int i = 0; i < 40; ++i) {
        const std::string reference = "ref-" + std::to_string(i);
        const std::string name = "VARIABLE_" + std::to_string(i);
        const std::string a = "/home/user/" + std::string(180, static_cast<char>('a' + i % 26)) + "/" + std::to_string(i);
        const std::string b = "~/projects/" + std::string(150, 'z') + "/second";
        const bool global = i % 5 == 0;
        records.push_back(ManagementRecordMetadata::make(
            ManagementRecordReference(reference), name,
            global ? ManagementRequestedScope::global() : ManagementRequestedScope::exactFolders({a, b}), 1,
            86'400'000 + i * 1000 + 999));
        const std::string when = "1970-01-02T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "Z";
        expected += reference + "\t" + name + "\t" + (global ? "Global" : a + ", " + b) + "\t" + when + "\tActive\n";
    }
    records.push_back(ManagementRecordMetadata::make(
        ManagementRecordReference("ref-odd"), "ODD",
        ManagementRequestedScope::exactFolders({"/tmp/\xC2\x9B" "31m\xE2\x80\xAE" "evil\\"}), 1, 0));
    expected += "ref-odd\tODD\t/tmp/\\x9B31m\\u202Eevil\\\\\t1970-01-01T00:00:00Z\tActive\n";
    handler_->payload = ManagementFinishedPayload::list(records);
    EXPECT_EQ(run({"list"}), (Outcome{expected, "", 0}));

    handler_->payload = ManagementFinishedPayload::none();
    EXPECT_EQ(run({"delete", "ref-1"}), (Outcome{"The protected change was completed.\n", "", 0}));
    testing::makeDirectory(directory_ / "project");
    testing::writeFile(directory_ / "project/.env.warden", "api_key\n");
    EXPECT_EQ(run({"add", "api_key", "--folder", directory_ / "project"}),
              (Outcome{"The protected change was completed.\n", "", 0}));
}

// Of two variables of one name the list says which is active. On a terminal its columns line
// up as the terminal shows them, wide and combining characters counted as it counts them, and
// folders under the home are written from "~"; piped, the same list keeps one tab between
// columns and whole paths, for a program to split.
TEST_F(HushwardenCommandTable, listSaysWhichIsActiveAndLinesUpItsColumnsOnATerminal) {
    const std::string home = directory_.path();
    const auto record = [](const char* reference, const char* name, ManagementRequestedScope scope,
                           std::int64_t created, bool active) {
        return ManagementRecordMetadata::make(ManagementRecordReference(reference), name, std::move(scope), 1, created,
                                              active);
    };
    const std::string wide = home + "/\xE6\x97\xA5\xE6\x9C\xAC";  // two wide characters: four columns
    const std::string accent = "/srv/cafe\xCC\x81";                     // a combining accent: nine columns
    handler_->payload = ManagementFinishedPayload::list({
        record("6f0c2d4e", "DEBUG", ManagementRequestedScope::exactFolders({home + "/shop"}), 0, false),
        record("a1b2", "DEBUG", ManagementRequestedScope::exactFolders({home + "/nodeapp"}), 86'400'000, true),
        record("c3", "OPENAI_API_KEY", ManagementRequestedScope::global(), 0, true),
        record("d4", "TOKEN", ManagementRequestedScope::exactFolders({wide, accent}), 0, true),
    });
    outIsTerminal_ = true;
    EXPECT_EQ(run({"list"}),
              (Outcome{"REFERENCE  VARIABLE        AVAILABILITY       DATE ADDED            STATUS\n"
                       "6f0c2d4e   DEBUG           ~/shop             1970-01-01T00:00:00Z  Inactive\n"
                       "a1b2       DEBUG           ~/nodeapp          1970-01-02T00:00:00Z  Active\n"
                       "c3         OPENAI_API_KEY  Global             1970-01-01T00:00:00Z  Active\n"
                       "d4         TOKEN           ~/\xE6\x97\xA5\xE6\x9C\xAC, /srv/cafe\xCC\x81  1970-01-01T00:00:00Z  Active\n",
                       "", 0}));
    outIsTerminal_ = false;
    EXPECT_EQ(run({"list"}),
              (Outcome{"REFERENCE\tVARIABLE\tAVAILABILITY\tDATE ADDED\tSTATUS\n"
                       "6f0c2d4e\tDEBUG\t" + home + "/shop\t1970-01-01T00:00:00Z\tInactive\n"
                       "a1b2\tDEBUG\t" + home + "/nodeapp\t1970-01-02T00:00:00Z\tActive\n"
                       "c3\tOPENAI_API_KEY\tGlobal\t1970-01-01T00:00:00Z\tActive\n"
                       "d4\tTOKEN\t" + wide + ", " + accent + "\t1970-01-01T00:00:00Z\tActive\n",
                       "", 0}));
}

// STATUS says what the window's Status says: the tool judges each folder a variable was
// chosen for as the window does, on the file system, so a variable whose folders were all
// made again, moved or are gone, or whose folders' .env.warden do not list it, is not called
// Active. Real folders in a temporary home.
TEST_F(HushwardenCommandTable, listsStatusAsTheWindowSaysItOfFoldersMadeAgainMovedOrGone) {
    const auto chosen = [&](const std::string& name) {
        const std::string path = directory_ / name;
        testing::makeDirectory(path);
        testing::writeFile(path + "/.env.warden", "API_KEY\n");
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
        return ManagementResolvedFolder{.path = path, .deviceID = static_cast<std::uint64_t>(status.st_dev),
                                        .inode = static_cast<std::uint64_t>(status.st_ino)};
    };
    struct Case {
        const char* name;
        std::function<void(const std::string&)> change;  // given the folder's path
        const char* status;
    };
    const Case cases[] = {
        {"kept", [](const std::string&) {}, "Active"},
        {"made-again",
         [](const std::string& path) {
             testing::makeDirectory(path + ".new");
             std::filesystem::remove_all(path);
             ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
         },
         "Replaced"},
        {"moved-away",
         [](const std::string& path) { ASSERT_EQ(::rename(path.c_str(), (path + ".old").c_str()), 0); },
         "Folder gone"},
        {"reached-through-a-link",
         [](const std::string& path) {
             ASSERT_EQ(::rename(path.c_str(), (path + ".real").c_str()), 0);
             ASSERT_EQ(::symlink((path + ".real").c_str(), path.c_str()), 0);
         },
         "Moved"},
        {"not-listing", [](const std::string& path) { testing::writeFile(path + "/.env.warden", "OTHER\n"); },
         "Not listed"},
    };
    std::vector<ManagementRecordMetadata> records;
    std::string expected = "REFERENCE\tVARIABLE\tAVAILABILITY\tDATE ADDED\tSTATUS\n";
    for (const Case& c : cases) {
        const ManagementResolvedFolder folder = chosen(c.name);
        records.push_back(ManagementRecordMetadata::make(
            ManagementRecordReference(c.name), "API_KEY", ManagementRequestedScope::exactFolders({folder.path}, {folder}),
            1, 0, true));
        c.change(folder.path);
        expected += std::string(c.name) + "\tAPI_KEY\t" + folder.path + "\t1970-01-01T00:00:00Z\t" + c.status + "\n";
    }
    // One folder of two still releasing it: Active, as the window says.
    const ManagementResolvedFolder kept = chosen("second-kept");
    const ManagementResolvedFolder gone = chosen("second-gone");
    records.push_back(ManagementRecordMetadata::make(
        ManagementRecordReference("two"), "API_KEY",
        ManagementRequestedScope::exactFolders({gone.path, kept.path}, {gone, kept}), 1, 0, true));
    std::filesystem::remove_all(gone.path);
    expected += "two\tAPI_KEY\t" + gone.path + ", " + kept.path + "\t1970-01-01T00:00:00Z\tActive\n";
    // Inactive whatever its folders.
    const ManagementResolvedFolder inactive = chosen("inactive");
    records.push_back(ManagementRecordMetadata::make(ManagementRecordReference("inactive"), "API_KEY",
                                                     ManagementRequestedScope::exactFolders({inactive.path}, {inactive}),
                                                     1, 0, false));
    std::filesystem::remove_all(inactive.path);
    expected += "inactive\tAPI_KEY\t" + inactive.path + "\t1970-01-01T00:00:00Z\tInactive\n";
    handler_->payload = ManagementFinishedPayload::list(records);
    EXPECT_EQ(run({"list"}), (Outcome{expected, "", 0}));
}

// The list starts its folder worker only for a folder to look at: none for an empty list, nor
// for one whose variables are all global (nor does it read the stuck-look record then); one for
// a list with a folder-limited variable. The
// worker is the tool's program behind a script that marks each start.
TEST_F(HushwardenCommandTable, startsAFolderWorkerOnlyForAFolderToLookAt) {
    runtimeFolder_ = directory_ / "run";
    testing::makeDirectory(runtimeFolder_);
    const std::string marks = directory_ / "worker-starts";
    workerProgram_ = directory_ / "worker";
    workerServe_ = nullptr;
    testing::writeFile(workerProgram_, "#!/bin/bash\necho started >> '" + marks + "'\nexec -a " +
                                           std::string(FolderWorker::programName) + " '" HUSHWARDEN_TOOL "'\n");
    ASSERT_EQ(::chmod(workerProgram_.c_str(), 0700), 0);
    const auto starts = [&] {
        std::error_code missing;
        return std::filesystem::exists(marks, missing) ? testing::readFile(marks) : std::string();
    };
    const std::string header = "REFERENCE\tVARIABLE\tAVAILABILITY\tDATE ADDED\tSTATUS\n";

    handler_->payload = ManagementFinishedPayload::list({});
    EXPECT_EQ(run({"list"}).status, 0);
    handler_->payload = ManagementFinishedPayload::list({ManagementRecordMetadata::make(
        ManagementRecordReference("global"), "API_KEY", ManagementRequestedScope::global(), 1, 0, true)});
    EXPECT_EQ(run({"list"}), (Outcome{header + "global\tAPI_KEY\tGlobal\t1970-01-01T00:00:00Z\tActive\n", "", 0}));
    EXPECT_EQ(starts(), "");
    // Nor does it touch the ledger of looks in the runtime folder, or make one in the home.
    EXPECT_FALSE(std::filesystem::exists(runtimeFolder_ + "/" + LookLedger::folderName));
    EXPECT_FALSE(std::filesystem::exists(directory_ / ".cache"));

    const std::string project = listOneVariableLimitedToAProject();
    EXPECT_EQ(run({"list"}),
              (Outcome{header + "limited\tAPI_KEY\t" + project + "\t1970-01-01T00:00:00Z\tActive\n", "", 0}));
    EXPECT_EQ(starts(), "started\n");
}

// With no runtime folder and a ~/.cache no ledger may be kept in, the list still judges its
// folder, and says in one sentence that later runs will not know of a worker it leaves
// stuck; a ~/.cache linked to a private folder of the account's keeps the ledger, and says
// nothing. Before, a refused place left each run's stuck worker unrecorded without a word.
TEST_F(HushwardenCommandTable, aListSaysWhenNoFolderCanKeepTheLedger) {
    const bool root = ::geteuid() == 0;
    testing::makeDirectory(directory_ / "everyones", 01777);
    testing::makeDirectory(directory_ / "open", 0777);
    testing::makeDirectory(directory_ / "mine", 0700);
    testing::makeDirectory(directory_ / "theirs", 0700);
    if (root) {
        ASSERT_EQ(::chown((directory_ / "theirs").c_str(), 65534, 65534), 0);
    }
    struct Case {
        const char* where;
        bool kept;
        // Of another account's: only where the test can make one.
        bool needsRoot = false;
        bool linkOfTheirs = false;
    };
    const std::string project = listOneVariableLimitedToAProject();
    const std::string table = "REFERENCE\tVARIABLE\tAVAILABILITY\tDATE ADDED\tSTATUS\n"
                              "limited\tAPI_KEY\t" + project + "\t1970-01-01T00:00:00Z\tActive\n";
    for (const Case& c : {Case{"everyones", false}, Case{"open", false}, Case{"theirs", false, true},
                          Case{"mine", false, true, true}, Case{"mine", true}}) {
        SCOPED_TRACE(std::string(c.where) + (c.linkOfTheirs ? " through a link of another account's" : ""));
        if (c.needsRoot && !root) continue;
        std::error_code gone;
        std::filesystem::remove(directory_ / ".cache", gone);
        ASSERT_EQ(::symlink(c.where, (directory_ / ".cache").c_str()), 0);
        if (c.linkOfTheirs) {
            ASSERT_EQ(::lchown((directory_ / ".cache").c_str(), 65534, 65534), 0);
        }
        EXPECT_EQ(run({"list"}),
                  (Outcome{table, c.kept ? "" : "hush-warden: " + std::string(HushwardenCommand::noLedgerText) + "\n", 0}));
        EXPECT_EQ(std::filesystem::exists(directory_ / (std::string(c.where) + "/" + LookLedger::folderName)), c.kept);
    }
}

// At the limit of stuck workers (as many as StuckWorkers keeps in one share, left by earlier
// runs in other folders on the mount of the project and known from the tool's ledger), a look
// that needs another worker is refused in words rather than started: the list still prints the
// record, its STATUS "Not checked" (never "Not responding": the folder was not looked at), and
// names the folder with that cause; an add into that folder asks nothing and stores nothing.
TEST_F(HushwardenCommandTable, atTheLimitOfStuckWorkersALookThatNeedsANewOneIsRefusedInWords) {
    runtimeFolder_ = directory_ / "run";
    testing::makeDirectory(runtimeFolder_);
    ASSERT_TRUE(LookLedger::folder(runtimeFolder_, "", "").has_value());
    std::vector<testing::ForkedChild> stuck;
    std::string ledger;
    for (std::size_t i = 0; i < StuckWorkers::limit; ++i) {
        stuck.push_back(testing::stuckStandIn());
        ASSERT_TRUE(stuck.back().started());
        const std::string folder = (directory_ / "share/project") + std::to_string(i);
        // Noted by runs that have ended (no run of theirs is named).
        ledger += std::to_string(stuck.back().pid()) + " " +
                  std::to_string(testing::processStartTicks(stuck.back().pid())) + " 0 0 " +
                  std::to_string(StuckWorkers::mountOf(folder)) + " " + folder + "\n";
    }
    testing::writeFile(runtimeFolder_ + "/" + LookLedger::folderName + "/" + LookLedger::fileName, ledger, 0600);

    const std::string project = listOneVariableLimitedToAProject();
    EXPECT_EQ(run({"list"}),
              (Outcome{"REFERENCE\tVARIABLE\tAVAILABILITY\tDATE ADDED\tSTATUS\nlimited\tAPI_KEY\t" + project +
                           "\t1970-01-01T00:00:00Z\tNot checked\n",
                       "hush-warden: ~/project was not looked at: too many looks into folders that stopped answering "
                       "are still waiting, so the status of what was chosen for it is not known. Try again.\n",
                       0}));

    const int asked = handler_->requests.load();
    EXPECT_EQ(run({"add", "API_KEY", "--folder", project}),
              error("Did not look into ~/project: too many looks into folders that stopped answering "
                    "are still waiting, so nothing was stored. Try again once those shares answer.",
                    75));
    EXPECT_EQ(handler_->requests.load(), asked);
}

// The folder worker holds nothing of the process that starts it: a descriptor left open
// across exec, a signal blocked and one ignored there reach it as none, and it runs in a
// session of its own (no terminal's Ctrl-C), its standard descriptors on /dev/null, its
// memory not dumpable. Looked at in /proc once it has answered. Both ways a worker starts:
// the program, and a copy of a process of one thread (the tool's own way).
TEST(HushwardenFolderWorker, holdsNoneOfTheStartersDescriptorsOrSignals) {
    const std::vector<std::pair<std::string, std::function<std::unique_ptr<WorkerProcess>()>>> starts{
        {"program", [] { return WorkerProcess::start(HUSHWARDEN_TOOL, std::string(FolderWorker::programName)); }},
        {"copy", [] { return WorkerProcess::startCopy([]() noexcept { return FolderWorker::serve(); }); }},
    };
    for (const auto& [way, start] : starts) {
        SCOPED_TRACE(way);
        testing::TempDirectory folder;
        const UniqueFd inherited(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY));  // no O_CLOEXEC
        ASSERT_TRUE(inherited.valid());
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR1);
        sigset_t before;
        ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        struct sigaction previous {};
        ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &previous), 0);
        std::unique_ptr<WorkerProcess> worker = start();
        ::sigaction(SIGUSR2, &previous, nullptr);
        ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
        ASSERT_NE(worker, nullptr);

        struct stat status {};
        ASSERT_EQ(::stat(folder.path().c_str(), &status), 0);
        const std::vector<unsigned char> request = FolderWorker::encode(
            {"API_KEY", ScopedDirectory(folder.path(), static_cast<std::uint64_t>(status.st_dev),
                                        static_cast<std::uint64_t>(status.st_ino))});
        SecretBytes answer;
        ASSERT_EQ(worker->exchange(request, answer, std::chrono::steady_clock::now() + 30s),
                  WorkerProcess::Outcome::answered);
        // A kernel watch instance handed over with a request is watched into and given back:
        // the watch is in the starter's hands, and the worker keeps no descriptor of it.
        UniqueFd instance = FolderEntryWatch::newInstance();
        ASSERT_TRUE(instance.valid());
        const ScopedDirectory chosen(folder.path(), static_cast<std::uint64_t>(status.st_dev),
                                     static_cast<std::uint64_t>(status.st_ino));
        ASSERT_EQ(worker->exchange(FolderWorker::encode(FolderWorker::FollowRequest{chosen, {"API_KEY"}, ".env.warden", true}),
                                   answer, std::chrono::steady_clock::now() + 30s, -1, instance.get()),
                  WorkerProcess::Outcome::answered);
        const std::optional<FolderWorker::Followed> followed = FolderWorker::decodeFollowed(answer.expose(), folder.path());
        ASSERT_TRUE(followed);
        ASSERT_EQ(followed->findings.size(), 1U);
        FolderEntryWatch watch = FolderEntryWatch::adopt(std::move(instance), {followed->watches}, true);
        ASSERT_TRUE(watch.descriptor().valid());
        EXPECT_TRUE(watch.followsAll());
        testing::writeFile(folder / ".env.warden", "API_KEY\n");
        EXPECT_TRUE(watch.takeEvents());

        const std::string proc = "/proc/" + std::to_string(worker->pid());
        std::map<int, std::string> descriptors;
        for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
            descriptors[std::stoi(entry.path().filename())] = std::filesystem::read_symlink(entry.path()).string();
        }
        ASSERT_EQ(descriptors.size(), 4U) << ::testing::PrintToString(descriptors);
        for (const int standard : {0, 1, 2}) EXPECT_EQ(descriptors[standard], "/dev/null");
        EXPECT_TRUE(descriptors[3].starts_with("socket:")) << descriptors[3];

        std::map<std::string, std::string> fields;
        std::istringstream lines(testing::readFile(proc + "/status"));
        for (std::string line; std::getline(lines, line);) {
            const std::size_t colon = line.find(':');
            const std::size_t value = line.find_first_not_of(" \t", colon + 1);
            if (colon != std::string::npos && value != std::string::npos) fields[line.substr(0, colon)] = line.substr(value);
        }
        // The standard signals (1 to 31); the C library keeps some of the real-time ones for itself.
        const auto standard = [&](const char* field) { return std::stoull(fields[field], nullptr, 16) & 0x7fffffffULL; };
        EXPECT_EQ(standard("SigBlk"), 0U) << fields["SigBlk"];
        EXPECT_EQ(standard("SigIgn"), 0U) << fields["SigIgn"];
        EXPECT_NE(::getsid(worker->pid()), ::getsid(0));
        EXPECT_EQ(::getsid(worker->pid()), worker->pid());
        EXPECT_EQ(std::filesystem::read_symlink(proc + "/cwd"), "/");
        // `ps` names it for what it is, never as the command that started it.
        EXPECT_EQ(testing::readFile(proc + "/comm"), "folder-worker\n");
        if (way == "program") {
            EXPECT_EQ(testing::readFile(proc + "/cmdline"), std::string(FolderWorker::programName) + '\0');
        }
    }
}

// The folder worker lets go of a watch instance handed over with a request once it has
// watched into it, before it reads the folder: a worker left waiting there (a share that
// stopped answering) keeps none of the asker's instances, of which an account has few. Seen
// in /proc while the worker waits in the read, the folder's environment file a silent FUSE
// mount: the folder itself, and so its watch, is out of the share's hands.
TEST(HushwardenFolderWorker, letsGoOfTheHandedWatchInstanceBeforeItReadsTheFolder) {
    testing::TempDirectory folder;
    testing::writeFile(folder / ".env.warden", "");
    // Started before the mount, so that it holds no copy of the mount's connection, which
    // would keep its own wait alive when the mount ends.
    const std::unique_ptr<WorkerProcess> worker =
        WorkerProcess::start(HUSHWARDEN_TOOL, std::string(FolderWorker::programName));
    ASSERT_NE(worker, nullptr);
    std::string whyNot;
    std::unique_ptr<testing::SilentFuseMount> mount =
        testing::SilentFuseMount::mount(folder / ".env.warden", whyNot, testing::SilentFuseMount::Root::file);
    if (!mount) GTEST_SKIP() << whyNot;
    struct stat status {};
    ASSERT_EQ(::stat(folder.path().c_str(), &status), 0);
    const ScopedDirectory chosen(folder.path(), static_cast<std::uint64_t>(status.st_dev),
                                 static_cast<std::uint64_t>(status.st_ino));
    const UniqueFd instance = FolderEntryWatch::newInstance();
    ASSERT_TRUE(instance.valid());
    const std::vector<unsigned char> request =
        FolderWorker::encode(FolderWorker::FollowRequest{chosen, {"API_KEY"}, ".env.warden", true});
    std::thread asking([&] {
        SecretBytes answer;
        (void)worker->exchange(request, answer, std::chrono::steady_clock::now() + 120s, -1, instance.get());
    });
    // The file's first request holds the worker in the read for good.
    const bool reading = mount->waitForRequests(1);
    std::vector<std::string> held;
    if (reading) {
        for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(worker->pid()) + "/fd")) {
            std::error_code gone;
            held.push_back(std::filesystem::read_symlink(entry.path(), gone).string());
        }
    }
    // The mount's end fails the read: the worker answers, and the exchange ends.
    mount.reset();
    asking.join();
    ASSERT_TRUE(reading) << "the worker never read the folder";
    EXPECT_FALSE(held.empty());
    EXPECT_EQ(std::count(held.begin(), held.end(), "anon_inode:inotify"), 0) << ::testing::PrintToString(held);
}

// The list in a share that stopped answering (a silent FUSE mount), run in a child process so
// that this one, free of any share, watches it and never hangs with it. A record chosen there
// and one chosen elsewhere: both printed once the first folder's bound is up, the first said
// not to answer; and a list waiting on such a folder ends at once at Ctrl-C (SIGINT), as
// nothing of it waits in the share. The child is started before the mount (it holds no copy
// of the mount's connection, which would keep its own wait alive) and ends after it: the
// mount's end fails any wait in the share, so a failed check leaves no process behind.
class HushwardenListInASilentShare : public HushwardenCommandTable {
protected:
    // The child is forked before the server's threads start, so that it finds no lock of
    // theirs taken; it waits until the share is mounted, lists, and sends its outcome back
    // on output_, ended by a byte of its own.
    // The byte sent once the share is mounted says how many runs, each a process of its own as
    // the tool's runs are, one after the other: the last one's outcome is sent back. The
    // workers the runs leave behind become the child's (a subreaper), to be counted.
    // Commands: 'l' list, 'a' add into the share, 'n' that add with no process left, 's' adds
    // spelling the folder another way each run, 'x' lists with no runtime folder at all (the
    // ledger then in the home), 'h' the same with the home given through a link, 'c' lists each reported on pids_ (its pid, then 'e' once it
    // ended) for the test to end at Ctrl-C, 'g' lists all started at once, each sending its
    // outcome, 'f' adds into share/project1, 2, ... one a run and a list as the last run, 'o'
    // lists one after the other, each sending its outcome.
    void SetUp() override {
        runtimeFolder_ = directory_ / "run";
        testing::makeDirectory(runtimeFolder_);
        child_.emplace(testing::ForkedChild::start([this] {
            const std::optional<char> command = testing::receiveByte(go_.read);
            char runs = 0;
            if (!command || ::read(go_.read.get(), &runs, 1) != 1 || runs <= 0) return 1;
            std::vector<std::string> arguments{"list"};
            if (*command == 'a') arguments = {"add", "API_KEY", "--folder", directory_ / "share/project"};
            if (*command == 'x' || *command == 'h') runtimeFolder_.clear();
            if (*command == 'h') home_ = directory_ / "home-link";
            if (*command == 'n') {
                arguments = {"add", "API_KEY", "--folder", "~/share/project"};
                std::string whyNot;
                if (!testing::leaveNoProcessToTheAccount(whyNot)) {
                    return testing::writeAll(output_.write, "\x1d" + whyNot + "\x1e") ? 0 : 1;
                }
            }
            const auto once = [this, &arguments] {
                const Outcome outcome = run(arguments, true, 4242, directory_ / "app/management-v1.sock");
                return testing::writeAll(output_.write, outcome.out + "\x1f" + outcome.err + "\x1f" +
                                                            std::to_string(outcome.status) + "\x1e");
            };
            // One run in this very process, which a Ctrl-C reaches.
            if (runs == 1) return once() ? 0 : 1;
            if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return 1;
            // Each run a process of its own; all at once behind a gate for 'g'.
            testing::Pipe gate = testing::makePipe();
            std::vector<pid_t> started;
            for (char n = 1; n <= runs; ++n) {
                const pid_t one = ::fork();
                if (one < 0) return 1;
                if (one == 0) {
                    if (*command == 's') arguments = {"add", "API_KEY", "--folder", spelledInTheShare(n)};
                    if (*command == 'f' && n < runs) {
                        arguments = {"add", "API_KEY", "--folder", directory_ / ("share/project" + std::to_string(n))};
                    }
                    if (*command == 'g') {
                        gate.write.reset();
                        (void)testing::receiveByte(gate.read);
                        ::_exit(once() ? 0 : 1);
                    }
                    if (n < runs && *command != 'c' && *command != 'o') {
                        ::_exit(run(arguments, true, 4242, directory_ / "app/management-v1.sock").status);
                    }
                    ::_exit(once() ? 0 : 1);
                }
                started.push_back(one);
                if (*command == 'g') continue;
                if (*command == 'c' && !testing::writeAll(pids_.write, std::to_string(one) + "\n")) return 1;
                int status = 0;
                while (::waitpid(one, &status, 0) < 0 && errno == EINTR) {
                }
                if (*command == 'c' && !testing::sendByte(pids_.write, 'e')) return 1;
            }
            gate.write.reset();
            for (const pid_t one : started) {
                int status = 0;
                while (*command == 'g' && ::waitpid(one, &status, 0) < 0 && errno == EINTR) {
                }
            }
            // Every run has ended: the workers they left are this process's now.
            if (!testing::sendByte(pids_.write, 'd')) return 1;
            // Until the test ends: its left workers stay its own, to be counted.
            char end = 0;
            (void)!::read(go_.read.get(), &end, 1);
            return 0;
        }));
        HushwardenCommandTable::SetUp();
    }
    // The list with the records given, once the share is mounted. False (skipped) where no
    // FUSE file system can be mounted.
    bool listInTheShare(const std::vector<ManagementRecordMetadata>& records, char runs = 1) {
        handler_->payload = ManagementFinishedPayload::list(records);
        return runInTheShare('l', runs);
    }
    // The runs of `command` (as SetUp reads it), with the records given to each list.
    bool runsInTheShare(const std::vector<ManagementRecordMetadata>& records, char command, char runs) {
        handler_->payload = ManagementFinishedPayload::list(records);
        std::error_code made;
        std::filesystem::create_directory(directory_ / "share", made);
        return runInTheShare(command, runs);
    }
    // Until `count` outcomes have come, each ended by \x1e, all in `seen`.
    bool outcomes(std::size_t count, std::string& seen) {
        const auto limit = std::chrono::steady_clock::now() + 120s;
        while (static_cast<std::size_t>(std::count(seen.begin(), seen.end(), '\x1e')) < count) {
            std::string more;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
            const bool came = left.count() > 0 && testing::waitForOutput(output_.read, more, "\x1e", left);
            seen += more;
            if (!came) return false;
        }
        return true;
    }
    // Until the child says every run has ended; `said`: what was read from it already.
    [[nodiscard]] bool runsEnded(std::string said = {}) {
        return testing::waitForOutput(pids_.read, said, "d", 240s);
    }
    // A healthy folder elsewhere that lists API_KEY, as the application recorded it.
    [[nodiscard]] ManagementResolvedFolder healthyFolder() const {
        const std::string healthy = directory_ / "project";
        testing::makeDirectory(healthy);
        testing::writeFile(healthy + "/.env.warden", "API_KEY\n");
        struct stat status {};
        EXPECT_EQ(::stat(healthy.c_str(), &status), 0);
        return {.path = healthy, .deviceID = static_cast<std::uint64_t>(status.st_dev),
                .inode = static_cast<std::uint64_t>(status.st_ino)};
    }
    // `hush-warden add API_KEY --folder ~/share/project`, once the share is mounted.
    bool addInTheShare() {
        testing::makeDirectory(directory_ / "share");
        return runInTheShare('a', 1);
    }
    // `hush-warden add API_KEY --folder` the same folder of the share spelled another way in
    // each run.
    bool addEverySpellingInTheShare(char runs) {
        testing::makeDirectory(directory_ / "share");
        return runInTheShare('s', runs);
    }
    [[nodiscard]] std::string spelledInTheShare(char run) const {
        const std::string spellings[] = {"~/share/project", directory_ / "share//project/", "~/share/./project",
                                         directory_ / "share/other/../project", "~//share/project/."};
        return spellings[static_cast<std::size_t>(run - 1) % std::size(spellings)];
    }
    // `hush-warden add API_KEY --folder ~/share/project` with no process left to the account
    // (testing::leaveNoProcessToTheAccount): the child runs as nobody where the test runs as
    // root, so the home and the share are open to every account.
    bool addWithNoProcessLeft() {
        testing::makeDirectory(directory_ / "share");
        if (::chmod(directory_.path().c_str(), 0711) != 0) return false;
        return runInTheShare('n', 1, testing::SilentFuseMount::Reach::everyAccount);
    }
    bool runInTheShare(char command, char runs,
                       testing::SilentFuseMount::Reach reach = testing::SilentFuseMount::Reach::mounter) {
        std::string whyNot;
        mount_ = testing::SilentFuseMount::mount(directory_ / "share", whyNot, testing::SilentFuseMount::Root::folder,
                                                 reach);
        if (!mount_) {
            skipped_ = "no FUSE mount can be made here: " + whyNot;
            return false;
        }
        return testing::sendByte(go_.write, command) && testing::sendByte(go_.write, runs);
    }
    // One list with the records given, once an overlay whose lower layer is the share is
    // mounted at ~/over and the share has fallen silent beneath it, as an overlay root over a
    // share that went away; `unmountedLazily`: the share then unmounted lazily (umount -l),
    // its path a local folder again while the overlay still reads from it.
    void expectTheOverlaidFolderNotResponding(const ManagementResolvedFolder& overlaid,
                                              const ManagementResolvedFolder& healthy);
    bool listThroughAnOverlay(const std::vector<ManagementRecordMetadata>& records, bool unmountedLazily = false) {
        handler_->payload = ManagementFinishedPayload::list(records);
        for (const char* folder : {"share", "upper", "work", "over"}) testing::makeDirectory(directory_ / folder);
        std::string whyNot;
        mount_ = testing::SilentFuseMount::mount(directory_ / "share", whyNot, testing::SilentFuseMount::Root::folder,
                                                 testing::SilentFuseMount::Reach::mounter,
                                                 testing::SilentFuseMount::Silence::whenTold);
        if (!mount_) {
            skipped_ = "no FUSE mount can be made here: " + whyNot;
            return false;
        }
        const std::string options = "lowerdir=" + (directory_ / "share") + ",upperdir=" + (directory_ / "upper") +
                                    ",workdir=" + (directory_ / "work");
        if (::mount("overlay", (directory_ / "over").c_str(), "overlay", 0, options.c_str()) != 0) {
            skipped_ = std::string("no overlay can be mounted here: ") + std::strerror(errno);
            return false;
        }
        overlay_.at = directory_ / "over";
        if (unmountedLazily && ::umount2((directory_ / "share").c_str(), MNT_DETACH) != 0) {
            skipped_ = std::string("the share cannot be unmounted lazily here: ") + std::strerror(errno);
            return false;
        }
        mount_->fallSilent();
        return testing::sendByte(go_.write, 'l') && testing::sendByte(go_.write, 1);
    }
    // Ends the child's runs and then the share, which lets the workers stuck in it end.
    void endRuns() {
        testing::sendByte(go_.write, 'e');
        mount_.reset();
        EXPECT_TRUE(child_->endsWithin(30s));
    }
    // The share holds its limit of stuck workers. The healthy folder's worker may still be
    // ending as the last outcome is read, hence the wait.
    void expectTheShareHoldsItsLimit() const {
        std::size_t left = 0;
        EXPECT_TRUE(testing::eventually([&] { return (left = leftWorkers()) == StuckWorkers::limit; }))
            << left << " workers left";
    }
    // The child's own children that have not ended and are workers: those the runs left.
    [[nodiscard]] std::size_t leftWorkers() const {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            std::ifstream stat(entry.path() / "stat");
            std::string text;
            if (!std::getline(stat, text)) continue;
            const std::size_t close = text.rfind(')');
            if (close == std::string::npos || close + 4 >= text.size()) continue;
            const long parent = std::strtol(text.c_str() + close + 4, nullptr, 10);
            // By name: the last run is the child's too until it exits, which may come after
            // its outcome has been read.
            const std::size_t open = text.find('(');
            const bool worker = open != std::string::npos && text.substr(open + 1, close - open - 1) == "folder-worker";
            if (parent == child_->pid() && worker && text[close + 2] != 'Z') ++count;
        }
        return count;
    }
    static ManagementRecordMetadata record(const std::string& reference, const ManagementResolvedFolder& folder) {
        return ManagementRecordMetadata::make(ManagementRecordReference(reference), "API_KEY",
                                              ManagementRequestedScope::exactFolders({folder.path}, {folder}), 1, 0,
                                              true);
    }
    // Chosen before the share went silent: its device and inode as they were then.
    [[nodiscard]] ManagementResolvedFolder inTheShare() const {
        testing::makeDirectory(directory_ / "share");
        return {.path = directory_ / "share/project", .deviceID = 1, .inode = 2};
    }

    testing::Pipe go_ = testing::makePipe();
    testing::Pipe output_ = testing::makePipe();
    testing::Pipe pids_ = testing::makePipe();
    std::string skipped_;
    std::optional<testing::ForkedChild> child_;
    std::unique_ptr<testing::SilentFuseMount> mount_;
    // Let go before the share beneath it.
    struct Overlay {
        std::string at;
        ~Overlay() {
            if (!at.empty()) (void)::umount2(at.c_str(), MNT_DETACH);
        }
    } overlay_;
};

TEST_F(HushwardenListInASilentShare, printsEveryRecordAndSaysWhichFolderDidNotAnswer) {
    const ManagementResolvedFolder elsewhere = healthyFolder();
    const std::string healthy = elsewhere.path;
    // Recorded on the device the healthy folder is on (devices are numbered again after a
    // restart): the healthy folder is still looked into, as its mount is another.
    ManagementResolvedFolder silent = inTheShare();
    silent.deviceID = elsewhere.deviceID;
    if (!listInTheShare({record("silent", silent), record("healthy", elsewhere)})) GTEST_SKIP() << skipped_;

    std::string seen;
    // The bound is 3 s for the silent folder; the limit leaves room for a slow machine.
    ASSERT_TRUE(testing::waitForOutput(output_.read, seen, "\x1e", 60s)) << "the list printed nothing: " << seen;
    EXPECT_EQ(seen, "REFERENCE\tVARIABLE\tAVAILABILITY\tDATE ADDED\tSTATUS\n"
                    "silent\tAPI_KEY\t" + silent.path + "\t1970-01-01T00:00:00Z\tNot responding\n"
                    "healthy\tAPI_KEY\t" + healthy + "\t1970-01-01T00:00:00Z\tActive\n"
                    "\x1fhush-warden: ~/share/project did not answer, so the status of what was chosen for it is "
                    "not known. A network share there may have stopped answering.\n\x1f" "0\x1e");
    EXPECT_TRUE(mount_->waitForRequests(1)) << "the folder in the share was never looked at";
    EXPECT_TRUE(child_->endsWithin(30s));
}

// A folder reached through an overlay whose lower layer is a share that stopped answering: the
// list ends within the folder's bound, saying so, and the healthy folder is still looked into.
// Before, an overlay counted as a disk: the tool read the folder's path for links on its own
// thread, before any worker and its bound, and waited in the share for good, Ctrl-C or not.
TEST_F(HushwardenListInASilentShare, AFolderInAnOverlayOverItEndsWithinTheBound) {
    const ManagementResolvedFolder healthy = healthyFolder();
    const ManagementResolvedFolder overlaid{.path = directory_ / "over/project", .deviceID = 1, .inode = 2};
    if (!listThroughAnOverlay({record("overlaid", overlaid), record("healthy", healthy)})) GTEST_SKIP() << skipped_;
    expectTheOverlaidFolderNotResponding(overlaid, healthy);
}

// The same once the share was unmounted lazily beneath the overlay (umount -l, the usual
// answer to a hung server): the layer's path names a local folder again, yet the overlay still
// reads from the silent share. Before, the overlay then counted as a disk, and the tool's
// reading of links below it waited in the share for good.
TEST_F(HushwardenListInASilentShare, AFolderInAnOverlayEndsWithinTheBoundOnceItsShareIsUnmountedLazily) {
    const ManagementResolvedFolder healthy = healthyFolder();
    const ManagementResolvedFolder overlaid{.path = directory_ / "over/project", .deviceID = 1, .inode = 2};
    if (!listThroughAnOverlay({record("overlaid", overlaid), record("healthy", healthy)}, true)) {
        GTEST_SKIP() << skipped_;
    }
    expectTheOverlaidFolderNotResponding(overlaid, healthy);
}

// What the list through an overlay says: the overlaid folder did not answer, the healthy one is
// active, and the run ends.
void HushwardenListInASilentShare::expectTheOverlaidFolderNotResponding(const ManagementResolvedFolder& overlaid,
                                                                        const ManagementResolvedFolder& healthy) {
    std::string seen;
    // The bound is 3 s for the overlaid folder; the limit leaves room for a slow machine.
    ASSERT_TRUE(testing::waitForOutput(output_.read, seen, "\x1e", 60s)) << "the list printed nothing: " << seen;
    EXPECT_EQ(seen, "REFERENCE\tVARIABLE\tAVAILABILITY\tDATE ADDED\tSTATUS\n"
                    "overlaid\tAPI_KEY\t" + overlaid.path + "\t1970-01-01T00:00:00Z\tNot responding\n"
                    "healthy\tAPI_KEY\t" + healthy.path + "\t1970-01-01T00:00:00Z\tActive\n"
                    "\x1fhush-warden: ~/over/project did not answer, so the status of what was chosen for it is "
                    "not known. A network share there may have stopped answering.\n\x1f" "0\x1e");
    EXPECT_TRUE(child_->endsWithin(30s));
}

// Two folders of one share that does not answer in one list: the first is looked into and said
// not to respond; the second, on the same mount, is not asked after, so that one share costs one
// bound however many folders it holds, and is said not looked at, with why.
TEST_F(HushwardenListInASilentShare, ASecondFolderOfTheShareIsNotAskedAfter) {
    const ManagementResolvedFolder first = inTheShare();
    const ManagementResolvedFolder second{.path = directory_ / "share/project2", .deviceID = 1, .inode = 3};
    if (!listInTheShare({record("first", first), record("second", second)})) GTEST_SKIP() << skipped_;
    std::string seen;
    // One bound of 3 s; the limit leaves room for a slow machine.
    ASSERT_TRUE(testing::waitForOutput(output_.read, seen, "\x1e", 60s)) << "the list printed nothing: " << seen;
    EXPECT_EQ(seen, "REFERENCE\tVARIABLE\tAVAILABILITY\tDATE ADDED\tSTATUS\n"
                    "first\tAPI_KEY\t" + first.path + "\t1970-01-01T00:00:00Z\tNot responding\n"
                    "second\tAPI_KEY\t" + second.path + "\t1970-01-01T00:00:00Z\tNot checked\n"
                    "\x1fhush-warden: ~/share/project did not answer, so the status of what was chosen for it is "
                    "not known. A network share there may have stopped answering.\n"
                    "hush-warden: ~/share/project2 was not looked at: another folder on the same mount did not answer, "
                    "so the status of what was chosen for it is not known. Try again.\n\x1f" "0\x1e");
    // The first folder's look, and the interrupt the kernel sent the share when its worker was killed.
    EXPECT_FALSE(mount_->waitForRequests(3, 0ms)) << "the second folder was looked into too";
    EXPECT_TRUE(child_->endsWithin(30s));
}

// What a list says of a folder of the share that did not answer.
std::string silentListOutcome(const std::string& path) {
    return "REFERENCE\tVARIABLE\tAVAILABILITY\tDATE ADDED\tSTATUS\n"
           "silent\tAPI_KEY\t" + path + "\t1970-01-01T00:00:00Z\tNot responding\n"
           "\x1fhush-warden: ~/share/project did not answer, so the status of what was chosen for it is "
           "not known. A network share there may have stopped answering.\n\x1f" "0\x1e";
}

// Three lists one after the other into a folder whose share does not answer, each ended at
// Ctrl-C once its worker waits there: the first run's worker stays stuck, noted in the ledger
// before it looked, so the later runs say "Not responding" at once and end by themselves,
// starting none. Before, the record was written only when a run ended normally: each run
// left one more worker in the share, none counted toward the limit.
TEST_F(HushwardenListInASilentShare, RunsEndedAtCtrlCLeaveOneStuckWorker) {
    const ManagementResolvedFolder silent = inTheShare();
    if (!runsInTheShare({record("silent", silent)}, 'c', 3)) GTEST_SKIP() << skipped_;
    std::string reports;
    int interrupted = 0;
    for (int run = 1; run <= 3; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(testing::waitForOutput(pids_.read, reports, "\n", 60s)) << "no run started";
        const pid_t pid = static_cast<pid_t>(std::stol(reports.substr(0, reports.find('\n'))));
        reports.erase(0, reports.find('\n') + 1);
        // A run whose worker waits in the share is ended at Ctrl-C; one that knows the folder
        // does not answer ends by itself.
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (reports.find('e') == std::string::npos) {
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the run neither looked into the share nor ended";
            if (mount_->waitForRequests(interrupted + 1, 10ms)) {
                ASSERT_EQ(::kill(pid, SIGINT), 0);
                ++interrupted;
                continue;
            }
            (void)testing::waitForOutput(pids_.read, reports, "e", 10ms);
        }
        reports.erase(0, reports.find('e') + 1);
    }
    ASSERT_TRUE(runsEnded(reports));
    EXPECT_EQ(interrupted, 1) << "a later run looked into the share again";
    EXPECT_EQ(leftWorkers(), 1U) << "stuck workers piled up";
    // The two runs that ended by themselves.
    std::string seen;
    ASSERT_TRUE(outcomes(2, seen)) << "the later lists printed nothing: " << seen;
    EXPECT_EQ(seen, silentListOutcome(silent.path) + silentListOutcome(silent.path));
    endRuns();
}

// With no runtime folder (su, sudo -i, cron, env -i, some ssh logins): the ledger is kept in
// ~/.cache/hushwarden, so five lists leave one worker stuck, as with one; also where the home
// is reached through a link (/home -> usr/home) or ~/.cache is a link of the account's to a
// private folder of its own. Before, there was no record at all in those, and each run left
// one more worker in the share.
struct NoRuntimeFolderCase {
    const char* label;
    // 'x': the home as it is; 'h': the home given through home-link, a link to it.
    char command;
    // Made in the temporary home before the runs: where ~/.cache leads, "" for itself.
    const char* cacheLinkedTo;
    // The folder below the temporary home that holds the ledger's.
    const char* ledgerIn;
};

void PrintTo(const NoRuntimeFolderCase& c, std::ostream* os) { *os << c.label; }

class HushwardenListWithoutARuntimeFolder : public HushwardenListInASilentShare,
                                            public ::testing::WithParamInterface<NoRuntimeFolderCase> {};

TEST_P(HushwardenListWithoutARuntimeFolder, FiveRunsLeaveOneStuckWorker) {
    const NoRuntimeFolderCase& c = GetParam();
    ManagementResolvedFolder silent = inTheShare();
    if (c.command == 'h') {
        ASSERT_EQ(::symlink(directory_.path().c_str(), (directory_ / "home-link").c_str()), 0);
        silent.path = directory_ / "home-link/share/project";
    }
    if (*c.cacheLinkedTo != '\0') {
        testing::makeDirectory(directory_ / "disk", 0755);
        testing::makeDirectory(directory_ / c.cacheLinkedTo, 0700);
        ASSERT_EQ(::symlink(c.cacheLinkedTo, (directory_ / ".cache").c_str()), 0);
    }
    if (!runsInTheShare({record("silent", silent)}, c.command, 5)) GTEST_SKIP() << skipped_;
    std::string seen;
    // The first run's bound is 3 s; the limit leaves room for a slow machine (and for each
    // run to wait, as each did before).
    ASSERT_TRUE(testing::waitForOutput(output_.read, seen, "\x1e", 240s)) << "the lists printed nothing: " << seen;
    EXPECT_EQ(seen, silentListOutcome(silent.path));
    EXPECT_LE(leftWorkers(), 1U) << "stuck workers piled up";
    // The first run's look, and the interrupt the kernel sent the share when it was killed.
    EXPECT_FALSE(mount_->waitForRequests(3, 0ms)) << "a later run looked into the share again";
    EXPECT_EQ(testing::modeOf(directory_ / (std::string(c.ledgerIn) + "/" + LookLedger::folderName)), 0700U);
    endRuns();
}

INSTANTIATE_TEST_SUITE_P(Homes, HushwardenListWithoutARuntimeFolder,
                         ::testing::Values(NoRuntimeFolderCase{"HomeAsItIs", 'x', "", ".cache"},
                                           NoRuntimeFolderCase{"HomeThroughALink", 'h', "", ".cache"},
                                           NoRuntimeFolderCase{"CacheLinkedToAFolderOfItsOwn", 'x', "disk/cache",
                                                               "disk/cache"}),
                         [](const auto& each) { return std::string(each.param.label); });

// Eight lists started together into one silent folder: one looks, decided and noted under the
// ledger's lock, and the others wait for its look and then say "Not responding" without a
// worker of their own. Before, each run read the record before any had written it: eight
// workers stuck in the share.
TEST_F(HushwardenListInASilentShare, EightRunsAtOnceLeaveOneStuckWorker) {
    const ManagementResolvedFolder silent = inTheShare();
    constexpr int runs = 8;
    if (!runsInTheShare({record("silent", silent)}, 'g', runs)) GTEST_SKIP() << skipped_;
    ASSERT_TRUE(runsEnded()) << "the runs did not end";
    std::string seen;
    ASSERT_TRUE(outcomes(runs, seen)) << "a list printed nothing: " << seen;
    std::string expected;
    for (int run = 0; run < runs; ++run) expected += silentListOutcome(silent.path);
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(leftWorkers(), 1U) << "the runs started together each left a worker in the share";
    // The one look, and the interrupt the kernel sent the share when its worker was killed.
    EXPECT_FALSE(mount_->waitForRequests(3, 0ms)) << "more than one run looked into the share";
    endRuns();
}

// Four adds, each into another folder of one share that does not answer, leave a worker stuck
// in each: the share's four places. A list then still looks into a healthy folder elsewhere,
// and names a fifth folder of that share "Not checked", saying why: it was not looked at.
// Before, four stuck workers in one share refused every folder's look, the healthy one's
// too, and both read "Not responding".
TEST_F(HushwardenListInASilentShare, FourFoldersOnOneSilentShareLeaveAFifthHealthyFolderLookedInto) {
    const ManagementResolvedFolder healthy = healthyFolder();
    const ManagementResolvedFolder fifth{.path = directory_ / "share/project5", .deviceID = 1, .inode = 2};
    if (!runsInTheShare({record("fifth", fifth), record("healthy", healthy)}, 'f', 5)) GTEST_SKIP() << skipped_;
    std::string seen;
    // Four bounds of 3 s one after the other; the limit leaves room for a slow machine.
    ASSERT_TRUE(testing::waitForOutput(output_.read, seen, "\x1e", 240s)) << "the list printed nothing: " << seen;
    EXPECT_EQ(seen, "REFERENCE\tVARIABLE\tAVAILABILITY\tDATE ADDED\tSTATUS\n"
                    "fifth\tAPI_KEY\t" + fifth.path + "\t1970-01-01T00:00:00Z\tNot checked\n"
                    "healthy\tAPI_KEY\t" + healthy.path + "\t1970-01-01T00:00:00Z\tActive\n"
                    "\x1fhush-warden: ~/share/project5 was not looked at: too many looks into folders that stopped "
                    "answering are still waiting, so the status of what was chosen for it is not known. Try again.\n"
                    "\x1f" "0\x1e");
    expectTheShareHoldsItsLimit();
    endRuns();
}

// Variables chosen for folders that links in the home lead into a share that does not answer,
// each link of another kind, and one chosen for a folder on the home's own disk beside them.
// Between lists variables come and go, so each run names the share's folders in another order
// and its first look there is into a folder no earlier run left stuck. Each stuck look counts
// against the share the links lead into, not the home's disk the links' own paths are on: the
// share takes at most `limit` workers, and the home's folder is looked into and found listing
// the variable in every run. Before, a folder behind a link counted against the home's disk:
// its stuck look marked that disk silent, and the folder beside the links was not looked at.
TEST_F(HushwardenListInASilentShare, LinksIntoItFillOnlyItsPlacesAndLeaveTheHomesOwnFolderLookedInto) {
    struct LinkedFolder {
        const char* label;
        // The folder as it was chosen, below the home.
        const char* chosen;
    };
    // Every link the folders need, as name and target in the home, written before the share
    // is mounted (a link is made without a look at its target).
    const std::string home = directory_.path();
    const std::pair<std::string, std::string> links[] = {
        {"links/absolute", home + "/share/absolute"},
        {"links/relative", "../share/relative"},
        // A chain: an absolute link to a relative one.
        {"links/chain", home + "/links/hop"},
        {"links/hop", "../share/chain"},
        // A link to the share itself, the chosen folder below it.
        {"links/whole", "../share"},
        {"links/climbing", "./../links/../share/climbing"},
        // A local folder reached through a link, holding a link into the share.
        {"links/local", "../nest"},
        {"nest/inside", "../share/nested"},
    };
    const LinkedFolder linked[] = {
        {"absolute", "links/absolute"}, {"relative", "links/relative"}, {"chain", "links/chain"},
        {"below", "links/whole/below"}, {"climbing", "links/climbing"}, {"nested", "links/local/inside"},
    };
    testing::makeDirectory(directory_ / "links");
    testing::makeDirectory(directory_ / "nest");
    for (const auto& [name, target] : links) ASSERT_EQ(::symlink(target.c_str(), (directory_ / name).c_str()), 0) << name;
    // Chosen before the share went silent.
    std::vector<ManagementRecordMetadata> behindLinks;
    for (const LinkedFolder& folder : linked) {
        behindLinks.push_back(record(folder.label, {.path = directory_ / folder.chosen, .deviceID = 1, .inode = 2}));
    }
    const ManagementResolvedFolder healthy = healthyFolder();
    // Each run's list begins one folder further on; the home's folder last, after the share's.
    handler_->beforeReply = [this, behindLinks, healthy, turn = std::size_t{0}]() mutable {
        std::vector<ManagementRecordMetadata> records;
        for (std::size_t at = 0; at < behindLinks.size(); ++at) {
            records.push_back(behindLinks[(turn + at) % behindLinks.size()]);
        }
        records.push_back(record("healthy", healthy));
        handler_->payload = ManagementFinishedPayload::list(records);
        ++turn;
    };
    // Once round and back to the first: enough runs to fill the share and to go on past it.
    constexpr int runs = static_cast<int>(std::size(linked)) + 1;
    if (!runsInTheShare(behindLinks, 'o', runs)) GTEST_SKIP() << skipped_;
    // A bound of 3 s for each run until the share is full; the limit leaves room for a slow machine.
    ASSERT_TRUE(runsEnded()) << "the runs did not end";
    std::string seen;
    ASSERT_TRUE(outcomes(runs, seen)) << "a list printed nothing: " << seen;
    const std::string healthyLine = "healthy\tAPI_KEY\t" + healthy.path + "\t1970-01-01T00:00:00Z\tActive\n";
    std::istringstream each(seen);
    std::string outcome;
    for (int run = 1; std::getline(each, outcome, '\x1e'); ++run) {
        SCOPED_TRACE(run);
        EXPECT_THAT(outcome.substr(0, outcome.find('\x1f')), ::testing::HasSubstr(healthyLine))
            << "the home's folder was not looked into";
        EXPECT_TRUE(outcome.ends_with("\x1f" "0")) << outcome;
    }
    // Each run until the share is full leaves one worker stuck there, and one stuck in a silent
    // share never ends: the count at the end is the most there ever were, and fewer would say
    // the looks never reached the share.
    expectTheShareHoldsItsLimit();
    endRuns();
}

// Twenty lists one after the other while the folder's share does not answer: the first run's
// worker stays stuck there, and the later runs learn it from the tool's record in the runtime
// folder, say "Not responding" for it at once, and start no worker of their own there.
// Before, each run left one more worker in the share.
TEST_F(HushwardenListInASilentShare, TwentyRunsLeaveOneStuckWorker) {
    const ManagementResolvedFolder silent = inTheShare();
    if (!listInTheShare({record("silent", silent)}, 20)) GTEST_SKIP() << skipped_;
    std::string seen;
    // The first run's bound is 3 s; the limit leaves room for a slow machine (and shows the
    // pile-up's cost where each run waits).
    ASSERT_TRUE(testing::waitForOutput(output_.read, seen, "\x1e", 240s)) << "the lists printed nothing: " << seen;
    EXPECT_EQ(seen, "REFERENCE\tVARIABLE\tAVAILABILITY\tDATE ADDED\tSTATUS\n"
                    "silent\tAPI_KEY\t" + silent.path + "\t1970-01-01T00:00:00Z\tNot responding\n"
                    "\x1fhush-warden: ~/share/project did not answer, so the status of what was chosen for it is "
                    "not known. A network share there may have stopped answering.\n\x1f" "0\x1e");
    EXPECT_LE(leftWorkers(), 1U) << "stuck workers piled up";
    // The first run's look, and the interrupt the kernel sent the share when it was killed.
    EXPECT_FALSE(mount_->waitForRequests(3, 0ms)) << "a later run looked into the share again";
    endRuns();
}

TEST_F(HushwardenListInASilentShare, endsAtOnceAtCtrlCWhileAFolderDoesNotAnswer) {
    if (!listInTheShare({record("silent", inTheShare())})) GTEST_SKIP() << skipped_;
    // The look is in the share's hands now, where nothing ends it.
    ASSERT_TRUE(mount_->waitForRequests(1)) << "the folder in the share was never looked at";
    ASSERT_EQ(::kill(child_->pid(), SIGINT), 0);
    ASSERT_TRUE(child_->endsWithin(30s)) << "the list went on after Ctrl-C";
    // Ended by the signal, not by finishing once the folder's bound was up.
    EXPECT_EQ(child_->wait(), std::nullopt);
}

// `add --folder` with the folder in the share: the tool looks at it in its folder worker, so
// the add is refused once the bound is up, with the folder named, a status that says to try
// again, and nothing sent to the application; and Ctrl-C ends it at once meanwhile. Before,
// the tool looked at the folder itself and stayed in the share, beyond Ctrl-C and SIGKILL.
TEST_F(HushwardenListInASilentShare, anAddIntoItIsRefusedOnceTheBoundIsUpAndStoresNothing) {
    if (!addInTheShare()) GTEST_SKIP() << skipped_;
    std::string seen;
    // The bound is 3 s; the limit leaves room for a slow machine.
    ASSERT_TRUE(testing::waitForOutput(output_.read, seen, "\x1e", 60s)) << "the add said nothing: " << seen;
    EXPECT_EQ(seen, "\x1fhush-warden: ~/share/project did not answer, so nothing was stored. A network share there "
                    "may have stopped answering; try again once it answers.\n\x1f" "75\x1e");
    EXPECT_TRUE(mount_->waitForRequests(1)) << "the folder in the share was never looked at";
    EXPECT_EQ(handler_->requests.load(), 0);
    EXPECT_TRUE(child_->endsWithin(30s));
}

// Adds into one folder of the silent share, each run spelling it another way (~, a / more or at
// the end, a "." or a ".." step): the first run's worker stays stuck there, and the later
// runs know the folder by the tool's record under every spelling, say at once that it did not
// answer, and start no worker of their own there.
TEST_F(HushwardenListInASilentShare, EverySpellingOfTheFolderLeavesOneStuckWorker) {
    if (!addEverySpellingInTheShare(5)) GTEST_SKIP() << skipped_;
    std::string seen;
    // The first run's bound is 3 s; the limit leaves room for a slow machine (and for each
    // run to wait, as each did before).
    ASSERT_TRUE(testing::waitForOutput(output_.read, seen, "\x1e", 240s)) << "the adds said nothing: " << seen;
    EXPECT_EQ(seen, "\x1fhush-warden: ~//share/project/. did not answer, so nothing was stored. A network share there "
                    "may have stopped answering; try again once it answers.\n\x1f" "75\x1e");
    EXPECT_LE(leftWorkers(), 1U) << "each spelling left a worker stuck in the share";
    // The first run's look, and the interrupt the kernel sent the share when it was killed.
    EXPECT_FALSE(mount_->waitForRequests(3, 0ms)) << "a later run looked into the share again";
    EXPECT_EQ(handler_->requests.load(), 0);
    endRuns();
}

// With no process left to the account the tool cannot start its folder worker: the add is
// refused in words that name the folder and say to try again, with EX_OSERR, and nothing is
// sent to the application. The tool never looks into the folder itself instead, which in a
// share that stopped answering would hold it for good: the watchdog lets the mount go should
// it wait there after all.
TEST_F(HushwardenListInASilentShare, anAddWithNoProcessLeftToTheAccountIsRefusedInWordsAndStoresNothing) {
    if (!addWithNoProcessLeft()) GTEST_SKIP() << skipped_;
    testing::MountWatchdog watchdog(mount_, 60s);
    std::string seen;
    const bool said = testing::waitForOutput(output_.read, seen, "\x1e", 180s);
    const bool cut = watchdog.stop();
    if (seen.starts_with("\x1d")) GTEST_SKIP() << "no process limit bites here: " << seen.substr(1);
    ASSERT_TRUE(said) << "the add said nothing: " << seen;
    // Run as nobody where the test runs as root, in root's home: no folder of its own keeps
    // the ledger, and it says so.
    const std::string noLedger =
        ::geteuid() == 0 ? "hush-warden: " + std::string(HushwardenCommand::noLedgerText) + "\n" : "";
    EXPECT_EQ(seen, "\x1f" + noLedger +
                        "hush-warden: Could not start a process to look into ~/share/project, so nothing "
                        "was stored. Try again.\n\x1f" "71\x1e");
    EXPECT_FALSE(cut) << "the tool waited in the share itself";
    if (mount_) {
        EXPECT_FALSE(mount_->waitForRequests(1, 0ms)) << "the tool looked into the share itself";
    }
    EXPECT_EQ(handler_->requests.load(), 0);
    EXPECT_TRUE(child_->endsWithin(30s));
}

TEST_F(HushwardenListInASilentShare, anAddIntoItEndsAtOnceAtCtrlC) {
    if (!addInTheShare()) GTEST_SKIP() << skipped_;
    ASSERT_TRUE(mount_->waitForRequests(1)) << "the folder in the share was never looked at";
    ASSERT_EQ(::kill(child_->pid(), SIGINT), 0);
    ASSERT_TRUE(child_->endsWithin(30s)) << "the add went on after Ctrl-C";
    EXPECT_EQ(child_->wait(), std::nullopt);
    EXPECT_EQ(handler_->requests.load(), 0);
}

// On a terminal no line of the list is wider than the terminal: xterm's 80 columns cannot
// hold a whole reference, name, folder and date side by side, so each variable becomes a
// block with a line for each, and a folder too long to follow its label starts a line of its
// own. A terminal wide enough keeps the columns. References and folders are never cut: each
// stands whole on one line, to be copied.
TEST(HushwardenListLayout, NoLineIsWiderThanTheTerminal) {
    const std::string home = "/home/ana";
    const std::string longFolder = home + "/src/" + std::string(48, 'n') + "/service";
    const auto record = [](const char* reference, const char* name, ManagementRequestedScope scope, bool active) {
        return ManagementRecordMetadata::make(ManagementRecordReference(reference), name, std::move(scope), 1,
                                              86'400'000, active);
    };
    const auto response = ManagementFinishedResponse::make(
        Uuid::random(), ManagementResponseCode::ok,
        ManagementFinishedPayload::list({
            record("6f0c2d4e-8a1b-4c3d-9e7f-123456789abc", "DEBUG",
                   ManagementRequestedScope::exactFolders({home + "/shop"}), false),
            record("0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d", "OPENAI_API_KEY", ManagementRequestedScope::global(), true),
            record("9e8d7c6b-5a49-4837-a261-5f4e3d2c1b0a", "TOKEN",
                   ManagementRequestedScope::exactFolders({home + "/web", longFolder}), true),
        }));
    const auto text = [&](std::size_t width) {
        return HushwardenCommand::resultText(response, HushwardenCommand::ListLayout::columns, home, width);
    };
    EXPECT_EQ(text(80),
              "DEBUG  Inactive\n"
              "  Reference     6f0c2d4e-8a1b-4c3d-9e7f-123456789abc\n"
              "  Availability  ~/shop\n"
              "  Date added    1970-01-02T00:00:00Z\n"
              "\n"
              "OPENAI_API_KEY  Active\n"
              "  Reference     0a1b2c3d-4e5f-4a6b-8c7d-8e9f0a1b2c3d\n"
              "  Availability  Global\n"
              "  Date added    1970-01-02T00:00:00Z\n"
              "\n"
              "TOKEN  Active\n"
              "  Reference     9e8d7c6b-5a49-4837-a261-5f4e3d2c1b0a\n"
              "  Availability  ~/web\n"
              "                ~/src/" + std::string(48, 'n') + "/service\n"
              "  Date added    1970-01-02T00:00:00Z\n");
    struct Case {
        std::size_t width;
        bool columns;  // the table, rather than blocks
    };
    // The long folder alone is 62 columns: at 72 it starts a line of its own; at 40 nothing
    // but wrapping can show it whole.
    const std::string longShown = "~/src/" + std::string(48, 'n') + "/service";
    for (const Case c : {Case{40, false}, Case{72, false}, Case{80, false}, Case{100, false}, Case{160, true},
                         Case{400, true}}) {
        SCOPED_TRACE(c.width);
        const std::string shown = text(c.width);
        std::vector<std::string> lines;
        for (std::size_t at = 0; at < shown.size();) {
            const std::size_t end = shown.find('\n', at);
            lines.push_back(shown.substr(at, end - at));
            at = end + 1;
        }
        for (const std::string& line : lines) EXPECT_TRUE(line.size() <= c.width || line == longShown) << line;
        EXPECT_EQ(shown.starts_with("REFERENCE"), c.columns) << shown;
        for (const std::string& whole : {std::string("6f0c2d4e-8a1b-4c3d-9e7f-123456789abc"), longShown}) {
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.find(whole) != std::string::npos;
            })) << whole;
        }
    }
}

// Every folder the tool or the application refuses is a mistake in the command line, told
// in the folder rules' words with the usage status; two paths to one folder are a repeated
// option. The tool finds all of them before anything is sent, as the application would.
TEST_F(HushwardenCommandTable, refusesFoldersInTheFolderRulesWords) {
    const std::string home = directory_.path();
    testing::makeDirectory(home + "/project");
    testing::makeDirectory(home + "/caf\xC3\xA9");
    testing::writeFile(home + "/notes.txt", "");
    ASSERT_EQ(::symlink((home + "/project").c_str(), (home + "/link").c_str()), 0);
    const Outcome folder = error("Choose an existing folder using an absolute path or ~/ path.", 64);
    // Absolute and there, so not the first sentence: what each program sees of itself.
    const Outcome ownView = error(std::string(HushwardenCommand::processOwnFolderText), 64);
    const Outcome repeated = usageError("The management command repeated an option.");
    const std::string nfc = home + "/caf\xC3\xA9";
    const std::string nfd = home + "/cafe\xCC\x81";
    // A descriptor of the tool's open on a real folder: resolved by the application, the
    // same text would lead to whatever that number is there.
    const UniqueFd held(::open((home + "/project").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(held.valid());
    const std::string heldText = "/dev/fd/" + std::to_string(held.get());
    const std::vector<std::pair<std::vector<std::string>, Outcome>> table{
        {{"--folder", "project"}, folder},
        {{"--folder", "./project"}, folder},
        {{"--folder", ""}, folder},
        {{"--folder", "~root/project"}, folder},
        {{"--folder", home + "/pro\x01ject"}, folder},
        {{"--folder", home + "/pro\tject"}, folder},
        {{"--folder", home + "/missing"}, folder},
        {{"--folder", "~/missing"}, folder},
        {{"--folder", home + "/notes.txt"}, folder},
        {{"--folder", home + "/project", "--folder", "relative"}, folder},
        {{"--folder", nfc, "--folder", nfd}, repeated},
        {{"--folder", "~/project", "--folder", home + "/project"}, repeated},
        {{"--folder", home + "/project/", "--folder", home + "/link"}, repeated},
        {{"--folder", home + "/project", "--folder", home + "/./project"}, repeated},
        // Each process's own view: the application would find its own folder there.
        {{"--folder", "/proc/self/cwd"}, ownView},
        {{"--folder", heldText}, ownView},
        {{"--folder", "/dev//fd/../fd/" + std::to_string(held.get())}, ownView},
        {{"--folder", "~/../../../../../../../../../proc/self/cwd"}, ownView},
        {{"--folder", home + "/project", "--folder", "/dev/stdin"}, ownView},
    };
    for (const auto& [folders, expected] : table) {
        std::vector<std::string> arguments{"add", "API_KEY"};
        arguments.insert(arguments.end(), folders.begin(), folders.end());
        SCOPED_TRACE(::testing::PrintToString(arguments));
        EXPECT_EQ(run(arguments), expected);
    }
    EXPECT_EQ(handler_->requests, 0);
    EXPECT_EQ(launcher_.launches, 0);

    // What the tool lets through reaches the application, "~" resolved against the home.
    const std::string done = "The protected change was completed.\n";
    const std::string gap = " does not list API_KEY: no shell there receives it until it does. Hushwarden offers to "
                            "add it.\n";
    EXPECT_EQ(run({"add", "API_KEY", "--folder", "~/project", "--folder", nfc}),
              (Outcome{done + "~/project/.env.warden" + gap + "~/caf\xC3\xA9/.env.warden" + gap, "", 0}));
    EXPECT_EQ(run({"add", "API_KEY", "--folder", "~"}), (Outcome{done + "~/.env.warden" + gap, "", 0}));
    EXPECT_EQ(handler_->requests, 2);

    // A folder gone or doubled after the tool looked is refused by the application as an
    // invalid add, which the tool tells in the same words; any other invalid request keeps
    // the protocol's.
    handler_->code = R::invalidRequest;
    EXPECT_EQ(run({"add", "API_KEY", "--folder", home + "/project"}), folder);
    EXPECT_EQ(run({"add", "API_KEY", "--global"}), error("The request was invalid.", 64));
}

// The application gets each folder as the tool found it; once it has stored the variable,
// the tool names every folder whose .env.warden a shell there would not take the name from.
TEST_F(HushwardenCommandTable, sendsTheFoldersItFoundAndSaysWhichDoNotListTheName) {
    const std::string home = directory_.path();
    for (const char* name : {"none", "listed", "other", "open"}) testing::makeDirectory(home + "/" + name);
    testing::writeFile(home + "/listed/.env.warden", "OTHER\nAPI_KEY\n");
    testing::writeFile(home + "/other/.env.warden", "OTHER\n");
    // Lists the name, but writable by others: the shell helper refuses it whole.
    testing::writeFile(home + "/open/.env.warden", "API_KEY\n", 0666);
    testing::TempDirectory outside;
    testing::makeDirectory(outside / "project");
    ASSERT_EQ(::symlink((home + "/none").c_str(), (home + "/link").c_str()), 0);
    const std::vector<std::string> typed{"~/link", home + "/listed", "~/other", "~/open", outside / "project"};
    std::vector<std::string> arguments{"add", "API_KEY"};
    for (const std::string& folder : typed) {
        arguments.push_back("--folder");
        arguments.push_back(folder);
    }

    const std::string gap = " does not list API_KEY: no shell there receives it until it does. Hushwarden offers to "
                            "add it.\n";
    const std::string outsidePath = outside / "project";
    EXPECT_EQ(run(arguments), (Outcome{"The protected change was completed.\n~/none/.env.warden" + gap +
                                           "~/other/.env.warden" + gap + "~/open/.env.warden" + gap + outsidePath +
                                           "/.env.warden" + gap,
                                       "", 0}));
    const auto preflight = handler_->last();
    ASSERT_TRUE(preflight.has_value());
    const auto& scope = preflight->operation.scope();
    ASSERT_TRUE(scope.has_value());
    EXPECT_EQ(scope->folderPaths(), typed);
    std::vector<ManagementResolvedFolder> expected;
    for (const std::string& found : {home + "/none", home + "/listed", home + "/other", home + "/open", outsidePath}) {
        struct stat status {};
        ASSERT_EQ(::stat(found.c_str(), &status), 0);
        expected.push_back({found, static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)});
    }
    EXPECT_EQ(scope->resolvedFolders(), expected);

    // Nothing stored, nothing said of the folders.
    handler_->code = R::cancelled;
    EXPECT_EQ(run(arguments), error("The request was cancelled.", 130));
}

// Once the application has stored the variable, each folder's .env.warden is read in the
// tool's folder worker: one that does not answer (a silent share over the file) is named on
// standard error within the bound, and the add keeps its status, the variable being stored.
// Should the tool read it itself after all, the mount is let go after a while, so that the
// test fails instead of hanging.
TEST_F(HushwardenCommandTable, namesAFolderWhoseSelectorDoesNotAnswerAfterTheAdd) {
    const std::string project = directory_ / "project";
    testing::makeDirectory(project);
    testing::writeFile(project + "/.env.warden", "");
    std::string whyNot;
    std::unique_ptr<testing::SilentFuseMount> mount =
        testing::SilentFuseMount::mount(project + "/.env.warden", whyNot, testing::SilentFuseMount::Root::file);
    if (!mount) GTEST_SKIP() << "no FUSE mount can be made here: " << whyNot;
    testing::MountWatchdog watchdog(mount, 60s);
    const Outcome outcome = run({"add", "API_KEY", "--folder", "~/project"});
    EXPECT_FALSE(watchdog.stop()) << "the tool read the .env.warden itself";
    EXPECT_EQ(outcome, (Outcome{"The protected change was completed.\n",
                                "hush-warden: ~/project did not answer, so whether its .env.warden lists API_KEY is not "
                                "known. A network share there may have stopped answering.\n",
                                0}));
    EXPECT_EQ(handler_->requests.load(), 1);
}

// Once the application has stored the variable, a look at a folder's .env.warden refused for
// a cause other than silence says why the tool cannot tell whether it lists the name, and the
// add keeps its status. The worker that resolved the folder is killed while the application
// answers (its pid kept by the script that starts it); the one started in its place ends at
// once, or is not started at all while as many looks are stuck as are kept.
TEST_F(HushwardenCommandTable, saysWhyItCannotTellWhetherAFolderListsTheNameAfterTheAdd) {
    testing::makeDirectory(directory_ / "project");
    const std::string pidFile = directory_ / "first-worker";
    workerProgram_ = directory_ / "worker";
    workerServe_ = nullptr;
    testing::writeFile(workerProgram_, "#!/bin/bash\n[ -e '" + pidFile + "' ] && exit 0\necho $$ > '" + pidFile +
                                           "'\nexec -a " + std::string(FolderWorker::programName) +
                                           " '" HUSHWARDEN_TOOL "'\n");
    ASSERT_EQ(::chmod(workerProgram_.c_str(), 0700), 0);
    const std::string unknown = ", so whether its .env.warden lists API_KEY is not known.";
    struct Case {
        const char* what;
        bool stuckFull;
        std::string said;
    };
    const Case cases[] = {
        {"the next worker ends", false,
         "The process that looked into ~/project ended without a usable answer" + unknown + " Run hush-warden list."},
        {"too many stuck for another", true,
         "Did not look into ~/project: too many looks into folders that stopped answering are still waiting" +
             unknown + " Run hush-warden list once those shares answer."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(pidFile);
        std::vector<testing::ForkedChild> stuck;
        handler_->beforeReply = [&] {
            (void)::kill(std::stoi(testing::readFile(pidFile)), SIGKILL);
            if (c.stuckFull) stuck = testing::adoptStuckStandIns(StuckWorkers::limit);
        };
        EXPECT_EQ(run({"add", "API_KEY", "--folder", "~/project"}),
                  (Outcome{"The protected change was completed.\n", "hush-warden: " + c.said + "\n", 0}));
        handler_->beforeReply = nullptr;
        EXPECT_EQ(stuck.size(), c.stuckFull ? StuckWorkers::limit : 0U);
        stuck.clear();
        EXPECT_TRUE(testing::eventually([] { return !StuckWorkers::full(); })) << "the stand-ins did not end";
    }
}

TEST_F(HushwardenCommandTable, eachResponseCodeHasItsTextAndStatus) {
    const std::vector<std::tuple<R, std::string, int>> table{
        {R::denied, "The approved local terminal policy denied this request.", 77},
        {R::invalidRequest, "The request was invalid.", 64},
        {R::notReady, "Hushwarden is not ready for this request.", 69},
        {R::notFound, "The protected-variable reference was not found.", 69},
        {R::conflict, "The requested availability conflicts with another record.", 75},
        {R::stale, "Protected state changed. Run the command again.", 75},
        {R::authenticationFailed, "Device-owner authentication was not completed.", 130},
        {R::cancelled, "The request was cancelled.", 130},
        {R::busy, "Another protected operation is in progress.", 75},
        {R::integrityFailure, "Protected metadata could not be verified.", 70},
        {R::internalError, "The request could not be completed.", 70},
    };
    handler_->payload = ManagementFinishedPayload::none();
    for (const auto& [code, text, status] : table) {
        SCOPED_TRACE(text);
        handler_->code = code;
        EXPECT_EQ(run({"delete", "ref-1"}), error(text, status));
        EXPECT_EQ(run({"status"}), error(text, status));
    }
    EXPECT_EQ(launcher_.launches, 0);
}

TEST_F(HushwardenCommandTable, refusesWithoutAShellParent) {
    EXPECT_EQ(run({"status"}, true, 1), error("Shell access was denied: the command has no local zsh parent", 69));
    EXPECT_EQ(checks_, 0);
}

TEST_F(HushwardenCommandTable, retriesTheConnectionOnTheScheduleAndStartsTheApplicationOnce) {
    const std::vector<std::chrono::milliseconds> schedule{100ms, 200ms, 400ms, 500ms, 500ms, 500ms,
                                                          500ms, 500ms, 500ms, 500ms, 500ms, 500ms,
                                                          500ms, 500ms, 500ms, 500ms, 500ms};
    // A peer that is not the signed application: every one of 18 attempts is refused.
    EXPECT_EQ(run({"list"}, false), error(std::string(HushwardenCommand::notSignedApplicationText), 69));
    EXPECT_EQ(checks_, 18);
    EXPECT_EQ(clock_.waits, schedule);
    EXPECT_EQ(clock_.elapsed(), 7700ms);
    EXPECT_EQ(launcher_.launches, 1);
    EXPECT_EQ(handler_->requests, 0);

    // Nobody listening: the last socket error is reported.
    clock_.waits.clear();
    EXPECT_EQ(run({"status"}, true, 4242, directory_ / "app/nobody.sock"),
              error("Hushwarden did not answer (No such file or directory). Start Hushwarden and try again.", 69));
    EXPECT_EQ(clock_.waits, schedule);
    EXPECT_EQ(launcher_.launches, 2);
}

// The application runs (it holds its lock) but none of its sockets answers: every command
// says that its local agent could not start and what stands in the way, where the tool would
// otherwise ask to start an application that is already running.
TEST_F(HushwardenCommandTable, everyCommandTellsARunningApplicationWhoseAgentCouldNotStartFromOneNotRunning) {
    socketFolder_ = directory_ / "stopped";
    testing::makeDirectory(socketFolder_, 0700);
    const std::string socket = socketFolder_ + "/management-v1.sock";
    const std::string notAnswering = HushwardenCommand::notAnsweringText("No such file or directory");
    const std::string couldNotStart = "Hushwarden is running, but its local agent could not start";

    EXPECT_EQ(run({"status"}, true, 4242, socket), error(notAnswering, 69)) << "not running";
    applicationRunning_ = true;
    EXPECT_EQ(run({"status"}, true, 4242, socket), error(couldNotStart + ". Open Hushwarden to see why.", 69));
    testing::makeDirectory(socketFolder_ + "/agent.sock", 0700);
    // The home (here the test's folder) written "~", as everywhere else.
    const Outcome blocked = error(couldNotStart +
                                      ": a folder is in the way at ~/stopped/agent.sock. Move or remove that folder, "
                                      "then choose Retry Local Agent in Hushwarden's tray menu.",
                                  69);
    // The same cause whatever was asked: starting Hushwarden again would not help any of them.
    const std::vector<std::vector<std::string>> commands{
        {"status"}, {"list"}, {"add", "API_KEY", "--global"}, {"delete", "ref-1"}, {"update", "ref-1"}};
    for (const auto& arguments : commands) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        EXPECT_EQ(run(arguments, true, 4242, socket), blocked);
    }
    // The socket folder handed to another account: the sentence the window says of it.
    if (::geteuid() == 0) {
        ASSERT_EQ(::rmdir((socketFolder_ + "/agent.sock").c_str()), 0);
        ASSERT_EQ(::chown(socketFolder_.c_str(), ::geteuid() + 4242, ::getegid()), 0);
        EXPECT_EQ(run({"status"}, true, 4242, socket),
                  error(couldNotStart + ". " + DataFolderText::notOfThisAccount("~/stopped"), 69));
        ASSERT_EQ(::chown(socketFolder_.c_str(), ::geteuid(), ::getegid()), 0);
    }
    applicationRunning_ = false;
    EXPECT_EQ(run({"list"}, true, 4242, socket), error(notAnswering, 69)) << "not running";
}

// What keeps every copy from starting is said as soon as the socket does not answer: no copy
// is started that could only refuse, and nothing is waited for.
TEST_F(HushwardenCommandTable, startsNoCopyThatCouldOnlyRefuse) {
    const std::string nobody = directory_ / "app/nobody.sock";
    startObstacle_ = "Another program holds Hushwarden's lock file.";
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"status"}, {"list"}, {"add", "API_KEY", "--global"}}) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        EXPECT_EQ(run(arguments, true, 4242, nobody), error(*startObstacle_, 69));
    }
    EXPECT_EQ(launcher_.launches, 0);
    EXPECT_TRUE(clock_.waits.empty());
    // A socket that answers is never held up by the look.
    EXPECT_EQ(run({"delete", "ref-1"}).status, 0);
    startObstacle_.reset();
    EXPECT_EQ(run({"status"}, true, 4242, nobody).status, 69);
    EXPECT_EQ(launcher_.launches, 1);
}

// What stands in the way, read from the real support folder and its lock: the folder open to
// other accounts, then a real flock(1) holding the lock, then nothing, a running copy whose
// folder was opened since included.
TEST(HushwardenStartObstacle, namesTheOpenFolderOrTheProgramHoldingTheLock) {
    testing::TempDirectory home;
    const HushwardenPaths::Layout layout(home.path());
    const std::string support = layout.supportRootDirectory();
    std::filesystem::create_directories(support);
    ASSERT_EQ(::chmod(support.c_str(), 0777), 0);
    const P256PublicKeyBytes team = P256PrivateKey::generate().publicKey().x963();
    SignedApplicationCheck files(team, home / "cache");
    const std::string notStarted =
        " Until then Hushwarden cannot safely confirm it is the only running copy, so it was not started.";
    EXPECT_EQ(applicationStartObstacle(layout, files),
              "The permissions of Hushwarden's data folder ~/.local/share/Hushwarden are unsafe: other accounts can "
              "add, remove or rename what is in it. Run chmod 700 ~/.local/share/Hushwarden, then open Hushwarden "
              "again." + notStarted);
    // What the mode allows, and every data folder open beside it in the one sentence, so that
    // one command and one start put all right: search alone lets others open by name; write
    // without search adds, removes and renames nothing.
    const std::string application = support + "/" + std::string(HushwardenPaths::applicationSupportName);
    const std::string audit = application + "/" + std::string(HushwardenPaths::auditDirectoryName);
    std::filesystem::create_directories(audit);
    ASSERT_EQ(::chmod(support.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(application.c_str(), 0720), 0);
    ASSERT_EQ(::chmod(audit.c_str(), 0755), 0);
    const std::string shownApplication = "~/.local/share/Hushwarden/" + std::string(HushwardenPaths::applicationSupportName);
    EXPECT_EQ(applicationStartObstacle(layout, files),
              "The permissions of Hushwarden's data folders are unsafe: ~/.local/share/Hushwarden (other accounts "
              "can open what is in it by name); " + shownApplication + " (other accounts can change what is in it "
              "once they may also search it); " + shownApplication + "/Audit (other accounts can list what is in it). "
              "Run chmod 700 ~/.local/share/Hushwarden " + shownApplication + " " + shownApplication +
              "/Audit, then open Hushwarden again." + notStarted);
    ASSERT_EQ(::chmod(application.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(audit.c_str(), 0700), 0);

    ASSERT_EQ(::chmod(support.c_str(), 0700), 0);
    EXPECT_EQ(applicationStartObstacle(layout, files), std::nullopt) << "no lock file yet";
    const std::string lockFile = layout.instanceLockPath();
    ASSERT_TRUE(UniqueFd(::open(lockFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)).valid());
    EXPECT_EQ(applicationStartObstacle(layout, files), std::nullopt) << "not held";
    // flock -F runs the command in its own place: the holder is named by what runs there now.
    auto holdWith = [&](const std::string& program) {
        testing::Pipe ready = testing::makePipe();
        testing::ForkedChild holder = testing::ForkedChild::start([&] {
            ready.read.reset();
            ::dup2(ready.write.get(), STDOUT_FILENO);
            ::execl("/usr/bin/flock", "flock", "-x", "-n", "-F", lockFile.c_str(), "/bin/sh", "-c",
                    "printf x; exec \"$0\" 600", program.c_str(), static_cast<char*>(nullptr));
            return 127;
        });
        ready.write.reset();
        EXPECT_TRUE(testing::receiveByte(ready.read).has_value()) << "flock did not take the lock";
        return holder;
    };
    // The byte comes from sh before its exec: the program holds the lock only once the exec is done.
    auto obstacleOnceRunning = [&](const std::optional<std::string>& expected) {
        std::optional<std::string> said;
        (void)testing::eventually([&] { return (said = applicationStartObstacle(layout, files)) == expected; });
        return said;
    };
    {
        testing::ForkedChild holder = holdWith("/usr/bin/sleep");
        const std::string heldBySleep =
            "Another program holds Hushwarden's lock file, so Hushwarden was not started. "
            "~/.local/share/Hushwarden/.application-instance.lock is held by sleep (pid " +
            std::to_string(holder.pid()) + "). Quit that program to let Hushwarden start.";
        EXPECT_EQ(obstacleOnceRunning(heldBySleep), heldBySleep);
    }
    // A copy that is not the signed application (a development build) is no other program.
    const std::string copy = home / "Hushwarden";
    std::filesystem::copy_file("/usr/bin/sleep", copy);
    ASSERT_EQ(::chmod(copy.c_str(), 0755), 0);
    testing::ForkedChild holder = holdWith(copy);
    EXPECT_EQ(obstacleOnceRunning(std::nullopt), std::nullopt);
    // A copy that runs is no start to stop, though its folder was opened since it started.
    ASSERT_EQ(::chmod(support.c_str(), 0777), 0);
    EXPECT_EQ(applicationStartObstacle(layout, files), std::nullopt);
    ASSERT_EQ(::chmod(support.c_str(), 0700), 0);
}

// The shipped wiring: the tool itself, on a home whose support folder others may change.
TEST(HushwardenProgram, saysWhyHushwardenCannotStartWithoutStartingIt) {
    testing::TempDirectory home;
    const std::string support = home / ".local/share/Hushwarden";
    std::filesystem::create_directories(support);
    ASSERT_EQ(::chmod(support.c_str(), 0757), 0);
    const testing::ProgramRun run =
        testing::runProgram({HUSHWARDEN_TEST_TOOL, "list"}, {"PATH=/usr/bin:/bin", "HUSHWARDEN_TEST_HOME=" + home.path()});
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "hush-warden: The permissions of Hushwarden's data folder ~/.local/share/Hushwarden are unsafe: other "
              "accounts can add, remove or rename what is in it. Run chmod 700 ~/.local/share/Hushwarden, then open "
              "Hushwarden again. Until then Hushwarden cannot safely confirm it is the only running copy, so it was "
              "not started.\n");
    EXPECT_EQ(run.status, 69);
}

// A data folder others may change is one the running application does not use, so it reads no
// list and starts no sockets: every command names the folder and the command that puts it
// right, as the window does, with the unavailable status 69.
TEST_F(HushwardenCommandTable, everyCommandNamesADataFolderOpenToOthersAndWhatPutsItRight) {
    supportRoot_ = directory_ / "support";
    socketFolder_ = supportRoot_ + "/com.hushwarden.app";
    testing::makeDirectory(supportRoot_, 0700);
    testing::makeDirectory(socketFolder_, 0700);
    testing::makeDirectory(supportRoot_ + "/Keychain", 0700);
    ASSERT_EQ(::chmod(socketFolder_.c_str(), 0777), 0);
    applicationRunning_ = true;
    const std::string socket = socketFolder_ + "/management-v1.sock";
    const Outcome named = error(
        "Hushwarden is running, but its local agent could not start. The permissions of Hushwarden's data folder "
        "~/support/com.hushwarden.app are unsafe: other accounts can add, remove or rename what is in it, so "
        "Hushwarden does not use it. Run chmod 700 ~/support/com.hushwarden.app, then quit and open Hushwarden "
        "again.",
        69);
    for (const auto& arguments : std::vector<std::vector<std::string>>{{"list"}, {"status"}, {"delete", "ref-1"}}) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        EXPECT_EQ(run(arguments, true, 4242, socket), named);
    }
    ASSERT_EQ(::chmod(socketFolder_.c_str(), 0700), 0);
    EXPECT_EQ(run({"list"}, true, 4242, socket),
              error("Hushwarden is running, but its local agent could not start. Open Hushwarden to see why.", 69));
}

// A data folder opened while the application runs: the first request that reads through it
// fails, and the application answers the installed tool that it is not ready rather than
// closing. The tool names every folder the application reads that is open, with what other
// accounts can do in each for its mode and one command for all; a folder the person made
// there is no cause. With the folders private again the answer is the application's own.
TEST_F(HushwardenCommandTable, namesTheDataFoldersOpenedWhileTheApplicationRuns) {
    supportRoot_ = directory_ / "support";
    for (const char* folder : {"", "/com.hushwarden.app", "/Keychain", "/notes"}) {
        testing::makeDirectory(supportRoot_ + folder, 0700);
    }
    handler_->answerOnly = R::notReady;
    ASSERT_EQ(::chmod((supportRoot_ + "/notes").c_str(), 0755), 0);
    const Outcome restart = error(
        "Hushwarden is not ready for this request. If you made Hushwarden's data folders private since it started, "
        "quit and open Hushwarden again: it reads them again only when it starts.",
        69);
    EXPECT_EQ(run({"list"}), restart) << "the person's own folder";
    ASSERT_EQ(::chmod((supportRoot_ + "/com.hushwarden.app").c_str(), 0777), 0);
    const Outcome one = error(
        "The permissions of Hushwarden's data folder ~/support/com.hushwarden.app are unsafe: other accounts can add, "
        "remove or rename what is in it, so Hushwarden does not use it. Run chmod 700 ~/support/com.hushwarden.app, "
        "then quit and open Hushwarden again.",
        69);
    for (const auto& arguments : std::vector<std::vector<std::string>>{{"list"}, {"status"}, {"delete", "ref-1"}}) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        EXPECT_EQ(run(arguments), one);
    }
    ASSERT_EQ(::chmod(supportRoot_.c_str(), 0750), 0);
    EXPECT_EQ(run({"list"}),
              error("The permissions of Hushwarden's data folders are unsafe, so Hushwarden does not use them: "
                    "~/support (other accounts can list what is in it); ~/support/com.hushwarden.app (other "
                    "accounts can add, remove or rename what is in it). Run chmod 700 ~/support "
                    "~/support/com.hushwarden.app, then quit and open Hushwarden again.",
                    69));
    ASSERT_EQ(::chmod(supportRoot_.c_str(), 0700), 0);
    ASSERT_EQ(::chmod((supportRoot_ + "/com.hushwarden.app").c_str(), 0700), 0);
    // Private again, the application still does not use them: the way on is a restart.
    EXPECT_EQ(run({"list"}), restart);
    EXPECT_EQ(run({"status"}), restart);
    EXPECT_EQ(handler_->requests, 0) << "a request answered for the application reached its handler";
}

// The command the tool prints is pasted into a shell: for folder names a terminal would act on
// (a backslash, a line feed, a right-to-left override, an escape) bash and zsh read back the
// very folders, and the line holds none of those characters raw.
TEST(HushwardenDataFolderCommand, readsBackAsTheFoldersInBashAndZsh) {
    const std::string home = "/home/ann";
    const std::vector<std::vector<std::string>> table{
        {"/srv/back\\slash/Hushwarden"},
        {"/srv/two\nlines/Hushwarden"},
        {"/srv/\u202Eevil/Hushwarden", "/srv/\u202Eevil/Hushwarden/Keychain"},
        {"/srv/it's \x1b[2J/Hushwarden", home + "/.local/share/Hushwarden/DeviceKeys"},
    };
    const std::string_view before = "Run chmod 700 ";
    const std::string_view after = ", then quit and open Hushwarden again.";
    for (const std::vector<std::string>& paths : table) {
        SCOPED_TRACE(::testing::PrintToString(paths));
        std::vector<FolderPermissions::OpenFolder> folders;
        for (const std::string& path : paths) folders.push_back({path, 0755});
        const std::string text = HushwardenCommand::openDataFoldersText(folders, home);
        for (const unsigned char byte : text) EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << text;
        EXPECT_EQ(text.find("\u202E"), std::string::npos) << text;
        const std::size_t start = text.find(before);
        ASSERT_NE(start, std::string::npos) << text;
        ASSERT_TRUE(text.ends_with(after)) << text;
        const std::string words = text.substr(start + before.size(), text.size() - after.size() - start - before.size());
        std::string expected;
        for (const std::string& path : paths) expected += path + '\0';
        for (const char* shell : {"/bin/bash", "/bin/zsh"}) {
            const testing::ProgramRun read =
                testing::runProgram({shell, "-f", "-c", "printf '%s\\0' " + words}, {"PATH=/usr/bin:/bin", "HOME=" + home});
            EXPECT_EQ(read.status, 0) << shell << ": " << read.err;
            EXPECT_EQ(read.out, expected) << shell << " reading " << words;
        }
    }
}

// The application closes the connection of a terminal it does not approve before reading
// a byte; the tool says what it takes, with the closed connection's status, for a
// question and for a change alike.
TEST_F(HushwardenCommandTable, saysWhenTheApplicationDoesNotAdmitThisTerminal) {
    handler_->admits = false;
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"status"}, {"list"}, {"delete", "ref-1"}, {"add", "API_KEY", "--global"}}) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        EXPECT_EQ(run(arguments), error(std::string(HushwardenCommand::notAdmittedText), 77));
    }
    EXPECT_EQ(handler_->requests, 0);
    EXPECT_EQ(launcher_.launches, 0);
}

// The application takes a change's commit and ends before its answer: the tool cannot know
// whether the change was made, and says it may have been, never that it failed.
TEST_F(HushwardenCommandTable, saysAChangeMayHaveBeenMadeWhenTheApplicationEndsBeforeItsAnswer) {
    const std::string path = directory_ / "ending.sock";
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(listener.valid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    std::memcpy(address.sun_path, path.c_str(), path.size());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"delete", "ref-1"}, {"add", "API_KEY", "--global"}}) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        std::atomic<bool> committed{false};
        // The application's side up to the commit, then its end: the connection closes unanswered.
        std::thread application([&] {
            const UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!connection.valid()) return;
            try {
                const auto preflight = ManagementWireProtocol::receive<ManagementPreflightRequest>(connection);
                ManagementChallengeStore store(1, 30.0);
                ManagementWireProtocol::send(store.issue(preflight, Date::now()), connection);
                (void)store.consume(ManagementWireProtocol::receive<ManagementCommitRequest>(connection), Date::now());
                committed = true;
            } catch (const std::exception&) {
            }
        });
        const Outcome outcome = run(arguments, true, 4242, path);
        application.join();
        EXPECT_TRUE(committed);
        EXPECT_EQ(outcome, error(std::string(HushwardenCommand::changeMayHaveBeenMadeText), 77));
    }
}

// The application may close a connection before it has read a byte: its unit went to a
// newer connection, since it cannot tell a tool that the machine keeps waiting between its
// connect and its first write from a peer that only connects. Nothing of the request was
// served, so the tool asks again over a new connection, and the person sees the answer, for a
// question and for a change alike.
TEST_F(HushwardenCommandTable, asksAgainOverANewConnectionWhenTheFirstIsClosedUnanswered) {
    const std::pair<std::vector<std::string>, ManagementFinishedPayload> commands[] = {
        {{"status"}, ManagementFinishedPayload::status(ManagementStatusMetadata::make(true, 3))},
        {{"delete", "ref-1"}, ManagementFinishedPayload::none()},
    };
    const std::string answers[] = {"Protection: ready\nVariables: 3\n", "The protected change was completed.\n"};
    for (std::size_t i = 0; i < std::size(commands); ++i) {
        SCOPED_TRACE(::testing::PrintToString(commands[i].first));
        handler_->payload = commands[i].second;
        handler_->connections = 0;
        handler_->requests = 0;
        handler_->closeUnanswered = 2;
        EXPECT_EQ(run(commands[i].first), (Outcome{answers[i], "", 0}));
        EXPECT_EQ(handler_->connections, 3);
        EXPECT_EQ(handler_->requests, 1) << "the request is served once";
    }
    EXPECT_EQ(launcher_.launches, 0);
}

TEST(HushwardenProgram, answersWhatNeedsNoApplication) {
    const std::vector<std::pair<std::vector<std::string>, Outcome>> table{
        {{"--version"}, {"0.1.0\n", "", 0}},
        {{"help"}, {HushwardenCommand::usageText(), "", 0}},
        {{"add", "my-token", "--global"},
         error("That name cannot be exported as a normal zsh variable. Try MY_TOKEN.", 64)},
        {{"delete"}, usageError("The management command is missing an argument.")},
        {{"add", "API_KEY", "--folder", "project"},
         error("Choose an existing folder using an absolute path or ~/ path.", 64)},
        {{"add", "API_KEY", "--folder", "/nowhere/caf\xC3\xA9", "--folder", "/nowhere/cafe\xCC\x81"},
         usageError("The management command repeated an option.")},
        // The tool's own folder and descriptors: never sent, so the application cannot
        // read them as its own.
        {{"add", "API_KEY", "--folder", "/proc/self/cwd"},
         error(std::string(HushwardenCommand::processOwnFolderText), 64)},
        {{"add", "API_KEY", "--folder", "/dev/fd/3"}, error(std::string(HushwardenCommand::processOwnFolderText), 64)},
    };
    for (const auto& [arguments, expected] : table) {
        SCOPED_TRACE(::testing::PrintToString(arguments));
        std::vector<std::string> argv{HUSHWARDEN_TOOL};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        const testing::ProgramRun run = testing::runProgram(argv, {"PATH=/usr/bin:/bin"});
        EXPECT_EQ((Outcome{run.out, run.err, run.status}), expected);
    }
}

}  // namespace
}  // namespace hushwarden
