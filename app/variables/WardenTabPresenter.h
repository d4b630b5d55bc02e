#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <QtGlobal>
#include <QTimer>

#include "app/components/KitRoles.h"
#include "app/folders/DotEnvImporter.h"
#include "app/modelrules/AppModelState.h"
#include "app/ports/UserPreferences.h"
#include "app/variables/VariableList.h"
#include "app/variables/VariablesPageModel.h"
#include "app/work/BackgroundWork.h"
#include "core/ipc/FolderWorker.h"
#include "core/model/Date.h"
#include "core/model/Unicode.h"
#include "platform/files/FolderEntryWatch.h"

class QSocketNotifier;

// The variables page without widgets: its state, the rules that enable its commands, and
// every text it shows. The widgets of the page only draw what this says and forward the
// user's choices to it.
namespace hushwarden {

// The sections of the management window the banners lead to.
enum class VariablesNavigation { activity, terminals, settings };

enum class BannerKind {
    openDataFolder,
    activityWarning,
    compatibility,
    terminalApprovals,
    helperMismatch,
    shellIntegration,
    agentFailure
};

struct StatusBanner {
    BannerKind kind;
    std::string symbol;
    std::string text;                        // shown as plain text
    std::optional<std::string> buttonTitle;  // none for the compatibility banner
    std::string buttonHint;                  // the terminal error for terminal approvals
    std::string buttonObjectName;
    bool isCritical = false;                 // red instead of orange
    double surfaceOpacity = 0.08;
    std::string objectName;                  // on the banner
    std::string textObjectName;              // on the text
    bool selectableText = false;             // a sentence to copy from, by mouse or keyboard
};

enum class OpenAtLoginVariant { approval, failed, offer };

struct OpenAtLoginOffer {
    OpenAtLoginVariant variant;
    std::string title;
    std::string message;
    std::string firstButton;   // secondary
    std::string secondButton;  // primary
};

enum class ListContentKind { table, firstRun, loading, loadFailure, deviceKeyUnavailable, preview };
// The kit's tone of a state panel, named as the presenters use it.
using StateTone = kit::StatePresentationTone;

struct ListContent {
    ListContentKind kind;
    std::string title;
    std::string symbol;
    std::string description;
    StateTone tone = StateTone::neutral;
    std::string objectName;
    // Try Again for a load failure: a reload could read the list. Not for a device key that
    // only a new start opens, nor while a data folder others may change is the cause.
    bool offersRetry = false;
    // The description holds what a person copies (a folder, a command): selectable, by the
    // keyboard too.
    bool selectableDescription = false;
    friend bool operator==(const ListContent&, const ListContent&) = default;
};

struct ToolbarState {
    bool organizeEnabled = false;
    bool importEnabled = false;
    bool addEnabled = false;
    std::string addHelp;
};

enum class ExpirationTone { red, orange, secondary };
struct ExpirationSummary {
    std::string text;
    ExpirationTone tone;
};

// What one variable offers, in the detail panel and in the row's menu.
struct VariableActions {
    bool canEditOrReveal = false;
    bool canToggleActivation = false;
    bool panelReveal = false, panelEdit = false, panelToggle = false, panelDelete = false;
    bool menuReveal = false, menuEdit = false, menuToggle = false, menuDelete = false;
    std::string toggleTitle;  // "Activate" or "Deactivate"
    std::string toggleHelp;   // the paused-store help for an inactive variable, else empty
    std::string editHelp;     // the paused-store help while paused, else empty
};

struct AlertTexts {
    std::string title;
    std::string message;
    bool warns = false;  // something stopped or was left undone: the warning icon, not the information one
};

struct ActivationReplacement {
    SecretMetadata target;
    SecretMetadata active;
};

namespace VariablesTexts {
inline constexpr const char* compatibilityHelp = QT_TRANSLATE_NOOP(
    "VariablesPage",
    "Older same-name variables need review. Deactivate or delete alternatives until only one is active; adding, "
    "importing, editing, and activation stay paused until then.");
inline constexpr const char* footer = QT_TRANSLATE_NOOP(
    "VariablesPage",
    "Only approved local zsh sessions can request protected values. Release protection controls when computer "
    "authentication is required. SSH and nested shells are always blocked.");
inline constexpr const char* inactiveNote = QT_TRANSLATE_NOOP(
    "VariablesPage",
    "This variable stays encrypted and can be activated again. Deactivation stops future releases; shells that "
    "already received the value keep it.");
// The import's failures, shown as the importer's own sentences are: under the model's context.
inline constexpr const char* noSupportedFiles = QT_TRANSLATE_NOOP(
    "AppModel", "Choose a folder containing .env, .env.local, .env.development, or another supported .env.* file.");
inline constexpr const char* folderUnreadable = QT_TRANSLATE_NOOP("AppModel", "The selected folder could not be read.");
}  // namespace VariablesTexts

// The rules of one variable's status and actions, shared by the row and the panel.
struct VariableConditions {
    bool isTeamSigned = false;
    bool isOperationInProgress = false;
    bool storePaused = false;  // same-name alternatives need review
    bool secureKeyStorageAvailable = true;
};
VariableActions variableActions(const SecretMetadata& secret, const VariableConditions& conditions);
std::string variableStatusText(const SecretMetadata& secret, const std::optional<ExpirationSummary>& expiration);
// The Status column's word for a release state.
std::string releaseStateText(ReleaseState state);
// For a stored variable whose name the rule refuses: that it is never released and why, in
// the words of the reading that refuses it, and what to do. Nothing for a name it accepts.
std::optional<std::string> refusedNameText(const SecretMetadata& secret);
std::optional<ExpirationSummary> expirationSummary(const SecretMetadata& secret, Date now,
                                                   const unicode::Calendar& calendar);
// "Dec 13, 2026 at 1:20 AM" style texts in the user's locale.
std::string abbreviatedDateTime(Date date);
std::string longDateTime(Date date);

AlertTexts deleteConfirmationTexts(const std::optional<SecretMetadata>& pending);
AlertTexts activationReplacementTexts(const ActivationReplacement& replacement);
// Folders are shown against `homeDirectory` ("~/shop").
AlertTexts importResultTexts(const std::optional<DotEnvImportResult>& result, std::string_view homeDirectory);

class WardenTabPresenter final : public QObject {
    Q_OBJECT

public:
    // Builds the import plan for a chosen folder; runs on a worker thread.
    using PlanBuilder = std::function<DotEnvImportPlan(const std::string& folderPath)>;

