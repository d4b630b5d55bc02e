#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files/FolderPermissions.h"
#include "core/ipc/LocalAgentObstacle.h"
#include "core/ipc/ManagementClient.h"
#include "core/ipc/FolderWorker.h"
#include "core/ipc/ManagementProtocol.h"
#include "tools/client/ApplicationConnection.h"
#include "tools/hush-warden/LookLedger.h"

namespace hushwarden {

// Refuses an `add` name that cannot be exported as it stands, before anything is sent;
// carries one of two fixed sentences, one of which names the recommended spelling the
// user typed a variant of.
class CommandLineNameValidationError final : public std::exception {
public:
    explicit CommandLineNameValidationError(std::string message) : message_(std::move(message)) {}
    [[nodiscard]] const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// A failure the tool explains in its own words: a command line it does not know, a run
// that did not reach the application, or one the application did not admit. It keeps the
// exit status of the failure it explains (64 for the grammar, the socket error's 69, the
// closed connection's 77).
class ExplainedCommandError final : public std::exception {
public:
    // What the tool found, for a caller that explains further; never read from the text.
    enum class Reason { other, noSocketAnswered, notSignedApplication };

    ExplainedCommandError(std::string message, int exitStatus, Reason reason = Reason::other)
        : message_(std::move(message)), exitStatus_(exitStatus), reason_(reason) {}
    [[nodiscard]] const char* what() const noexcept override { return message_.c_str(); }
    [[nodiscard]] int exitStatus() const noexcept { return exitStatus_; }
    [[nodiscard]] Reason reason() const noexcept { return reason_; }

private:
    std::string message_;
    int exitStatus_;
    Reason reason_;
};

// Where the tool's two kinds of output go; each write is one piece.
class CommandStreams {
public:
    virtual ~CommandStreams() = default;
    virtual void writeOut(std::string_view text) = 0;
    virtual void writeErr(std::string_view text) = 0;
    // Whether a person reads the output on a terminal, rather than a program through a pipe or file.
    [[nodiscard]] virtual bool outIsTerminal() const { return false; }
    // How many columns wide that terminal is; 0 when it does not say.
    [[nodiscard]] virtual std::size_t terminalWidth() const { return 0; }
};

// The process's standard output and error.
class StandardStreams final : public CommandStreams {
public:
    void writeOut(std::string_view text) override;
    void writeErr(std::string_view text) override;
    [[nodiscard]] bool outIsTerminal() const override;
    [[nodiscard]] std::size_t terminalWidth() const override;
};

// hush-warden: lists and changes protected variables from a terminal. It never takes a
// value: add and update make the application open its own value-entry window.
class HushwardenCommand final {
public:
    static constexpr std::string_view shortVersion = "0.1.0";
    static constexpr std::chrono::seconds receiveTimeout{150};
    static constexpr std::chrono::seconds sendTimeout{5};
    // How long `list` waits for one chosen folder to be judged; one that takes longer is said
    // not to answer, as the window says of it after as long.
    static constexpr std::chrono::milliseconds folderAnswerBound = FolderWorkers::answerBound;

    struct Environment {
        std::string managementSocketPath;
        ClientServices services;
        ManagementClient::Clock clock = Date::now;
        std::function<int()> parentProcessID;  // getppid when empty
        // Where "~" leads in a folder path, as it does for the application.
        std::string homeDirectory;
        // Whether the application runs (a program of this user that is the signed application
        // holds its single-instance lock), to tell a running application whose local agent
        // could not start from one that does not run; not running when empty.
        std::function<bool()> applicationRunning;
        // The folder the application makes its sockets in, to say what stands in the way.
        std::string socketFolderPath;
        // What keeps any copy of the application from starting (an unsafe support folder, its
        // lock held by another program), in the tool's words; asked when the socket does not
        // answer, before a copy is started that could only refuse. Nothing stands in the way
        // when empty.
        std::function<std::optional<std::string>()> startObstacle;
        // The support folder: a data folder in it that others may change is one the
        // application does not use, to be named with what puts it right.
        std::string supportRootPath;
        // A program whose main serves as the folder worker (FolderWorker::programName): it
        // judges the folders listed variables were chosen for, so that a share that stops
        // answering holds that process and never this one. No judgement when empty.
        std::string folderWorkerProgram;
        // The worker's main, for a copy of this process to serve as the worker instead: the
        // program is then started only where no copy can be made. The shipped tool sets none:
        // a copy's command line reads as the command that made it (`hush-warden list`).
        WorkerProcess::Serve folderWorkerServe = nullptr;
        // The session's runtime folder ($XDG_RUNTIME_DIR), where the tool keeps the ledger of
        // its looks into folders (LookLedger), so that no run asks a folder again while a
        // worker of an earlier one waits there; then the account's own runtime folder
        // (/run/user/<euid>), then ~/.cache. Each passed over when empty or not sound.
        std::string runtimeFolderPath;
        std::string accountRuntimeFolderPath;
    };

