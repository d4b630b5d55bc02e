#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>

#include "app/modelrules/AppModelState.h"
#include "app/model/ContinuousTimer.h"
#include "app/model/ProtectedOperations.h"
#include "app/model/TerminalApprovals.h"
#include "app/model/VariableCatalog.h"
#include "app/server/ManagementServer.h"
#include "core/authorization/CodeSignatureVerifier.h"

namespace hushwarden {

// The management tool's requests: admitting a connection and re-checking it, status and
// list, the command-line sheet with its time-out, and the audited add, update and delete
// that follow the person's answer. The gate is held from the request's admission to its
// answer, across the sheet. Main thread only.
class ManagementRequests final : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds promptTimeout{120};

    struct Hooks {
        // Every condition of a safe release holds (the services would start).
        std::function<bool()> isReadyForRelease;
        std::function<bool()> isProtectionReady;
        // The identity the management tool must carry; none before the start.
        std::function<std::optional<CodeSignatureIdentity>()> expectedCommandIdentity;
        // As for ShellRelease: the open data folders' sentence once a read failed, and what
        // a failed read of the approved terminals finds as its cause.
        std::function<std::optional<std::string>()> openDataFolderSentence;
        std::function<std::optional<std::string>(const std::string& error)> failedTerminalsRead;
        // Brings the application forward and asks the window for a page.
        std::function<void()> activateApplication;
        std::function<void(ManagementRoute)> requestRoute;
    };
    struct Paths {
        std::string home;
        std::string commandLineTool;
    };

    // `timer` may be null (no time-out).
    ManagementRequests(VariableCatalog& variables, TerminalApprovals& terminals, ProtectedOperations& operations,
                       std::shared_ptr<ContinuousTimer> timer, Hooks hooks, Paths paths, QObject* parent = nullptr);
    ~ManagementRequests() override;

    // ---- Published ----
    [[nodiscard]] const std::optional<ManagementMutationPrompt>& prompt() const noexcept { return prompt_; }
    // A change the tool asked for holds the window from the moment its sheet is asked for
    // until the tool has its answer (done, cancelled at the sheet or at the password, refused,
    // timed out): the shell gives the window and the keyboard back once it ends.
    [[nodiscard]] bool isChangeInProgress() const noexcept { return changeInProgress_; }
    // Published when a folder-limited add is stored, before the tool has its answer, and
    // kept until the window takes it.
    [[nodiscard]] const std::optional<FolderSetupOffer>& folderSetupOffer() const noexcept { return folderSetupOffer_; }
    void takeFolderSetupOffer();

    // ---- The server's entry points ----
    [[nodiscard]] std::optional<ManagementConnectionAuthorization> authorizePeer(const LocalPeer& peer);
    // The connection is still open and its peer still the admitted tool under the same
    // terminal, against approved terminals unchanged since admission. On true the approved
    // terminals were republished.
    [[nodiscard]] bool isAuthorizationCurrent(const ManagementConnectionAuthorization& authorization,
                                              const ManagementConnectionLiveness& liveness);
    void handle(ManagementPreflightRequest preflight, ManagementConnectionAuthorization authorization,
                ManagementConnectionLiveness liveness, ManagementReply reply);

    // ---- The sheet ----
    // The one pending sheet gets `result`; a late or second answer does nothing.
    void resolvePrompt(ManagementMutationPromptResult result);
    void cancelPrompt();

signals:
    void promptChanged();
    void changeInProgressChanged();
    void folderSetupOfferChanged();

private:
    struct Request;
    struct ScopeLook;
    using Finish = std::function<void(ManagementResponseCode, ManagementFinishedPayload)>;

    void refreshList();
    void answerOrAsk(std::shared_ptr<Request> request);
    // The access policy of the request's scope, then `next` on the main thread: its folders
    // are looked at away from the window's thread, each within a bound.
    void lookAtScope(std::shared_ptr<Request> request, std::function<void(std::shared_ptr<Request>, ScopeLook)> next);
    [[nodiscard]] static ScopeLook lookAtFolders(const ManagementRequestedScope& scope,
                                                 const std::string& homeDirectory);
    [[nodiscard]] std::optional<ManagementMutationKind> addOf(Request& request, ScopeLook look);
    [[nodiscard]] std::optional<ManagementMutationKind> mutationOf(Request& request);
    void ask(std::shared_ptr<Request> request, ManagementMutationKind kind);
    void expirePrompt(const Uuid& id);
    void continueChange(std::shared_ptr<Request> request, ManagementMutationKind kind,
                        ManagementMutationPromptResult answer);
    void runChange(std::shared_ptr<Request> request, ManagementMutationKind kind,
                   ManagementMutationPromptResult answer, std::optional<SecretMetadata> shown);
    void setPrompt(std::optional<ManagementMutationPrompt> prompt);
    void setChangeInProgress(bool inProgress);
    void setFolderSetupOffer(std::optional<FolderSetupOffer> offer);

    VariableCatalog& variables_;
    TerminalApprovals& terminals_;
    ProtectedOperations& operations_;
    std::shared_ptr<ContinuousTimer> timer_;
    Hooks hooks_;
    Paths paths_;

    std::optional<ManagementMutationPrompt> prompt_;
    // The pending sheet's waiting request and its time-out.
    std::function<void(ManagementMutationPromptResult)> continuation_;
    std::optional<ContinuousTimer::Handle> timeout_;
    bool changeInProgress_ = false;
    std::optional<FolderSetupOffer> folderSetupOffer_;
};

}  // namespace hushwarden
