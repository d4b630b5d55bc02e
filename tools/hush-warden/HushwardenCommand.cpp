#include "tools/hush-warden/HushwardenCommand.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <sys/ioctl.h>
#include <unistd.h>

#include "tools/hush-warden/ManagementCommandParser.h"
#include "tools/hush-warden/LookLedger.h"
#include "core/ipc/ChosenFolders.h"
#include "core/ipc/FolderWorker.h"
#include "core/ipc/SelectorFile.h"
#include "core/ipc/ToolFolderWork.h"
#include "core/model/DataFolderText.h"
#include "core/model/EnvironmentVariableName.h"
#include "core/model/HomePath.h"
#include "core/model/HushwardenError.h"
#include "core/model/HushwardenPaths.h"
#include "core/model/NameRefusalReason.h"
#include "core/model/Unicode.h"
#include "core/model/VariableRecords.h"
#include "core/model/Uuid.h"
#include "platform/base/SystemCalls.h"
#include "platform/files/FolderLookup.h"
#include "platform/files/FolderPermissions.h"
#include "tools/client/TerminalText.h"

namespace hushwarden {

namespace {

using Code = ManagementProtocolError::Code;

int exitStatusOf(Code code) noexcept {
    switch (code) {
    case Code::unknownOption:
    case Code::duplicateOption:
    case Code::missingArgument:
    case Code::limitExceeded:
    case Code::invalidCommand:
    case Code::conflictingOptions:
    case Code::invalidRecordReference: return 64;
    case Code::duplicateJSONKey:
    case Code::unknownJSONKey:
    case Code::invalidJSON:
    case Code::invalidVersion:
    case Code::invalidMessage:
    case Code::frameTooLarge: return 76;
    case Code::ioFailure:
    case Code::connectionClosed: return 77;
    case Code::timedOut:
    case Code::challengeUnknown:
    case Code::challengeExpired:
    case Code::challengeMismatch:
    case Code::challengeAlreadyPending:
    case Code::tooManyChallenges: return 75;
    }
    return 70;
}

// Name advice before parsing: only for `add` followed by a word that is not an option.
void adviseOnName(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2 || arguments[0] != "add" || arguments[1].starts_with("--")) return;
    const std::string& name = arguments[1];
    const EnvironmentVariableNameGuidance guidance = EnvironmentVariableNameAdvisor::guidance(name);
    if (guidance.kind != EnvironmentVariableNameGuidance::Kind::invalid) return;
    // A well-formed name (ASCII letters, digits and underscores, so shown as it is) that
    // the table refuses: said with the reason the window gives, and a name to use instead.
    if (EnvironmentVariableName::matchesSyntax(name)) {
        const std::optional<std::string> example = nameRenameExample(name);
        throw CommandLineNameValidationError(name + " cannot be exported safely: " + nameRefusalReasonText(name) +
                                             ". " +
                                             (example ? "Use a different name, such as " + *example + "."
                                                      : "Use a different name."));
    }
    if (guidance.recommendedName) {
        throw CommandLineNameValidationError("That name cannot be exported as a normal zsh variable. Try " +
                                             *guidance.recommendedName + ".");
    }
    throw CommandLineNameValidationError(
        "That name cannot be exported safely. Use a non-reserved name made of letters, numbers, and underscores.");
}

// A command line the grammar does not know, as opposed to one it knows with a value
// outside a limit: the help lists what it does know.
bool isUnknownUsage(Code code) noexcept {
    switch (code) {
    case Code::unknownOption:
    case Code::duplicateOption:
    case Code::missingArgument:
    case Code::invalidCommand:
    case Code::conflictingOptions: return true;
    default: return false;
    }
}

ExplainedCommandError usageError(const ManagementProtocolError& error) {
    return ExplainedCommandError(std::string(error.what()) + " " + std::string(HushwardenCommand::helpPointer),
                                 exitStatusOf(error.code()));
}

// Whether a typed folder leads into what each process sees of itself, by its text or by
// where its links lead: such a path exists and is absolute, and "use an absolute path"
// would not tell the user what is wrong with it.
bool leadsIntoProcessOwnView(const std::string& typed, std::string_view homeDirectory) {
    std::string expanded = typed;
    if (typed == "~" || typed.starts_with("~/")) expanded = std::string(homeDirectory) + typed.substr(1);
    if (!expanded.starts_with('/')) return false;
    return FolderLookup::leadsIntoProcessOwnView(standardizedPath(expanded));
}

// A folder given wrong is a mistake in the command line, whoever finds it: the tool, or
// the application when the folder changed in between.
ExplainedCommandError folderRefusal(const std::vector<std::string>& paths, std::string_view homeDirectory) {
    for (const std::string& path : paths) {
        if (leadsIntoProcessOwnView(path, homeDirectory)) {
            return ExplainedCommandError(std::string(HushwardenCommand::processOwnFolderText), 64);
        }
    }
    return ExplainedCommandError(HushwardenError(HushwardenError::Code::invalidScopedDirectory).what(), 64);
}

// The words after each --folder, as typed.
std::vector<std::string> typedFolders(const std::vector<std::string>& arguments) {
    std::vector<std::string> folders;
    for (std::size_t k = 0; k + 1 < arguments.size(); ++k) {
        if (arguments[k] == "--folder") folders.push_back(arguments[k + 1]);
    }
    return folders;
}

ManagementCLICommand parseCommandLine(const std::vector<std::string>& arguments, std::string_view homeDirectory) {
    try {
        return ManagementCommandParser::parse(arguments);
    } catch (const ManagementProtocolError& error) {
        if (!isUnknownUsage(error.code())) throw;
        throw usageError(error);
    } catch (const HushwardenError& error) {
        if (error.code() != HushwardenError::Code::invalidScopedDirectory) throw;
        throw folderRefusal(typedFolders(arguments), homeDirectory);
    }
}

bool isFolderLimitedAdd(const ManagementOperation& operation) {
    return operation.kind() == ManagementOperation::Kind::add && operation.scope() &&
           operation.scope()->kind() == ManagementRequestedScope::Kind::exactFolders;
}

// The record's own word, for a tool that judges no folder.
std::string ownStatusText(const ManagementRecordMetadata& record) {
    return std::string(ChosenFolders::statusWord(record.isActive ? ChosenFolders::ReleaseState::active
                                                                 : ChosenFolders::ReleaseState::inactive));
}

// The list's rows, one tab between cells.
std::string tabSeparated(const std::vector<std::array<std::string, 5>>& rows) {
    std::string out;
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) out += row[i] + (i + 1 < row.size() ? "\t" : "\n");
    }
    return out;
}

