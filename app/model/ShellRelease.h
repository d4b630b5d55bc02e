#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>
#include <functional>

#include "app/model/ProtectedOperations.h"
#include "app/model/TerminalApprovals.h"
#include "app/server/AgentServer.h"
#include "app/ports/ReleaseNotificationCoordinating.h"
#include "core/authorization/ShellAuthorizationPolicy.h"
#include "core/store/SecureSecretStore.h"

namespace hushwarden {

// The zsh helper's requests: the ordered checks that admit one (readiness, the caller's
// user and code identity, the protocol, the shell's ancestry under an approved terminal,
// the selector), the answer to a ping, and the release of protected variables once the
// gate is held, in this order:
//   1. the activity log's health decides whether anything may be released at all,
//   2. the store prepares the release (its prompt, and its re-check of the shell),
//   3. the release is recorded (names and folder, never a value), and the log's
//      readiness is taken from what that record found, without asking the log again,
//   4. the store's last check before delivery,
//   5. the delivery, and the notice of a release that needed no prompt.
// Steps 1 to 4 run on the operation worker in one stint (waiting there for the log's
// thread and for the second look on the main thread); the main thread answers. Every way
// out gives the gate back before it answers. Main thread only.
class ShellRelease final {
public:
    struct Hooks {
        // Every condition of a safe release holds (the services would start).
        std::function<bool()> isReadyForRelease;
        // The identity the helper must carry; none before the start.
        std::function<std::optional<CodeSignatureIdentity>()> expectedHelperIdentity;
        // The sentence naming the data folders others may use, once a read through them
        // failed; none otherwise (see AppModel::openDataFolders).
        std::function<std::optional<std::string>()> openDataFolderSentence;
        // After the approved terminals could not be read (`error`): when a data folder
        // others may use is its cause, the failure is published and the sentence naming
        // the folders returned; none otherwise, and nothing changes.
        std::function<std::optional<std::string>(const std::string& error)> failedTerminalsRead;
        // The variables as last listed (no values), and the home folder paths are shown
        // against: for the line a shell is told when its folder only seems to be one a
        // variable was chosen for. Either may be empty: then nothing is told.
        std::function<std::vector<SecretMetadata>()> listedSecrets;
        std::string homeDirectory;
    };
    // The most shells and folders remembered as told; the oldest is forgotten first.
    static constexpr std::size_t maximumToldFolders = 256;
    struct Request {
        AgentRequest request;
        AuthorizedTerminalContext terminal;
        // Runs on the main thread while the store waits: establishes the shell's
        // authorization afresh and returns its folder now; throws to end the release.
        std::function<ScopedDirectory()> reauthorize;
    };

    // `activateApplication` brings the application forward before a prompt (may be empty);
    // `notifications` may be null.
    // `helperPath` is where the installed helper must run from.
    ShellRelease(ProtectedOperations& operations, SecureSecretStore& store, TerminalApprovals& terminals, Hooks hooks,
                 std::string helperPath, std::function<void()> activateApplication,
                 ReleaseNotificationCoordinating* notifications);

    // One request of the zsh helper. Never throws; every refusal is a sentence.
    void handle(AgentRequest request, const LocalPeer& peer, AgentReply reply);
    void release(Request request, GateHold gate, AgentReply reply);

private:
    class Run;
    // The line for a shell whose folder only seems to be one a variable was chosen for, once
    // for each shell and folder; none otherwise.
    std::optional<std::string> folderMismatchNotice(const Request& request);
    struct Told {
        ProcessInstanceIdentity shell;
        std::uint64_t deviceID = 0;
        std::uint64_t inode = 0;
        friend bool operator==(const Told&, const Told&) = default;
    };
    std::deque<Told> told_;

    ProtectedOperations& operations_;
    TerminalApprovals& terminals_;
    Hooks hooks_;
    std::string helperPath_;
    SecureSecretStore& store_;
    std::function<void()> activateApplication_;
    ReleaseNotificationCoordinating* notifications_;
};

}  // namespace hushwarden