    HushwardenCommand(Environment environment, CommandStreams& streams)
        : environment_(std::move(environment)), streams_(streams) {}

    // The arguments after the program path; the status to exit with.
    [[nodiscard]] int main(const std::vector<std::string>& arguments);

    // What a failed connection says: the application did not answer (with the system's
    // reason), something other than the signed application answered, or the application
    // closed the connection before a word: it admits only the installed tool run by zsh in
    // an approved terminal.
    [[nodiscard]] static std::string notAnsweringText(std::string_view reason);
    // What every command says when the application runs but its sockets are not there: what
    // stands in the way, where, and what to do. Data folders others may use
    // (`openDataFolders`), which the application does not use, come first. Folders under
    // `homeDirectory` are written "~/...".
    [[nodiscard]] static std::string agentNotStartedText(const LocalAgentObstacle& obstacle,
                                                         const std::vector<FolderPermissions::OpenFolder>& openDataFolders,
                                                         std::string_view homeDirectory);
    // The sentence naming the data folders others may use, each as a word the shell reads
    // back (never escaped for the terminal first, which would name another path).
    [[nodiscard]] static std::string openDataFoldersText(const std::vector<FolderPermissions::OpenFolder>& folders,
                                                         std::string_view homeDirectory);
    static constexpr std::string_view notSignedApplicationText =
        "The program answering for Hushwarden is not the signed Hushwarden application, so nothing was sent.";
    // After "not ready" with no data folder open now: the one cause the application answers it
    // for at once that the person can have put right since, which only a restart takes in.
    static constexpr std::string_view notReadyAfterChmodText =
        "If you made Hushwarden's data folders private since it started, quit and open Hushwarden again: it reads "
        "them again only when it starts.";
    // The application took the change and closed the connection before its answer (it
    // ended, or was ended, meanwhile): the change may or may not have been made.
    static constexpr std::string_view changeMayHaveBeenMadeText =
        "Hushwarden closed the connection after it was asked to make the change and before it said whether it "
        "did, so the change may have been made. Run hush-warden list to see.";
    static constexpr std::string_view notAdmittedText =
        "Hushwarden closed the connection without answering. Run hush-warden directly from zsh in an approved "
        "terminal.";
    // A folder path into /proc or /dev/fd: absolute, and there, but each program that reads it
    // finds its own folder there, so the application would keep another folder than the one meant.
    static constexpr std::string_view processOwnFolderText =
        "Paths under /proc and /dev/fd lead to a different folder in every program that reads them, so Hushwarden "
        "cannot keep one. Give the folder's own path, as pwd -P prints it there.";
    // Added to a command line the grammar does not know.
    static constexpr std::string_view helpPointer = "Run \"hush-warden help\" to see the commands.";

    [[nodiscard]] static std::string usageText();
    [[nodiscard]] static std::string_view message(ManagementResponseCode code) noexcept;
    [[nodiscard]] static int exitStatus(ManagementResponseCode code) noexcept;
    // How `list` lays out its columns: separated by one tab each with folders as the
    // application keeps them, for a program to split; or, for a person at a terminal, lined
    // up in the columns the terminal shows, with folders under the home written from "~".
    // Lined up wider than the terminal, each variable is a block instead: its name and
    // status, then one line for each other column and each folder, so that no line wraps.
    enum class ListLayout { tabs, columns };
    // A terminal that does not say its width is taken to be as wide as xterm opens.
    static constexpr std::size_t defaultTerminalWidth = 80;
    // The result lines of an ok response, each with its line feed. `statuses`: a list's
    // STATUS as judged on its folders (judgeList), one for each record; without them each
    // record's own word stands.
    [[nodiscard]] static std::string resultText(const ManagementFinishedResponse& response,
                                                ListLayout layout = ListLayout::tabs,
                                                std::string_view homeDirectory = {},
                                                std::size_t terminalWidth = defaultTerminalWidth,
                                                const std::vector<std::string>& statuses = {});
    // A listed record's STATUS when a folder it was chosen for did not answer in time.
    static constexpr std::string_view notRespondingStatus = "Not responding";
    // A listed record's STATUS when a folder it was chosen for was not looked at (no process
    // to look, too many looks still waiting in shares that stopped answering, another folder
    // on the same mount that did not answer), with why on standard error.
    static constexpr std::string_view notCheckedStatus = "Not checked";
    // What each list's STATUS says, judged on the folders each was chosen for by the folder
    // worker within folderAnswerBound for each, and the chosen folders that did not answer.
    struct ListJudgement {
        std::vector<std::string> statuses;
        std::vector<std::string> notAnswering;
        // Chosen folders not judged for another cause (no worker, a broken one, too many
        // stuck), each with its sentence's ending; their records' STATUS is not known either.
        std::vector<std::pair<std::string, std::string>> notLooked;
    };
    [[nodiscard]] ListJudgement judgeList(const std::vector<ManagementRecordMetadata>& records);
    // 2026-01-02T03:04:05Z from milliseconds since 1970, fractions dropped.
    [[nodiscard]] static std::string internetDate(std::int64_t unixMilliseconds);

