// Stands in for the application in the command-line programs' tests and benchmark: the
// real agent server on agent.sock of a given home, with a handler that decides the way
// the application does (the caller is the installed helper of our team, then the
// landed ancestry policy with the approved terminals) and releases variables from a
// table given on the command line. Signed as the application, so the helper's peer check
// accepts it; its unsigned twin is the impostor.
//
//   hw_cli_test_application --home HOME [--approve REQUIREMENT]... [--global NAME=VALUE]...
//       [--scoped NAME=FOLDER=VALUE]... [--nul-in NAME] [--allowed-uid UID] [--trust-any-caller]
//       [--notice TEXT] [--answer-once PATH] [--ask-person MILLISECONDS]
//
// --notice: every release carries that line for the person beside its records.
// --answer-once: every answer waits until PATH exists, as an application whose window's
//   thread is busy (a minute at most).
// --ask-person: every request is answered that long after the helper was told, at once, that
//   the person is being asked, as while a password prompt waits for them.
//
// Prints "ready" once listening and serves until its standard input closes.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/server/AgentServer.h"
#include "app/work/SerialThreadExecutor.h"
#include "core/authorization/CodeSignatureVerifier.h"
#include "core/authorization/LinuxProcessInspector.h"
#include "core/authorization/ShellAuthorizationPolicy.h"

namespace {

using namespace hushwarden;

struct Variable {
    ShellExportLifetime lifetime;
    std::string name;
    std::string folder;  // scoped only
    std::string value;
};

struct Options {
    std::string home;
    std::set<RequirementData> approved;
    std::vector<Variable> variables;
    std::uint32_t allowedUserId = static_cast<std::uint32_t>(::getuid());
    bool trustAnyCaller = false;
    // The answer at a shell's start says that a password prompt dropped keys typed for the
    // terminal as it came up.
    bool promptDroppedKeys = false;
    std::optional<std::string> notice;
    std::string answerOnce;
    std::optional<std::chrono::milliseconds> askPerson;
};

class TableHandler final : public AgentRequestHandler {
public:
    explicit TableHandler(const Options& options) : options_(options), layout_(options.home) {}

    void handleAgentRequest(AgentRequest request, const LocalPeer& peer, AgentReply reply) override {
        if (options_.askPerson) {
            reply.ownerAskedNotice()();
            std::this_thread::sleep_for(*options_.askPerson);
        }
        if (!options_.answerOnce.empty()) {
            for (int look = 0; look < 6000 && ::access(options_.answerOnce.c_str(), F_OK) != 0; ++look) ::usleep(10'000);
        }
        if (!options_.trustAnyCaller) {
            if (!verifier_.peerMatchesCurrentTeamComponent(peer.pid(), "com.hushwarden.Hushwarden.shell-helper")) {
                reply.send(AgentResponse::refusal("the caller is not the signed helper"));
                return;
            }
        }
        const ShellAuthorizationOutcome outcome =
            options_.trustAnyCaller
                ? ShellAuthorizationOutcome(AuthorizedTerminalContext{})
                : policy_.authorize(peer.pid(), request.claimedShellPID, options_.allowedUserId,
                                    layout_.installedShellHelperPath(), options_.approved, inspector_);
        if (!outcome.isAuthorized()) {
            reply.send(AgentResponse::refusal(outcome.refusal().payloadText()));
            return;
        }
        std::vector<ShellExportRecord> records;
        for (const Variable& variable : options_.variables) {
            if (variable.lifetime == ShellExportLifetime::global) {
                if (request.phase != ShellReleasePhase::startup) continue;
            } else {
                const bool selected = std::find(request.selectedNames.begin(), request.selectedNames.end(),
                                                variable.name) != request.selectedNames.end();
                const bool here = options_.trustAnyCaller || outcome.context().currentDirectory.canonicalPath == variable.folder;
                if (!selected || !here) continue;
            }
            records.emplace_back(variable.lifetime, variable.name, SecretBytes::copyOf(variable.value));
        }
        AgentResponse response;
        response.success = true;
        response.records = std::move(records);
        response.message = options_.notice;
        // Said alone, without ownerAsked, so that the helper drops nothing of the terminal:
        // whatever it says then comes from this key.
        if (options_.promptDroppedKeys && request.phase == ShellReleasePhase::startup) response.typedKeysDropped = true;
        reply.send(std::move(response));
    }

private:
    const Options& options_;
    HushwardenPaths::Layout layout_;
    CodeSignatureVerifier verifier_;
    LinuxProcessInspector inspector_;
    ShellAuthorizationPolicy policy_;
};

bool parse(int argc, char** argv, Options& options) {
    std::vector<std::string> nulIn;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--trust-any-caller") {
            options.trustAnyCaller = true;
            continue;
        }
        if (option == "--prompt-dropped-keys") {
            options.promptDroppedKeys = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (option == "--home") {
            options.home = value;
        } else if (option == "--approve") {
            options.approved.insert(RequirementData(value.begin(), value.end()));
        } else if (option == "--allowed-uid") {
            options.allowedUserId = static_cast<std::uint32_t>(std::stoul(value));
        } else if (option == "--answer-once") {
            options.answerOnce = value;
        } else if (option == "--ask-person") {
            options.askPerson = std::chrono::milliseconds(std::stol(value));
        } else if (option == "--notice") {
            options.notice = value;
        } else if (option == "--nul-in") {
            nulIn.push_back(value);
        } else if (option == "--global") {
            const std::size_t equals = value.find('=');
            if (equals == std::string::npos) return false;
            options.variables.push_back({ShellExportLifetime::global, value.substr(0, equals), "", value.substr(equals + 1)});
        } else if (option == "--scoped") {
            const std::size_t first = value.find('=');
            const std::size_t second = value.find('=', first + 1);
            if (first == std::string::npos || second == std::string::npos) return false;
            options.variables.push_back({ShellExportLifetime::scoped, value.substr(0, first),
                                         value.substr(first + 1, second - first - 1), value.substr(second + 1)});
        } else {
            return false;
        }
    }
    for (Variable& variable : options.variables) {
        if (std::find(nulIn.begin(), nulIn.end(), variable.name) != nulIn.end()) variable.value.push_back('\0');
    }
    return !options.home.empty();
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    Options options;
    if (!parse(argc, argv, options)) {
        std::fputs("usage: hw_cli_test_application --home HOME [options]\n", stderr);
        return 2;
    }
    try {
        const HushwardenPaths::Layout layout(options.home);
        AgentServerOptions serverOptions = AgentServerOptions::forLayout(layout);
        serverOptions.allowedUserId = options.allowedUserId;
        AgentServer server(std::make_shared<TableHandler>(options), std::make_shared<SerialThreadExecutor>(),
                           serverOptions);
        server.start();
        std::fputs("ready\n", stdout);
        std::fflush(stdout);
        char byte = 0;
        while (::read(STDIN_FILENO, &byte, 1) > 0) {
        }
        server.stop();
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "hw_cli_test_application: %s\n", error.what());
        return 1;
    }
}
