// The approved terminals on their own: the preview's list in memory, the signed settings
// whose changes go through the pipeline, the refusals before anything is written, and a
// release's second look at the settings it was admitted with.
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/model/ActivityLog.h"
#include "app/model/ProtectedOperations.h"
#include "app/model/TerminalApprovals.h"
#include "app/model/testing/Spin.h"
#include "tests/testkit/Computer.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using testing::spinUntil;

// Wires a log, the operations gate and the approvals together over one RealDiskComputer, with
// signed settings or the preview's list as `signedSettings` says. What the model around it would
// be told is caught in `error`, the last message reported, and `stops`, the number of times the
// list was called unavailable.
struct Terminals {
    explicit Terminals(bool signedSettings) {
        activity = std::make_unique<ActivityLog>(
            std::make_unique<SecureAuditLogStore>(computer.items, computer.deviceKeys, computer.authenticator,
                                                  computer.home.openSupportRoot(), SecureAuditLogStore::systemClock()),
            background, [] { return Date::now(); });
        activity->setAvailability(true, signedSettings);
        operations = std::make_unique<ProtectedOperations>(*activity, background, [](auto) {});
        TerminalApprovals::Hooks hooks;
        hooks.reportError = [this](std::optional<std::string> message) { error = std::move(message); };
        hooks.listUnavailable = [this](const char*) { ++stops; };
        // Given a body that does nothing, because calling an empty std::function throws
        // std::bad_function_call.
        hooks.listRefreshed = [] {};
        // Nothing is installed: every terminal here is one the test approves.
        approvals = std::make_unique<TerminalApprovals>(
            std::make_unique<ProtectedSettingsStore>(computer.items, computer.home.openSupportRoot()),
            std::vector<KnownTerminal>{}, *operations, std::move(hooks), TerminalApprovals::PeerJudgement{});
        approvals->useSignedSettings(signedSettings);
        // Only the signed case prepares the log before the test goes on. The callback writes to a
        // local variable, so the wait has to happen inside this block.
        if (signedSettings) {
            bool prepared = false;
            activity->prepare([&] { prepared = true; });
            EXPECT_TRUE(spinUntil([&] { return prepared; }));
        }
    }
    // Background work is closed first, while the objects it may answer to still exist; left to the
    // members' own destruction it would come last. The rest goes in reverse order of construction:
    // the approvals hold a reference to the operations, which were built on the log.
    ~Terminals() {
        background.close();
        approvals.reset();
        operations.reset();
        activity.reset();
    }

    // Runs one change and waits for its answer; the gate is free again by then.
    void run(const std::function<void(std::function<void()>)>& change) {
        // A refused change has to answer too: without its call `done` stays false and the wait
        // fails.
        bool done = false;
        change([&] { done = true; });
        EXPECT_TRUE(spinUntil([&] { return done; }));
        EXPECT_FALSE(operations->isBusy());
    }

    // Matches by designated requirement, not by id, so a candidate built by the test finds the
    // record made from it. Returns a copy, which stays valid when a change replaces the list, or
    // nullopt when no record matches.
    std::optional<ApprovedTerminal> listed(const ApprovedTerminal& terminal) const {
        for (const auto& t : approvals->terminals()) {
            if (t.designatedRequirement == terminal.designatedRequirement) return t;
        }
        return std::nullopt;
    }

    // Declared first and so destroyed last: the log, the approvals' settings and their stores are
    // built on its items and home folder.
    testing::RealDiskComputer computer;
    BackgroundWork background;
    std::unique_ptr<ActivityLog> activity;
    std::unique_ptr<ProtectedOperations> operations;
    std::unique_ptr<TerminalApprovals> approvals;
    std::optional<std::string> error;
    int stops = 0;
};

TEST(TerminalApprovalsTest, ThePreviewChangesItsListInMemoryWithoutARecord) {
    Terminals terminals(false);
    terminals.approvals->load();
    EXPECT_TRUE(terminals.approvals->terminals().empty());
    const auto reviewed = terminals.approvals->candidate("/usr/bin/true");

    terminals.run([&](auto done) { terminals.approvals->approve(reviewed, done); });
    ASSERT_TRUE(terminals.listed(reviewed).has_value());
    EXPECT_TRUE(terminals.listed(reviewed)->isEnabled);
    EXPECT_FALSE(terminals.error.has_value());
    EXPECT_FALSE(terminals.approvals->snapshot().has_value());  // nothing was written

    terminals.run([&](auto done) { terminals.approvals->disable(*terminals.listed(reviewed), done); });
    // Disabling keeps the record in the list and only clears its flag, unlike the removal at the
    // end, which leaves the list empty.
    EXPECT_FALSE(terminals.listed(reviewed)->isEnabled);
    // Approving it again enables the same record.
    const Uuid id = terminals.listed(reviewed)->id;
    terminals.run([&](auto done) { terminals.approvals->approve(reviewed, done); });
    ASSERT_EQ(terminals.approvals->terminals().size(), 1u);
    EXPECT_EQ(terminals.listed(reviewed)->id, id);
    EXPECT_TRUE(terminals.listed(reviewed)->isEnabled);

    terminals.run([&](auto done) { terminals.approvals->remove(*terminals.listed(reviewed), done); });
    EXPECT_TRUE(terminals.approvals->terminals().empty());
}