    // `preferences` may be absent (nothing is remembered).
    WardenTabPresenter(VariablesPageModel& model, UserPreferences* preferences, QObject* parent = nullptr);
    ~WardenTabPresenter() override;

    [[nodiscard]] VariablesPageModel& model() const noexcept { return model_; }

    // ---- Derived, on every redraw ----
    [[nodiscard]] ToolbarState toolbar() const;
    // Neither banners nor the offer while a variable's details show.
    [[nodiscard]] std::vector<StatusBanner> banners() const;
    [[nodiscard]] std::optional<OpenAtLoginOffer> openAtLoginOffer() const;
    [[nodiscard]] ListContent listContent() const;
    [[nodiscard]] std::vector<SecretMetadata> filteredSecrets() const;
    [[nodiscard]] std::vector<VariableGroup> variableGroups() const;
    [[nodiscard]] std::optional<SecretMetadata> selectedSecret() const;
    [[nodiscard]] VariableActions actions(const SecretMetadata& secret) const;
    [[nodiscard]] std::optional<ExpirationSummary> expirationSummary(const SecretMetadata& secret) const;
    [[nodiscard]] std::string availability(const SecretMetadata& secret) const;

    // ---- Folders that do not ask for a variable ----
    // Why a folder of a variable releases it to no shell, judged as the agent judges a
    // shell's folder (ChosenFolders).
    using FolderStanding = ChosenFolders::Standing;
    using FolderFinding = ChosenFolders::Finding;
    // Such folders of a variable, with why. Runs on a worker thread.
    using SelectorReader = std::function<std::vector<FolderFinding>(const std::string& name,
                                                                     const std::vector<ScopedDirectory>& folders)>;
    // A reader set here runs on the file pool; the page's own asks the folder workers where a
    // worker program is set (FolderWorkers), each folder within folderAnswerLimit.
    void setSelectorReader(SelectorReader reader) {
        selectorReader_ = std::move(reader);
        ownSelectorReader_ = false;
    }
    // The page's own reader, for a stand-in that waits before it reads.
    [[nodiscard]] static std::vector<FolderFinding> readSelectorFolders(const std::string& name,
                                                                        const std::vector<ScopedDirectory>& folders);
    // Reads the folders of every folder-limited variable again, off the main thread: the
    // list changed, the page came into view, an import or a folder setup ended (each may have
    // written a .env.warden), or a watched .env.warden changed. The marks follow.
    void checkSelectorFiles();
    // While the page is shown: reads the folders now, and again whenever the .env.warden of
    // one of them may have changed (created, written, replaced by an editor's rename, removed,
    // its mode changed, or the folder came to its path or left it), so that a file edited by
    // hand shows within a moment. The kernel tells of a change: nothing runs while nothing
    // changes. Each reading watches the folders of the list it read, and only those.
    void startFollowingSelectorFiles();
    void stopFollowingSelectorFiles();
    // An editor's save is several changes in a row: the folders are read once they settle.
    static constexpr std::chrono::milliseconds selectorSettleDelay{200};
    // Where the kernel's limits leave a folder unwatched, the page reads the folders again
    // this often while shown, so that its marks still follow, only more slowly.
    static constexpr std::chrono::seconds selectorPollInterval{5};
    // At most that many kernel watches, as when the kernel's own limit is near.
    void setSelectorWatchLimit(std::size_t limit) { selectorWatchLimit_ = limit; }
    // A folder whose reading has not come back within this time does not answer, as one on a
    // network share after a network change or on a hard NFS mount may never again: the page
    // says so, reads the other folders without it, and starts no reading or watch for it
    // until the one waiting there has come back.
    static constexpr std::chrono::milliseconds folderAnswerLimit = FolderWorkers::answerBound;
    // Its folders whose .env.warden does not list it, as the page shows paths ("~/..."), in
    // the variable's order.
    [[nodiscard]] std::vector<std::string> foldersNotListing(const SecretMetadata& secret) const;
    // Its folders no longer at their path (moved, replaced or gone), the same way.
    [[nodiscard]] std::vector<std::string> foldersAway(const SecretMetadata& secret) const;
    // The variable's folders that do not answer, the same way.
    [[nodiscard]] std::vector<std::string> foldersNotAnswering(const SecretMetadata& secret) const;
    // Its folders the latest reading could not look into at all (no process could be started,
    // the one started broke, or too many looks wait in shares that stopped answering), the same
    // way: they say nothing either way until a later reading looks into them.
    [[nodiscard]] std::vector<std::string> foldersNotLookedInto(const SecretMetadata& secret) const;
    // What the details say of the folders above whose .env.warden could not be read: one
    // sentence for each, naming why, so that the person knows what to do about it.
    [[nodiscard]] std::vector<std::string> unreadFolderTexts(const SecretMetadata& secret) const;
    // The row's mark for a variable some folder does not ask for or does not answer, or nothing.
    [[nodiscard]] std::optional<std::string> selectorMark(const SecretMetadata& secret) const;
    // What its Status says: inactive; or active but received by no shell, because no folder
    // of its is still at its path (replaced before gone) or lists it; or active.
    [[nodiscard]] ReleaseState releaseState(const SecretMetadata& secret) const;
    // What the details say of it: one sentence for each folder that does not list it.
    [[nodiscard]] std::vector<std::string> selectorGapTexts(const SecretMetadata& secret) const;
    // And one for each folder no longer at its path, with the way forward.
    [[nodiscard]] std::vector<std::string> folderAwayTexts(const SecretMetadata& secret) const;
    // All the details say that the page's readings of its folders decide: the Status and
    // each sentence above. The details shown follow the row when this changes.
    struct FolderFacts {
        ReleaseState state = ReleaseState::active;
        std::vector<std::string> away, unread, notListing;
        friend bool operator==(const FolderFacts&, const FolderFacts&) = default;
    };
    [[nodiscard]] FolderFacts folderFacts(const SecretMetadata& secret) const {
        return {releaseState(secret), folderAwayTexts(secret), unreadFolderTexts(secret), selectorGapTexts(secret)};
    }
    // Offers the folder setup of a variable with such folders (folderSetupRequested); a
    // variable without any is left alone.
    void requestFolderSetup(const SecretMetadata& secret);
    [[nodiscard]] bool addFirstVariableEnabled() const { return model_.canEditSecrets(); }

