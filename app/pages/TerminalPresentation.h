#pragma once

#include <optional>
#include <string>
#include <vector>

#include <QString>

#include "app/pages/PageContext.h"
#include "core/authorization/ApprovedTerminal.h"
#include "core/model/Uuid.h"

// What the terminal pages show of a terminal, and the approved-terminals page's own
// state: selection, the record under review, the record waiting for removal and a failed
// file choice. Every name and path comes from files other programs wrote; it is returned
// verbatim and drawn as plain text.
namespace hushwarden {

struct TerminalIdentityFacts {
    QString name;        // the display name as stored
    QString identifier;  // the signing identifier, or "Unavailable"
    QString authority;   // "System", "Team X", "Invalid Team" or "Unverified"
    QString location;    // the path, home-abbreviated

    friend bool operator==(const TerminalIdentityFacts&, const TerminalIdentityFacts&) = default;
};

[[nodiscard]] TerminalIdentityFacts terminalIdentityFacts(const ApprovedTerminal& terminal, const PageContext& context);
// A row's accessible name: the four facts joined by ", ".
[[nodiscard]] QString terminalRowAccessibleLabel(const TerminalIdentityFacts& facts);
[[nodiscard]] std::string terminalRowIdentifier(const Uuid& id);
// "Approve <name>": the hidden label that names a row's switch.
[[nodiscard]] QString terminalApprovalSwitchLabel(const ApprovedTerminal& terminal);
// A switch shows what the model holds for the id, off when it holds nothing.
[[nodiscard]] bool isTerminalEnabled(const std::vector<ApprovedTerminal>& terminals, const Uuid& id) noexcept;
[[nodiscard]] int approvedTerminalCount(const std::vector<ApprovedTerminal>& terminals) noexcept;

// The identity review sheet's fixed texts.
struct TerminalReviewTexts {
    static QString title();
    static QString warning();
    static QString nameTitle();
    static QString identifierTitle();
    static QString authorityTitle();
    static QString locationTitle();
};

// The approved-terminals page's state and the operations its actions start.
struct TerminalsPageSnapshot {
    std::vector<ApprovedTerminal> terminals;
    std::optional<std::string> loadError;
    bool isTeamSigned = false;
    bool isUIOperationInProgress = false;
    std::optional<std::string> openDataFolderSentence = std::nullopt;
};

struct TerminalsPagePresentation {
    bool showsLoadFailure = false;
    QString loadFailureDescription;
    // "Try Again": not while the list was not read for a data folder others may change, which
    // a reload would read again.
    bool offersLoadRetry = false;
    bool showsDevelopmentPreviewNote = false;
    bool showsEmptyList = false;
    bool addEnabled = false;
    bool removeEnabled = false;
    bool refreshEnabled = false;
    bool togglesEnabled = false;
    QString footer;
};

[[nodiscard]] TerminalsPagePresentation presentTerminalsPage(const TerminalsPageSnapshot& snapshot,
                                                             const std::optional<Uuid>& selectedTerminalID);

// The operations the page asks of the application model.
class TerminalOperations {
public:
    virtual ~TerminalOperations() = default;
    virtual void setTerminalEnabled(const ApprovedTerminal& terminal, bool isEnabled) = 0;
    virtual void approveTerminal(const ApprovedTerminal& terminal) = 0;
    virtual void removeTerminal(const ApprovedTerminal& terminal) = 0;
};

// The page's view state and its rules. Never changes a record itself.
class TerminalsPagePresenter {
public:
    [[nodiscard]] const std::optional<Uuid>& selectedTerminalID() const noexcept { return selected_; }
    [[nodiscard]] const std::optional<ApprovedTerminal>& pendingApproval() const noexcept { return pendingApproval_; }
    [[nodiscard]] const std::optional<ApprovedTerminal>& pendingRemoval() const noexcept { return pendingRemoval_; }
    [[nodiscard]] const std::optional<QString>& importError() const noexcept { return importError_; }

    void toggleSelection(const Uuid& row);
    // Selects the row; on asks for review, off starts the turn-off without confirmation.
    void approvalToggled(const ApprovedTerminal& row, bool on, TerminalOperations& operations);
    void reviewCancelled();
    // Clears the pending record before the approval starts.
    void reviewApproved(TerminalOperations& operations);
    // The record selected in the current list; nothing when the selection has gone.
    void removeRequested(const std::vector<ApprovedTerminal>& terminals);
    void removalConfirmed(TerminalOperations& operations);
    void removalDismissed();
    // The candidate built from a chosen file, or the failure's text.
    void candidateChosen(ApprovedTerminal candidate);
    void candidateFailed(const QString& message);
    void importErrorDismissed();

    // "Remove approval for <name>?", with "this terminal" when nothing is pending.
    [[nodiscard]] QString removalTitle() const;
    [[nodiscard]] QString importErrorText() const;

private:
    std::optional<Uuid> selected_;
    std::optional<ApprovedTerminal> pendingApproval_;
    std::optional<ApprovedTerminal> pendingRemoval_;
    std::optional<QString> importError_;
};

}  // namespace hushwarden
