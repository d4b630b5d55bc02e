#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/AgentProtocol.h"
#include "platform/base/UniqueFd.h"
#include "core/model/HushwardenPaths.h"
#include "core/model/ShellReleasePhase.h"
#include "tools/client/ApplicationConnection.h"

namespace hushwarden {

// hush-warden-shell-helper shell-export0 [--phase startup|chpwd]: asks the application's
// local agent for the variables this shell may receive and prints them as one export
// stream on standard output. On success the only other thing printed is the one line the
// application may have for the person, on standard error; on failure one line on standard
// error, nothing on standard output, and status 1.
class ShellExportCommand final {
public:
    // The helper never waits longer than this in all: a hung application must not hold a
    // shell's start or change of folder for much longer than one answer may take.
    static constexpr std::chrono::seconds totalWaitLimit{130};
    static constexpr std::chrono::seconds receiveTimeout{120};
    static constexpr std::chrono::seconds sendTimeout{5};
    // A shell start whose request the application has not answered this long after the
    // helper began says so in the terminal, once, rather than leaving it blank; a prompt
    // answer prints nothing more, and neither does one the application said it awaits from
    // the person (a password prompt) before this time was up.
    static constexpr std::chrono::milliseconds waitingNoticeAfter{2500};
    static constexpr std::string_view waitingForApplication = "waiting for Hushwarden to answer...";
    // Said, after the refusal's own words, when Hushwarden asked the person and no answer came
    // within the helper's wait.
    static constexpr const char* promptNotAnswered = "the password prompt was not answered in time";

    // Where the application keeps its data, for what the helper tells of it when no agent
    // answers; empty, the helper looks at no folder.
    struct DataFolders {
        std::string supportRoot;
        std::string home;
    };

    ShellExportCommand(std::string agentSocketPath, ClientServices services, DataFolders dataFolders = {})
        : agentSocketPath_(std::move(agentSocketPath)), services_(services), dataFolders_(std::move(dataFolders)) {}

    // The arguments after the program path; the status to exit with. Writes to the
    // process's standard output and error.
    [[nodiscard]] int run(const std::vector<std::string>& arguments);

    // The phase an argument list asks for; throws HushwardenError(malformedRequest).
    [[nodiscard]] static ShellReleasePhase phaseOf(const std::vector<std::string>& arguments);

    // One release asked of the agent, with the schedule's attempts. Only an attempt that
    // failed before its request was fully sent is repeated: once the request is out, the
    // application may already have recorded the release, so a later failure (a receive
    // time-out included) ends the run. A refusal is an answer and is never repeated. The
    // application is started after the first failed attempt, unless the support folder is
    // open to others: a copy started then only says it cannot tell whether it is the only
    // one, over the copy already there.
    [[nodiscard]] AgentResponse requestShellExport(ShellReleasePhase phase, const std::vector<std::string>& names);

    // Said once, after a password prompt, when what was typed in the terminal meanwhile was dropped.
    static constexpr std::string_view typedAheadDropped =
        "what was typed in this terminal while Hushwarden asked for your password was dropped, so that none of "
        "it runs as a command; type it again";

    // The line written to standard error for a failure or a word to the person, with its line feed.
    [[nodiscard]] static std::string errorLine(std::string_view message);

    // The line's words when no agent answered: the data folders others may use, which the
    // application does not use, when there are any (the application then starts no
    // agent); nothing otherwise.
    [[nodiscard]] std::optional<std::string> openDataFoldersText() const;

private:
    // Says waitingForApplication on standard error, once, on a line of its own: below keys
    // typed meanwhile whose echo the cursor stands after.
    void sayWaiting();
    // Waits until the application's first bytes arrive (its answer, or its word that it asks
    // the person) or waitingNoticeAfter has passed since `start`, whichever comes first,
    // saying so in the second case.
    void awaitFirstAnswerByte(const UniqueFd& socket, std::chrono::steady_clock::time_point start);

    std::string agentSocketPath_;
    ClientServices services_;
    DataFolders dataFolders_;
    bool saidWaiting_ = false;
};

}  // namespace hushwarden