// The list's rows lined up: each cell but the last padded with spaces to its column's widest,
// counted in the columns the terminal gives each character, and two spaces between columns.
std::string linedUp(const std::vector<std::array<std::string, 5>>& rows) {
    std::array<std::size_t, 5> widths{};
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], unicode::terminalColumns(row[i]));
    }
    std::string out;
    for (const auto& row : rows) {
        for (std::size_t i = 0; i + 1 < row.size(); ++i) {
            out += row[i] + std::string(widths[i] - unicode::terminalColumns(row[i]) + 2, ' ');
        }
        out += row.back() + "\n";
    }
    return out;
}

// The widest line of a text, in the columns the terminal shows.
std::size_t widestLine(std::string_view text) {
    std::size_t widest = 0;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        widest = std::max(widest, unicode::terminalColumns(text.substr(0, end)));
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return widest;
}

// One listed variable as a terminal too narrow for the columns shows it.
struct ListedBlock {
    std::string name;
    std::string status;
    std::string reference;
    std::vector<std::string> folders;  // "Global" alone for a global variable
    std::string date;
};

// Each variable as a block, a blank line between two: its name and status, then the
// reference, each folder and the date on lines of their own under labels. A value too long
// to follow its label starts a line of its own, so that only a value wider than the whole
// terminal wraps; none is shortened, so that each can be copied whole.
std::string stacked(const std::vector<ListedBlock>& blocks, std::size_t width) {
    static constexpr std::string_view indent = "  ";
    static constexpr std::array<std::string_view, 3> labels{"Reference", "Availability", "Date added"};
    std::size_t labelWidth = 0;
    for (std::string_view label : labels) labelWidth = std::max(labelWidth, label.size());
    const std::string gap(indent.size() + labelWidth + 2, ' ');
    // A label's line, or a continuation's when the label is empty.
    const auto field = [&](std::string_view label, const std::string& value) {
        const bool fits = gap.size() + unicode::terminalColumns(value) <= width;
        if (!fits) return (label.empty() ? std::string() : std::string(indent) + std::string(label) + "\n") + value + "\n";
        if (label.empty()) return gap + value + "\n";
        return std::string(indent) + std::string(label) + std::string(labelWidth - label.size() + 2, ' ') + value + "\n";
    };
    std::string out;
    for (const ListedBlock& block : blocks) {
        if (!out.empty()) out += "\n";
        out += block.name + "  " + block.status + "\n";
        out += field(labels[0], block.reference);
        for (std::size_t i = 0; i < block.folders.size(); ++i) out += field(i == 0 ? labels[1] : "", block.folders[i]);
        out += field(labels[2], block.date);
    }
    return out;
}

}  // namespace

