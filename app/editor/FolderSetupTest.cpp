/*
 * Tests the folder setup from its wording up to real files. The first tests build items by hand
 * and check headings, button titles, repair commands, panel heights and the copied marker. The
 * fixture tests make real folders, inspect them, apply the result and compare both the reported
 * states and the files on disk. Work started through the presenter finishes later, so those tests
 * wait with settle(), while direct calls to SelectorFolderWork return their result at once. The
 * last two tests send the looks and writes through folder worker programs that meet a silent share
 * or fail in a chosen way.
 */
#include "app/editor/FolderSetupPresenter.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <QScopeGuard>
#include <QTimer>

#include "app/editor/EditorTestSupport.h"
#include "core/ipc/FolderWorker.h"
#include "platform/process/StuckWorkers.h"
#include "platform/process/WorkerProcess.h"
#include "tests/testkit/Processes.h"
#include "tests/testkit/StuckStandIns.h"
#include "tests/testkit/SilentFuseMount.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using Item = SelectorAssistanceItem;
using Action = WardenSelectorEditor::ProposedAction;
using testing::settle;

// Builds an item for a path that need not exist. The numbers beside the path are made up; hashing
// the path gives equal paths equal numbers within one run.
Item item(const std::string& path, Item::State state) {
    Item i;
    i.directory = ScopedDirectory(path, 1, std::hash<std::string>{}(path));
    i.state = state;
    return i;
}
const Item::State toCreate = Item::Ready{Action::create};
const Item::State toUpdate = Item::Ready{Action::update};
const Item::State permissions = Item::Refused{SelectorAssistanceIssue::unsafeDirectoryPermissions};

