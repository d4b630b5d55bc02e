/*
 * Checks the record texts, the page flags and the presenter's steps without building a widget. A
 * table of records runs through terminalIdentityFacts, and the page test changes one snapshot
 * between calls. The presenter test is a single running script in which each step starts from the
 * state the last one left, so its order matters. RecordingOperations logs what the presenter asks
 * for, which lets the test check order and count. Expected texts are the untranslated source
 * strings.
 */
#include "app/pages/TerminalPresentation.h"

#include <gtest/gtest.h>

namespace hushwarden {
namespace {

// Each call draws a random id, so two records with equal arguments still differ; tests keep the
// record and compare against its id.
ApprovedTerminal terminal(std::string name, std::string path, std::optional<std::string> identifier,
                          ApprovedTerminalSignerKind kind, std::optional<std::string> team = std::nullopt,
                          bool enabled = false) {
    ApprovedTerminal t;
    t.id = Uuid::random();
    t.displayName = std::move(name);
    t.path = std::move(path);
    t.bundleIdentifier = std::move(identifier);
    t.signerKind = kind;
    t.teamIdentifier = std::move(team);
    t.isEnabled = enabled;
    return t;
}

// The fixed locale and time zone keep the context independent of the machine; only the home folder
// varies.
PageContext home(std::string folder) { return PageContext{QLocale::c(), QTimeZone::utc(), std::move(folder), false}; }

struct FactsCase {
    // Becomes part of the test's name, so it must be unique and hold only characters GoogleTest
    // accepts there.
    const char* label;
    ApprovedTerminal terminal;
    std::string home;
    TerminalIdentityFacts facts;
};

class TerminalFacts : public testing::TestWithParam<FactsCase> {};

TEST_P(TerminalFacts, AreShownAsTheRecordHoldsThem) {
    EXPECT_EQ(terminalIdentityFacts(GetParam().terminal, home(GetParam().home)), GetParam().facts);
}

using S = ApprovedTerminalSignerKind;
// The paths probe where abbreviation stops. The home folder itself becomes "~", and
// "/home/anabel/t" stays whole because it shares only leading characters with "/home/ana", not the
// folder. A home of "/" shortens nothing. The last case expects markup in a name to come back
// unchanged.
INSTANTIATE_TEST_SUITE_P(
    Records, TerminalFacts,
    testing::Values(
        FactsCase{"SystemOutsideHome", terminal("XTerm", "/usr/bin/xterm", "xterm", S::platform), "/home/ana",
                  {"XTerm", "xterm", "System", "/usr/bin/xterm"}},
        FactsCase{"NoIdentifier", terminal("Tool", "/home/ana/bin/tool", std::nullopt, S::developer, "ABCDE12345"),
                  "/home/ana", {"Tool", "Unavailable", "Team ABCDE12345", "~/bin/tool"}},
        FactsCase{"DeveloperWithoutTeam", terminal("T", "/home/ana", "t", S::developer), "/home/ana",
                  {"T", "t", "Invalid Team", "~"}},
        FactsCase{"SiblingOfHome", terminal("T", "/home/anabel/t", "t", S::legacyUnverified), "/home/ana",
                  {"T", "t", "Unverified", "/home/anabel/t"}},
        FactsCase{"HomeIsRoot", terminal("T", "/usr/bin/t", "t", S::platform), "/",
                  {"T", "t", "System", "/usr/bin/t"}},
        FactsCase{"MarkupInNameStaysText", terminal("<b>Term</b><br>Signing identifier: fake", "/usr/bin/t", "t", S::platform),
                  "/", {"<b>Term</b><br>Signing identifier: fake", "t", "System", "/usr/bin/t"}}),
    [](const auto& param) { return std::string(param.param.label); });

TEST(TerminalRow, AccessibleLabelSwitchAndCount) {
    // No identifier but a platform signer: "Unavailable" and "System" come from separate fields,
    // so one does not affect the other.
    const auto xterm = terminal("XTerm", "/home/ana/x", std::nullopt, S::platform, std::nullopt, true);
    EXPECT_EQ(terminalRowAccessibleLabel(terminalIdentityFacts(xterm, home("/home/ana"))),
              QStringLiteral("XTerm, Unavailable, System, ~/x"));
    EXPECT_EQ(terminalApprovalSwitchLabel(xterm), QStringLiteral("Approve XTerm"));
    EXPECT_EQ(terminalRowIdentifier(xterm.id), "hushwarden.approved-terminals.row." + xterm.id.uuidString());
    const std::vector<ApprovedTerminal> list{xterm, terminal("B", "/b", "b", S::platform)};
    EXPECT_TRUE(isTerminalEnabled(list, xterm.id));
    EXPECT_FALSE(isTerminalEnabled(list, list[1].id));
    // An id found in no record reads as off.
    EXPECT_FALSE(isTerminalEnabled(list, Uuid::random()));
    EXPECT_EQ(approvedTerminalCount(list), 1);
}

TEST(TerminalsPage, PresentationFollowsLoadErrorSigningAndBusyState) {
    TerminalsPageSnapshot snapshot;
    // The default snapshot is idle, has no error or terminals and is not team-signed, so here
    // removal is off only for want of a selection.
    auto p = presentTerminalsPage(snapshot, std::nullopt);
    EXPECT_TRUE(p.showsDevelopmentPreviewNote);
    EXPECT_TRUE(p.showsEmptyList);
    EXPECT_FALSE(p.removeEnabled);
    EXPECT_TRUE(presentTerminalsPage(snapshot, Uuid::random()).removeEnabled);  // a stale selection

    snapshot.loadError = "settings damaged";
    p = presentTerminalsPage(snapshot, std::nullopt);
    EXPECT_TRUE(p.showsLoadFailure);
    EXPECT_FALSE(p.showsDevelopmentPreviewNote);
    EXPECT_EQ(p.loadFailureDescription,
              QStringLiteral("Requests remain blocked, and no approval settings were changed. settings damaged"));
    EXPECT_EQ(p.footer, QStringLiteral("Terminal approvals stay unavailable until protected settings load."));

    // Starting afresh drops the load error, which would hide the note by itself and leave
    // isTeamSigned untested.
    snapshot = {};
    snapshot.isTeamSigned = true;
    snapshot.isUIOperationInProgress = true;
    // An id is passed so that removeEnabled can be false only because an operation runs.
    p = presentTerminalsPage(snapshot, Uuid::random());
    EXPECT_FALSE(p.showsDevelopmentPreviewNote);
    EXPECT_FALSE(p.addEnabled || p.removeEnabled || p.refreshEnabled || p.togglesEnabled);
}

// Logs each call as text with the terminal's name, so records in one test need different names to
// be told apart.
struct RecordingOperations : TerminalOperations {
    std::vector<std::string> calls;
    void setTerminalEnabled(const ApprovedTerminal& t, bool on) override {
        calls.push_back("enabled:" + t.displayName + (on ? ":on" : ":off"));
    }
    void approveTerminal(const ApprovedTerminal& t) override { calls.push_back("approve:" + t.displayName); }
    void removeTerminal(const ApprovedTerminal& t) override { calls.push_back("remove:" + t.displayName); }
};

TEST(TerminalsPagePresenter, ToggleReviewAndRemoval) {
    TerminalsPagePresenter page;
    RecordingOperations ops;
    const auto a = terminal("A", "/a", "a", S::platform);
    const auto b = terminal("B", "/b", "b", S::platform, std::nullopt, true);

    page.toggleSelection(a.id);
    EXPECT_EQ(page.selectedTerminalID(), a.id);
    page.toggleSelection(a.id);
    EXPECT_EQ(page.selectedTerminalID(), std::nullopt);

    page.approvalToggled(a, true, ops);  // on: review, no call
    EXPECT_EQ(page.selectedTerminalID(), a.id);
    ASSERT_TRUE(page.pendingApproval());
    EXPECT_TRUE(ops.calls.empty());
    page.reviewCancelled();
    EXPECT_FALSE(page.pendingApproval());
    // Cancelling drops the pending record but leaves the row selected.
    EXPECT_EQ(page.selectedTerminalID(), a.id);

    page.approvalToggled(a, true, ops);
    page.reviewApproved(ops);
    EXPECT_FALSE(page.pendingApproval());
    page.approvalToggled(b, false, ops);  // off: at once, no confirmation
    // Two entries only: the cancelled review added none, and an approval goes through
    // approveTerminal, not setTerminalEnabled.
    EXPECT_EQ(ops.calls, (std::vector<std::string>{"approve:A", "enabled:B:off"}));

    EXPECT_EQ(page.removalTitle(), QStringLiteral("Remove approval for this terminal?"));
    // Turning B off has selected it, so B is the record found here without a toggleSelection call.
    page.removeRequested({a, b});
    ASSERT_TRUE(page.pendingRemoval());
    EXPECT_EQ(page.removalTitle(), QStringLiteral("Remove approval for B?"));
    page.removalConfirmed(ops);
    EXPECT_EQ(ops.calls.back(), "remove:B");
    EXPECT_FALSE(page.selectedTerminalID());
    EXPECT_FALSE(page.pendingRemoval());

    page.toggleSelection(Uuid::random());  // stale: nothing to confirm
    page.removeRequested({a, b});
    EXPECT_FALSE(page.pendingRemoval());
    // Confirming with nothing pending adds no call: the log stays at approve:A, enabled:B:off and
    // remove:B.
    page.removalConfirmed(ops);
    EXPECT_EQ(ops.calls.size(), 3u);

    // An empty message is still stored as an error, but the text shown falls back to the general
    // sentence.
    page.candidateFailed(QString());
    EXPECT_EQ(page.importErrorText(), QStringLiteral("The selected app or executable couldn’t be opened."));
    page.importErrorDismissed();
    EXPECT_FALSE(page.importError());
}

}  // namespace
}  // namespace hushwarden