void StandardStreams::writeOut(std::string_view text) { writeAllTo(STDOUT_FILENO, text); }
void StandardStreams::writeErr(std::string_view text) { writeAllTo(STDERR_FILENO, text); }
bool StandardStreams::outIsTerminal() const { return ::isatty(STDOUT_FILENO) == 1; }
std::size_t StandardStreams::terminalWidth() const {
    winsize size{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0) return 0;
    return size.ws_col;
}

std::string HushwardenCommand::usageText() {
    return "Usage:\n"
           "  hush-warden status\n"
           "  hush-warden list\n"
           "  hush-warden add NAME --global\n"
           "  hush-warden add NAME --folder PATH [--folder PATH ...]\n"
           "  hush-warden update RECORD_REFERENCE\n"
           "  hush-warden delete RECORD_REFERENCE\n"
           "  hush-warden help\n"
           "  hush-warden --version\n"
           "\n"
           "Security:\n"
           "  Names use letters, numbers, and underscores; uppercase names are recommended.\n"
           "  list prints verified metadata only. Secret values are never accepted through arguments,\n"
           "  environment variables, stdin, stdout, or completions. Add and update open Hushwarden's\n"
           "  signed value-entry window; every change asks for your login password first.\n";
}

std::string_view HushwardenCommand::message(ManagementResponseCode code) noexcept {
    using R = ManagementResponseCode;
    switch (code) {
    case R::ok: return "The request completed.";
    case R::denied: return "The approved local terminal policy denied this request.";
    case R::invalidRequest: return "The request was invalid.";
    case R::notReady: return "Hushwarden is not ready for this request.";
    case R::notFound: return "The protected-variable reference was not found.";
    case R::conflict: return "The requested availability conflicts with another record.";
    case R::stale: return "Protected state changed. Run the command again.";
    case R::authenticationFailed: return "Device-owner authentication was not completed.";
    case R::cancelled: return "The request was cancelled.";
    case R::busy: return "Another protected operation is in progress.";
    case R::integrityFailure: return "Protected metadata could not be verified.";
    case R::internalError: return "The request could not be completed.";
    }
    return "The request could not be completed.";
}

int HushwardenCommand::exitStatus(ManagementResponseCode code) noexcept {
    using R = ManagementResponseCode;
    switch (code) {
    case R::ok: return 0;
    case R::denied: return 77;
    case R::invalidRequest: return 64;
    case R::notReady:
    case R::notFound: return 69;
    case R::conflict:
    case R::stale:
    case R::busy: return 75;
    case R::authenticationFailed:
    case R::cancelled: return 130;
    case R::integrityFailure:
    case R::internalError: return 70;
    }
    return 70;
}

std::string HushwardenCommand::internetDate(std::int64_t unixMilliseconds) {
    const std::int64_t seconds = unixMilliseconds / 1000;  // never negative: the protocol refuses that
    const auto time = static_cast<std::time_t>(seconds);
    std::tm parts{};
    char text[64] = {};
    if (::gmtime_r(&time, &parts) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0) {
        return std::to_string(seconds);
    }
    return text;
}

std::string HushwardenCommand::resultText(const ManagementFinishedResponse& response, ListLayout layout,
                                          std::string_view homeDirectory, std::size_t terminalWidth,
                                          const std::vector<std::string>& statuses) {
    const ManagementFinishedPayload& payload = response.payload;
    switch (payload.kind()) {
    case ManagementFinishedPayload::Kind::status: {
        const ManagementStatusMetadata& status = *payload.statusValue();
        return std::string("Protection: ") + (status.protectionReady ? "ready" : "not ready") + "\n" +
               "Variables: " + std::to_string(status.recordCount) + "\n";
    }
    case ManagementFinishedPayload::Kind::list: {
        if (payload.records().empty()) return "No protected variables.\n";
        // STATUS comes last, so a program that splits the first four columns reads them as before.
        std::vector<std::array<std::string, 5>> rows{{"REFERENCE", "VARIABLE", "AVAILABILITY", "DATE ADDED", "STATUS"}};
        std::vector<ListedBlock> blocks;
        const bool judged = statuses.size() == payload.records().size();
        for (std::size_t index = 0; index < payload.records().size(); ++index) {
            const ManagementRecordMetadata& record = payload.records()[index];
            ListedBlock block{.name = terminalSafeText(record.name),
                              .status = judged ? statuses[index] : ownStatusText(record),
                              .reference = terminalSafeText(record.reference.rawValue()),
                              .folders = {},
                              .date = internetDate(record.createdAtUnixMilliseconds)};
            if (record.scope.kind() == ManagementRequestedScope::Kind::global) {
                block.folders.emplace_back("Global");
            } else {
                for (const std::string& path : record.scope.folderPaths()) {
                    // Folder names are the user's, but they reach this terminal from another
                    // process: nothing in them may steer it.
                    block.folders.push_back(layout == ListLayout::columns ? folderText(path, homeDirectory)
                                                                          : terminalSafeText(path));
                }
            }
            std::string availability;
            for (const std::string& folder : block.folders) {
                availability += (availability.empty() ? "" : ", ") + folder;
            }
            rows.push_back({block.reference, block.name, std::move(availability), block.date, block.status});
            blocks.push_back(std::move(block));
        }
        if (layout == ListLayout::tabs) return tabSeparated(rows);
        std::string table = linedUp(rows);
        return widestLine(table) <= terminalWidth ? table : stacked(blocks, terminalWidth);
    }
    case ManagementFinishedPayload::Kind::none: return "The protected change was completed.\n";
    }
    return {};
}