    // ---- Page state ----
    [[nodiscard]] const std::string& searchText() const noexcept { return searchText_; }
    void setSearchText(std::string text);
    [[nodiscard]] VariableGrouping grouping() const noexcept { return grouping_; }
    void setGrouping(VariableGrouping grouping);
    [[nodiscard]] VariableSorting sorting() const noexcept { return sorting_; }
    void setSorting(VariableSorting sorting);
    [[nodiscard]] const std::optional<Uuid>& selectedSecretID() const noexcept { return selectedSecretID_; }
    void toggleSelection(const SecretMetadata& secret);
    void clearSelection();
    [[nodiscard]] Date expirationReferenceDate() const noexcept { return expirationReferenceDate_; }
    // The page clock: "now" for the expiration labels, moved on every 60 seconds while
    // the page is shown.
    void startClock();
    void stopClock();
    void tickClock();

    [[nodiscard]] bool showingAddSecret() const noexcept { return showingAddSecret_; }
    void setShowingAddSecret(bool showing);
    // An add request of the window: opens the add sheet once.
    void answerAddRequest(bool& requestsAddVariable);
    [[nodiscard]] const std::optional<SecretMetadata>& editingSecret() const noexcept { return editingSecret_; }
    void setEditingSecret(std::optional<SecretMetadata> secret);