// Runs a table of state lists through both the text functions and a presenter, so that the wording
// and the choice of buttons are checked against the same items.
TEST(SelectorAssistanceText, HeadingsSummariesAndButtonsFollowTheStates) {
    struct Case {
        const char* what;
        std::vector<Item::State> states;
        const char* title;
        std::string summary;
        const char* apply;  // "" when the apply button is hidden
        bool checkAgain;
    };
    // The third case shows the counting: one folder to update, one refused and one already listed
    // make 2 of 3 ready or able to be set up, with 1 needing review. The next case is the same
    // list after applying, where the updated folder still counts as ready but nothing is left to
    // apply.
    const Case cases[] = {
        {"one folder to create", {toCreate}, "Create .env.warden?",
         "The variable is saved. Hushwarden can set up this folder now so it can request the variable.",
         "Create .env.warden", false},
        {"create beside listed", {toCreate, Item::AlreadyPresent{}}, "Create .env.warden?",
         "The variable is saved. Hushwarden can set up all selected folders now so they can request the variable.",
         "Create .env.warden", false},
        {"update, refused, listed", {toUpdate, permissions, Item::AlreadyPresent{}}, "Update .env.warden?",
         "2 of 3 selected folders are ready or can be set up now; 1 need review. The variable is already saved.",
         "Add Name", true},
        {"after applying that", {Item::Updated{}, permissions, Item::AlreadyPresent{}},
         "Folder setup partially complete",
         "Ready folders: 2 of 3. The variable remains saved; folders needing attention cannot request it yet. The "
         "protected value was not written to any folder.",
         "", true},
        {"all settled", {Item::Created{}, Item::Updated{}}, "Folder setup complete",
         "The variable is saved and all selected folders are ready. Only its name was written; the protected value "
         "was not.",
         "", false},
        {"all refused", {permissions, Item::Refused{SelectorAssistanceIssue::changed}}, "Review folder setup",
         "The variable remains saved, but no selected folder is ready. Fix the issues below and check again. The "
         "protected value was not written.",
         "", true},
        {"needs review only", {Item::NeedsReview{SelectorAssistanceIssue::cleanupFailed}}, "Review folder setup",
         "The variable remains saved, but no selected folder is ready. Fix the issues below and check again. The "
         "protected value was not written.",
         "", false},
        {"create and update", {toCreate, toUpdate, toUpdate}, "Create and update .env.warden files?",
         "The variable is saved. Hushwarden can set up all selected folders now so they can request the variable.",
         "Set Up 3 Folders", false},
        {"two to update", {toUpdate, toUpdate}, "Update .env.warden files?",
         "The variable is saved. Hushwarden can set up all selected folders now so they can request the variable.",
         "Set Up 2 Folders", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Item> items;
        // The index makes each path distinct, such as /p/0 and /p/1, so no two rows share an id.
        for (std::size_t i = 0; i < c.states.size(); ++i) items.push_back(item("/p/" + std::to_string(i), c.states[i]));
        FolderSetupPresenter panel("API_TOKEN", items);
        EXPECT_EQ(SelectorAssistanceText::title(items), c.title);
        EXPECT_EQ(SelectorAssistanceText::summary(items), c.summary);
        // An empty apply title in the table also means that Done must show, because no item in
        // that case is ready.
        EXPECT_EQ(panel.showsDone(), std::string(c.apply).empty());
        if (!panel.showsDone()) {
            EXPECT_EQ(panel.applyTitle(), c.apply);
        }
        // Only refused items bring up Check Again. A list with just a NeedsReview item has the
        // same heading and summary as the all-refused one, yet expects no such button.
        EXPECT_EQ(panel.showsCheckAgain(), c.checkAgain);
    }
}

// Checks which problems come with a command to paste, how the path is quoted in it, and the
// heights worked out from the rows.
TEST(SelectorAssistanceText, RowsAndRepairCommands) {
    const Item refusedHere = item("/Users/a/it's", permissions);
    EXPECT_EQ(refusedHere.statusLabel(), "Fix permissions");
    // A single quote cannot stand inside a single-quoted shell word, so the quoting is closed
    // after "it", an escaped quote is added and the quoting is opened again before "s".
    EXPECT_EQ(refusedHere.repairCommand(), "/bin/chmod u+wx,go-w '/Users/a/it'\\''s'");
    // For a problem with the selector file the command names the file, not its folder, and only
    // takes write access from group and others; the owner's bits are left alone.
    EXPECT_EQ(item("/p", Item::Refused{SelectorAssistanceIssue::unsafeSelectorPermissions}).repairCommand(),
              "/bin/chmod go-w '/p/.env.warden'");
    // A file that changed has no permission to repair, so its row has no command.
    EXPECT_EQ(item("/p", Item::Refused{SelectorAssistanceIssue::changed}).repairCommand(), std::nullopt);
    EXPECT_EQ(item("/p", Item::NeedsReview{SelectorAssistanceIssue::cleanupFailed}).statusLabel(), "Check file");
    EXPECT_EQ(item("/p", Item::Refused{SelectorAssistanceIssue::unknown}).statusLabel(), "Review needed");

    // What the terminal shows must be what it runs: no control or format character at all.
    for (const char* hidden : {"\x1b", "\x7f", "\xc2\x9b", "\xe2\x80\xae", "\xe2\x81\xa6", "\xe2\x80\x8f", "\xef\xbb\xbf",
                               "\xff"}) {
        // PrintToString writes unprintable bytes as escapes, so a failure shows which sequence got
        // through.
        SCOPED_TRACE(::testing::PrintToString(std::string(hidden)));
        EXPECT_EQ(item(std::string("/p/a") + hidden + "b", permissions).repairCommand(), std::nullopt);
    }
    // Characters outside ASCII are no reason to withhold the command; this path keeps its own.
    EXPECT_TRUE(item("/p/caf\xc3\xa9 \xe2\x9c\x93", permissions).repairCommand().has_value());

    std::vector<Item> five(5, refusedHere);
    // Five rows with commands give a list 320 high and a panel 250 higher. An empty list still
    // takes 78 instead of shrinking to nothing.
    EXPECT_EQ(SelectorAssistanceText::listHeight(five), 320);
    EXPECT_EQ(SelectorAssistanceText::panelHeight(five), 570);
    EXPECT_EQ(SelectorAssistanceText::panelHeight({item("/p", toCreate)}), 460);
    EXPECT_EQ(SelectorAssistanceText::listHeight({}), 78);
}

// Copies two rows one after the other with different marker times, so that the first timer runs
// out while the second row holds the marker.
TEST(FolderSetupPresenterCopy, EachMarkerClearsOnlyItsOwnRow) {
    const Item a = item("/a", permissions), b = item("/b", permissions);
    FolderSetupPresenter panel("API_TOKEN", {a, b});
    constexpr std::chrono::milliseconds aLasts(50);
    panel.setCopiedMarkerDuration(aLasts);
    panel.commandCopied("/a");
    EXPECT_EQ(panel.copyButtonTitle(a), "Copied");
    // The duration is read when a timer starts, so this leaves a's at 50 ms and applies only to
    // b's.
    panel.setCopiedMarkerDuration(std::chrono::milliseconds(400));
    panel.commandCopied("/b");
    // There is one marker for the whole panel, so copying b takes it from a at once, before a's
    // timer has run out.
    EXPECT_EQ(panel.copyButtonTitle(a), "Copy Command");
    EXPECT_EQ(panel.copyButtonTitle(b), "Copied");
    // A timer of the same length started after a's marker runs after a's marker has run out.
    bool aRanOut = false;
    QTimer::singleShot(aLasts, [&] { aRanOut = true; });
    ASSERT_TRUE(settle([&] { return aRanOut; }));
    EXPECT_EQ(panel.copyButtonTitle(b), "Copied");  // a's running out did not clear b's
    // The marker must also end by itself: once b's own timer fires, no row is marked.
    ASSERT_TRUE(settle([&] { return !panel.copiedCommandID(); }));
}

// Real folders in a private temporary tree.
class FolderSetupOnDisk : public ::testing::Test {
protected:
    testing::TempDirectory root;
    std::string folder(const std::string& name, unsigned mode = 0700) {
        testing::makeDirectory(root / name, mode);
        return root / name;
    }
    // Unlike item(), this resolves a path on the real file system, so the tests call it on folders
    // they have already made.
    static ScopedDirectory at(const std::string& path) { return ScopedDirectory::resolvingUserPath(path, "/"); }
    // Reduces items to their states, so a single comparison checks each outcome and the order of
    // the folders.
    static std::vector<Item::State> states(const std::vector<Item>& items) {
        std::vector<Item::State> s;
        for (const Item& i : items) s.push_back(i.state);
        return s;
    }
};

// Follows one panel through a whole setup: inspect a folder of each kind, apply, repair one
// folder, check again and apply once more. Every file is made before the inspection, so each state
// comes from what is on disk.
TEST_F(FolderSetupOnDisk, InspectsEveryFolderInOrderAndAppliesOnlyWhenAsked) {
    const std::string bare = folder("bare");
    const std::string existing = folder("existing");
    testing::writeFile(existing + "/.env.warden", "OTHER_NAME\nSECOND_NAME\n");
    const std::string listed = folder("listed");
    testing::writeFile(listed + "/.env.warden", "API_TOKEN\n");
    // Group write access on the folder itself is what gets it refused; there is no selector file
    // in it yet.
    const std::string open = folder("open", 0770);
    const std::string acl = folder("acl");
    const std::string aclCommand = "setfacl -m u:nobody:r-x '" + acl + "'";
    // The command fails where setfacl is missing or the file system takes no ACLs. The folder is
    // then left out and the rest of the test still runs.
    const bool haveAcl = std::system(aclCommand.c_str()) == 0;
    const std::string linked = folder("linked");
    // A symbolic link in place of the selector file must be refused as an unsafe selector, not
    // followed.
    ASSERT_EQ(::symlink("/dev/null", (linked + "/.env.warden").c_str()), 0);
    const std::string loose = folder("loose");
    // Here the folder is private and only the file is writable by the group, which must be told
    // apart from the open folder above.
    testing::writeFile(loose + "/.env.warden", "OTHER_NAME\n", 0620);

    std::vector<ScopedDirectory> folders = {at(bare), at(existing), at(listed), at(open), at(linked), at(loose)};
    // Added last, so that the other folders keep indexes 0 to 5 whether or not ACLs work; the
    // checks further down rely on those positions.
    if (haveAcl) folders.push_back(at(acl));
    std::vector<Item> items = SelectorFolderWork::inspect("API_TOKEN", folders);
    std::vector<Item::State> expected = {toCreate,
                                         toUpdate,
                                         Item::AlreadyPresent{},
                                         permissions,
                                         Item::Refused{SelectorAssistanceIssue::unsafeSelector},
                                         Item::Refused{SelectorAssistanceIssue::unsafeSelectorPermissions}};
    if (haveAcl) expected.push_back(Item::Refused{SelectorAssistanceIssue::unsafeDirectory});
    EXPECT_EQ(states(items), expected);
    EXPECT_FALSE(::access((bare + "/.env.warden").c_str(), F_OK) == 0) << "inspection only reads";

    FolderSetupPresenter panel("API_TOKEN", items);
    // The spy has to be in place before the apply, because the request to focus the heading is
    // emitted when the work ends.
    QSignalSpy focus(&panel, &FolderSetupPresenter::focusHeadingRequested);
    panel.applySelectorChanges();
    // The flag is set before applySelectorChanges() returns, so it can be checked without waiting.
    // The result is taken in only while settle() waits.
    EXPECT_TRUE(panel.isApplying());
    EXPECT_FALSE(panel.notNowEnabled());
    EXPECT_FALSE(panel.canDismiss());
    ASSERT_TRUE(settle([&] { return !panel.isApplying(); }));
    EXPECT_EQ(focus.count(), 1);
    // Only the two ready folders change state; the listed and refused ones must come back exactly
    // as they were.
    expected[0] = Item::Created{};
    expected[1] = Item::Updated{};
    EXPECT_EQ(states(panel.items()), expected);
    EXPECT_EQ(testing::readFile(bare + "/.env.warden"), "API_TOKEN\n");
    EXPECT_EQ(testing::modeOf(bare + "/.env.warden"), 0600u);
    EXPECT_EQ(testing::readFile(existing + "/.env.warden"), "OTHER_NAME\nSECOND_NAME\nAPI_TOKEN\n")
        << "existing names are kept, in their order";
    EXPECT_EQ(SelectorAssistanceText::title(panel.items()), "Folder setup partially complete");
    // Four or five folders may still be refused or listed, but none is ready, so the panel offers
    // Done.
    EXPECT_TRUE(panel.showsDone());

    // The user repairs the permissions; Check Again turns only the refused folders over.
    ASSERT_EQ(::chmod(open.c_str(), 0700), 0);
    panel.recheckSelectorFolders();
    EXPECT_TRUE(panel.isChecking());
    EXPECT_EQ(panel.checkAgainTitle(), "Checking…");
    ASSERT_TRUE(settle([&] { return !panel.isChecking(); }));
    // The repaired folder has no selector file, so it turns from refused to ready to create and
    // keeps its place in the list.
    EXPECT_EQ(panel.items()[3].state, toCreate);
    // Only refused folders are looked at again. A new look at this one would find the name in its
    // file and say AlreadyPresent, so Created shows that its item was kept.
    EXPECT_EQ(panel.items()[0].state, Item::State(Item::Created{}));
    EXPECT_EQ(panel.applyTitle(), "Create .env.warden");
    panel.applySelectorChanges();
    ASSERT_TRUE(settle([&] { return !panel.isApplying(); }));
    EXPECT_EQ(panel.items()[3].state, Item::State(Item::Created{}));
    EXPECT_EQ(testing::readFile(open + "/.env.warden"), "API_TOKEN\n");
}

// Inspects three folders, changes each in a different way and then applies the outdated items. The
// write has to go by what is on disk at that moment, not by what the inspection saw.
TEST_F(FolderSetupOnDisk, ChangesBetweenInspectionAndApplyAreNotOverwritten) {
    const std::string edited = folder("edited");
    testing::writeFile(edited + "/.env.warden", "OTHER_NAME\n");
    const std::string gained = folder("gained");
    const std::string opened = folder("opened");
    std::vector<Item> items = SelectorFolderWork::inspect("API_TOKEN", {at(edited), at(gained), at(opened)});
    ASSERT_EQ(states(items), (std::vector<Item::State>{toUpdate, toCreate, toCreate}));

    // The first file gains another name, the second folder gets a file that already lists the
    // variable, and the third folder is opened to its group. They are expected to end as changed,
    // already present and refused for permissions.
    testing::writeFile(edited + "/.env.warden", "OTHER_NAME\nTHIRD_NAME\n");
    testing::writeFile(gained + "/.env.warden", "API_TOKEN\n");
    ASSERT_EQ(::chmod(opened.c_str(), 0770), 0);
    items = SelectorFolderWork::apply(std::move(items));
    EXPECT_EQ(states(items), (std::vector<Item::State>{Item::Refused{SelectorAssistanceIssue::changed},
                                                       Item::AlreadyPresent{}, permissions}));
    // The name added in the meantime survives, and API_TOKEN is not appended to a file that
    // differs from the inspected one.
    EXPECT_EQ(testing::readFile(edited + "/.env.warden"), "OTHER_NAME\nTHIRD_NAME\n");
    // No outcome may leave a proposal behind, since it would describe a state of the folder that
    // is gone.
    for (const Item& i : items) EXPECT_FALSE(i.proposal.has_value());
}

// The setup after a save, where one of the variable's folders is in a share whose server read
// each request and will never answer: folder workers look at each folder and write each
// .env.warden, so the share's folder is said not to respond (Check Again asks it again) and the
// others are set up: one made, one added to. Before, the look waited in the share for good and
// no folder was offered.
TEST_F(FolderSetupOnDisk, AFolderInAShareThatStoppedAnsweringIsSaidNotToRespondAndTheOthersAreSetUp) {
    const std::string edited = folder("edited");
    testing::writeFile(edited + "/.env.warden", "OTHER_NAME\n");
    const std::string bare = folder("bare");
    const std::string share = folder("share");
    std::string whyNot;
    std::unique_ptr<testing::SilentFuseMount> mount = testing::SilentFuseMount::mount(share, whyNot);
    // Not every machine can make such a mount; the reason is given and the test is skipped.
    if (!mount) GTEST_SKIP() << whyNot;
    FolderWorkers::setProgram(HUSHWARDEN_TEST_FOLDER_WORKER);
    // Puts the worker setting back even when an ASSERT leaves the test early, so later tests do
    // not inherit it.
    const auto unset = qScopeGuard([] { FolderWorkers::setProgram({}); });
    // Limits the wait to 60 seconds. The check of stop() at the end fails the test if the watchdog
    // had to step in.
    testing::MountWatchdog watchdog(mount, std::chrono::seconds(60));
    // Chosen while the share answered: no look at it now.
    const ScopedDirectory silent(share + "/project", 1, 2);
    // The silent folder stands between the two others, so a ready state for the last one shows
    // that the inspection went on past it.
    std::vector<Item> items = SelectorFolderWork::inspect("API_TOKEN", {at(edited), silent, at(bare)});
    ASSERT_EQ(states(items), (std::vector<Item::State>{toUpdate, Item::Refused{SelectorAssistanceIssue::notResponding},
                                                       toCreate}));
    EXPECT_EQ(items[1].detail(), message(SelectorAssistanceIssue::notResponding));
    // Not responding counts as refused, which is what puts the folder on the list that Check Again
    // asks about.
    EXPECT_EQ(SelectorFolderWork::refusedDirectories(items), std::vector<ScopedDirectory>{silent});
    items = SelectorFolderWork::apply(std::move(items));
    EXPECT_EQ(states(items), (std::vector<Item::State>{Item::Updated{}, Item::Refused{SelectorAssistanceIssue::notResponding},
                                                       Item::Created{}}));
    EXPECT_EQ(testing::readFile(edited + "/.env.warden"), "OTHER_NAME\nAPI_TOKEN\n");
    EXPECT_EQ(testing::readFile(bare + "/.env.warden"), "API_TOKEN\n");
    EXPECT_FALSE(watchdog.stop()) << "a look waited in the share";
}

// A look or a write that was refused before it was made says its own cause, on the look and
// on the write: no process could be started, the one started broke, or as many looks wait in
// shares that stopped answering as the process keeps. A write whose process broke may have
// been made: the person looks; one never started wrote nothing, and Check Again asks anew.
// Once the cause is gone the folder is offered again. Before, each was said as a change
// Hushwarden could not verify, with the advice to review the file by hand.
TEST_F(FolderSetupOnDisk, ALookOrWriteRefusedBeforeItWasMadeSaysWhy) {
    struct Case {
        const char* label;
        std::string program;  // the folder worker
        const char* mode;     // HUSHWARDEN_TEST_WORKER_MODE
        bool stuckFull;       // as many workers stuck elsewhere as StuckWorkers keeps
        SelectorAssistanceIssue issue;
        // Selects the state expected after the write: NeedsReview when the worker had started and
        // then broke, Refused when no worker got to the write.
        bool writeMayHaveBeenMade;
        const char* says;  // in the row's detail
    };
    const Case cases[] = {
        {"notStarted", "/nonexistent/hush-warden-folder-worker", "", false, SelectorAssistanceIssue::lookNotStarted,
         false, "could not start a process to look into this folder"},
        {"endsAtOnce", HUSHWARDEN_TEST_BREAKING_FOLDER_WORKER, "end", false, SelectorAssistanceIssue::lookBroken, true,
         "ended without a usable answer"},
        {"sendsGarbage", HUSHWARDEN_TEST_BREAKING_FOLDER_WORKER, "garbage", false, SelectorAssistanceIssue::lookBroken,
         true, "ended without a usable answer"},
        {"tooManyStuck", HUSHWARDEN_TEST_BREAKING_FOLDER_WORKER, "", true, SelectorAssistanceIssue::tooManyLooksWaiting,
         false, "Too many looks into folders on shares that stopped answering"},
    };
    const auto unset = qScopeGuard([] {
        ::unsetenv("HUSHWARDEN_TEST_WORKER_MODE");
        FolderWorkers::setProgram({});
    });
    const auto healthy = [] {
        ASSERT_EQ(::setenv("HUSHWARDEN_TEST_WORKER_MODE", "", 1), 0);
        FolderWorkers::setProgram(HUSHWARDEN_TEST_BREAKING_FOLDER_WORKER);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Workers left from the case before would count towards the limit and could give this case
        // the wrong cause.
        ASSERT_TRUE(settle([] { return StuckWorkers::stuck().empty(); })) << "workers still stuck";
        const std::string bare = folder(std::string("bare-") + c.label);
        healthy();
        // Inspected while the worker still works, so the items are ready to be written and the
        // failure set up below first meets the write.
        std::vector<Item> ready = SelectorFolderWork::inspect("API_TOKEN", {at(bare)});
        ASSERT_EQ(states(ready), std::vector<Item::State>{toCreate});

        std::vector<testing::ForkedChild> stuck =
            testing::adoptStuckStandIns(c.stuckFull ? StuckWorkers::limit : 0);
        ASSERT_EQ(stuck.size(), c.stuckFull ? StuckWorkers::limit : 0);
        // Confirms the condition before it is used: the limit is reached in the tooManyStuck case
        // and in no other.
        ASSERT_EQ(StuckWorkers::full(), c.stuckFull);
        ASSERT_EQ(::setenv("HUSHWARDEN_TEST_WORKER_MODE", c.mode, 1), 0);
        // The worker is a separate process and learns its mode from the environment, so the
        // variable is set and also named as one to pass on.
        WorkerProcess::passOnToWorkers({"HUSHWARDEN_TEST_WORKER_MODE"});
        FolderWorkers::setProgram(c.program);

        const std::vector<Item> written = SelectorFolderWork::apply(ready);
        const Item::State afterWrite =
            c.writeMayHaveBeenMade ? Item::State(Item::NeedsReview{c.issue}) : Item::State(Item::Refused{c.issue});
        EXPECT_EQ(states(written), std::vector<Item::State>{afterWrite});
        // No file appears in any of the cases, even where the state is NeedsReview: that state
        // says what can be known after a broken write, not that one took place.
        EXPECT_NE(::access((bare + "/.env.warden").c_str(), F_OK), 0) << "written after all";

        const std::vector<Item> looked = SelectorFolderWork::inspect("API_TOKEN", {at(bare)});
        // A look writes nothing, so even a broken one leaves the folder refused, never in need of
        // review.
        EXPECT_EQ(states(looked), std::vector<Item::State>{Item::Refused{c.issue}});
        ASSERT_EQ(looked.size(), 1u);
        EXPECT_NE(looked[0].detail().find(c.says), std::string::npos) << looked[0].detail();
        EXPECT_EQ(SelectorFolderWork::refusedDirectories(looked), std::vector<ScopedDirectory>{at(bare)});

        // The cause gone, Check Again offers the folder.
        stuck.clear();
        healthy();
        // Merges in the same order as recheckSelectorFolders(): the list shown so far first, then
        // the fresh look, whose ready item takes the place of the refused one.
        EXPECT_EQ(states(SelectorFolderWork::merge(looked, SelectorFolderWork::inspect("API_TOKEN", {at(bare)}))),
                  std::vector<Item::State>{toCreate});
    }
}

}  // namespace
}  // namespace hushwarden
