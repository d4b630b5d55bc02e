/*
 * Turns terminal records into the texts and flags the page draws, and keeps the state behind
 * selecting, reviewing and removing one. The free functions depend only on their arguments, so the
 * page can call them again after each change. The presenter works in two steps: a request stores a
 * copy of a record in an optional, then a confirmation empties the optional and passes the record
 * to TerminalOperations, while a cancellation only empties it. Turning a terminal off skips the
 * first step. The operations object is passed in per call and not kept.
 */
#include "app/pages/TerminalPresentation.h"

#include <algorithm>

#include <QCoreApplication>

#include "core/model/VariableRecords.h"

namespace hushwarden {

namespace {
// The texts of this page, looked up under the "TerminalsTab" translation context.
struct TerminalsPageText {
    Q_DECLARE_TR_FUNCTIONS(TerminalsTab)
};
}  // namespace

TerminalIdentityFacts terminalIdentityFacts(const ApprovedTerminal& terminal, const PageContext& context) {
    // Filled by position: name, identifier, authority, location. All four are QString, so a
    // swapped pair would still compile.
    return TerminalIdentityFacts{
        verbatim(terminal.displayName),
        terminal.bundleIdentifier ? verbatim(*terminal.bundleIdentifier) : TerminalsPageText::tr("Unavailable"),
        verbatim(terminal.signingAuthorityLabel()),
        verbatim(UserPathPresentation::abbreviatedPath(terminal.path, context.homeDirectory)),
    };
}

QString terminalRowAccessibleLabel(const TerminalIdentityFacts& facts) {
    return QStringList{facts.name, facts.identifier, facts.authority, facts.location}.join(QStringLiteral(", "));
}

std::string terminalRowIdentifier(const Uuid& id) { return "hushwarden.approved-terminals.row." + id.uuidString(); }

QString terminalApprovalSwitchLabel(const ApprovedTerminal& terminal) {
    // One arg call, so a "%1" inside a terminal's name is inserted as it is and not replaced in
    // turn.
    return TerminalsPageText::tr("Approve %1").arg(verbatim(terminal.displayName));
}

bool isTerminalEnabled(const std::vector<ApprovedTerminal>& terminals, const Uuid& id) noexcept {
    const auto found = std::find_if(terminals.begin(), terminals.end(), [&](const auto& t) { return t.id == id; });
    // The end check has to come first, since an unknown id leaves no record to read.
    return found != terminals.end() && found->isEnabled;
}

int approvedTerminalCount(const std::vector<ApprovedTerminal>& terminals) noexcept {
    return static_cast<int>(std::count_if(terminals.begin(), terminals.end(), [](const auto& t) { return t.isEnabled; }));
}

QString TerminalReviewTexts::title() { return TerminalsPageText::tr("Review terminal identity"); }
QString TerminalReviewTexts::warning() {
    return TerminalsPageText::tr("An app’s developer controls its name. Before approving it, verify the signing identifier, signing "
              "authority, and location.");
}
QString TerminalReviewTexts::nameTitle() { return TerminalsPageText::tr("Application name"); }
QString TerminalReviewTexts::identifierTitle() { return TerminalsPageText::tr("Signing identifier"); }
QString TerminalReviewTexts::authorityTitle() { return TerminalsPageText::tr("Signing authority"); }
QString TerminalReviewTexts::locationTitle() { return TerminalsPageText::tr("Location"); }

TerminalsPagePresentation presentTerminalsPage(const TerminalsPageSnapshot& snapshot,
                                               const std::optional<Uuid>& selectedTerminalID) {
    TerminalsPagePresentation p;
    const bool idle = !snapshot.isUIOperationInProgress;
    p.showsLoadFailure = snapshot.loadError.has_value();
    // The folder sentence replaces the load error's text and withdraws the retry, but only while
    // loadError is set; on its own it changes nothing here.
    if (snapshot.loadError) {
        // The store's own words say only that the list could not be verified; a data folder
        // others may change, where that is the cause, is named with the command that puts it
        // right.
        const std::string& why = snapshot.openDataFolderSentence.value_or(*snapshot.loadError);
        p.loadFailureDescription =
            TerminalsPageText::tr("Requests remain blocked, and no approval settings were changed. %1").arg(modelText(why));
        p.offersLoadRetry = !snapshot.openDataFolderSentence;
    }
    // Gives way to the load failure, so the two are not shown together.
    p.showsDevelopmentPreviewNote = !snapshot.isTeamSigned && !snapshot.loadError;
    // Looks at the list alone, so a failed load with no terminals sets this flag as well as
    // showsLoadFailure.
    p.showsEmptyList = snapshot.terminals.empty();
    p.addEnabled = idle;
    p.refreshEnabled = idle;
    p.togglesEnabled = idle;
    // Asks only whether an id is selected, not whether the list still holds it; removeRequested
    // does that check.
    p.removeEnabled = idle && selectedTerminalID.has_value();
    p.footer = snapshot.loadError
                   ? TerminalsPageText::tr("Terminal approvals stay unavailable until protected settings load.")
                   : TerminalsPageText::tr("Refresh scans for newly installed terminal apps. Use + to choose another signed app or "
                        "executable.");
    return p;
}

void TerminalsPagePresenter::toggleSelection(const Uuid& row) {
    if (selected_ && *selected_ == row) {
        selected_.reset();
    } else {
        selected_ = row;
    }
}

void TerminalsPagePresenter::approvalToggled(const ApprovedTerminal& row, bool on, TerminalOperations& operations) {
    // Assigned, not toggled: using the switch of a row already selected keeps it selected.
    selected_ = row.id;
    if (on) {
        // Nothing reaches the operations yet. The record waits here for reviewApproved, and a
        // later request replaces it.
        pendingApproval_ = row;
    } else {
        operations.setTerminalEnabled(row, false);
    }
}

void TerminalsPagePresenter::reviewCancelled() { pendingApproval_.reset(); }

void TerminalsPagePresenter::reviewApproved(TerminalOperations& operations) {
    // With nothing pending this does nothing, so a repeated confirmation starts no second
    // approval.
    if (!pendingApproval_) return;
    const ApprovedTerminal reviewed = std::move(*pendingApproval_);
    // Moving the record out leaves the optional engaged, so without this reset pendingApproval
    // would still report a record.
    pendingApproval_.reset();
    operations.approveTerminal(reviewed);
}

void TerminalsPagePresenter::removeRequested(const std::vector<ApprovedTerminal>& terminals) {
    // Cleared first, so a selection that is gone also drops a record left from an earlier request.
    pendingRemoval_.reset();
    if (!selected_) return;
    const auto found = std::find_if(terminals.begin(), terminals.end(), [&](const auto& t) { return t.id == *selected_; });
    // A copy, so the record to be removed stays the one named in the question even if the list
    // changes meanwhile.
    if (found != terminals.end()) pendingRemoval_ = *found;
}

void TerminalsPagePresenter::removalConfirmed(TerminalOperations& operations) {
    if (!pendingRemoval_) return;
    const ApprovedTerminal removed = std::move(*pendingRemoval_);
    pendingRemoval_.reset();
    // Drops the selection too, which would otherwise go on naming the removed terminal.
    selected_.reset();
    operations.removeTerminal(removed);
}

void TerminalsPagePresenter::removalDismissed() { pendingRemoval_.reset(); }

// Shares the slot with approvalToggled, so a chosen file passes through the same review; the
// selection stays as it was.
void TerminalsPagePresenter::candidateChosen(ApprovedTerminal candidate) { pendingApproval_ = std::move(candidate); }

void TerminalsPagePresenter::candidateFailed(const QString& message) { importError_ = message; }

void TerminalsPagePresenter::importErrorDismissed() { importError_.reset(); }

QString TerminalsPagePresenter::removalTitle() const {
    return TerminalsPageText::tr("Remove approval for %1?")
        .arg(pendingRemoval_ ? verbatim(pendingRemoval_->displayName) : TerminalsPageText::tr("this terminal"));
}

QString TerminalsPagePresenter::importErrorText() const {
    // No error and an error with an empty message both give the general text, so only importError
    // tells whether there is one.
    if (importError_ && !importError_->isEmpty()) return *importError_;
    return TerminalsPageText::tr("The selected app or executable couldn’t be opened.");
}

}  // namespace hushwarden