    // ---- Actions of a variable ----
    void requestActivationChange(const SecretMetadata& secret, bool wanted);
    void revealValue(const SecretMetadata& secret);
    [[nodiscard]] const std::optional<RevealedSecretValue>& revealedSecretValue() const noexcept {
        return revealedSecretValue_;
    }
    // Drops the revealed value: the sheet closed, the window went inactive or the page left.
    void dropRevealedValue();

    [[nodiscard]] const std::optional<SecretMetadata>& pendingDeletion() const noexcept { return pendingDeletion_; }
    void setPendingDeletion(std::optional<SecretMetadata> secret);
    void confirmDeletion();
    [[nodiscard]] const std::optional<ActivationReplacement>& pendingActivationReplacement() const noexcept {
        return pendingActivationReplacement_;
    }
    void confirmActivationReplacement();
    void cancelActivationReplacement();

    // ---- Banners and the offer ----
    void retryLoad();
    void retryAgent() { model_.startLocalAgent(); }
    void openAtLoginFirstButton();
    void openAtLoginSecondButton();

    // ---- Dotenv import ----
    void setPlanBuilder(PlanBuilder builder) { planBuilder_ = std::move(builder); }
    // Starts building the plan of the chosen folder off the main thread. Only the folder
    // chosen last may show its plan or its error; an earlier one that finishes later is
    // dropped.
    void importFolder(std::string folderPath);
    [[nodiscard]] bool isBuildingImportPlan() const noexcept { return buildingGeneration_.has_value(); }
    // A folder whose plan has not come back within folderAnswerLimit, as the page shows paths
    // ("~/..."): the page says it waits on it, with a Cancel. Nothing otherwise.
    [[nodiscard]] const std::optional<std::string>& importWaitFolder() const noexcept { return importWaitFolder_; }
    [[nodiscard]] AlertTexts importWaitTexts() const;
    // The same words for any folder the import waits on, shown as the page shows paths: the
    // folder picker's check of a chosen folder says them too.
    [[nodiscard]] static AlertTexts folderWaitTexts(const std::string& shownFolder);
    // Stops waiting for the plan being built: it is dropped whenever it comes back, and
    // Import .env is offered again. The reading itself may wait on in the kernel; nothing
    // waits for it, the program's end included.
    void cancelImportPlanning();
    [[nodiscard]] const std::optional<DotEnvImportPlan>& dotEnvImportPlan() const noexcept { return dotEnvImportPlan_; }
    void cancelImportReview();
    // The review's confirmation: closes the review and runs the import.
    void importReviewedPlan();
    [[nodiscard]] const std::optional<std::string>& dotEnvImportError() const noexcept { return dotEnvImportError_; }
    void clearImportError();
    [[nodiscard]] AlertTexts importErrorTexts() const;
    [[nodiscard]] const std::optional<DotEnvImportResult>& dotEnvImportResult() const noexcept {
        return dotEnvImportResult_;
    }
    void clearImportResult();