void HushwardenCommand::printError(std::string_view message) {
    streams_.writeErr("hush-warden: " + std::string(message) + "\n");
}

int HushwardenCommand::printResult(const ManagementFinishedResponse& response) {
    if (response.code != ManagementResponseCode::ok) {
        printError(message(response.code));
        return exitStatus(response.code);
    }
    const bool list = response.payload.kind() == ManagementFinishedPayload::Kind::list;
    const ListJudgement judgement = list ? judgeList(response.payload.records()) : ListJudgement{};
    const std::size_t width = streams_.terminalWidth();
    streams_.writeOut(resultText(response, streams_.outIsTerminal() ? ListLayout::columns : ListLayout::tabs,
                                 environment_.homeDirectory, width == 0 ? defaultTerminalWidth : width,
                                 judgement.statuses));
    for (const std::string& folder : judgement.notAnswering) {
        printError(folderText(folder, environment_.homeDirectory) +
                   " did not answer, so the status of what was chosen for it is not known. A network share there may "
                   "have stopped answering.");
    }
    for (const auto& [folder, cause] : judgement.notLooked) {
        printError(folderText(folder, environment_.homeDirectory) + cause +
                   ", so the status of what was chosen for it is not known. Try again.");
    }
    // A variable stored before its name was refused is listed so that it can be deleted,
    // and said to be never released, with the reason.
    if (response.payload.kind() == ManagementFinishedPayload::Kind::list) {
        for (const ManagementRecordMetadata& record : response.payload.records()) {
            const std::string reason = nameRefusalReasonText(record.name);
            if (reason.empty()) continue;
            printError(terminalSafeText(record.name) + " is never released: " + reason +
                       ". Delete it and add its value again under another name.");
        }
    }
    return 0;
}

HushwardenCommand::ListJudgement HushwardenCommand::judgeList(
    const std::vector<ManagementRecordMetadata>& records) {
    ListJudgement judgement;
    // In a worker process, each folder within the bound: this process, which the terminal
    // waits on and Ctrl-C must end, never waits in a share that stopped answering. Started at
    // the first folder to look at: a list without one starts none, and leaves the ledger of
    // looks alone.
    FolderWorkerClient* const worker = folderWorker();
    if (worker == nullptr) return judgement;
    // The mounts of folders that did not answer, from the kernel's table: another folder
    // chosen on that share is not asked after, so that one share costs one bound however
    // many folders it holds.
    std::vector<std::uint64_t> silentMounts;
    for (const ManagementRecordMetadata& record : records) {
        std::vector<ChosenFolders::Finding> lacking;
        std::size_t silent = 0;
        std::size_t unchecked = 0;
        const std::vector<ManagementResolvedFolder>& folders = record.scope.resolvedFolders();
        const auto notLooked = [&](const std::string& path, const char* cause) {
            ++unchecked;
            if (std::none_of(judgement.notLooked.begin(), judgement.notLooked.end(),
                             [&](const auto& seen) { return seen.first == path; })) {
                judgement.notLooked.emplace_back(path, cause);
            }
        };
        for (const ManagementResolvedFolder& folder : folders) {
            if (!record.isActive) break;
            const ScopedDirectory chosen(folder.path, folder.deviceID, folder.inode);
            const std::uint64_t mount = mountOf(folder.path);
            if (mount != 0 && std::find(silentMounts.begin(), silentMounts.end(), mount) != silentMounts.end()) {
                notLooked(folder.path, " was not looked at: another folder on the same mount did not answer");
                continue;
            }
            shareLooks();
            const FolderWorkerClient::Judged judged =
                worker->judge(record.name, chosen, std::chrono::steady_clock::now() + folderAnswerBound);
            if (judged.outcome == FolderWorkerClient::Outcome::notStarted ||
                judged.outcome == FolderWorkerClient::Outcome::broken ||
                judged.outcome == FolderWorkerClient::Outcome::tooManyStuck) {
                // Never judged here instead: a share that stopped answering would hold the
                // terminal beyond Ctrl-C.
                notLooked(folder.path,
                          judged.outcome == FolderWorkerClient::Outcome::notStarted
                              ? " was not looked at: no process could be started to look into it"
                          : judged.outcome == FolderWorkerClient::Outcome::broken
                              ? " was not looked at: the process that looked into it ended without a usable answer"
                              : " was not looked at: too many looks into folders that stopped answering are still "
                                "waiting");
                continue;
            }
            if (judged.outcome == FolderWorkerClient::Outcome::notAnswering) {
                ++silent;
                if (mount != 0) silentMounts.push_back(mount);
                if (std::find(judgement.notAnswering.begin(), judgement.notAnswering.end(), folder.path) ==
                    judgement.notAnswering.end()) {
                    judgement.notAnswering.push_back(folder.path);
                }
                continue;
            }
            if (judged.finding) lacking.push_back(*judged.finding);
        }
        // Without the chosen folders (an application of an earlier build) the record's own
        // word stands; a folder that did not answer, or was not looked at, may still release
        // it, so only one whose other folders all release nothing is said not to be known:
        // not responding when a folder of it did not answer, not checked when none was
        // looked at for another cause.
        const ChosenFolders::ReleaseState state =
            ChosenFolders::releaseState(record.isActive, folders.size(), lacking);
        const bool unknown = silent + unchecked > 0 && state == ChosenFolders::ReleaseState::active &&
                             lacking.size() + silent + unchecked == folders.size();
        judgement.statuses.emplace_back(!unknown    ? std::string(ChosenFolders::statusWord(state))
                                        : silent > 0 ? std::string(notRespondingStatus)
                                                     : std::string(notCheckedStatus));
    }
    return judgement;
}

