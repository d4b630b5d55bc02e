#pragma once

// The application shell's rules and texts, without widgets: what the tray menu lists and
// enables, which icon the tray shows, which section a page request selects, what a copy
// that may not run tells the user, and how a launch decides whether to show its window.
// The widgets only bind to these.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/modelrules/AppModelState.h"
#include "core/ipc/LocalAgentObstacle.h"
#include "core/model/ApplicationInstanceLock.h"

namespace hushwarden {

// The four sections of the management window, in tab order.
enum class AppSection { warden, activity, terminals, settings };
inline constexpr std::array<AppSection, 4> allAppSections{AppSection::warden, AppSection::activity,
                                                          AppSection::terminals, AppSection::settings};
// The section's name in the user's language.
std::string title(AppSection section);
// "warden", "activity", "terminals", "settings".
std::string_view caseName(AppSection section) noexcept;
// "hushwarden.navigation." followed by the case name.
std::string navigationIdentifier(AppSection section);

// What a page request does to the window: the section, whether the variables page opens its
// add sheet, and whether the settings page shows its Shell Integration section with the
// keyboard on its install button.
struct RouteEffect {
    AppSection section = AppSection::warden;
    bool requestsAddVariable = false;
    bool showsShellIntegration = false;
    friend bool operator==(const RouteEffect&, const RouteEffect&) = default;
};
RouteEffect routeEffect(ManagementRoute route) noexcept;

// Leaving the Activity section locks its history again; no other change does.
bool sectionChangeLocksActivity(AppSection from, AppSection to) noexcept;
// The application leaving the foreground locks the history too, unless an unlock is
// running: its authentication dialog takes the focus.
bool applicationStateLocksActivity(bool isApplicationActive, bool isUnlockInProgress) noexcept;
// The window's error alert is shown on every section but Terminals, which shows the
// message itself.
bool showsErrorAlert(const std::optional<std::string>& errorMessage, AppSection section) noexcept;
inline constexpr std::string_view errorAlertTitle = "Hushwarden";
// The message in the user's language, or "Unknown error" when none is set any more. A failed
// start of the local services is said in the words of the variables page's banner, not in
// the socket's own: the system's reason means nothing to most people, and it goes to the
// program's error output instead.
// The folder that stands in the way is written "~/..." under `homeDirectory`.
std::string errorAlertMessage(const std::optional<std::string>& errorMessage, bool agentStartFailed = false,
                              const LocalAgentObstacle& obstacle = {}, std::string_view homeDirectory = {});

// ---- A change asked from the command line ----

// The window and the keyboard as a change the command-line tool asked for found them. The
// change borrows the window for its sheet and gives it back once it has ended, as a shell's
// password prompt does: the keyboard goes back to whoever had it (the terminal) and the
// window is left as it was.
struct WindowBeforeCommandLineChange {
    bool open = false;         // shown, minimized or not
    bool minimized = false;
    bool hadKeyboard = false;  // one of the application's windows held the keyboard
};
struct WindowAfterCommandLineChange {
    bool close = false;
    bool minimize = false;
    bool returnKeyboard = false;  // to the desktop's window that held it before the change
    friend bool operator==(const WindowAfterCommandLineChange&, const WindowAfterCommandLineChange&) = default;
};
// What becomes of the window once the change has ended (done, cancelled or refused), given
// whether it is open now, whether the application holds the keyboard now, and whether a sheet
// the person opened in the window since the change began is up (then the window is theirs
// again and stays as it is). A sheet that was already up when the change began (a half-typed
// draft the change's sheet stacked on) is no sign of that: the keyboard goes back over it.
// The keyboard is judged the same way once the password prompt the change asked for closes.
WindowAfterCommandLineChange windowAfterCommandLineChange(const WindowBeforeCommandLineChange& before, bool openNow,
                                                          bool holdsKeyboardNow, bool sheetOpenedMeanwhile) noexcept;

// ---- The tray ----

// What the tray menu and its icon read of the model.
struct MenuBarState {
    ProtectionStatus status = ProtectionStatus::ready();
    std::optional<ExpirationNotice> expirationNotice;
    bool canEditSecrets = false;
    bool agentStartFailed = false;
    bool agentRetryOffered = false;
    bool canInstallShellIntegration = false;
    bool isUIOperationInProgress = false;
};

enum class MenuAction {
    none,
    route,               // with `route`
    retryLocalAgent,
    openSettingsWindow,  // the settings page
    quit,
};

struct MenuEntry {
    std::string identifier;  // "hushwarden.menu." followed by the entry's name
    std::string text;
    std::string symbol;      // symbol name; empty for none
    bool enabled = true;
    bool separatorBefore = false;
    MenuAction action = MenuAction::none;
    ManagementRoute route = ManagementRoute::variables;
    friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

class MenuBarContentPresenter final {
public:
    MenuBarContentPresenter() = delete;
    // The entries shown, top to bottom; hidden entries are left out.
    static std::vector<MenuEntry> entries(const MenuBarState& state);
    static std::string_view statusSymbol(ProtectionStatus::Kind kind) noexcept;
};

class MenuBarStatusLabelPresenter final {
public:
    MenuBarStatusLabelPresenter() = delete;
    // Ready and notice show the drawn padlock; the other kinds their symbol.
    static bool showsPadlock(ProtectionStatus::Kind kind) noexcept;
    // "Hushwarden — " and the status text: the tray icon's tooltip and accessible name.
    static std::string accessibleLabel(const ProtectionStatus& status);
};

// ---- Start-up ----

// Why this copy may not run. A copy waits while another copy runs or while a program that is
// not Hushwarden holds the single-instance lock, and takes over once the lock is free.
enum class ApplicationStartupFailure { alreadyRunning, unsafeInstanceLock, lockHeldByOtherProgram };
[[nodiscard]] bool waitsForLock(std::optional<ApplicationStartupFailure> failure) noexcept;
// What runs in the copy that was found running: this installed program, started again (from
// the menu, say), or another version of it.
enum class RunningProgram { another, same };
// The alert's texts in the user's language. Beside the same program, quitting the running
// copy would only stop it serving the terminals: the message says where Hushwarden is instead.
std::string title(ApplicationStartupFailure failure);
std::string message(ApplicationStartupFailure failure, RunningProgram running = RunningProgram::another);
// The alert's whole text: the message and, where the application found what stands in the
// way, that `detail`. A cause the person can put right leads, so the first words they read
// name it: for a data folder others may change, the folder and its command come first.
std::string alertText(ApplicationStartupFailure failure, const std::string& detail,
                      RunningProgram running = RunningProgram::another);
// The alert's one button ends this copy; beside a running copy it says so, since the message
// speaks of quitting that one.
std::string quitButtonTitle(ApplicationStartupFailure failure);

struct StartupDecision {
    std::optional<ApplicationStartupFailure> failure;
    bool allowsProtectedInitialization = false;
    bool keepsLock = false;
    friend bool operator==(const StartupDecision&, const StartupDecision&) = default;
};
// The running-copy preflight and, only when it said proceed, the lock attempt; a lock
// found held when no copy runs is told apart by whether a program that is not Hushwarden
// holds it.
StartupDecision decideStartup(ApplicationRunningCopyPreflight preflight,
                              std::optional<ApplicationInstanceLockAttempt> lockAttempt,
                              bool lockHeldByOtherProgram = false) noexcept;

// What one retry of the waiting copy found.
enum class LockRetryOutcome { keepWaiting, acquired, unsafe };
LockRetryOutcome lockRetryOutcome(ApplicationRunningCopyPreflight preflight,
                                  std::optional<ApplicationInstanceLockAttempt> lockAttempt) noexcept;

// How this process was started.
struct LaunchArguments {
    bool launchedAtLogin = false;  // --launched-at-login, written by the autostart entry
    bool background = false;       // --background, the D-Bus activation and desktop entry
    std::vector<std::string> unknown;
    [[nodiscard]] bool isQuiet() const noexcept { return launchedAtLogin || background; }
};
LaunchArguments parseLaunchArguments(const std::vector<std::string>& arguments);

enum class InitialWindow { hide, showVariables, show };
// A quiet start keeps the window closed unless onboarding is due or a page was asked
// for; without a tray there would be no way back to the window, so it never starts quiet.
InitialWindow decideInitialWindow(bool quietLaunch, bool trayAvailable, bool onboardingDue,
                                  bool routePending) noexcept;

// A clicked notification opens the activity page for a release notice, the variables
// page for everything else.
ManagementRoute notificationRoute(std::string_view identifier) noexcept;
inline constexpr std::string_view whileUnlockedReleasePrefix = "com.hushwarden.Hushwarden.release.while-unlocked.";

}  // namespace hushwarden
