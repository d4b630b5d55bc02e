// The shell's rules without widgets: the menu, the icon, routes, start-up decisions and
// the first window.
#include <gtest/gtest.h>

#include "app/shell/ShellPresenters.h"
#include "platform/files/SafeFiles.h"

namespace hushwarden {
namespace {

// Checks the shell's decision functions by passing them plain values and comparing the plain
// values they return. The menu tests fill a MenuBarState, hand it to
// MenuBarContentPresenter::entries and read the resulting list through the two helpers below: one
// gives the order of the identifiers, the other finds a single entry. The alert and command-line
// tests, and one of the menu tests, run tables of named cases, while the rest state their cases
// one by one. The tests share no state, so each builds its own input and can run alone or in
// another order.
std::vector<std::string> identifiers(const std::vector<MenuEntry>& entries) {
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(entry.identifier);
    return names;
}

const MenuEntry& entry(const std::vector<MenuEntry>& entries, std::string_view identifier) {
    for (const auto& item : entries) {
        if (item.identifier == identifier) return item;
    }
    throw std::out_of_range(std::string(identifier));
}

TEST(MenuBarContentPresenterTest, ListsTheEntriesInOrderWithTheirActions) {
    // The two permissions are switched on and the rest keeps its defaults, so the list holds
    // neither a retry entry nor an expiration notice.
    MenuBarState state;
    state.canEditSecrets = true;
    state.canInstallShellIntegration = true;
    const auto entries = MenuBarContentPresenter::entries(state);
    // The whole list is compared, so an entry that is added, dropped or moved fails here. Adding a
    // menu entry on purpose means extending this list at the same position.
    EXPECT_EQ(identifiers(entries),
              (std::vector<std::string>{"hushwarden.menu.status", "hushwarden.menu.manage-variables",
                                        "hushwarden.menu.add-variable", "hushwarden.menu.activity",
                                        "hushwarden.menu.approved-terminals", "hushwarden.menu.zsh-integration",
                                        "hushwarden.menu.settings", "hushwarden.menu.quit"}));
    // The status line comes first and its action is none: it informs and starts nothing. Its text
    // and symbol come from the default status, since the state above sets none.
    EXPECT_EQ(entries[0].text, "Ready for approved local shells");
    EXPECT_EQ(entries[0].symbol, "lock.shield.fill");
    EXPECT_EQ(entries[0].action, MenuAction::none);
    EXPECT_EQ(entry(entries, "hushwarden.menu.add-variable").route, ManagementRoute::addVariable);
    EXPECT_EQ(entry(entries, "hushwarden.menu.approved-terminals").route, ManagementRoute::approvedTerminals);
    EXPECT_EQ(entry(entries, "hushwarden.menu.activity").route, ManagementRoute::activity);
    EXPECT_EQ(entry(entries, "hushwarden.menu.quit").action, MenuAction::quit);
    // Settings has an action of its own, while the zsh entry goes through the general route action
    // and carries shellIntegration as its target.
    EXPECT_EQ(entry(entries, "hushwarden.menu.settings").action, MenuAction::openSettingsWindow);
    EXPECT_EQ(entry(entries, "hushwarden.menu.zsh-integration").action, MenuAction::route);
    EXPECT_EQ(entry(entries, "hushwarden.menu.zsh-integration").route, ManagementRoute::shellIntegration);
}

TEST(MenuBarContentPresenterTest, ShowsAndEnablesEntriesByState) {
    // The add and zsh entries stay in the list and are merely disabled, whereas the retry and
    // notice entries are left out when they don't apply. Hence two columns say enabled and two say
    // shown.
    struct Case {
        const char* name;
        MenuBarState state;
        bool addEnabled;
        bool retryShown;
        bool zshEnabled;
        bool noticeShown;
    };
    // A running operation disables the zsh entry although installing is permitted, but leaves
    // adding a variable enabled: the "busy" row expects true for add and false for zsh.
    MenuBarState busy;
    busy.canEditSecrets = true;
    busy.canInstallShellIntegration = true;
    busy.isUIOperationInProgress = true;
    // Editing is not permitted in this state, so the add entry is expected to be disabled while
    // the retry entry appears.
    MenuBarState failed;
    failed.agentStartFailed = true;
    failed.agentRetryOffered = true;
    failed.status = ProtectionStatus::attention("Secure key storage unavailable");
    // Nothing has changed since the start failed: the same start would fail the same way.
    MenuBarState stuck = failed;
    // The start still counts as failed here; just the offer is withdrawn. The row therefore shows
    // that the retry entry depends on agentRetryOffered and that a failed start alone does not
    // bring it up.
    stuck.agentRetryOffered = false;
    MenuBarState expiring;
    expiring.canEditSecrets = true;
    expiring.expirationNotice = ExpirationNotice{"API_TOKEN expires today", "clock.badge.exclamationmark"};
    // After the state, the columns are add enabled, retry shown, zsh enabled and notice shown.
    // They are four bare booleans in a row, so a swapped pair would still compile.
    const Case cases[] = {
        {"not loaded", MenuBarState{}, false, false, false, false},
        {"busy", busy, true, false, false, false},
        {"agent failed", failed, false, true, false, false},
        {"agent failed, nothing changed since", stuck, false, false, false, false},
        {"expiring", expiring, true, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto entries = MenuBarContentPresenter::entries(c.state);
        const auto names = identifiers(entries);
        EXPECT_EQ(entry(entries, "hushwarden.menu.add-variable").enabled, c.addEnabled);
        // Counted instead of looked up, because entry() throws for an identifier that is absent,
        // and absence is a valid result here. Expecting exactly 1 also catches an entry listed
        // twice.
        EXPECT_EQ(std::count(names.begin(), names.end(), "hushwarden.menu.retry-local-agent"), c.retryShown ? 1 : 0);
        EXPECT_EQ(entry(entries, "hushwarden.menu.zsh-integration").enabled, c.zshEnabled);
        EXPECT_EQ(std::count(names.begin(), names.end(), "hushwarden.menu.expiration-notice"), c.noticeShown ? 1 : 0);
    }
    // Position matters for the notice: it stands at index 1, directly below the status line, and
    // pushes the other entries down by one. It leads to the variables page.
    const auto expiringEntries = MenuBarContentPresenter::entries(expiring);
    EXPECT_EQ(expiringEntries[1].text, "API_TOKEN expires today");
    EXPECT_EQ(expiringEntries[1].route, ManagementRoute::variables);
}

TEST(MenuBarStatusLabelPresenterTest, PadlockForReadyAndNoticeSymbolsOtherwise) {
    EXPECT_TRUE(MenuBarStatusLabelPresenter::showsPadlock(ProtectionStatus::Kind::ready));
    // A notice keeps the padlock in the tray, although statusSymbol gives it a symbol in the menu,
    // as the last check of this test shows.
    EXPECT_TRUE(MenuBarStatusLabelPresenter::showsPadlock(ProtectionStatus::Kind::notice));
    EXPECT_FALSE(MenuBarStatusLabelPresenter::showsPadlock(ProtectionStatus::Kind::attention));
    EXPECT_FALSE(MenuBarStatusLabelPresenter::showsPadlock(ProtectionStatus::Kind::developmentPreview));
    // The accessible label is the application's name, an em dash and the status message, so the
    // state can be told without seeing the icon.
    EXPECT_EQ(MenuBarStatusLabelPresenter::accessibleLabel(ProtectionStatus::attention("Secure key storage unavailable")),
              "Hushwarden \u2014 Secure key storage unavailable");
    EXPECT_EQ(MenuBarContentPresenter::statusSymbol(ProtectionStatus::Kind::developmentPreview), "hammer.circle");
    EXPECT_EQ(MenuBarContentPresenter::statusSymbol(ProtectionStatus::Kind::notice), "lock.shield");
}

TEST(ShellRoutesTest, RoutesSelectSectionsAndOnlyLeavingActivityLocks) {
    // A RouteEffect holds the section, then whether to ask for a new variable, then whether to ask
    // for the shell integration. The third value is left at its default except for
    // shellIntegration, which shares the settings section with the plain settings route and
    // differs from it by that flag alone.
    EXPECT_EQ(routeEffect(ManagementRoute::variables), (RouteEffect{AppSection::warden, false}));
    EXPECT_EQ(routeEffect(ManagementRoute::addVariable), (RouteEffect{AppSection::warden, true}));
    EXPECT_EQ(routeEffect(ManagementRoute::approvedTerminals), (RouteEffect{AppSection::terminals, false}));
    EXPECT_EQ(routeEffect(ManagementRoute::activity), (RouteEffect{AppSection::activity, false}));
    EXPECT_EQ(routeEffect(ManagementRoute::settings), (RouteEffect{AppSection::settings, false}));
    EXPECT_EQ(routeEffect(ManagementRoute::shellIntegration), (RouteEffect{AppSection::settings, false, true}));
    // Arguments are the old section and the new one. Selecting activity again while it is shown
    // must not lock it, or a click on the current tab would hide an unlocked history.
    EXPECT_TRUE(sectionChangeLocksActivity(AppSection::activity, AppSection::warden));
    EXPECT_FALSE(sectionChangeLocksActivity(AppSection::warden, AppSection::settings));
    EXPECT_FALSE(sectionChangeLocksActivity(AppSection::activity, AppSection::activity));
    // Leaving the foreground locks, unless an unlock's dialog took the focus.
    EXPECT_TRUE(applicationStateLocksActivity(false, false));
    // The first argument says whether the application is active, the second whether an unlock is
    // under way. Without this exception the unlock's own dialog would lock the very page it is
    // meant to open.
    EXPECT_FALSE(applicationStateLocksActivity(false, true));
    EXPECT_FALSE(applicationStateLocksActivity(true, false));
    EXPECT_FALSE(applicationStateLocksActivity(true, true));
    // A message alone is not enough: on the terminals page the alert is held back, and without a
    // message there is nothing to show on any page.
    EXPECT_TRUE(showsErrorAlert(std::string("x"), AppSection::activity));
    EXPECT_FALSE(showsErrorAlert(std::string("x"), AppSection::terminals));
    EXPECT_FALSE(showsErrorAlert(std::nullopt, AppSection::warden));
    EXPECT_EQ(navigationIdentifier(AppSection::terminals), "hushwarden.navigation.terminals");
}

// The window's alert says a failed start of the local agent in plain words: what stands in
// the way, where (in the home written "~", as the rest of the window writes it), and what to
// do, or the banner's words when nothing in the way was seen; every other message as the model
// gave it.
TEST(ErrorAlertTest, AFailedAgentStartIsSaidInPlainWords) {
    // The apostrophe is the typographic one, and the comparison is exact, so a plain ASCII
    // apostrophe on either side would fail.
    const std::string plain = "The local agent couldn’t start. Protected values will not be released.";
    const std::string home = "/home/u";
    // Both strings name the same folder: this one, under home, goes in with the obstacle, and the
    // next is how the alert must write it. For "/home/u/.local/share" the user reads
    // "~/.local/share".
    const std::string folder = home + "/.local/share/Hushwarden/com.hushwarden.app";
    const std::string shown = "~/.local/share/Hushwarden/com.hushwarden.app";
    using Kind = LocalAgentObstacle::Kind;
    // An obstacle written as {} in the table means that nothing was found in the way.
    struct Case {
        const char* name;
        std::optional<std::string> message;
        bool agentStartFailed;
        LocalAgentObstacle obstacle;
        std::string shown;
    };
    // The first three rows pair each kind of obstacle with its own advice, and the fourth falls
    // back to the general words. The next two keep the message unchanged: a failed start does not
    // rewrite an unrelated error, and an agent error is left alone while the agent runs. A missing
    // message gives "Unknown error" even with an obstacle known.
    const Case cases[] = {
        {"a folder at the socket's path", "Local agent error: Address already in use", true,
         {Kind::folderAtSocket, folder + "/agent.sock"},
         "The local agent couldn’t start: a folder is in the way at " + shown +
             "/agent.sock. Move or remove that folder, then choose Retry Local Agent. Until then, protected values "
             "will not be released."},
        {"a socket folder that takes nothing", "Local agent error: Read-only file system", true,
         {Kind::folderNotWritable, folder},
         "The local agent couldn’t start: Hushwarden cannot write in " + shown +
             ". Make that folder writable for your account, then choose Retry Local Agent. Until then, protected "
             "values will not be released."},
        {"a socket folder that is not the account's", sentence(SafeFilesError::Code::unsafeObject), true,
         {Kind::folderNotPrivate, folder},
         "The local agent couldn’t start: " + shown +
             " is not a private folder of your account. Move it away so that Hushwarden can make its own, then "
             "choose Retry Local Agent. Until then, protected values will not be released."},
        {"nothing in the way", "Local agent error: could not start the management server", true, {}, plain},
        {"another failure while the agent is down", "Another protected operation is in progress.", true,
         {Kind::folderAtSocket, folder + "/agent.sock"}, "Another protected operation is in progress."},
        {"an agent error with the agent running", "Local agent error: Connection refused", false, {},
         "Local agent error: Connection refused"},
        {"no message any more", std::nullopt, true, {Kind::folderAtSocket, folder + "/agent.sock"}, "Unknown error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorAlertMessage(c.message, c.agentStartFailed, c.obstacle, home), c.shown);
    }
}

TEST(StartupDecisionTest, PreflightAndLockDecideFailureAndPermission) {
    using P = ApplicationRunningCopyPreflight;
    using L = ApplicationInstanceLockAttempt;
    using F = ApplicationStartupFailure;
    // The failure comes first, then two permissions, which are granted here just when the
    // preflight lets the copy proceed and the lock was acquired.
    EXPECT_EQ(decideStartup(P::proceed, L::acquired), (StartupDecision{std::nullopt, true, true}));
    EXPECT_EQ(decideStartup(P::proceed, L::alreadyRunning), (StartupDecision{F::alreadyRunning, false, false}));
    // The same lock result reads differently with the third argument: true means the holder is
    // another program, so the user is not told to quit a copy that isn't running.
    EXPECT_EQ(decideStartup(P::proceed, L::alreadyRunning, true),
              (StartupDecision{F::lockHeldByOtherProgram, false, false}));
    EXPECT_EQ(decideStartup(P::proceed, L::unsafeState), (StartupDecision{F::unsafeInstanceLock, false, false}));
    // An empty lock attempt stands for a preflight that already stopped the start, so the
    // preflight alone decides the failure.
    EXPECT_EQ(decideStartup(P::earlierCopy, std::nullopt), (StartupDecision{F::alreadyRunning, false, false}));
    EXPECT_EQ(decideStartup(P::unsafeState, std::nullopt), (StartupDecision{F::unsafeInstanceLock, false, false}));

    // A retry goes on waiting as long as the obstacle may pass, be it an earlier copy or a held
    // lock. An unsafe state from either step ends the waiting instead.
    EXPECT_EQ(lockRetryOutcome(P::earlierCopy, std::nullopt), LockRetryOutcome::keepWaiting);
    EXPECT_EQ(lockRetryOutcome(P::proceed, L::alreadyRunning), LockRetryOutcome::keepWaiting);
    EXPECT_EQ(lockRetryOutcome(P::proceed, L::acquired), LockRetryOutcome::acquired);
    EXPECT_EQ(lockRetryOutcome(P::proceed, L::unsafeState), LockRetryOutcome::unsafe);
    EXPECT_EQ(lockRetryOutcome(P::unsafeState, std::nullopt), LockRetryOutcome::unsafe);

    EXPECT_EQ(title(F::alreadyRunning), "Another Hushwarden copy is already running");
    // Beside another version, quitting the running copy lets this one open; beside this same
    // program started again, that would only stop the terminals being served: it says where to go.
    EXPECT_EQ(alertText(F::alreadyRunning, ""),
              "Quit the running copy before opening this version. This copy did not open protected storage.");
    EXPECT_EQ(alertText(F::alreadyRunning, "", RunningProgram::same),
              "Hushwarden is already running and goes on serving your terminals: use its window, brought up behind "
              "this alert. This copy is not needed and did not open protected storage.");
    EXPECT_EQ(message(F::unsafeInstanceLock),
              "Hushwarden could not safely confirm it is the only running copy. This copy did not open protected "
              "storage.");
    // Without a cause found the message stands alone; with one, a data folder's cause leads.
    EXPECT_EQ(alertText(F::unsafeInstanceLock, ""), message(F::unsafeInstanceLock));
    EXPECT_EQ(alertText(F::unsafeInstanceLock, "Run chmod 700 ~/x, then open Hushwarden again."),
              "Run chmod 700 ~/x, then open Hushwarden again.\n\nUntil then Hushwarden cannot safely confirm it is "
              "the only running copy, so this copy did not open protected storage.");
    // Here the order is the reverse of the unsafe lock's: the message leads and the cause follows
    // after a blank line.
    EXPECT_EQ(alertText(F::lockHeldByOtherProgram, "flock (pid 7) holds it."),
              message(F::lockHeldByOtherProgram) + "\n\nflock (pid 7) holds it.");
}

TEST(InitialWindowTest, QuietOnlyWithATrayAndNothingToShow) {
    // The arguments are a quiet start, a tray being available, onboarding being due and a page
    // already requested. Starting from this one hidden case, the next three lines change one value
    // each.
    EXPECT_EQ(decideInitialWindow(true, true, false, false), InitialWindow::hide);
    EXPECT_EQ(decideInitialWindow(true, false, false, false), InitialWindow::showVariables);  // no tray
    EXPECT_EQ(decideInitialWindow(true, true, true, false), InitialWindow::showVariables);    // onboarding
    // The result is show and not showVariables, because asking for the variables page would
    // replace the page already requested.
    EXPECT_EQ(decideInitialWindow(true, true, false, true), InitialWindow::show);             // a page asked for
    EXPECT_EQ(decideInitialWindow(false, true, false, false), InitialWindow::showVariables);

    // An unknown argument is collected and does not stop the parsing: "--background" after it is
    // still recognized.
    const auto parsed = parseLaunchArguments({"--launched-at-login", "-psn_0", "--background"});
    EXPECT_TRUE(parsed.launchedAtLogin);
    EXPECT_TRUE(parsed.background);
    EXPECT_EQ(parsed.unknown, std::vector<std::string>{"-psn_0"});
    EXPECT_FALSE(parseLaunchArguments({}).isQuiet());

    // The word after the application's identifier picks the page: "release" leads to activity,
    // "expiration" to the variables.
    EXPECT_EQ(notificationRoute("com.hushwarden.Hushwarden.release.while-unlocked.42"), ManagementRoute::activity);
    EXPECT_EQ(notificationRoute("com.hushwarden.Hushwarden.expiration.x"), ManagementRoute::variables);
}

// A change asked from the command line leaves the window as it found it and hands the
// keyboard back to whoever had it, unless the person has taken either meanwhile.
TEST(CommandLineChangeTest, TheWindowIsLeftAsItWasAndTheKeyboardGoesBack) {
    using Before = WindowBeforeCommandLineChange;
    using After = WindowAfterCommandLineChange;
    // The window before the change is compared with its state now, because what the person did in
    // between takes precedence over restoring it.
    struct Case {
        const char* name;
        Before before;
        bool openNow;
        bool holdsKeyboardNow;
        bool sheetOpenedMeanwhile;
        After after;
    };
    // Flags that are not named stay false, so an empty After means the window is left alone. A
    // window that was closed before is closed again, yet the keyboard is handed back just if the
    // window still holds it: in the "moved on" row holdsKeyboardNow is false, so close stands
    // alone. A sheet opened meanwhile cancels both steps, since closing would take away what the
    // person is working on.
    const Case cases[] = {
        {"closed before", {}, true, true, false, {.close = true, .returnKeyboard = true}},
        {"open behind the terminal", {.open = true}, true, true, false, {.returnKeyboard = true}},
        {"minimized", {.open = true, .minimized = true}, true, true, false,
         {.minimize = true, .returnKeyboard = true}},
        {"open with the keyboard", {.open = true, .hadKeyboard = true}, true, true, false, {}},
        {"closed before, the person moved on meanwhile", {}, true, false, false, {.close = true}},
        {"closed before, the person opened a sheet of their own meanwhile", {}, true, true, true, {}},
        {"open behind the terminal, the person opened a sheet of their own meanwhile", {.open = true}, true, true,
         true, {}},
        {"closed by the person meanwhile", {.open = true}, false, false, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(windowAfterCommandLineChange(c.before, c.openNow, c.holdsKeyboardNow, c.sheetOpenedMeanwhile),
                  c.after);
    }
}

}  // namespace
}  // namespace hushwarden
