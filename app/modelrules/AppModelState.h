#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/translations/Translatable.h"
#include "core/activity/AuditEvent.h"
#include "core/activity/AuditRetention.h"
#include "core/model/Date.h"
#include "core/model/Uuid.h"
#include "core/model/VariableRecords.h"
#include "platform/base/SecretBytes.h"

// The plain values the application model publishes to the pages. Each is replaced as a
// whole, never changed in place, so one assignment is one announced change.
namespace hushwarden {

class SecretListState {
public:
    enum class Kind { failure, preview, deviceKeyUnavailable, loading, loaded };

    static SecretListState failure(std::string message) { return {Kind::failure, std::move(message)}; }
    static SecretListState preview() { return {Kind::preview, {}}; }
    static SecretListState deviceKeyUnavailable() { return {Kind::deviceKeyUnavailable, {}}; }
    static SecretListState loading() { return {Kind::loading, {}}; }
    static SecretListState loaded() { return {Kind::loaded, {}}; }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] bool isLoaded() const noexcept { return kind_ == Kind::loaded; }
    // The failure's sentence; empty for the other cases.
    [[nodiscard]] const std::string& message() const noexcept { return message_; }

    friend bool operator==(const SecretListState&, const SecretListState&) = default;

private:
    SecretListState(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

class AuditLogViewState {
public:
    enum class Kind { unlocked, failure, authenticationFailure, unavailable, locked, unlocking };

    static AuditLogViewState unlocked(std::vector<AuditEvent> events, Date verifiedAt,
                                      AuditRetentionStatus retentionStatus) {
        AuditLogViewState state(Kind::unlocked, {});
        state.events_ = std::move(events);
        state.verifiedAt_ = verifiedAt;
        state.retentionStatus_ = retentionStatus;
        return state;
    }
    static AuditLogViewState failure(std::string message) { return {Kind::failure, std::move(message)}; }
    static AuditLogViewState authenticationFailure(std::string message) {
        return {Kind::authenticationFailure, std::move(message)};
    }
    static AuditLogViewState unavailable(std::string message) { return {Kind::unavailable, std::move(message)}; }
    static AuditLogViewState locked() { return {Kind::locked, {}}; }
    static AuditLogViewState unlocking() { return {Kind::unlocking, {}}; }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    [[nodiscard]] const std::string& message() const noexcept { return message_; }
    [[nodiscard]] const std::vector<AuditEvent>& events() const noexcept { return events_; }
    [[nodiscard]] Date verifiedAt() const noexcept { return verifiedAt_; }
    [[nodiscard]] AuditRetentionStatus retentionStatus() const noexcept { return retentionStatus_; }

    // Only for telling whether an assignment changed anything; pages switch on kind().
    friend bool operator==(const AuditLogViewState&, const AuditLogViewState&) = default;

private:
    AuditLogViewState(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
    std::vector<AuditEvent> events_;
    Date verifiedAt_;
    AuditRetentionStatus retentionStatus_ = AuditRetentionStatus::current;
};

// `shellIntegration` is the settings page with its Shell Integration section in view and the
// keyboard on its install button (the tray's zsh set-up).
enum class ManagementRoute { variables, addVariable, approvedTerminals, activity, settings, shellIntegration };

struct ManagementRouteRequest {
    Uuid id;
    ManagementRoute route = ManagementRoute::variables;

    // A fresh id every time, so asking again for the page already shown is still a change.
    static ManagementRouteRequest make(ManagementRoute route) { return {Uuid::random(), route}; }

    friend bool operator==(const ManagementRouteRequest&, const ManagementRouteRequest&) = default;
};

// What the management tool asks to change.
struct ManagementMutationKind {
    struct Add {
        std::string name;
        SecretAccessPolicy accessPolicy = SecretAccessPolicy::global();
        friend bool operator==(const Add&, const Add&) = default;
    };
    struct Update {
        SecretMetadata secret;
        friend bool operator==(const Update&, const Update&) = default;
    };
    struct Delete {
        SecretMetadata secret;
        friend bool operator==(const Delete&, const Delete&) = default;
    };
    std::variant<Add, Update, Delete> value;

    friend bool operator==(const ManagementMutationKind&, const ManagementMutationKind&) = default;
};

struct ManagementMutationPrompt {
    Uuid id;
    ManagementMutationKind kind;
    std::string terminalName;

    friend bool operator==(const ManagementMutationPrompt&, const ManagementMutationPrompt&) = default;
};

// A folder-limited variable the command-line tool has just added. No shell in its folders
// asks for it until their .env.warden lists its name, so the window offers the folder setup
// the editor offers after its own save.
struct FolderSetupOffer {
    std::string name;
    std::vector<ScopedDirectory> directories;

    friend bool operator==(const FolderSetupOffer&, const FolderSetupOffer&) = default;
};

// The user's answer to a prompt; every prompt receives exactly one.
struct ManagementMutationPromptResult {
    enum class Kind { value, confirmedDelete, cancelled };
    Kind kind = Kind::cancelled;
    SecretBytes value;  // only for Kind::value; wiped when the result goes

    static ManagementMutationPromptResult entered(SecretBytes text) { return {Kind::value, std::move(text)}; }
    static ManagementMutationPromptResult confirmedDelete() { return {Kind::confirmedDelete, {}}; }
    static ManagementMutationPromptResult cancelled() { return {Kind::cancelled, {}}; }
};

// A raw value revealed for its own view. The model neither publishes nor keeps it: the
// page holds it while the view is open, and the value is wiped when it goes.
struct RevealedSecretValue {
    SecretMetadata secret;
    SecretBytes value;

    // Two reveals of one variable are the same item to the page.
    [[nodiscard]] const Uuid& id() const noexcept { return secret.id; }
};

// One status line for the top navigation and the tray menu.
class ProtectionStatus {
public:
    enum class Kind { attention, notice, ready, developmentPreview };

    static ProtectionStatus attention(std::string message) { return {Kind::attention, std::move(message)}; }
    static ProtectionStatus notice(std::string message) { return {Kind::notice, std::move(message)}; }
    static ProtectionStatus ready() { return {Kind::ready, {}}; }
    static ProtectionStatus developmentPreview() { return {Kind::developmentPreview, {}}; }

    [[nodiscard]] Kind kind() const noexcept { return kind_; }
    // The caption: the message of attention and notice unchanged, fixed texts otherwise.
    [[nodiscard]] std::string text() const;

private:
    ProtectionStatus(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    Kind kind_;
    std::string message_;
};

// The tray menu's note about variables that expired or expire within a week.
struct ExpirationNotice {
    std::string sentence;
    std::string imageName;

    friend bool operator==(const ExpirationNotice&, const ExpirationNotice&) = default;
};

// The texts the model publishes, in one place. The window shows those marked translatable
// in the user's language, looked up under "AppModel" where it shows them; the model, the
// activity log and the peers keep them as they are. The release's answers to the shell
// helper are the helper's to print, and stay unmarked. A sentence around a system's own
// message is written in the user's language where the message joins it.
namespace AppModelTexts {
inline constexpr const char* startingLocalAgent = translatable("AppModel", "Starting local agent…");
inline constexpr const char* couldNotStartSafely = translatable("AppModel", "Hushwarden could not start safely");
inline constexpr const char* protectedVariablesUnavailable =
    translatable("AppModel", "Protected variables unavailable");
inline constexpr const char* agentDisabledInPreview =
    translatable("AppModel", "Local agent disabled in development preview");
inline constexpr const char* signedHelperUnavailable = translatable("AppModel", "Signed helper unavailable");
inline constexpr const char* installZshIntegration = translatable("AppModel", "Install zsh Integration");
inline constexpr const char* approvedTerminalsUnavailable = translatable("AppModel", "Approved terminals unavailable");
inline constexpr const char* localAgentUnavailable = translatable("AppModel", "Local agent unavailable");
inline constexpr const char* readyForApprovedShells = translatable("AppModel", "Ready for approved local shells");
// Ready, but what onboarding may have left undone keeps every shell from receiving anything.
inline constexpr const char* zshIntegrationNotInstalled =
    translatable("AppModel", "zsh integration not installed");
inline constexpr const char* noTerminalApproved =
    translatable("AppModel", "No terminal approved yet");
inline constexpr const char* zshIntegrationNorTerminal =
    translatable("AppModel", "No zsh integration, no terminal approved");
inline constexpr const char* developmentPreview = translatable("AppModel", "Development preview — protection is off");

inline constexpr const char* preparingActivity = translatable("AppModel", "Preparing encrypted activity…");
inline constexpr const char* activityNeedsTeamSignedBuild =
    translatable("AppModel", "Encrypted activity is available in a stable team-signed build.");
inline constexpr const char* activityNeedsSecureKeyStorage =
    translatable("AppModel", "Encrypted activity requires secure key storage, which is unavailable on this computer.");
inline constexpr const char* verificationWarning = translatable(
    "AppModel", "Encrypted activity must be unlocked and fully verified before protected operations continue.");
// The person asked to see the history: that comes first. Whether anything is older than 90
// days is known only once the prompt has been answered and the log opened, so the removal is
// said as what happens to such entries, if there are any, not as the request itself.
inline constexpr const char* unlockReason =
    translatable("AppModel",
                 "show the activity history; any entries older than 90 days are removed from it for good as it "
                 "opens");
inline constexpr const char* authenticationNotCompleted =
    translatable("AppModel", "Device-owner authentication was not completed.");
// With the system's own message for %1.
inline constexpr const char* authenticationError =
    translatable("AppModel", "The system could not complete device-owner authentication: %1");

inline constexpr const char* anotherOperationInProgress =
    translatable("AppModel", "Another protected operation is in progress.");
inline constexpr const char* teamSignedBuildRequired =
    translatable("AppModel", "A stable team-signed build is required for protected operations.");
inline constexpr const char* activityStillPreparing =
    translatable("AppModel", "Encrypted activity is still preparing. Try again in a moment.");
inline constexpr const char* unlockActivityFirst =
    translatable("AppModel", "Unlock Activity and verify the complete history before another protected operation.");
inline constexpr const char* operationPausedUnrecorded =
    translatable("AppModel", "The protected operation was paused because encrypted activity could not be recorded.");
// A variable change whose names or folders the activity log does not accept: refused
// before any prompt, since it could never be recorded.
inline constexpr const char* changeNotRecordable = translatable(
    "AppModel", "The change was not made because its name or folders cannot be recorded in encrypted activity.");
inline constexpr const char* finalRecordNotCommitted = translatable(
    "AppModel", "The operation completed, but its final encrypted activity record could not be committed.");

inline constexpr const char* secureKeyStorageUnavailable = translatable("AppModel", "Secure key storage unavailable");
inline constexpr const char* protectedVariablesNeedAttention =
    translatable("AppModel", "Protected variables need attention");
// A data folder others may change: the cause of whatever could not be read through it, short
// enough for the window's status at its default width; the page says which folder and what to do.
inline constexpr const char* dataFolderPermissionsUnsafe =
    translatable("AppModel", "Data folder permissions are unsafe");
inline constexpr const char* olderSameNameVariables = translatable(
    "AppModel", "Older same-name variables need review. Deactivate or delete alternatives until only one is active.");
inline constexpr const char* signedToolsDoNotMatch =
    translatable("AppModel", "Signed command tools do not match this app");
inline constexpr const char* approvedTerminalsNeedAttention =
    translatable("AppModel", "Approved terminals need attention");

inline constexpr const char* notReadyForRelease = "Protected variables are not ready for release.";
inline constexpr const char* helperSignatureMismatch = "The command-line helper signature did not match this app.";
inline constexpr const char* protocolOutOfDate =
    "The shell integration protocol is out of date. Reinstall Shell Integration.";
inline constexpr const char* agentReady = "Hushwarden agent is ready.";
inline constexpr const char* releaseBusy = "Another protected operation is already in progress.";
// Said after releaseBusy when what holds the gate did not describe itself.
inline constexpr const char* releaseBusyInWindow =
    "It is a change made in Hushwarden's window or asked with hush-warden: finish or cancel it there.";
// Said last to a shell refused while the gate was held: a refused shell does not ask again by
// itself, so it is told what asks again.
inline constexpr const char* releaseBusyAtStart =
    "This shell received no protected variables: once that is done, open a new terminal to receive them.";
inline constexpr const char* releaseBusyAtFolder =
    "This shell received none of this folder's variables: once that is done, leave the folder and come "
    "back to receive them.";
// The refusal of a release whose shell went away before it was answered; nobody reads it.
inline constexpr const char* releaseShellGone = "The shell went away before its release was answered.";
inline constexpr const char* approvedTerminalsUnverifiedPrefix = "Approved terminals could not be verified: ";
inline constexpr const char* malformedSelector = "The directory selector was malformed.";
inline constexpr const char* releaseNeedsVerification =
    "Encrypted activity must be unlocked and fully verified before another release.";
inline constexpr const char* releaseNotRecorded =
    "Encrypted activity could not be recorded, so no protected values were released.";
inline constexpr const char* releaseNotRecordedWarning =
    translatable("AppModel", "Protected values were not released because encrypted activity could not be recorded.");
inline constexpr const char* deliveryCheckFailed =
    "Release protection changed or the session locked before delivery. No values were released.";

inline constexpr const char* storingNeedsTeamSignedBuild =
    translatable("AppModel", "A stable team-signed build is required before storing secrets.");
inline constexpr const char* changingNeedsTeamSignedBuild =
    translatable("AppModel", "A stable team-signed build is required before changing protected variables.");
inline constexpr const char* viewingNeedsTeamSignedBuild =
    translatable("AppModel", "A stable team-signed build is required before viewing protected values.");
inline constexpr const char* variableChangedCloseEditor =
    translatable("AppModel", "This variable changed. Close the editor and try again.");
inline constexpr const char* variableChangedRefresh =
    translatable("AppModel", "This variable changed. Refresh the list and try again.");
inline constexpr const char* variablesChangedRefresh =
    translatable("AppModel", "These variables changed. Refresh the list and try again.");
inline constexpr const char* unlockBeforeReveal =
    translatable("AppModel", "Unlock Activity and verify the complete history before viewing a protected value.");
inline constexpr const char* revealNotRecorded =
    translatable("AppModel", "The value could not be shown because Activity recording failed.");
inline constexpr const char* releaseProtectionNeedsVariables =
    translatable("AppModel", "Release protection can be changed only after protected variables are available.");
inline constexpr const char* activityNotReadyForChange =
    translatable("AppModel", "Encrypted Activity is not ready for a protected change.");
//: Short description attached to a memory-only variable produced by a development import simulation.
inline constexpr const char* importedPreviewNote = translatable("AppModel", "Imported preview");
inline constexpr const char* shellIntegrationNeedsSameTeam =
    translatable("AppModel",
                 "Shell integration requires the application and its helper signed with the same Hushwarden team key.");
inline constexpr const char* shellIntegrationInstalled = translatable("AppModel", "Shell integration installed");
// Installed, all but one .zshenv's block: %1 is the file, %2 why it was left alone (one of
// the reasons below). What is missing without it is said, and what to do.
inline constexpr const char* environmentFileLeftAlone = translatable(
    "AppModel",
    "Shell integration is installed, but %1 was left unchanged because %2. Without Hushwarden's block at its top, "
    "a zsh started with exec in a granted folder (exec zsh, a framework's reload) that reads this file still drops "
    "that folder's variables at the .zshrc block, but lines that run before it and build on them "
    "(PYTHONPATH=\"$PYTHONPATH:...\"), in this file or a file it reads, keep the folder's value in every folder. Make "
    "it a plain file of your own that only you can write and that Hushwarden can replace, then install again.");
inline constexpr const char* environmentFileIsForeignLink =
    translatable("AppModel", "it is a link that leads out of the home folder, and Hushwarden does not follow it");
inline constexpr const char* environmentFileIsLinkToLink =
    translatable("AppModel", "it is a link to another link, and Hushwarden follows one link only");
inline constexpr const char* environmentFileNotOwned = translatable("AppModel", "it belongs to another user");
inline constexpr const char* environmentFileWritableByOthers =
    translatable("AppModel", "others can write to it");
inline constexpr const char* environmentFileHasMoreNames =
    translatable("AppModel", "it has more than one name (a hard link)");
inline constexpr const char* environmentFileNotRegular = translatable("AppModel", "it is not a regular file");
inline constexpr const char* environmentFileFolderUnsafe =
    translatable("AppModel", "its folder is not owned privately by this user");
inline constexpr const char* environmentFileUnreadable =
    translatable("AppModel", "it is not UTF-8 text, or is too large to take the block");
inline constexpr const char* environmentFileNotReplaceable = translatable(
    "AppModel", "it cannot be replaced (it is immutable, or a file mounted over its name, or its folder refused)");
inline constexpr const char* environmentFileFolderTakesNoNewFile = translatable(
    "AppModel", "the folder it is in takes no new file (read-only or immutable), so it cannot be replaced");
inline constexpr const char* environmentFileIsZshrc =
    translatable("AppModel", "it is the same file as the .zshrc, so zsh runs its text as both");
inline constexpr const char* openAtLoginNeedsTeamSignedBuild =
    translatable("AppModel", "Open at Login is available in a stable team-signed copy.");
// With the desktop's own message for %1.
inline constexpr const char* openAtLoginNotChanged = translatable("AppModel", "Open at Login could not be changed. %1");
inline constexpr const char* openAtLoginNotEnabled =
    translatable("AppModel", "The desktop did not enable Open at Login. Try again.");
inline constexpr const char* terminalChangedDuringReview = translatable(
    "AppModel",
    "The selected terminal changed while you were reviewing it. Review its current identity before approval.");

inline constexpr const char* addReason = translatable("AppModel", "add this protected environment variable");
inline constexpr const char* replaceReason = translatable("AppModel", "replace this protected environment variable");
inline constexpr const char* deleteReason =
    translatable("AppModel", "permanently delete this protected environment variable");
inline constexpr const char* importReason = translatable("AppModel",
                                                         "import protected environment variables from the selected "
                                                         "folder and permanently delete the plaintext source files");
inline constexpr const char* allowWhileUnlockedReason =
    translatable("AppModel", "allow approved shells to receive protected values while this session is unlocked");
inline constexpr const char* requireConfirmationReason =
    translatable("AppModel", "require confirmation before approved shells receive protected values");
}  // namespace AppModelTexts

}  // namespace hushwarden