    void setNow(std::function<Date()> now) { now_ = std::move(now); }
    void setHomeDirectory(std::string home) { home_ = std::move(home); }
    // The home folder paths are shown against ("~/shop").
    [[nodiscard]] const std::string& homeDirectory() const noexcept { return home_; }

signals:
    // After a page state or a model value other than the list changed: the page redraws.
    void stateChanged();
    // After the variables, the search, the grouping, the sorting, the selection or the
    // clock changed: the list, the toolbar and the detail panel follow.
    void listChanged();
    void navigate(VariablesNavigation section);
    // The person asked for the folder setup of a variable whose folders do not all list it.
    void folderSetupRequested(const std::string& name, const std::vector<ScopedDirectory>& directories);

private:
    void setExpirationReference();
    void onSecretsChanged();
    // Waits on the watch armed by the latest reading, in place of the one before.
    void followSelectorWatch(FolderEntryWatch watch);
    // Which folders readings have been waiting on for longer than folderAnswerLimit; reads
    // the others again when the latest reading is one of those waiting.
    void checkFolderAnswers();
    void finishImportPlan(std::uint64_t generation, std::shared_ptr<std::optional<DotEnvImportPlan>> plan,
                          std::string error);
    [[nodiscard]] VariableListRules rules() const;
    // Whether the content area, not a banner, says why a data folder is not used.
    [[nodiscard]] bool contentNamesOpenDataFolder() const;

    VariablesPageModel& model_;
    UserPreferences* preferences_;
    unicode::LocalizedCollator collator_;
    std::string home_;
    std::function<Date()> now_ = [] { return Date::now(); };
    PlanBuilder planBuilder_;
    SelectorReader selectorReader_;
    // Each variable's folders that release it to no shell, and why, as last read.
    std::map<Uuid, std::vector<FolderFinding>> selectorGaps_;
    // The folders, with why, of one standing.
    [[nodiscard]] std::vector<FolderFinding> findings(const SecretMetadata& secret,
                                                      std::initializer_list<FolderStanding> standings) const;
    std::uint64_t selectorGeneration_ = 0;
    // The folder each reading on the pool is in now, and since when; shared with the readings.
    struct SelectorTouches;
    std::shared_ptr<SelectorTouches> selectorTouches_;
    // Cleared when a later reading takes the latest one's place: that one stops at its next
    // folder, wherever it waits now.
    std::shared_ptr<std::atomic<bool>> selectorWanted_;
    // The latest reading's watch while that reading is on the pool, shared with it.
    struct SelectorArm;
    std::shared_ptr<SelectorArm> selectorArm_;
    // The readings that were in a folder the latest reading passed over: when one of them
    // comes back, the folders are read again.
    std::set<std::uint64_t> selectorHolders_;
    // The canonical paths of the folders that do not answer.
    std::set<std::string> unansweredFolders_;
    // The folders whose worker did not answer in the latest reading, until one answers.
    std::set<std::string> silentFolders_;
    // The folders the latest reading's look was refused for, by its cause (never answered
    // nor notAnswering): each is said apart, since what the person can do differs.
    std::map<std::string, FolderWorkerClient::Outcome> refusedLooks_;
    bool ownSelectorReader_ = true;
    QTimer selectorAnswerCheck_;
    bool followingSelectorFiles_ = false;
    FolderEntryWatch selectorWatch_;
    // After the watch: it stops waiting on the descriptor before the descriptor closes.
    std::unique_ptr<QSocketNotifier> selectorWake_;
    QTimer selectorSettle_;
    QTimer selectorPoll_;
    std::size_t selectorWatchLimit_ = SIZE_MAX;

    std::string searchText_;
    VariableGrouping grouping_;
    VariableSorting sorting_;
    std::optional<Uuid> selectedSecretID_;
    std::vector<Uuid> secretIDs_;
    Date expirationReferenceDate_;
    QTimer clock_;
    bool clockRunning_ = false;
    bool showingAddSecret_ = false;
    std::optional<SecretMetadata> editingSecret_;
    std::optional<SecretMetadata> pendingDeletion_;
    std::optional<ActivationReplacement> pendingActivationReplacement_;
    std::optional<RevealedSecretValue> revealedSecretValue_;
    std::uint64_t importGeneration_ = 0;
    std::optional<std::uint64_t> buildingGeneration_;
    std::string buildingFolder_;
    QTimer importWaitCheck_;
    std::optional<std::string> importWaitFolder_;
    std::optional<DotEnvImportPlan> dotEnvImportPlan_;
    std::optional<std::string> dotEnvImportError_;
    std::optional<DotEnvImportResult> dotEnvImportResult_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    BackgroundWork background_;  // last: closed first, so a late plan finds no half-gone presenter
};

}  // namespace hushwarden