    // The folders of a folder-limited add, resolved in the order typed by the folder worker
    // (in this process only where none is set), each within folderAnswerBound: a folder that
    // has not answered by then is refused (folderNotAnsweringText, status 75) before the
    // application is asked; a folder that is not there (or is not a folder), or a text that
    // names a process's own view ("/proc/self/cwd", "/dev/fd/3"), is refused in the folder
    // rules' words (the latter with processOwnFolderText), two paths to one folder as a
    // repeated option. Throws ExplainedCommandError. The application takes each folder only
    // if it finds the same one under the path found here.
    [[nodiscard]] std::vector<ManagementResolvedFolder> resolveFolders(const std::vector<std::string>& paths);
    // "~/share/project did not answer, so nothing was stored. …"
    [[nodiscard]] static std::string folderNotAnsweringText(std::string_view typed, std::string_view homeDirectory);

    // "~/project-x/.env.warden does not list NAME: ..." for each folder whose selector file
    // does not list the name (no file, a file the shell would refuse, or one without it),
    // read as the shell helper reads it, by the folder worker within folderAnswerBound for
    // each, each with its line feed. A folder that is no longer the one resolved is passed
    // over; one that did not answer is said so on standard error.
    [[nodiscard]] std::string selectorGapText(const std::string& name,
                                              const std::vector<ManagementResolvedFolder>& folders);
    // A folder as the tool prints it: under the home as "~" or "~/...", made safe for the
    // terminal.
    [[nodiscard]] static std::string folderText(std::string_view path, std::string_view homeDirectory);
    // Said at a run's first look into a folder when no folder of the account's can keep the
    // ledger of looks (LookLedger::folder found none): then nothing stops runs one after the
    // other from each leaving a worker in a share that stopped answering.
    static constexpr std::string_view noLedgerText =
        "Looks into folders are not recorded across runs, as neither a runtime folder nor ~/.cache is a "
        "private folder of this account's: each run may leave one more process waiting in a network share that "
        "stopped answering.";

    [[nodiscard]] ManagementFinishedResponse exchange(const ManagementOperation& operation);
    // The data folders others may use, at the support root the environment names.
    [[nodiscard]] std::vector<FolderPermissions::OpenFolder> openDataFolders() const;
    // exchange, and for an application that runs without its sockets, what stands in the
    // way (agentNotStartedText).
    [[nodiscard]] ManagementFinishedResponse exchangeOrExplain(const ManagementOperation& operation);
    [[nodiscard]] UniqueFd connectToManagementServer();

    void printError(std::string_view message);
    // Prints an ok response's lines and returns 0, or the error line and the code's status.
    [[nodiscard]] int printResult(const ManagementFinishedResponse& response);

private:
    // The command's folder worker, started at the first look; nothing without a worker program.
    [[nodiscard]] FolderWorkerClient* folderWorker();
    // The worker's looks noted in the ledger shared with other runs, found at the first look;
    // where none can be kept, said once.
    void shareLooks();
    // The device of the mount holding `path`, from the mount table read once a run: the
    // table is the kernel's, and a run lasts seconds.
    [[nodiscard]] std::uint64_t mountOf(const std::string& path);
    [[nodiscard]] std::vector<ScopedDirectory> resolveInWorker(FolderWorkerClient& worker,
                                                               const std::vector<std::string>& paths);
    // The refusal of typed folders the worker looked at, in the folder rules' words.
    [[nodiscard]] ExplainedCommandError typedFolderRefusal() const;

    Environment environment_;
    CommandStreams& streams_;
    // Declared before the worker, which notes its looks there: destroyed after it.
    std::unique_ptr<LookLedger> lookLedger_;
    bool ledgerSought_ = false;
    // The mount table as the run first read it, the one StuckWorkers keeps for the process: a
    // run reads it once, a worker it leaves stuck counted by that reading too.
    std::optional<MountTable> mounts_;
    // The command's folder worker (a list's or an add's), made at the first folder to look at
    // and started by that look: a list without a folder-limited variable starts none.
    std::optional<FolderWorkerClient> listWorker_;
    // Whether one of the typed folders leads into a process's own view, as the worker found.
    bool typedIntoProcessOwnView_ = false;
};

}  // namespace hushwarden