std::string HushwardenCommand::notAnsweringText(std::string_view reason) {
    return "Hushwarden did not answer (" + std::string(reason) + "). Start Hushwarden and try again.";
}

std::string HushwardenCommand::openDataFoldersText(const std::vector<FolderPermissions::OpenFolder>& folders,
                                                   std::string_view homeDirectory) {
    return DataFolderText::openToOthers(DataFolderText::shown(folders, homeDirectory));
}

std::string HushwardenCommand::agentNotStartedText(const LocalAgentObstacle& obstacle,
                                                   const std::vector<FolderPermissions::OpenFolder>& openDataFolders,
                                                   std::string_view homeDirectory) {
    const std::string opening = "Hushwarden is running, but its local agent could not start";
    using Kind = LocalAgentObstacle::Kind;
    // A folder at a socket's name is itself below the data folder and, made with the usual
    // umask, open to others: it is what stands in the way, not a data folder in use.
    if (!openDataFolders.empty() && obstacle.kind != Kind::folderAtSocket) {
        return opening + ". " + openDataFoldersText(openDataFolders, homeDirectory);
    }
    const std::string retry = ", then choose Retry Local Agent in Hushwarden's tray menu.";
    // A folder name is the user's, but nothing in it may steer this terminal.
    const std::string path = folderText(obstacle.path, homeDirectory);
    switch (obstacle.kind) {
    case Kind::folderAtSocket:
        return opening + ": a folder is in the way at " + path + ". Move or remove that folder" + retry;
    case Kind::folderNotWritable:
        return opening + ": it cannot write in " + path + ". Make that folder writable for your account" + retry;
    case Kind::folderNotPrivate:
        // The stores below it are read only at a start, so a retry of the agent alone would
        // not put it right: the window says the same sentence.
        return opening + ". " + DataFolderText::notOfThisAccount(path);
    case Kind::unknown: break;
    }
    return opening + ". Open Hushwarden to see why.";
}

UniqueFd HushwardenCommand::connectToManagementServer() {
    try {
        return connectToApplication(environment_.managementSocketPath,
                                    SocketTimeouts{.receive = receiveTimeout, .send = sendTimeout}, environment_.services,
                                    [this] {
                                        if (!environment_.startObstacle) return;
                                        if (std::optional<std::string> obstacle = environment_.startObstacle()) {
                                            throw ExplainedCommandError(std::move(*obstacle), 69);
                                        }
                                    });
    } catch (const HushwardenError& error) {
        // The last attempt's error: a socket that never answered, or a peer that failed
        // the check every time.
        if (error.code() == HushwardenError::Code::socket) {
            throw ExplainedCommandError(notAnsweringText(error.payloadText()), 69,
                                        ExplainedCommandError::Reason::noSocketAnswered);
        }
        if (error == notTheSignedApplication()) {
            throw ExplainedCommandError(std::string(notSignedApplicationText), 69,
                                        ExplainedCommandError::Reason::notSignedApplication);
        }
        throw;
    }
}

FolderWorkerClient* HushwardenCommand::folderWorker() {
    if (environment_.folderWorkerProgram.empty()) return nullptr;
    if (!listWorker_) listWorker_.emplace(environment_.folderWorkerProgram, environment_.folderWorkerServe);
    return &*listWorker_;
}

