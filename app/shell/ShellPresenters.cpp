/*
 * Decides what the shell shows and does next, as functions that work from their arguments and keep
 * no state between calls. One group maps sections and routes to texts, identifiers and pages;
 * another turns the model's values into the tray menu and the error alert. The start-up group
 * combines the check for running copies with the result of the lock attempt, then words the
 * outcome for the alert. The remaining functions read launch arguments and choose how the window
 * appears at launch, after a command-line change or from a notification.
 */
#include "app/shell/ShellPresenters.h"

#include "app/translations/Translate.h"
#include "core/model/HushwardenError.h"
#include "core/model/PresentationRules.h"
#include "core/model/VariableRecords.h"
#include "platform/files/SafeFiles.h"

namespace hushwarden {

// The section bar's texts, looked up under the bar's own context.
std::string title(AppSection section) {
    switch (section) {
        case AppSection::warden: return translate("hushwarden::TopNavigation", "Warden");
        case AppSection::activity: return translate("hushwarden::TopNavigation", "Activity");
        //: Noun: Approved terminal apps section.
        case AppSection::terminals: return translate("hushwarden::TopNavigation", "Terminals");
        case AppSection::settings: return translate("hushwarden::TopNavigation", "Settings");
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can still warn when a new section is left out.
    return translate("hushwarden::TopNavigation", "Warden");
}

// Fixed English words that never pass through translation, unlike title(), because identifiers are
// built from them.
std::string_view caseName(AppSection section) noexcept {
    switch (section) {
        case AppSection::warden: return "warden";
        case AppSection::activity: return "activity";
        case AppSection::terminals: return "terminals";
        case AppSection::settings: return "settings";
    }
    return "warden";
}

// Built on caseName() and not on the visible title, so the identifier is the same in every
// language: settings gives "hushwarden.navigation.settings".
std::string navigationIdentifier(AppSection section) {
    return "hushwarden.navigation." + std::string(caseName(section));
}

// Several routes share a section and differ only in the flags: addVariable opens the same section
// as variables but sets the second field, and shellIntegration opens settings with the third field
// set. Where the third is not written it keeps its default.
RouteEffect routeEffect(ManagementRoute route) noexcept {
    switch (route) {
        case ManagementRoute::variables: return {AppSection::warden, false};
        case ManagementRoute::addVariable: return {AppSection::warden, true};
        case ManagementRoute::approvedTerminals: return {AppSection::terminals, false};
        case ManagementRoute::activity: return {AppSection::activity, false};
        case ManagementRoute::settings: return {AppSection::settings, false};
        case ManagementRoute::shellIntegration: return {AppSection::settings, false, true};
    }
    return {};
}

// The policy knows nothing of sections, so both ends are reduced to whether they are the activity
// section. Moves between two other sections, such as warden to settings, reach it as false and
// false.
bool sectionChangeLocksActivity(AppSection from, AppSection to) noexcept {
    return AuditUnlockPresentationPolicy::shouldLockAfterSectionChange(from == AppSection::activity,
                                                                       to == AppSection::activity);
}

// Turns round the policy's answer, which says when to keep the history unlocked. The third
// argument is fixed at true, so the result depends on the two parameters alone.
bool applicationStateLocksActivity(bool isApplicationActive, bool isUnlockInProgress) noexcept {
    return !AuditUnlockPresentationPolicy::shouldKeepUnlocked(isApplicationActive, isUnlockInProgress, true);
}

// The terminals section never raises the alert, even with a message pending. Elsewhere the
// presence of a message decides and not its content, so an empty string still counts as one.
bool showsErrorAlert(const std::optional<std::string>& errorMessage, AppSection section) noexcept {
    return errorMessage.has_value() && section != AppSection::terminals;
}

// Picks the text in order: a fixed sentence when there is no message, then the obstacle's own
// sentence, then the general start failure, and last the message itself. The two agent texts need
// both the failed start and a message recognised as coming from it, so an unrelated error is not
// hidden behind them.
std::string errorAlertMessage(const std::optional<std::string>& errorMessage, bool agentStartFailed,
                              const LocalAgentObstacle& obstacle, std::string_view homeDirectory) {
    if (!errorMessage) return translate("hushwarden::ManagementWindow", "Unknown error");
    // The failed start publishes the server's socket error, or the folder walk's; any other
    // message that comes while the agent is still down is shown as it stands.
    const bool startFailure = [&] {
        // A matching beginning is enough here, so whatever follows the socket sentence does not
        // matter. The folder sentences below must match the whole message.
        if (errorMessage->starts_with(sentence(HushwardenError::Code::socket))) return true;
        using C = SafeFilesError::Code;
        // Only these four codes count as a start failure; a message from another SafeFilesError
        // code is shown as it stands.
        for (const C code : {C::notFound, C::unsafeObject, C::ioFailure, C::invalidName}) {
            if (*errorMessage == sentence(code)) return true;
        }
        return false;
    }();
    // What stands in the way of a failed start, where, and what to do; the system's own
    // reason goes to whoever started the program. Retry Local Agent comes once it changed.
    if (agentStartFailed && startFailure) {
        using Kind = LocalAgentObstacle::Kind;
        const char* context = "hushwarden::ManagementWindow";
        // Shortened against the home directory before it is put in place of %1 in the sentences
        // below.
        const std::string shown = UserPathPresentation::abbreviatedPath(obstacle.path, homeDirectory);
        switch (obstacle.kind) {
        case Kind::folderAtSocket:
            return fill(QCoreApplication::translate(
                            context, "The local agent couldn’t start: a folder is in the way at %1. Move or remove "
                                     "that folder, then choose Retry Local Agent. Until then, protected values will "
                                     "not be released."),
                        shown);
        case Kind::folderNotWritable:
            return fill(QCoreApplication::translate(
                            context, "The local agent couldn’t start: Hushwarden cannot write in %1. Make that folder "
                                     "writable for your account, then choose Retry Local Agent. Until then, protected "
                                     "values will not be released."),
                        shown);
        case Kind::folderNotPrivate:
            return fill(QCoreApplication::translate(
                            context, "The local agent couldn’t start: %1 is not a private folder of your account. "
                                     "Move it away so that Hushwarden can make its own, then choose Retry Local "
                                     "Agent. Until then, protected values will not be released."),
                        shown);
        // Without a known obstacle there is no path or remedy to name, so control goes on to the
        // general sentence below.
        case Kind::unknown: break;
        }
    }
    // The three named obstacles have already returned, so this is reached with both conditions
    // true only when the kind is unknown.
    if (agentStartFailed && startFailure) {
        return translate("hushwarden::ManagementWindow",
                         "The local agent couldn’t start. Protected values will not be released.");
    }
    return modelText(*errorMessage).toStdString();
}

// The names matter beyond the picture: the icon code draws a symbol containing "exclamationmark"
// in orange, which here is attention alone. It also drops a trailing ".fill" for the tray, so the
// ready and notice symbols would look the same there; showsPadlock() picks out those same two
// kinds.
std::string_view MenuBarContentPresenter::statusSymbol(ProtectionStatus::Kind kind) noexcept {
    switch (kind) {
        case ProtectionStatus::Kind::attention: return "exclamationmark.shield.fill";
        case ProtectionStatus::Kind::notice: return "lock.shield";
        case ProtectionStatus::Kind::ready: return "lock.shield.fill";
        case ProtectionStatus::Kind::developmentPreview: return "hammer.circle";
    }
    return "lock.shield";
}

// Builds the whole menu afresh from the state, in display order. Eight entries are always present;
// the expiration notice and the retry entry come only when the state calls for them, which makes
// ten at most. Entries that cannot be used now are disabled and not removed, so the others keep
// their places.
std::vector<MenuEntry> MenuBarContentPresenter::entries(const MenuBarState& state) {
    // Makes an entry that opens a page. The short id gets the common prefix, so "activity" becomes
    // "hushwarden.menu.activity"; the entry is enabled unless the caller says otherwise.
    auto route = [](std::string id, std::string text, std::string symbol, ManagementRoute to, bool enabled = true) {
        MenuEntry entry;
        entry.identifier = "hushwarden.menu." + std::move(id);
        entry.text = std::move(text);
        entry.symbol = std::move(symbol);
        entry.enabled = enabled;
        entry.action = MenuAction::route;
        entry.route = to;
        return entry;
    };
    std::vector<MenuEntry> list;
    MenuEntry status;
    status.identifier = "hushwarden.menu.status";
    status.text = modelText(state.status.text()).toStdString();
    status.symbol = std::string(statusSymbol(state.status.kind()));
    // An entry without action; left enabled so its text stays readable in the menu, which
    // steps over it by the keyboard.
    list.push_back(std::move(status));
    // The notice is placed directly under the status, before the first separator, and leads to the
    // variables page.
    if (state.expirationNotice) {
        list.push_back(route("expiration-notice", state.expirationNotice->sentence, state.expirationNotice->imageName,
                             ManagementRoute::variables));
    }

    auto manage =
        route("manage-variables", translate("TrayMenu", "Manage Variables…"), "key.fill", ManagementRoute::variables);
    manage.separatorBefore = true;
    list.push_back(std::move(manage));
    // Stays in the menu but is disabled while secrets cannot be edited.
    list.push_back(route("add-variable", translate("TrayMenu", "Add Variable…"), "plus", ManagementRoute::addVariable,
                         state.canEditSecrets));
    list.push_back(route("activity", translate("TrayMenu", "Activity…"), "lock.doc.fill", ManagementRoute::activity));
    list.push_back(route("approved-terminals", translate("TrayMenu", "Approved Terminals…"), "macwindow",
                         ManagementRoute::approvedTerminals));

    // Records whether the retry entry has already opened this group, so that the group gets
    // exactly one separator whichever entry comes first.
    bool agentSectionStarted = false;
    // Only once what stood in the way has changed: the same start would fail the same way.
    if (state.agentStartFailed && state.agentRetryOffered) {
        MenuEntry retry;
        retry.identifier = "hushwarden.menu.retry-local-agent";
        retry.text = translate("TrayMenu", "Retry Local Agent");
        retry.symbol = "arrow.clockwise";
        retry.action = MenuAction::retryLocalAgent;
        retry.separatorBefore = true;
        agentSectionStarted = true;
        list.push_back(std::move(retry));
    }
    // The settings page, at the section the zsh integration is installed from.
    auto zsh = route("zsh-integration", translate("TrayMenu", "Set Up zsh Integration…"), "terminal",
                     ManagementRoute::shellIntegration,
                     state.canInstallShellIntegration && !state.isUIOperationInProgress);
    // With a retry entry above, that entry carries the separator and this one follows it directly;
    // without it, this entry is the first of the group and carries the separator itself.
    zsh.separatorBefore = !agentSectionStarted;
    list.push_back(std::move(zsh));

    MenuEntry settings;
    settings.identifier = "hushwarden.menu.settings";
    settings.text = translate("TrayMenu", "Settings…");
    settings.symbol = "gearshape";
    // Has an action of its own and sets no route, unlike the zsh entry above, which reaches the
    // settings section through ManagementRoute::shellIntegration.
    settings.action = MenuAction::openSettingsWindow;
    settings.separatorBefore = true;
    list.push_back(std::move(settings));

    MenuEntry quit;
    quit.identifier = "hushwarden.menu.quit";
    quit.text = translate("TrayMenu", "Quit Hushwarden");
    // No symbol is set; for an empty name symbolIcon() returns a null icon.
    quit.action = MenuAction::quit;
    quit.separatorBefore = true;
    list.push_back(std::move(quit));
    return list;
}

// True for the two calm kinds. Attention and developmentPreview give false, which leaves them to
// be told apart by their own symbols.
bool MenuBarStatusLabelPresenter::showsPadlock(ProtectionStatus::Kind kind) noexcept {
    return kind == ProtectionStatus::Kind::ready || kind == ProtectionStatus::Kind::notice;
}

std::string MenuBarStatusLabelPresenter::accessibleLabel(const ProtectionStatus& status) {
    return fill(QCoreApplication::translate("TrayMenu", "Hushwarden — %1"), modelText(status.text()));
}

// An absent failure equals neither value and gives false. An unsafe lock is not waited for either,
// since it has no holder whose end would settle the matter.
bool waitsForLock(std::optional<ApplicationStartupFailure> failure) noexcept {
    return failure == ApplicationStartupFailure::alreadyRunning ||
           failure == ApplicationStartupFailure::lockHeldByOtherProgram;
}

std::string title(ApplicationStartupFailure failure) {
    switch (failure) {
        case ApplicationStartupFailure::alreadyRunning:
            return translate("StartupAlert", "Another Hushwarden copy is already running");
        case ApplicationStartupFailure::lockHeldByOtherProgram:
            return translate("StartupAlert", "Another program holds Hushwarden's lock file");
        case ApplicationStartupFailure::unsafeInstanceLock: break;
    }
    return translate("StartupAlert", "Hushwarden could not start safely");
}

// Only the alreadyRunning text depends on `running`: the same program is to be used through its
// window, while a different one has to be quit first. The other failures ignore the argument.
std::string message(ApplicationStartupFailure failure, RunningProgram running) {
    switch (failure) {
        case ApplicationStartupFailure::alreadyRunning:
            if (running == RunningProgram::same) {
                return translate("StartupAlert",
                                 "Hushwarden is already running and goes on serving your terminals: use its window, "
                                 "brought up behind this alert. This copy is not needed and did not open protected "
                                 "storage.");
            }
            return translate("StartupAlert",
                             "Quit the running copy before opening this version. This copy did not open protected "
                             "storage.");
        case ApplicationStartupFailure::unsafeInstanceLock:
            return translate("StartupAlert",
                             "Hushwarden could not safely confirm it is the only running copy. This copy did not open "
                             "protected storage.");
        case ApplicationStartupFailure::lockHeldByOtherProgram:
            return translate("StartupAlert",
                             "This copy waits and opens by itself as soon as the file is free. It did not open "
                             "protected storage.");
    }
    return {};
}

// Joins the failure's text with a detail, if there is one, as two paragraphs. The order differs by
// failure: for an unsafe lock the detail comes first and message() is not used, because the
// closing paragraph begins "Until then" and refers back to the detail. For the others the detail
// follows the message.
std::string alertText(ApplicationStartupFailure failure, const std::string& detail, RunningProgram running) {
    if (detail.empty()) return message(failure, running);
    if (failure == ApplicationStartupFailure::unsafeInstanceLock) {
        return detail + "\n\n" +
               translate("StartupAlert",
                         "Until then Hushwarden cannot safely confirm it is the only running copy, so this copy did "
                         "not open protected storage.");
    }
    return message(failure, running) + "\n\n" + detail;
}

// Only alreadyRunning speaks of "This Copy", since there another Hushwarden keeps running after
// this one quits.
std::string quitButtonTitle(ApplicationStartupFailure failure) {
    switch (failure) {
        case ApplicationStartupFailure::alreadyRunning: return translate("StartupAlert", "Quit This Copy");
        case ApplicationStartupFailure::unsafeInstanceLock:
        case ApplicationStartupFailure::lockHeldByOtherProgram: break;
    }
    return translate("StartupAlert", "Quit Hushwarden");
}

// The preflight outranks the lock: unless it says proceed, the lock attempt is not looked at. Only
// an acquired lock gives a decision without a failure and with both flags true; each other path
// carries a failure and two false flags.
StartupDecision decideStartup(ApplicationRunningCopyPreflight preflight,
                              std::optional<ApplicationInstanceLockAttempt> lockAttempt,
                              bool lockHeldByOtherProgram) noexcept {
    switch (preflight) {
        case ApplicationRunningCopyPreflight::earlierCopy: return {ApplicationStartupFailure::alreadyRunning, false, false};
        case ApplicationRunningCopyPreflight::unsafeState:
            return {ApplicationStartupFailure::unsafeInstanceLock, false, false};
        case ApplicationRunningCopyPreflight::proceed: break;
    }
    // An attempt that was not made counts as unsafe, so a missing result can never pass for a lock
    // that was gained.
    switch (lockAttempt.value_or(ApplicationInstanceLockAttempt::unsafeState)) {
        case ApplicationInstanceLockAttempt::acquired: return {std::nullopt, true, true};
        case ApplicationInstanceLockAttempt::alreadyRunning:
            // The lock is held either way; the flag only chooses which failure is reported. It has
            // no effect on the other outcomes.
            return {lockHeldByOtherProgram ? ApplicationStartupFailure::lockHeldByOtherProgram
                                           : ApplicationStartupFailure::alreadyRunning,
                    false, false};
        case ApplicationInstanceLockAttempt::unsafeState:
            return {ApplicationStartupFailure::unsafeInstanceLock, false, false};
    }
    return {ApplicationStartupFailure::unsafeInstanceLock, false, false};
}

// The counterpart of decideStartup() for a copy that is already waiting, with the same precedence.
// An earlier copy and a held lock both mean another try later, so who holds the lock makes no
// difference here.
LockRetryOutcome lockRetryOutcome(ApplicationRunningCopyPreflight preflight,
                                  std::optional<ApplicationInstanceLockAttempt> lockAttempt) noexcept {
    switch (preflight) {
        case ApplicationRunningCopyPreflight::earlierCopy: return LockRetryOutcome::keepWaiting;
        case ApplicationRunningCopyPreflight::unsafeState: return LockRetryOutcome::unsafe;
        case ApplicationRunningCopyPreflight::proceed: break;
    }
    // A missing attempt ends as unsafe, not as keepWaiting: after a preflight that says proceed,
    // the caller must pass the result of a real attempt.
    switch (lockAttempt.value_or(ApplicationInstanceLockAttempt::unsafeState)) {
        case ApplicationInstanceLockAttempt::acquired: return LockRetryOutcome::acquired;
        case ApplicationInstanceLockAttempt::alreadyRunning: return LockRetryOutcome::keepWaiting;
        case ApplicationInstanceLockAttempt::unsafeState: return LockRetryOutcome::unsafe;
    }
    return LockRetryOutcome::unsafe;
}

// Compares whole arguments, so "--background=1" is not recognised and lands in `unknown`.
// Unrecognised arguments keep their order and are left to the caller; repeating a known one
// changes nothing. The program's name should not be passed, as it would be listed as unknown too.
LaunchArguments parseLaunchArguments(const std::vector<std::string>& arguments) {
    LaunchArguments parsed;
    for (const auto& argument : arguments) {
        if (argument == "--launched-at-login") {
            parsed.launchedAtLogin = true;
        } else if (argument == "--background") {
            parsed.background = true;
        } else {
            parsed.unknown.push_back(argument);
        }
    }
    return parsed;
}

// Works out how to put the window back as it was before the change, from its state then and now.
// The defaults mean leaving it alone.
WindowAfterCommandLineChange windowAfterCommandLineChange(const WindowBeforeCommandLineChange& before, bool openNow,
                                                          bool holdsKeyboardNow, bool sheetOpenedMeanwhile) noexcept {
    // A person who took up work in the window meanwhile keeps it, and the keyboard where they are.
    if (sheetOpenedMeanwhile) return {};
    WindowAfterCommandLineChange after;
    // The keyboard goes back only if the change took it: not when one of the application's
    // windows had it before, nor when the person has since moved on to another program.
    after.returnKeyboard = !before.hadKeyboard && holdsKeyboardNow;
    // Restores only a window that is open now. One that was closed before is closed again, one
    // that was open and minimized is minimized again, and one that was open in plain view stays.
    // Both flags can never be set together, since one needs `before.open` false and the other
    // true.
    if (openNow) {
        after.close = !before.open;
        after.minimize = before.open && before.minimized;
    }
    return after;
}

InitialWindow decideInitialWindow(bool quietLaunch, bool trayAvailable, bool onboardingDue,
                                  bool routePending) noexcept {
    // Hiding needs all four conditions. A quiet launch still shows the window when there is no
    // tray to open it from, when onboarding is due or when a page was asked for.
    if (quietLaunch && trayAvailable && !onboardingDue && !routePending) return InitialWindow::hide;
    // A pending route already names the page, so the window is shown without choosing the
    // variables page over it.
    return routePending ? InitialWindow::show : InitialWindow::showVariables;
}

// Only identifiers with the prefix for releases made while unlocked lead to the history; every
// other one, unfamiliar ones included, falls back to the variables page.
ManagementRoute notificationRoute(std::string_view identifier) noexcept {
    return identifier.starts_with(whileUnlockedReleasePrefix) ? ManagementRoute::activity : ManagementRoute::variables;
}

}  // namespace hushwarden