// The preview keeps its list in the order a file manager gives names: a program picked
// through a link is named by the link, so five system programs stand in for terminals.
TEST(TerminalApprovalsTest, ThePreviewListsApprovedTerminalsByNameWithNumbersInOrder) {
    Terminals terminals(false);
    const testing::TempDirectory links;
    // Approving one program twice keeps a single record, as the test above shows, so each name
    // gets a program of its own. The names are approved out of order, with 10 ahead of 9, so the
    // order of approval cannot pass for the sorted one.
    const std::vector<std::pair<std::string, std::string>> programs = {
        {"Warp", "/usr/bin/true"}, {"Shell 10", "/usr/bin/false"}, {"iTerm2", "/usr/bin/yes"},
        {"Terminal", "/usr/bin/tty"}, {"Shell 9", "/usr/bin/whoami"}};
    for (const auto& [name, program] : programs) {
        ASSERT_EQ(::symlink(program.c_str(), (links / name).c_str()), 0) << name;
        const auto reviewed = terminals.approvals->candidate(links / name);
        terminals.run([&](auto done) { terminals.approvals->approve(reviewed, done); });
        // The error is dereferenced only when the assertion fails, which is when it holds a value.
        ASSERT_FALSE(terminals.error.has_value()) << name << ": " << *terminals.error;
    }
    std::vector<std::string> names;
    for (const auto& terminal : terminals.approvals->terminals()) names.push_back(terminal.displayName);
    // Plain byte order would give Shell 10, Shell 9, Terminal, Warp, iTerm2: '1' sorts before '9'
    // and capitals before small letters. The expected order ignores case and compares the digits
    // as numbers.
    EXPECT_EQ(names, (std::vector<std::string>{"iTerm2", "Shell 9", "Shell 10", "Terminal", "Warp"}));
}

TEST(TerminalApprovalsTest, RefusalsComeBeforeAnythingIsWrittenAndFreeTheGate) {
    for (const bool signedSettings : {false, true}) {
        SCOPED_TRACE(signedSettings ? "signed settings" : "preview");
        Terminals terminals(signedSettings);
        auto renamed = terminals.approvals->candidate("/usr/bin/true");
        // The candidate no longer matches what its program file yields. The signed settings are
        // not loaded in this loop either, yet the same message is expected from both stores, so
        // this check has to come before the one for a loaded revision.
        renamed.displayName = "Something else";
        terminals.run([&](auto done) { terminals.approvals->approve(renamed, done); });
        EXPECT_EQ(terminals.error, std::optional<std::string>(AppModelTexts::terminalChangedDuringReview));
        EXPECT_TRUE(terminals.approvals->terminals().empty());
    }

    // Signed settings never loaded: no revision to change against.
    Terminals terminals(true);
    // This candidate is unchanged and passes the comparison that stopped the renamed one, so the
    // refusal comes from the settings that were never loaded.
    terminals.run([&](auto done) { terminals.approvals->approve(terminals.approvals->candidate("/usr/bin/true"), done); });
    EXPECT_EQ(terminals.error, std::optional<std::string>(sentence(ProtectedSettingsError::Code::migrationRequired)));
    EXPECT_TRUE(terminals.approvals->terminals().empty());
}

TEST(TerminalApprovalsTest, ASignedApprovalChangesTheRevisionAndMakesAnAdmittedSnapshotStale) {
    Terminals terminals(true);
    terminals.approvals->load();
    // Nothing waits between load() and this check: the snapshot has to be published by the time
    // load() returns.
    ASSERT_TRUE(terminals.approvals->snapshot().has_value()) << terminals.error.value_or("");
    // A copy, because snapshot() returns a reference to the published value, which the approval
    // below replaces; a reference would compare the new revision with itself.
    const auto admitted = *terminals.approvals->snapshot();
    const auto reviewed = terminals.approvals->candidate("/usr/bin/true");

    terminals.run([&](auto done) { terminals.approvals->approve(reviewed, done); });
    ASSERT_TRUE(terminals.listed(reviewed).has_value()) << terminals.error.value_or("");
    EXPECT_GT(terminals.approvals->snapshot()->revision, admitted.revision);
    // Reads the stored settings again, so the list on show is proved equal to what was written and
    // not just to what was approved.
    EXPECT_EQ(terminals.approvals->loadSnapshot(), *terminals.approvals->snapshot());

    // A release admitted before the change is refused at its second look.
    EXPECT_THROW((void)terminals.approvals->reauthorizeShell(admitted, 1, 0, AuthorizedTerminalContext{}, "/bin/false"),
                 ProtectedSettingsError);
    // Neither the approval nor the refused second look may report the list as unavailable, since
    // that would stop the local services for everyone over one stale release.
    EXPECT_EQ(terminals.stops, 0);
}

}  // namespace
}  // namespace hushwarden