void HushwardenCommand::shareLooks() {
    if (lookLedger_ || ledgerSought_ || !listWorker_) return;
    ledgerSought_ = true;
    std::optional<UniqueFd> folder = LookLedger::folder(environment_.runtimeFolderPath,
                                                        environment_.accountRuntimeFolderPath,
                                                        environment_.homeDirectory);
    if (!folder) {
        printError(noLedgerText);
        return;
    }
    if (!mounts_) mounts_ = *MountTable::current();
    lookLedger_ = std::make_unique<LookLedger>(std::move(*folder), LookLedger::patience, *mounts_);
    listWorker_->shareLooks(lookLedger_.get());
}

std::uint64_t HushwardenCommand::mountOf(const std::string& path) {
    if (!mounts_) mounts_ = *MountTable::current();
    return StuckWorkers::mountOf(path, *mounts_);
}

std::string HushwardenCommand::folderNotAnsweringText(std::string_view typed, std::string_view homeDirectory) {
    return folderText(typed, homeDirectory) +
           " did not answer, so nothing was stored. A network share there may have stopped answering; try again "
           "once it answers.";
}

std::vector<ScopedDirectory> HushwardenCommand::resolveInWorker(FolderWorkerClient& worker,
                                                                const std::vector<std::string>& paths) {
    std::vector<ToolFolderWork::Resolved> found;
    shareLooks();
    for (const std::string& path : paths) {
        const FolderWorkerClient::Answer reply =
            worker.ask(ToolFolderWork::resolveRequest(path, environment_.homeDirectory),
                       StuckWorkers::folderKey(path, environment_.homeDirectory),
                       std::chrono::steady_clock::now() + folderAnswerBound);
        if (reply.outcome == FolderWorkerClient::Outcome::notAnswering) {
            throw ExplainedCommandError(folderNotAnsweringText(path, environment_.homeDirectory), 75);
        }
        std::optional<ToolFolderWork::Resolved> resolved;
        if (reply.outcome == FolderWorkerClient::Outcome::answered) {
            resolved = ToolFolderWork::readResolveAnswer(reply.bytes.expose());
        }
        if (!resolved) {
            const std::string folder = folderText(path, environment_.homeDirectory);
            if (reply.outcome == FolderWorkerClient::Outcome::tooManyStuck) {
                throw ExplainedCommandError("Did not look into " + folder +
                                                ": too many looks into folders that stopped answering are still "
                                                "waiting, so nothing was stored. Try again once those shares answer.",
                                            75);
            }
            if (reply.outcome == FolderWorkerClient::Outcome::notStarted) {
                throw ExplainedCommandError("Could not start a process to look into " + folder +
                                                ", so nothing was stored. Try again.",
                                            71);
            }
            throw ExplainedCommandError("The process that looked into " + folder +
                                            " ended without a usable answer, so nothing was stored. Try again.",
                                        71);
        }
        found.push_back(std::move(*resolved));
    }
    typedIntoProcessOwnView_ = std::any_of(found.begin(), found.end(),
                                           [](const ToolFolderWork::Resolved& r) { return r.processOwnView; });
    std::vector<ScopedDirectory> directories;
    for (ToolFolderWork::Resolved& resolved : found) {
        if (!resolved.folder) throw typedFolderRefusal();
        directories.push_back(std::move(*resolved.folder));
    }
    return directories;
}

ExplainedCommandError HushwardenCommand::typedFolderRefusal() const {
    if (typedIntoProcessOwnView_) return ExplainedCommandError(std::string(processOwnFolderText), 64);
    return ExplainedCommandError(HushwardenError(HushwardenError::Code::invalidScopedDirectory).what(), 64);
}

std::vector<ManagementResolvedFolder> HushwardenCommand::resolveFolders(const std::vector<std::string>& paths) {
    std::vector<ScopedDirectory> directories;
    if (FolderWorkerClient* worker = folderWorker()) {
        directories = resolveInWorker(*worker, paths);
    } else {
        try {
            for (const std::string& path : paths) {
                directories.push_back(ScopedDirectory::resolvingUserPath(path, environment_.homeDirectory));
            }
        } catch (const HushwardenError&) {
            throw folderRefusal(paths, environment_.homeDirectory);
        }
    }
    std::vector<ManagementResolvedFolder> resolved;
    for (const ScopedDirectory& directory : directories) {
        resolved.push_back({.path = directory.canonicalPath, .deviceID = directory.deviceID, .inode = directory.inode});
    }
    try {
        (void)SecretAccessPolicy::canonicalDirectories(std::move(directories));
    } catch (const HushwardenError&) {
        // Each folder resolved and the grammar bounds their number: two of them are one folder.
        throw usageError(ManagementProtocolError(Code::duplicateOption, "--folder"));
    }
    try {
        ManagementRequestedScope::validateResolvedFolders(paths, resolved);
    } catch (const ManagementProtocolError&) {
        // Longer once resolved than the protocol carries: still a folder it cannot take.
        if (folderWorker() != nullptr) throw typedFolderRefusal();
        throw folderRefusal(paths, environment_.homeDirectory);
    }
    return resolved;
}

std::string HushwardenCommand::folderText(std::string_view path, std::string_view homeDirectory) {
    std::vector<std::string> homes;
    if (!homeDirectory.empty() && homeDirectory != "/") {
        homes.emplace_back(homeDirectory);
        // Folders arrive resolved; a home reached through a link is compared as resolved too.
        const std::string home(homeDirectory);
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(home.c_str(), nullptr), &std::free);
        if (real && std::string_view(real.get()) != "/") homes.emplace_back(real.get());
    }
    for (const std::string& home : homes) {
        if (HomePath::below(path, home)) return terminalSafeText(HomePath::abbreviated(path, home));
    }
    return terminalSafeText(path);
}

std::string HushwardenCommand::selectorGapText(const std::string& name,
                                               const std::vector<ManagementResolvedFolder>& folders) {
    std::string text;
    FolderWorkerClient* worker = folderWorker();
    // As the list does: another folder on a share that did not answer is not asked after.
    std::vector<std::uint64_t> silentDevices;
    for (const ManagementResolvedFolder& folder : folders) {
        // The helper's own reader: a file it would refuse serves no shell either.
        std::optional<bool> lists;
        if (worker == nullptr) {
            lists = SelectorFile::folderLists(folder.path, folder.deviceID, folder.inode, name);
        } else {
            const bool silent =
                std::find(silentDevices.begin(), silentDevices.end(), folder.deviceID) != silentDevices.end();
            const FolderWorkerClient::Answer reply =
                silent ? FolderWorkerClient::Answer{.outcome = FolderWorkerClient::Outcome::notAnswering}
                       : worker->ask(ToolFolderWork::listsRequest(name, ScopedDirectory(folder.path, folder.deviceID,
                                                                                        folder.inode)),
                                     folder.path, std::chrono::steady_clock::now() + folderAnswerBound);
            const std::string shown = folderText(folder.path, environment_.homeDirectory);
            if (reply.outcome == FolderWorkerClient::Outcome::notAnswering) {
                if (!silent) silentDevices.push_back(folder.deviceID);
                printError(shown + " did not answer, so whether its .env.warden lists " + name +
                           " is not known. A network share there may have stopped answering.");
                continue;
            }
            const std::optional<ToolFolderWork::Listing> read =
                reply.outcome == FolderWorkerClient::Outcome::answered
                    ? ToolFolderWork::readListsAnswer(reply.bytes.expose())
                    : std::nullopt;
            if (!read) {
                // The variable is stored all the same; what is not known is said, with why.
                const std::string unknown = ", so whether its .env.warden lists " + name + " is not known.";
                if (reply.outcome == FolderWorkerClient::Outcome::tooManyStuck) {
                    printError("Did not look into " + shown +
                               ": too many looks into folders that stopped answering are still waiting" + unknown +
                               " Run hush-warden list once those shares answer.");
                } else if (reply.outcome == FolderWorkerClient::Outcome::notStarted) {
                    printError("Could not start a process to look into " + shown + unknown + " Run hush-warden list.");
                } else {
                    printError("The process that looked into " + shown + " ended without a usable answer" + unknown +
                               " Run hush-warden list.");
                }
                continue;
            }
            if (*read != ToolFolderWork::Listing::unknown) lists = *read == ToolFolderWork::Listing::lists;
        }
        if (!lists || *lists) continue;
        std::string file = folderText(folder.path, environment_.homeDirectory);
        file += file.ends_with('/') ? ".env.warden" : "/.env.warden";
        text += file + " does not list " + name +
                ": no shell there receives it until it does. Hushwarden offers to add it.\n";
    }
    return text;
}

ManagementFinishedResponse HushwardenCommand::exchangeOrExplain(const ManagementOperation& operation) {
    try {
        return exchange(operation);
    } catch (const ExplainedCommandError& error) {
        // No socket answered, yet the application runs: its local services could not start,
        // and it is no use to start it again.
        if (error.reason() != ExplainedCommandError::Reason::noSocketAnswered) throw;
        if (!environment_.applicationRunning || !environment_.applicationRunning()) throw;
        // The application does not use a data folder others may change (its list, the device
        // key or the approved terminals cannot be read through it), so it starts no sockets.
        throw ExplainedCommandError(
            agentNotStartedText(LocalAgentObstacle::find(environment_.socketFolderPath,
                                                         {HushwardenPaths::agentSocketName,
                                                          HushwardenPaths::managementSocketName}),
                                openDataFolders(), environment_.homeDirectory),
            69);
    }
}

std::vector<FolderPermissions::OpenFolder> HushwardenCommand::openDataFolders() const {
    if (environment_.supportRootPath.empty()) return {};
    return DataFolderText::openFolders(environment_.supportRootPath);
}

ManagementFinishedResponse HushwardenCommand::exchange(const ManagementOperation& operation) {
    const int parent = environment_.parentProcessID ? environment_.parentProcessID() : static_cast<int>(::getppid());
    if (parent < 2) throw HushwardenError::unauthorized("the command has no local zsh parent");
    const ManagementPreflightRequest preflight = ManagementPreflightRequest::make(Uuid::random(), operation);
    ManagementClient::Progress progress;
    try {
        return ManagementClient::exchangeConnecting([this] { return connectToManagementServer(); }, preflight,
                                                    environment_.clock, &progress);
    } catch (const ManagementProtocolError& error) {
        // The server closes at once, before reading a byte, when it does not admit the
        // peer; it never says why, so the tool says what it takes.
        const bool closed = error.code() == Code::connectionClosed || error.code() == Code::ioFailure;
        if (closed && !progress.serverReplied) {
            throw ExplainedCommandError(std::string(notAdmittedText), exitStatusOf(error.code()));
        }
        if (closed && progress.commitSent) {
            throw ExplainedCommandError(std::string(changeMayHaveBeenMadeText), exitStatusOf(error.code()));
        }
        throw;
    }
}

int HushwardenCommand::main(const std::vector<std::string>& arguments) {
    try {
        adviseOnName(arguments);
        const ManagementCLICommand command = parseCommandLine(arguments, environment_.homeDirectory);
        switch (command.kind()) {
        case ManagementCLICommand::Kind::help: streams_.writeOut(usageText()); return 0;
        case ManagementCLICommand::Kind::version: streams_.writeOut(std::string(shortVersion) + "\n"); return 0;
        case ManagementCLICommand::Kind::operation: break;
        }
        if (!command.operation()) throw ManagementProtocolError(Code::invalidCommand);
        ManagementOperation operation = *command.operation();
        const bool folderLimitedAdd = isFolderLimitedAdd(operation);
        std::vector<ManagementResolvedFolder> resolved;
        if (folderLimitedAdd) {
            // The folders found here travel with the typed texts: the application, another
            // process, takes only these folders.
            resolved = resolveFolders(operation.scope()->folderPaths());
            operation = ManagementOperation::add(
                operation.name(), ManagementRequestedScope::exactFolders(operation.scope()->folderPaths(), resolved));
        }
        const ManagementFinishedResponse response = exchangeOrExplain(operation);
        // The application could not read what it needs; a folder others may use is the cause
        // it does not say, and this account can find it as well.
        if (response.code == ManagementResponseCode::notReady ||
            response.code == ManagementResponseCode::integrityFailure) {
            const std::vector<FolderPermissions::OpenFolder> open = openDataFolders();
            if (!open.empty()) throw ExplainedCommandError(openDataFoldersText(open, environment_.homeDirectory), 69);
            // The application answers not ready before anything else while a folder it found
            // open keeps it from its data, and it reads them again only when it starts: after
            // the advised chmod the way on is a restart, said plainly.
            if (response.code == ManagementResponseCode::notReady && !environment_.supportRootPath.empty()) {
                throw ExplainedCommandError(std::string(message(response.code)) + " " + std::string(notReadyAfterChmodText),
                                            69);
            }
        }
        // The application refuses an add as invalid only for its folders: one it cannot
        // resolve, or two that are one, after they changed since the tool looked.
        if (folderLimitedAdd && response.code == ManagementResponseCode::invalidRequest) {
            // What the worker found of the typed paths: this process does not look again.
            if (folderWorker() != nullptr) throw typedFolderRefusal();
            throw folderRefusal(operation.scope()->folderPaths(), environment_.homeDirectory);
        }
        const int status = printResult(response);
        // Stored is not served: a shell there asks only for what its .env.warden lists.
        if (folderLimitedAdd && status == 0) streams_.writeOut(selectorGapText(operation.name(), resolved));
        return status;
    } catch (const CommandLineNameValidationError& error) {
        printError(error.what());
        return 64;
    } catch (const ExplainedCommandError& error) {
        printError(error.what());
        return error.exitStatus();
    } catch (const ManagementProtocolError& error) {
        printError(error.what());
        return exitStatusOf(error.code());
    } catch (const HushwardenError& error) {
        printError(error.what());
        return 69;
    } catch (const std::exception&) {
        printError("The management request could not be completed.");
        return 70;
    }
}

}  // namespace hushwarden
