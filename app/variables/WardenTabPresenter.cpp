#include "app/variables/WardenTabPresenter.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <exception>
#include <tuple>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QLocale>
#include <QPointer>
#include <QSocketNotifier>

#include "app/folders/DotEnvImportError.h"
#include "app/variables/SheetPresenters.h"
#include "app/translations/Translate.h"
#include "app/work/WorkerPool.h"
#include "core/model/ActivationRules.h"
#include "core/model/EnvironmentVariableName.h"
#include "core/model/ExpirationSchedule.h"
#include "core/model/HushwardenPaths.h"
#include "core/model/MetadataRules.h"
#include "core/model/NameRefusalReason.h"
#include "core/ipc/FolderWorker.h"
#include "core/ipc/SelectorFile.h"
#include "platform/files/FolderLookup.h"

namespace hushwarden {

namespace {

constexpr const char* groupingKey = "variables.grouping";
constexpr const char* sortingKey = "variables.sorting";

// The locale's short time without seconds ("5:00 AM", "17:00").
QString shortTime(const QLocale& locale, const QTime& time) {
    QString pattern = locale.timeFormat(QLocale::ShortFormat);
    pattern.remove(QStringLiteral(":ss"));
    return locale.toString(time, pattern);
}

QDateTime toQDateTime(Date date) {
    return QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(date.secondsSince1970() * 1000.0));
}

std::string currentHome() {
    try {
        return HushwardenPaths::homeDirectory();
    } catch (...) {
        return "/";
    }
}

// The page's texts are looked up under the page's context, as its fixed texts are; counts
// are plain ints, since lupdate reads no template argument list inside a call.
std::string dateAtTime(const QString& date, const QString& time) {
    //: A date, then a time of day: "Dec 13, 2026 at 1:20 AM".
    return fill(QCoreApplication::translate("VariablesPage", "%1 at %2"), date, time);
}

}  // namespace

std::string abbreviatedDateTime(Date date) {
    const QDateTime when = toQDateTime(date);
    const QLocale locale;
    return dateAtTime(locale.toString(when.date(), QStringLiteral("MMM d, yyyy")), shortTime(locale, when.time()));
}

std::string longDateTime(Date date) {
    const QDateTime when = toQDateTime(date);
    const QLocale locale;
    return dateAtTime(locale.toString(when.date(), QStringLiteral("MMMM d, yyyy")), shortTime(locale, when.time()));
}

std::optional<ExpirationSummary> expirationSummary(const SecretMetadata& secret, Date now,
                                                   const unicode::Calendar& calendar) {
    if (!secret.expiresAt) return std::nullopt;
    const auto status = SecretExpirationPolicy::status(*secret.expiresAt, now, calendar);
    switch (status.kind()) {
        case SecretExpirationStatus::Kind::expired:
            return ExpirationSummary{fill(QCoreApplication::translate("VariablesPage", "Expired %1"),
                                          abbreviatedDateTime(*secret.expiresAt)),
                                     ExpirationTone::red};
        case SecretExpirationStatus::Kind::expiresToday:
            return ExpirationSummary{translate("VariablesPage", "Expires today"), ExpirationTone::orange};
        case SecretExpirationStatus::Kind::expiresSoon: {
            const int days = status.daysRemaining();
            return ExpirationSummary{translate("VariablesPage", "Expires in %n days", nullptr, days),
                                     ExpirationTone::orange};
        }
        case SecretExpirationStatus::Kind::scheduled:
            return ExpirationSummary{fill(QCoreApplication::translate("VariablesPage", "Expires %1"),
                                          abbreviatedDateTime(*secret.expiresAt)),
                                     ExpirationTone::secondary};
    }
    return std::nullopt;
}

std::string variableStatusText(const SecretMetadata& secret, const std::optional<ExpirationSummary>& expiration) {
    std::string status;
    if (!secret.isActive) {
        //: Status: A protected variable excluded from future shell releases.
        status = translate("VariablesPage", "Inactive — not released");
    } else if (!EnvironmentVariableName::isValid(secret.name)) {
        status = EnvironmentVariableName::matchesSyntax(secret.name)
                     //: Status: a stored name the rule refuses, then why ("zsh ... reads it as a setting").
                     ? fill(QCoreApplication::translate("VariablesPage", "Unsupported zsh name: %1"),
                            nameRefusalReasonText(secret.name, modelSentence))
                     : translate("VariablesPage", "Unsupported zsh name");
    } else if (secret.isLegacy) {
        status = translate("VariablesPage", "Legacy — add again to migrate");
    } else {
        //: Adjective: Variable release status.
        status = translate("VariablesPage", "Active");
    }
    if (!expiration) return status;
    //: A variable's status, then its expiration: "Active. Expires today".
    return fill(QCoreApplication::translate("VariablesPage", "%1. %2"), status, expiration->text);
}

std::string releaseStateText(ReleaseState state) {
    switch (state) {
        case ReleaseState::active:
            //: Adjective: Variable release status.
            return translate("VariablesPage", "Active");
        case ReleaseState::inactive:
            //: Adjective: Variable release status.
            return translate("VariablesPage", "Inactive");
        case ReleaseState::notListed:
            //: Status: an active folder variable that no folder's .env.warden lists, so that no shell there receives it.
            return translate("VariablesPage", "Not listed");
        case ReleaseState::folderReplaced:
            //: Status: an active folder variable whose folder was made again or replaced at its path; no shell there receives it.
            return translate("VariablesPage", "Replaced");
        case ReleaseState::folderMoved:
            //: Status: an active folder variable whose chosen path leads, through a link, to the folder chosen, now at another path; no shell receives it.
            return translate("VariablesPage", "Moved");
        case ReleaseState::folderGone:
            //: Status: an active folder variable whose folder is no longer at its path (moved away or deleted); no shell receives it.
            return translate("VariablesPage", "Folder gone");
    }
    return {};
}

std::optional<std::string> refusedNameText(const SecretMetadata& secret) {
    if (EnvironmentVariableName::isValid(secret.name)) return std::nullopt;
    const std::string reason = nameRefusalReasonText(secret.name, modelSentence);
    // Only a well-formed name is repeated: it is ASCII letters, digits and underscores.
    if (!EnvironmentVariableName::matchesSyntax(secret.name)) {
        return fill(QCoreApplication::translate("VariablesPage", "This name is never released: %1. Delete it and add "
                                                                 "its value again under another name."),
                    reason);
    }
    return fill(QCoreApplication::translate(
                    "VariablesPage", "%1 is never released: %2. Delete it and add its value again under another name."),
                secret.name, reason);
}

VariableActions variableActions(const SecretMetadata& secret, const VariableConditions& c) {
    const bool L = secret.isLegacy;
    const bool N = EnvironmentVariableName::isValid(secret.name);
    const bool A = secret.isActive;
    const bool S = c.secureKeyStorageAvailable;
    const bool T = c.isTeamSigned;
    const bool B = c.isOperationInProgress;
    const bool C = c.storePaused;
    VariableActions actions;
    actions.canEditOrReveal = !L && N && S && T && !C;
    actions.canToggleActivation = !L && N && ((S && T) || !T) && (A || !C);
    actions.panelReveal = actions.canEditOrReveal && !B;
    actions.panelEdit = actions.canEditOrReveal && !B;
    actions.panelToggle = actions.canToggleActivation && !B;
    actions.panelDelete = S && T && !B;
    actions.menuReveal = !L && N && S && T && !B;
    actions.menuEdit = !L && N && S && T && !B && !C;
    actions.menuToggle = !L && N && !B && !(C && !A);
    actions.menuDelete = S && T && !B;
    if (A) {
        //: Verb: Stop a variable from being released to future shell requests.
        actions.toggleTitle = translate("VariablesPage", "Deactivate");
    } else {
        //: Verb: Allow a variable to be released to future shell requests.
        actions.toggleTitle = translate("VariablesPage", "Activate");
    }
    if (!A && C) actions.toggleHelp = VariablesTexts::compatibilityHelp;
    if (C) actions.editHelp = VariablesTexts::compatibilityHelp;
    return actions;
}

AlertTexts deleteConfirmationTexts(const std::optional<SecretMetadata>& pending) {
    const std::string shortMessage = translate("VariablesPage", "This value cannot be recovered from secure key storage.");
    if (!pending) return {translate("VariablesPage", "Delete this variable?"), shortMessage};
    const int folders = static_cast<int>(pending->accessPolicy.directories().size());
    if (folders < 2) return {fill(QCoreApplication::translate("VariablesPage", "Delete %1?"), pending->name), shortMessage};
    return {fill(QCoreApplication::translate("VariablesPage", "Delete %1 from all %n folders?", nullptr, folders),
                 pending->name),
            translate("VariablesPage",
                      "This removes the stored value and its access from all %n exact folders. It cannot be recovered "
                      "from secure key storage.",
                      nullptr, folders)};
}

AlertTexts activationReplacementTexts(const ActivationReplacement& replacement) {
    AlertTexts texts{fill(QCoreApplication::translate("VariablesPage", "Activate %1?"), replacement.target.name), {}};
    if (replacement.active.note && !replacement.active.note->empty()) {
        texts.message = fill(QCoreApplication::translate("VariablesPage",
                                                         "This will deactivate the currently active %1 described as "
                                                         "“%2” and activate this one for future releases."),
                             replacement.active.name, *replacement.active.note);
    } else {
        texts.message = fill(QCoreApplication::translate("VariablesPage",
                                                         "This will deactivate the other active %1 and activate this "
                                                         "one for future releases."),
                             replacement.active.name);
    }
    return texts;
}

AlertTexts importResultTexts(const std::optional<DotEnvImportResult>& result, std::string_view homeDirectory) {
    if (!result) return {};
    const int count = static_cast<int>(result->importedCount);
    switch (result->kind) {
        case DotEnvImportResult::Kind::previewed:
            //: Status: A development environment import simulation completed.
            return {translate("VariablesPage", "Preview updated"),
                    //: Sentence: Result of a development environment import simulation. The argument is the number of memory-only variables added.
                    translate("VariablesPage",
                              "%n variables were added to this running preview. The source files and .env.warden were "
                              "not changed.",
                              nullptr, count)};
        case DotEnvImportResult::Kind::completed:
            return {translate("VariablesPage", "Import complete"),
                    translate("VariablesPage",
                              "%n variables are protected. The plaintext source files were deleted and .env.warden is "
                              "ready.",
                              nullptr, count)};
        case DotEnvImportResult::Kind::protectedButCleanupIncomplete:
            return {translate("VariablesPage", "Import needs review"),
                    fill(QCoreApplication::translate(
                             "VariablesPage",
                             "%n protected variables were saved, but plaintext cleanup was not completed. %1", nullptr,
                             count),
                         modelText(result->message)),
                    /*warns=*/true};
        case DotEnvImportResult::Kind::failed: {
            // Stopped on names active elsewhere: each is named with where, and what the advice
            // costs, rather than the model's sentence, which names neither.
            std::string why;
            for (const auto& active : result->activeElsewhere) {
                why += activeElsewhereSentence(active.name, active.availability, homeDirectory) + " " +
                       deactivationConsequence(active.name, active.availability, homeDirectory) + " ";
            }
            // A reason that already says nothing was deleted (a refused name, a folder that did
            // not answer) is said alone: the alert says it once.
            if (why.empty() && result->message.find("nothing was imported or deleted") != std::string::npos) {
                return {translate("VariablesPage", "Import stopped"), modelText(result->message).toStdString(),
                        /*warns=*/true};
            }
            why = why.empty() ? modelText(result->message).toStdString() : why + oneActiveNameAdvice();
            return {translate("VariablesPage", "Import stopped"),
                    fill(QCoreApplication::translate("VariablesPage", "No source files were deleted. %1"), why),
                    /*warns=*/true};
        }
    }
    return {};
}

namespace {

using FolderStanding = WardenTabPresenter::FolderStanding;

// The folders no shell would receive the variable in, and why.
std::vector<WardenTabPresenter::FolderFinding> foldersWithoutName(const std::string& name,
                                                                  const std::vector<ScopedDirectory>& folders) {
    return ChosenFolders::read(name, folders);
}

}  // namespace

std::vector<WardenTabPresenter::FolderFinding> WardenTabPresenter::readSelectorFolders(
    const std::string& name, const std::vector<ScopedDirectory>& folders) {
    return foldersWithoutName(name, folders);
}

WardenTabPresenter::WardenTabPresenter(VariablesPageModel& model, UserPreferences* preferences, QObject* parent)
    : QObject(parent),
      model_(model),
      preferences_(preferences),
      home_(currentHome()),
      planBuilder_([](const std::string& folder) { return DotEnvImporter::plan(folder); }),
      selectorReader_(foldersWithoutName),
      selectorTouches_(std::make_shared<SelectorTouches>()),
      grouping_(VariableListTexts::groupingFromRaw(preferences ? preferences->string(groupingKey) : std::nullopt)),
      sorting_(VariableListTexts::sortingFromRaw(preferences ? preferences->string(sortingKey) : std::nullopt)),
      expirationReferenceDate_(Date::now()) {
    for (const auto& secret : model_.secrets()) secretIDs_.push_back(secret.id);
    clock_.setSingleShot(true);
    connect(&clock_, &QTimer::timeout, this, &WardenTabPresenter::tickClock);
    selectorSettle_.setSingleShot(true);
    selectorSettle_.setInterval(selectorSettleDelay);
    connect(&selectorSettle_, &QTimer::timeout, this, &WardenTabPresenter::checkSelectorFiles);
    selectorPoll_.setSingleShot(true);
    selectorPoll_.setInterval(selectorPollInterval);
    connect(&selectorPoll_, &QTimer::timeout, this, &WardenTabPresenter::checkSelectorFiles);
    selectorAnswerCheck_.setSingleShot(true);
    connect(&selectorAnswerCheck_, &QTimer::timeout, this, &WardenTabPresenter::checkFolderAnswers);
    importWaitCheck_.setSingleShot(true);
    importWaitCheck_.setInterval(folderAnswerLimit);
    connect(&importWaitCheck_, &QTimer::timeout, this, [this] {
        if (!buildingGeneration_) return;
        importWaitFolder_ = UserPathPresentation::abbreviatedPath(buildingFolder_, home_);
        emit stateChanged();
    });
    connect(&model_, &VariablesPageModel::secretsChanged, this, &WardenTabPresenter::onSecretsChanged);
    // Every other value is page state: the page redraws around the list.
    for (const auto signal : VariablesPageModel::changeSignals()) {
        if (signal == &VariablesPageModel::secretsChanged) continue;
        connect(&model_, signal, this, &WardenTabPresenter::stateChanged);
    }
}

// One reading's watch from its arm until it comes back to the page. A reading may stay on the
// pool for good (in a folder that does not answer) and hold its watch all that while: once a
// later reading takes its place, the page lets that watch go before the later one is armed,
// and an arm that ends after that is let go at once.
struct WardenTabPresenter::SelectorArm {
    // On the reading's thread.
    [[nodiscard]] bool superseded() const {
        const std::lock_guard lock(mutex);
        return letGone;
    }
    void hold(FolderEntryWatch armed) {
        {
            const std::lock_guard lock(mutex);
            if (!letGone) {
                watch = std::move(armed);
                return;
            }
        }
        // Superseded while it was armed: closed here, past the lock.
    }
    [[nodiscard]] FolderEntryWatch take() {
        const std::lock_guard lock(mutex);
        return std::move(watch);
    }
    // On the page's thread; never waits on an arm, which may itself wait in a folder.
    void letGo() {
        FolderEntryWatch gone;
        const std::lock_guard lock(mutex);
        letGone = true;
        gone = std::move(watch);
    }

    mutable std::mutex mutex;
    bool letGone = false;
    FolderEntryWatch watch;
};

WardenTabPresenter::~WardenTabPresenter() {
    *alive_ = false;
    // A reading waiting in a folder that does not answer reads no further once it returns.
    if (selectorWanted_) *selectorWanted_ = false;
    if (selectorArm_) selectorArm_->letGo();
    // A plan still being built belongs to a page that is gone.
    if (buildingGeneration_) model_.discardDotEnvImportPlanning();
}

VariableListRules WardenTabPresenter::rules() const { return VariableListRules(home_, collator_); }

ToolbarState WardenTabPresenter::toolbar() const {
    const bool loaded = model_.secretListState().isLoaded();
    const bool current = model_.secretStoreCompatibilityState() == SecretStoreCompatibilityState::current;
    ToolbarState state;
    state.organizeEnabled = loaded && !model_.secrets().empty();
    state.importEnabled =
        model_.canEditSecrets() && loaded && !model_.isUIOperationInProgress() && current && !isBuildingImportPlan();
    state.addEnabled = model_.canEditSecrets() && loaded && current;
    if (!current) state.addHelp = VariablesTexts::compatibilityHelp;
    return state;
}

std::vector<StatusBanner> WardenTabPresenter::banners() const {
    std::vector<StatusBanner> banners;
    // Banners give way while a variable's details show: at the window's smallest size there is
    // no height for a banner, the details and the chosen row above them. Closing the details
    // brings them back; meanwhile the window's status line still tells how protection stands.
    if (selectedSecret()) return banners;
    // A data folder others may change is why the activity log, the approved terminals and the
    // installed integration could not be read: their banners would each echo it in words that
    // are not true of it (the integration's asks to install what is installed). The cause is
    // said once, by the content area when the list could not be read either, else here first.
    const std::optional<std::string> openFolder = model_.openDataFolderSentence();
    if (openFolder && !contentNamesOpenDataFolder()) {
        StatusBanner banner{BannerKind::openDataFolder, "exclamationmark.shield.fill", *openFolder, std::nullopt, {}, {},
                            false, 0.08, "hushwarden.variables.open-data-folder", {}};
        banner.selectableText = true;
        banners.push_back(std::move(banner));
    }
    if (const auto warning = model_.auditRecordingWarning(); warning && !openFolder) {
        banners.push_back({BannerKind::activityWarning, "exclamationmark.shield.fill", modelText(*warning).toStdString(),
                           translate("VariablesPage", "View Activity"), {}, {}, false, 0.08, {}, {}});
    }
    if (model_.secretStoreCompatibilityState() == SecretStoreCompatibilityState::requiresActiveNameConvergence) {
        banners.push_back({BannerKind::compatibility, "square.stack.3d.up.trianglebadge.exclamationmark",
                           translate("VariablesPage", VariablesTexts::compatibilityHelp), std::nullopt, {}, {}, false,
                           0.08, "hushwarden.variables.compatibility-review", {}});
    }
    if (const auto error = model_.approvedTerminalsLoadError(); error && !openFolder) {
        banners.push_back({BannerKind::terminalApprovals, "exclamationmark.shield.fill",
                           translate("VariablesPage", "Terminal approvals couldn’t be loaded. Shell requests are blocked."),
                           translate("VariablesPage", "Review"), modelText(*error).toStdString(), {}, false, 0.08, {}, {}});
    }
    if (model_.isTeamSigned() && !model_.canInstallShellIntegration()) {
        banners.push_back({BannerKind::helperMismatch, "exclamationmark.shield.fill",
                           translate("VariablesPage",
                                     "Signed command tools do not match this app. Shell release and installation are "
                                     "paused."),
                           translate("VariablesPage", "Review Settings"), {}, {}, false, 0.08, {},
                           "hushwarden.status.helper-mismatch"});
    }
    if (model_.isTeamSigned() && model_.canInstallShellIntegration() && !model_.shellIntegrationInstallationIsSafe() &&
        !openFolder) {
        banners.push_back({BannerKind::shellIntegration, "exclamationmark.shield.fill",
                           translate("VariablesPage",
                                     "Install the signed helper, hush-warden management command, and zsh plugin."),
                           translate("VariablesPage", "Review Settings"), {}, {}, false, 0.08,
                           "hushwarden.variables.shell-integration-install", {}});
    }
    if (model_.agentStartFailed()) {
        // Retry only once what stood in the way has changed: the same start would fail the
        // same way. The window's alert says what stands in the way.
        std::optional<std::string> retry;
        if (model_.agentRetryOffered()) retry = translate("VariablesPage", "Retry");
        banners.push_back({BannerKind::agentFailure, "exclamationmark.triangle.fill",
                           translate("VariablesPage",
                                     "The local agent couldn’t start. Protected values will not be released."),
                           retry, {}, "hushwarden.variables.agent-failure.retry", true, 0.07,
                           "hushwarden.variables.agent-failure", {}});
    }
    return banners;
}

std::optional<OpenAtLoginOffer> WardenTabPresenter::openAtLoginOffer() const {
    // It gives way to a variable's details as the banners do.
    if (selectedSecret()) return std::nullopt;
    const bool approval = model_.launchAtLoginStatus() == LaunchAtLoginServiceStatus::requiresApproval;
    const bool failed = model_.launchAtLoginError().has_value();
    if (!model_.shouldOfferLaunchAtLogin() && !approval && !failed) return std::nullopt;
    if (approval) {
        return OpenAtLoginOffer{OpenAtLoginVariant::approval,
                                translate("VariablesPage", "One more step: allow Hushwarden in autostart"),
                                translate("VariablesPage",
                                          "The login item is registered, but the system won’t open it until you "
                                          "approve it in system settings."),
                                translate("VariablesPage", "Turn Off"),
                                translate("VariablesPage", "Open Autostart Settings…")};
    }
    if (failed) {
        return OpenAtLoginOffer{OpenAtLoginVariant::failed,
                                translate("VariablesPage", "Hushwarden couldn’t change Open at Login"),
                                translate("VariablesPage",
                                          "Nothing else changed. Try again, or keep it off and change this later in "
                                          "Settings."),
                                translate("VariablesPage", "Keep Off"), translate("VariablesPage", "Try Again")};
    }
    return OpenAtLoginOffer{OpenAtLoginVariant::offer, translate("VariablesPage", "Open Hushwarden when you log in?"),
                            translate("VariablesPage",
                                      "Hushwarden can start quietly in the tray after you sign in. Starting it does not "
                                      "unlock or release protected values. Approved local zsh requests still follow "
                                      "Release protection."),
                            translate("VariablesPage", "Keep Off"), translate("VariablesPage", "Open at Login")};
}

void WardenTabPresenter::openAtLoginFirstButton() {
    const auto offer = openAtLoginOffer();
    if (!offer) return;
    if (offer->variant == OpenAtLoginVariant::approval) {
        model_.setOpenAtLogin(false);
    } else {
        model_.dismissOpenAtLoginOffer();
    }
}

void WardenTabPresenter::openAtLoginSecondButton() {
    const auto offer = openAtLoginOffer();
    if (!offer) return;
    if (offer->variant == OpenAtLoginVariant::approval) {
        model_.openLoginItemsSettings();
    } else {
        model_.setOpenAtLogin(true);
    }
}

ListContent WardenTabPresenter::listContent() const {
    const auto state = model_.secretListState();
    switch (state.kind()) {
        case SecretListState::Kind::loaded:
            if (!model_.secrets().empty()) return {ListContentKind::table, {}, {}, {}, StateTone::neutral, {}};
            return {ListContentKind::firstRun, translate("VariablesPage", "Protect your first variable"),
                    "lock.shield.fill",
                    translate("VariablesPage",
                              "Add a protected value, approve a terminal, connect zsh, then open a new session."),
                    StateTone::accent, "hushwarden.variables.first-run"};
        case SecretListState::Kind::loading:
            return {ListContentKind::loading, translate("VariablesPage", "Opening protected variables…"), {}, {},
                    StateTone::neutral, {}};
        case SecretListState::Kind::failure:
        case SecretListState::Kind::deviceKeyUnavailable:
            if (state.kind() == SecretListState::Kind::failure || contentNamesOpenDataFolder()) {
                // The store's own words say only that something could not be verified; a data
                // folder others may change, where that is the cause, is named with the command
                // that puts it right. A device key read as missing from such a folder is no
                // missing device key. Such a folder is found as the application starts, before
                // anything was asked of it: nothing to reassure about having changed.
                const std::optional<std::string> openFolder = model_.openDataFolderSentence();
                const bool failed = state.kind() == SecretListState::Kind::failure;
                ListContent content{ListContentKind::loadFailure,
                                    translate("VariablesPage", "Protected variables couldn’t be loaded"),
                                    "exclamationmark.lock.fill",
                                    openFolder ? *openFolder
                                               : fill(QCoreApplication::translate("VariablesPage", "Nothing was changed. %1"),
                                                      modelText(state.message()).toStdString()),
                                    StateTone::warning, "hushwarden.variables.load-failure"};
                // A reload would read the same folder again; the sentence says what puts it right.
                content.offersRetry = failed && !openFolder;
                content.selectableDescription = true;
                return content;
            }
            return {ListContentKind::deviceKeyUnavailable, translate("VariablesPage", "Secure key storage unavailable"),
                    "lock.slash.fill",
                    translate("VariablesPage",
                              "This computer cannot use secure key storage, so protected variables cannot be stored "
                              "or released. Nothing was changed."),
                    StateTone::warning, "hushwarden.variables.secure-enclave-unavailable"};
        case SecretListState::Kind::preview:
            return {ListContentKind::preview, translate("VariablesPage", "Development preview"), "hammer.fill",
                    translate("VariablesPage",
                              "This preview can show the interface, but it cannot save or release protected "
                              "variables. Run a team-signed build to turn protection on."),
                    StateTone::neutral, {}};
    }
    return {ListContentKind::loading, {}, {}, {}, StateTone::neutral, {}};
}

bool WardenTabPresenter::contentNamesOpenDataFolder() const {
    const SecretListState::Kind kind = model_.secretListState().kind();
    return model_.openDataFolderSentence() &&
           (kind == SecretListState::Kind::failure || kind == SecretListState::Kind::deviceKeyUnavailable);
}

void WardenTabPresenter::retryLoad() {
    model_.reloadSecrets();
    if (model_.secretListState().isLoaded()) model_.startLocalAgent();
}

std::vector<SecretMetadata> WardenTabPresenter::filteredSecrets() const {
    return rules().filteredSecrets(model_.secrets(), searchText_);
}

std::vector<VariableGroup> WardenTabPresenter::variableGroups() const {
    std::vector<VariableGroup> groups = rules().variableGroups(model_.secrets(), searchText_, grouping_, sorting_);
    if (grouping_ != VariableGrouping::directory) return groups;
    // A folder no longer at its path keeps a section of its own, beside the one of a folder
    // chosen since at that path: its title says which of the two it is.
    std::vector<std::size_t> away;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        VariableGroup& group = groups[i];
        if (!group.title || group.secrets.empty()) continue;
        const SecretMetadata& first = group.secrets.front();
        if (first.accessPolicy.isGlobal() || first.accessPolicy.directories().size() != 1) continue;
        const auto standing = findings(first, {FolderStanding::moved, FolderStanding::replaced, FolderStanding::gone});
        if (standing.empty()) continue;
        away.push_back(i);
        switch (standing.front().standing) {
            case FolderStanding::replaced:
                //: A section of variables whose folder was made again or replaced at this path. %1: the folder.
                group.title = fill(QCoreApplication::translate("VariableList", "%1 (folder replaced)"), *group.title);
                break;
            case FolderStanding::moved:
                //: A section of variables whose folder is now at another path (moved, or reached through a link). %1: the folder's former path.
                group.title = fill(QCoreApplication::translate("VariableList", "%1 (folder moved)"), *group.title);
                break;
            case FolderStanding::gone:
            case FolderStanding::notListing:
                //: A section of variables whose folder is no longer at this path. %1: the folder.
                group.title = fill(QCoreApplication::translate("VariableList", "%1 (folder gone)"), *group.title);
                break;
        }
    }
    // Two earlier folders at one path (made again twice) would read alike: each says when its
    // first variable was added, which tells the older from the newer.
    std::vector<std::size_t> alike;
    for (const std::size_t i : away) {
        if (std::count_if(away.begin(), away.end(), [&](std::size_t j) { return groups[j].title == groups[i].title; }) > 1) {
            alike.push_back(i);
        }
    }
    for (const std::size_t i : alike) {
        Date earliest = groups[i].secrets.front().createdAt;
        for (const SecretMetadata& secret : groups[i].secrets) earliest = std::min(earliest, secret.createdAt);
        //: Two sections of variables whose folders were replaced at one path, told apart. %1: the section's title, such as "~/proj (folder replaced)", %2: when its first variable was added.
        groups[i].title.emplace(fill(QCoreApplication::translate("VariableList", "%1 \u00B7 first added %2"),
                                     *groups[i].title, abbreviatedDateTime(earliest)));
    }
    return groups;
}

std::optional<SecretMetadata> WardenTabPresenter::selectedSecret() const {
    if (!selectedSecretID_) return std::nullopt;
    for (const auto& secret : model_.secrets()) {
        if (secret.id == *selectedSecretID_) return secret;
    }
    return std::nullopt;
}

VariableActions WardenTabPresenter::actions(const SecretMetadata& secret) const {
    return variableActions(
        secret, VariableConditions{model_.isTeamSigned(), model_.isUIOperationInProgress(),
                                   model_.secretStoreCompatibilityState() ==
                                       SecretStoreCompatibilityState::requiresActiveNameConvergence,
                                   model_.isSecureKeyStorageAvailable()});
}

std::optional<ExpirationSummary> WardenTabPresenter::expirationSummary(const SecretMetadata& secret) const {
    return hushwarden::expirationSummary(secret, expirationReferenceDate_, unicode::Calendar::current());
}

std::string WardenTabPresenter::availability(const SecretMetadata& secret) const {
    return availabilitySummary(secret.accessPolicy, home_);
}

struct WardenTabPresenter::SelectorTouches {
    struct Touch {
        std::string folder;
        std::chrono::steady_clock::time_point since;
    };
    // On a reading's thread: it is about to ask the kernel about `folder`.
    void touch(std::uint64_t reading, const std::string& folder) {
        const std::lock_guard lock(mutex);
        touches[reading] = {folder, std::chrono::steady_clock::now()};
    }
    // On a reading's thread, as it ends, wanted or not.
    void leave(std::uint64_t reading) {
        const std::lock_guard lock(mutex);
        touches.erase(reading);
    }
    [[nodiscard]] std::map<std::uint64_t, Touch> now() const {
        const std::lock_guard lock(mutex);
        return touches;
    }

    mutable std::mutex mutex;
    std::map<std::uint64_t, Touch> touches;
};

void WardenTabPresenter::checkSelectorFiles() {
    struct Asker {
        Uuid id;
        std::string name;
    };
    // Each folder once, with the variables limited to it: a folder is one wait, however
    // many variables it holds.
    struct Folder {
        ScopedDirectory directory;
        std::vector<Asker> askers;
    };
    // A folder a reading is in now gets no second reading, nor a second watch: on a mount
    // that stopped answering, each would wait for good on a thread of its own.
    const std::map<std::uint64_t, SelectorTouches::Touch> touched = selectorTouches_->now();
    std::set<std::string> passedOver;
    selectorHolders_.clear();
    for (const auto& [reading, touch] : touched) {
        passedOver.insert(touch.folder);
        selectorHolders_.insert(reading);
    }
    // By the folder as chosen, not its path alone: two variables chosen at one path, before and
    // after the folder there was made again, are judged each against its own folder.
    std::map<std::tuple<std::string, std::uint64_t, std::uint64_t>, Folder> byFolder;
    std::vector<std::string> watched;
    for (const SecretMetadata& secret : model_.secrets()) {
        if (secret.accessPolicy.isGlobal()) continue;
        for (const ScopedDirectory& folder : secret.accessPolicy.directories()) {
            if (passedOver.contains(folder.canonicalPath)) continue;
            Folder& entry =
                byFolder.try_emplace({folder.canonicalPath, folder.deviceID, folder.inode}, Folder{folder, {}})
                    .first->second;
            entry.askers.push_back({secret.id, secret.name});
            if (followingSelectorFiles_) watched.push_back(folder.canonicalPath);
        }
    }
    std::sort(watched.begin(), watched.end());
    watched.erase(std::unique(watched.begin(), watched.end()), watched.end());
    // The last watch lets go of the kernel's watches before the next is armed: near the
    // kernel's limit on them, one holding them while the other is armed left every other
    // watch with none. A change made meanwhile is seen by the reading, which follows the arm.
    if (followingSelectorFiles_) {
        selectorWake_.reset();
        selectorWatch_ = FolderEntryWatch();
    }
    // So does the last reading still on the pool, which is no longer the page's: two readings
    // one over the other otherwise left the later one with none.
    if (selectorArm_) selectorArm_->letGo();
    selectorArm_ = std::make_shared<SelectorArm>();
    const std::uint64_t generation = ++selectorGeneration_;
    if (selectorWanted_) *selectorWanted_ = false;
    selectorWanted_ = std::make_shared<std::atomic<bool>>(true);
    if (!selectorAnswerCheck_.isActive()) selectorAnswerCheck_.start(folderAnswerLimit);
    using Gaps = std::map<Uuid, std::vector<FolderFinding>>;
    struct Reading {
        Gaps gaps;
        FolderEntryWatch watch;
        // Folders whose worker did not answer within folderAnswerLimit.
        std::set<std::string> silent;
        // Folders no worker looked into, by why not.
        std::map<std::string, FolderWorkerClient::Outcome> refused;
    };
    // Where folder workers are set, each folder is read by one, several workers side by side
    // (FolderWorkers::askEach): one on a stalled mount holds a worker process for
    // folderAnswerLimit and then nothing of ours, and the other folders are read by other
    // workers meanwhile.
    const bool byWorkers = ownSelectorReader_ && !FolderWorkers::looksHere();
    // On the pool: a folder on a stalled mount holds up the marks, never the page. So is the
    // watch: its look-ups of the folders' paths may stall as well.
    background_.run<Reading>(
        fileWorkPool(),
        [reader = selectorReader_, byFolder = std::move(byFolder), watched = std::move(watched),
         touches = selectorTouches_, wanted = selectorWanted_, arm = selectorArm_, generation,
         limit = selectorWatchLimit_, byWorkers, silentBefore = silentFolders_] {
            struct Leave {
                SelectorTouches& touches;
                std::uint64_t reading;
                ~Leave() { touches.leave(reading); }
            } const leave{*touches, generation};
            const auto touch = [&](const std::string& folder) { touches->touch(generation, folder); };
            Reading reading;
            if (byWorkers) {
                // Each folder's watch is added by the worker that then reads it, so that no
                // change falls between the two, into one instance made here and handed to
                // each. A folder that did not answer the last reading is not watched now: its
                // worker would wait there again holding an instance, of which an account has
                // few. The page reads it on its clock meanwhile, and watches it once it answers.
                const bool following = !watched.empty();
                UniqueFd instance = following ? FolderEntryWatch::newInstance() : UniqueFd();
                bool complete = instance.valid();
                std::vector<std::vector<unsigned char>> requests;
                std::vector<std::string> folders;
                std::vector<const Folder*> asked;
                std::vector<bool> watching;
                for (const auto& [key, folder] : byFolder) {
                    FolderWorker::FollowRequest request{folder.directory, {}, std::string(SelectorFile::name), false,
                                                        limit};
                    request.watch = instance.valid() && !silentBefore.contains(folder.directory.canonicalPath);
                    complete = complete && (request.watch || !following);
                    for (const Asker& asker : folder.askers) request.names.push_back(asker.name);
                    watching.push_back(request.watch);
                    requests.push_back(FolderWorker::encode(request));
                    folders.push_back(folder.directory.canonicalPath);
                    asked.push_back(&folder);
                }
                const std::vector<FolderWorkerClient::Answer> answers = FolderWorkers::askEach(
                    requests, folders, folderAnswerLimit, FolderWorkers::sideBySide, wanted.get(), instance.get());
                std::vector<FolderEntryWatch::Added> added;
                for (std::size_t i = 0; i < answers.size(); ++i) {
                    const std::string& path = asked[i]->directory.canonicalPath;
                    const FolderWorkerClient::Outcome outcome = answers[i].outcome;
                    if (outcome == FolderWorkerClient::Outcome::notAnswering) reading.silent.insert(path);
                    std::optional<FolderWorker::Followed> followed;
                    if (outcome == FolderWorkerClient::Outcome::answered) {
                        followed = FolderWorker::decodeFollowed(answers[i].bytes.expose(), path);
                        // An answer that is not one for this folder is a worker that broke.
                        if (!followed || followed->findings.size() != asked[i]->askers.size()) {
                            reading.refused.emplace(path, FolderWorkerClient::Outcome::broken);
                        }
                    } else if (outcome != FolderWorkerClient::Outcome::notAnswering && *wanted) {
                        // One left unasked because a later reading took over is no refusal: the
                        // later reading says how the folder stands.
                        reading.refused.emplace(path, outcome);
                    }
                    // Not asked, or no answer: a folder that cannot be read says nothing either
                    // way, and is not followed.
                    if (!followed || followed->findings.size() != asked[i]->askers.size()) {
                        complete = complete && !watching[i];
                        continue;
                    }
                    if (watching[i]) added.push_back(std::move(followed->watches));
                    for (std::size_t n = 0; n < followed->findings.size(); ++n) {
                        if (followed->findings[n]) reading.gaps[asked[i]->askers[n].id].push_back(*followed->findings[n]);
                    }
                }
                if (following && !arm->superseded()) {
                    arm->hold(FolderEntryWatch::adopt(std::move(instance), added, complete));
                }
                reading.watch = arm->take();
                return reading;
            }
            // Armed before the folders are read: a change made while they are read wakes the
            // page again, so no change falls between two readings.
            if (!arm->superseded()) arm->hold(FolderEntryWatch::arm(watched, SelectorFile::name, limit, touch));
            for (const auto& [key, folder] : byFolder) {
                const std::string& path = folder.directory.canonicalPath;
                if (!*wanted) break;
                touch(path);
                for (const Asker& asker : folder.askers) {
                    if (!*wanted) break;
                    try {
                        for (FolderFinding& finding : reader(asker.name, {folder.directory})) {
                            reading.gaps[asker.id].push_back(std::move(finding));
                        }
                    } catch (...) {
                        // A folder that cannot be read says nothing either way.
                    }
                }
            }
            reading.watch = arm->take();
            return reading;
        },
        [this, generation, passedOver](Reading reading) {
            const bool heldPassedOver = selectorHolders_.erase(generation) > 0;
            // A folder whose worker did not answer is said not to answer until a later reading
            // finds it answering.
            if (generation == selectorGeneration_) {
                silentFolders_ = reading.silent;
                if (reading.refused != refusedLooks_) {
                    refusedLooks_ = std::move(reading.refused);
                    emit listChanged();
                }
            }
            checkFolderAnswers();
            // Only the latest reading counts: an earlier one may predate a setup. Its watch,
            // dropped here, waits on the folders of a list that is no longer the page's.
            if (generation != selectorGeneration_) {
                // It was in a folder the latest one passed over: that folder can be read now.
                if (heldPassedOver) checkSelectorFiles();
                return;
            }
            if (followingSelectorFiles_) followSelectorWatch(std::move(reading.watch));
            // While the page is shown, a folder that did not answer, or was not looked into, is
            // asked again on the slow clock.
            if (followingSelectorFiles_ && (!silentFolders_.empty() || !refusedLooks_.empty())) selectorPoll_.start();
            // A folder passed over while another reading was in it keeps what was last read
            // there, unless it does not answer.
            for (const auto& [id, lacking] : selectorGaps_) {
                for (const FolderFinding& finding : lacking) {
                    if (passedOver.contains(finding.canonicalPath) &&
                        !unansweredFolders_.contains(finding.canonicalPath)) {
                        reading.gaps[id].push_back(finding);
                    }
                }
            }
            for (auto& [id, lacking] : reading.gaps) {
                std::sort(lacking.begin(), lacking.end(), [](const FolderFinding& a, const FolderFinding& b) {
                    return std::tie(a.canonicalPath, a.standing) < std::tie(b.canonicalPath, b.standing);
                });
            }
            if (reading.gaps == selectorGaps_) return;
            selectorGaps_ = std::move(reading.gaps);
            emit listChanged();
        });
}

void WardenTabPresenter::checkFolderAnswers() {
    const auto now = std::chrono::steady_clock::now();
    std::set<std::string> late;
    bool latestWaits = false;
    std::optional<std::chrono::steady_clock::duration> next;
    for (const auto& [reading, touch] : selectorTouches_->now()) {
        const auto waited = now - touch.since;
        if (waited >= folderAnswerLimit) {
            late.insert(touch.folder);
            latestWaits = latestWaits || reading == selectorGeneration_;
        } else {
            next = std::min(next.value_or(folderAnswerLimit), folderAnswerLimit - waited);
        }
    }
    if (next) {
        selectorAnswerCheck_.start(std::chrono::ceil<std::chrono::milliseconds>(*next));
    } else {
        selectorAnswerCheck_.stop();
    }
    late.insert(silentFolders_.begin(), silentFolders_.end());
    if (late != unansweredFolders_) {
        unansweredFolders_ = std::move(late);
        emit listChanged();
    }
    // The other folders wait behind it no longer: they are read again without it.
    if (latestWaits) checkSelectorFiles();
}

void WardenTabPresenter::startFollowingSelectorFiles() {
    followingSelectorFiles_ = true;
    // The page came into view: a .env.warden may have been changed by hand meanwhile.
    checkSelectorFiles();
}

void WardenTabPresenter::stopFollowingSelectorFiles() {
    followingSelectorFiles_ = false;
    selectorSettle_.stop();
    selectorPoll_.stop();
    followSelectorWatch(FolderEntryWatch());
    // A reading still on the pool holds no watch for a page that is hidden.
    if (selectorArm_) selectorArm_->letGo();
}

void WardenTabPresenter::followSelectorWatch(FolderEntryWatch watch) {
    selectorWake_.reset();
    selectorWatch_ = std::move(watch);
    // Out of kernel watches, the marks would stop following without a word: the folders are
    // read again on a slow clock instead, until a watch holds them all.
    if (followingSelectorFiles_ && !selectorWatch_.followsAll()) {
        selectorPoll_.start();
    } else {
        selectorPoll_.stop();
    }
    if (!selectorWatch_.descriptor().valid()) return;
    selectorWake_ = std::make_unique<QSocketNotifier>(selectorWatch_.descriptor().get(), QSocketNotifier::Read);
    connect(selectorWake_.get(), &QSocketNotifier::activated, this, [this] {
        // Events for other files of a project folder are taken and let go. A change starts
        // the one wait; more changes during it join the same reading.
        if (selectorWatch_.takeEvents() && !selectorSettle_.isActive()) selectorSettle_.start();
    });
}

std::vector<WardenTabPresenter::FolderFinding> WardenTabPresenter::findings(
    const SecretMetadata& secret, std::initializer_list<FolderStanding> standings) const {
    const auto found = selectorGaps_.find(secret.id);
    if (found == selectorGaps_.end() || secret.accessPolicy.isGlobal()) return {};
    std::vector<FolderFinding> shown;
    // Only folders the variable still has, in its own order.
    for (const ScopedDirectory& folder : secret.accessPolicy.directories()) {
        for (const FolderFinding& finding : found->second) {
            if (finding.canonicalPath == folder.canonicalPath &&
                std::find(standings.begin(), standings.end(), finding.standing) != standings.end()) {
                shown.push_back({UserPathPresentation::abbreviatedPath(folder.canonicalPath, home_), finding.standing,
                                 finding.nowAt.empty() ? std::string()
                                                       : UserPathPresentation::abbreviatedPath(finding.nowAt, home_)});
                break;
            }
        }
    }
    return shown;
}

std::vector<std::string> WardenTabPresenter::foldersNotListing(const SecretMetadata& secret) const {
    std::vector<std::string> paths;
    for (FolderFinding& finding : findings(secret, {FolderStanding::notListing})) {
        paths.push_back(std::move(finding.canonicalPath));
    }
    return paths;
}

std::vector<std::string> WardenTabPresenter::foldersAway(const SecretMetadata& secret) const {
    std::vector<std::string> paths;
    for (FolderFinding& finding : findings(secret, {FolderStanding::moved, FolderStanding::replaced, FolderStanding::gone})) {
        paths.push_back(std::move(finding.canonicalPath));
    }
    return paths;
}

std::vector<std::string> WardenTabPresenter::foldersNotAnswering(const SecretMetadata& secret) const {
    std::vector<std::string> shown;
    if (unansweredFolders_.empty() || secret.accessPolicy.isGlobal()) return shown;
    for (const ScopedDirectory& folder : secret.accessPolicy.directories()) {
        if (unansweredFolders_.contains(folder.canonicalPath)) {
            shown.push_back(UserPathPresentation::abbreviatedPath(folder.canonicalPath, home_));
        }
    }
    return shown;
}

std::vector<std::string> WardenTabPresenter::foldersNotLookedInto(const SecretMetadata& secret) const {
    std::vector<std::string> shown;
    if (refusedLooks_.empty() || secret.accessPolicy.isGlobal()) return shown;
    for (const ScopedDirectory& folder : secret.accessPolicy.directories()) {
        // One that does not answer (now or since) is said so, whatever an earlier look met.
        if (refusedLooks_.contains(folder.canonicalPath) && !unansweredFolders_.contains(folder.canonicalPath)) {
            shown.push_back(UserPathPresentation::abbreviatedPath(folder.canonicalPath, home_));
        }
    }
    return shown;
}

namespace {

std::string unreadFolderText(FolderWorkerClient::Outcome why, const std::string& folder) {
    switch (why) {
    case FolderWorkerClient::Outcome::notStarted:
        return fill(QCoreApplication::translate("VariablesPage",
                                                "Hushwarden could not start a process to look into %1, so its "
                                                ".env.warden cannot be read. Close some programs; the page tries "
                                                "again."),
                    folder);
    case FolderWorkerClient::Outcome::broken:
        return fill(QCoreApplication::translate("VariablesPage",
                                                "The process that looked into %1 ended without a usable answer, so "
                                                "its .env.warden cannot be read. The page tries again."),
                    folder);
    case FolderWorkerClient::Outcome::tooManyStuck:
        return fill(QCoreApplication::translate("VariablesPage",
                                                "Too many looks into folders on shares that stopped answering are "
                                                "still waiting, so %1 was not looked into and its .env.warden cannot "
                                                "be read. The page tries again once they end."),
                    folder);
    case FolderWorkerClient::Outcome::answered:
    case FolderWorkerClient::Outcome::notAnswering: break;
    }
    return fill(QCoreApplication::translate("VariablesPage",
                                            "%1 is not responding, so its .env.warden cannot be read. A network share "
                                            "or drive there may have been disconnected."),
                folder);
}

}  // namespace

std::vector<std::string> WardenTabPresenter::unreadFolderTexts(const SecretMetadata& secret) const {
    std::vector<std::string> texts;
    if (secret.accessPolicy.isGlobal()) return texts;
    // In the variable's order, each folder once, with why it could not be read.
    for (const ScopedDirectory& folder : secret.accessPolicy.directories()) {
        const std::string shown = UserPathPresentation::abbreviatedPath(folder.canonicalPath, home_);
        if (unansweredFolders_.contains(folder.canonicalPath)) {
            texts.push_back(unreadFolderText(FolderWorkerClient::Outcome::notAnswering, shown));
        } else if (const auto refused = refusedLooks_.find(folder.canonicalPath); refused != refusedLooks_.end()) {
            texts.push_back(unreadFolderText(refused->second, shown));
        }
    }
    return texts;
}

std::optional<std::string> WardenTabPresenter::selectorMark(const SecretMetadata& secret) const {
    std::vector<std::string> marks;
    if (const auto silent = foldersNotAnswering(secret); silent.size() == 1) {
        marks.push_back(translate("VariablesPage", "Folder not responding"));
    } else if (!silent.empty()) {
        marks.push_back(fill(QCoreApplication::translate("VariablesPage", "%1 folders not responding"), silent.size()));
    }
    if (const auto refused = foldersNotLookedInto(secret); refused.size() == 1) {
        marks.push_back(translate("VariablesPage", "Folder could not be read"));
    } else if (!refused.empty()) {
        marks.push_back(fill(QCoreApplication::translate("VariablesPage", "%1 folders could not be read"),
                             refused.size()));
    }
    if (const auto folders = foldersNotListing(secret); folders.size() == 1) {
        marks.push_back(translate("VariablesPage", "Not listed in .env.warden"));
    } else if (!folders.empty()) {
        marks.push_back(fill(QCoreApplication::translate("VariablesPage", "Not listed in %1 .env.warden files"),
                             folders.size()));
    }
    if (marks.empty()) return std::nullopt;
    std::string joined = marks.front();
    for (std::size_t i = 1; i < marks.size(); ++i) joined += " \u00B7 " + marks[i];
    return joined;
}

ReleaseState WardenTabPresenter::releaseState(const SecretMetadata& secret) const {
    const std::size_t folders = secret.accessPolicy.isGlobal() ? 0 : secret.accessPolicy.directories().size();
    return ChosenFolders::releaseState(
        secret.isActive, folders,
        findings(secret, {FolderStanding::notListing, FolderStanding::moved, FolderStanding::replaced,
                          FolderStanding::gone}));
}

std::vector<std::string> WardenTabPresenter::selectorGapTexts(const SecretMetadata& secret) const {
    std::vector<std::string> texts;
    for (const std::string& folder : foldersNotListing(secret)) {
        const std::string file = folder.ends_with('/') ? folder + ".env.warden" : folder + "/.env.warden";
        texts.push_back(fill(QCoreApplication::translate(
                                 "VariablesPage", "%1 does not list %2: no shell there receives it until it does."),
                             file, secret.name));
    }
    return texts;
}

std::vector<std::string> WardenTabPresenter::folderAwayTexts(const SecretMetadata& secret) const {
    std::vector<std::string> texts;
    for (const FolderFinding& finding : findings(secret, {FolderStanding::moved, FolderStanding::replaced, FolderStanding::gone})) {
        if (finding.standing == FolderStanding::moved) {
            // What a shell in that folder is told, from the same judgement: it is the folder
            // chosen, at another path now.
            //: The chosen folder now at another path: moved, or a folder above it swapped for a link to it. %1: the path it was chosen at, %2: the variable's name, %3: where the folder is now.
            texts.push_back(fill(QCoreApplication::translate(
                                     "VariablesPage",
                                     "%2 was chosen for the folder now at %3 when it was at %1, so no shell receives "
                                     "it. To use this folder, choose it again in the editor (Edit)."),
                                 finding.canonicalPath, secret.name, finding.nowAt));
        } else if (finding.standing == FolderStanding::replaced) {
            //: A folder deleted and made again (a repository cloned anew), moved away and another moved in. %1: the folder, %2: the variable's name.
            texts.push_back(fill(QCoreApplication::translate(
                                     "VariablesPage",
                                     "The folder now at %1 is not the one %2 was chosen for, so no shell there "
                                     "receives it. To use this folder, choose it again in the editor (Edit)."),
                                 finding.canonicalPath, secret.name));
        } else {
            //: %1: the folder, %2: the variable's name.
            texts.push_back(fill(QCoreApplication::translate(
                                     "VariablesPage",
                                     "%1 is gone (deleted or moved away), so no shell receives %2 there. Choose its "
                                     "folder again in the editor (Edit)."),
                                 finding.canonicalPath, secret.name));
        }
    }
    return texts;
}

void WardenTabPresenter::requestFolderSetup(const SecretMetadata& secret) {
    if (foldersNotListing(secret).empty()) return;
    emit folderSetupRequested(secret.name, secret.accessPolicy.directories());
}

void WardenTabPresenter::setSearchText(std::string text) {
    if (text == searchText_) return;
    searchText_ = std::move(text);
    if (selectedSecretID_) {
        const auto visible = filteredSecrets();
        const bool stillShown = std::any_of(visible.begin(), visible.end(),
                                            [&](const SecretMetadata& s) { return s.id == *selectedSecretID_; });
        if (!stillShown) selectedSecretID_.reset();
    }
    emit listChanged();
}

void WardenTabPresenter::setGrouping(VariableGrouping grouping) {
    if (preferences_) preferences_->setString(groupingKey, VariableListTexts::rawValue(grouping));
    if (grouping == grouping_) return;
    grouping_ = grouping;
    emit listChanged();
}

void WardenTabPresenter::setSorting(VariableSorting sorting) {
    if (preferences_) preferences_->setString(sortingKey, VariableListTexts::rawValue(sorting));
    if (sorting == sorting_) return;
    sorting_ = sorting;
    emit listChanged();
}

void WardenTabPresenter::toggleSelection(const SecretMetadata& secret) {
    if (selectedSecretID_ == secret.id) {
        selectedSecretID_.reset();
    } else {
        selectedSecretID_ = secret.id;
    }
    emit listChanged();
}

void WardenTabPresenter::clearSelection() {
    if (!selectedSecretID_) return;
    selectedSecretID_.reset();
    emit listChanged();
}

void WardenTabPresenter::startClock() {
    clockRunning_ = true;
    tickClock();
}

void WardenTabPresenter::stopClock() {
    clockRunning_ = false;
    clock_.stop();
}

void WardenTabPresenter::tickClock() {
    setExpirationReference();
    emit listChanged();
}

// The statuses are read against now, and looked at again only when one of them changes.
void WardenTabPresenter::setExpirationReference() {
    expirationReferenceDate_ = now_();
    if (!clockRunning_) return;
    if (const auto wait =
            waitForExpirationStatusChange(model_.secrets(), expirationReferenceDate_, unicode::Calendar::current())) {
        clock_.start(*wait);
    } else {
        clock_.stop();
    }
}

void WardenTabPresenter::setShowingAddSecret(bool showing) {
    if (showing == showingAddSecret_) return;
    showingAddSecret_ = showing;
    emit stateChanged();
}

void WardenTabPresenter::answerAddRequest(bool& requestsAddVariable) {
    if (!requestsAddVariable) return;
    requestsAddVariable = false;
    setShowingAddSecret(true);
}

void WardenTabPresenter::setEditingSecret(std::optional<SecretMetadata> secret) {
    editingSecret_ = std::move(secret);
    emit stateChanged();
}

void WardenTabPresenter::requestActivationChange(const SecretMetadata& secret, bool wanted) {
    const bool paused =
        model_.secretStoreCompatibilityState() == SecretStoreCompatibilityState::requiresActiveNameConvergence;
    if (paused && wanted) return;
    if (wanted) {
        if (auto active = SecretScopeConflictPolicy::activeRecord(secret.name, secret.id, model_.secrets())) {
            pendingActivationReplacement_ = ActivationReplacement{secret, std::move(*active)};
            emit stateChanged();
            return;
        }
    }
    model_.setSecretActive(secret, wanted);
}

void WardenTabPresenter::confirmActivationReplacement() {
    if (!pendingActivationReplacement_) return;
    const ActivationReplacement replacement = std::move(*pendingActivationReplacement_);
    pendingActivationReplacement_.reset();
    emit stateChanged();
    model_.switchActiveSecret(replacement.target, replacement.active);
}

void WardenTabPresenter::cancelActivationReplacement() {
    if (!pendingActivationReplacement_) return;
    pendingActivationReplacement_.reset();
    emit stateChanged();
}

void WardenTabPresenter::revealValue(const SecretMetadata& secret) {
    std::weak_ptr<bool> alive = alive_;
    QPointer<WardenTabPresenter> self(this);
    model_.revealSecretValue(secret, [alive, self](std::optional<RevealedSecretValue> revealed) {
        if (alive.expired() || !self || !revealed) return;
        self->revealedSecretValue_ = std::move(revealed);
        emit self->stateChanged();
    });
}

void WardenTabPresenter::dropRevealedValue() {
    if (!revealedSecretValue_) return;
    revealedSecretValue_.reset();  // SecretBytes wipes the value
    emit stateChanged();
}

void WardenTabPresenter::setPendingDeletion(std::optional<SecretMetadata> secret) {
    pendingDeletion_ = std::move(secret);
    emit stateChanged();
}

void WardenTabPresenter::confirmDeletion() {
    const auto pending = std::move(pendingDeletion_);
    pendingDeletion_.reset();
    emit stateChanged();
    if (pending) model_.deleteSecret(*pending);
}

void WardenTabPresenter::importFolder(std::string folderPath) {
    const std::uint64_t generation = ++importGeneration_;
    buildingGeneration_ = generation;
    buildingFolder_ = folderPath;
    importWaitFolder_.reset();
    importWaitCheck_.start();
    emit stateChanged();
    // The model's planning answers only the folder chosen last; the generation here
    // guards the page as well.
    std::weak_ptr<bool> modelAlive = alive_;
    QPointer<WardenTabPresenter> guarded(this);
    if (model_.planDotEnvImport(folderPath, [guarded, modelAlive, generation](std::optional<DotEnvImportPlan> plan,
                                                                              std::string failure) {
            if (modelAlive.expired() || !guarded) return;
            guarded->finishImportPlan(generation, std::make_shared<std::optional<DotEnvImportPlan>>(std::move(plan)),
                                      failure.empty() ? std::string(VariablesTexts::folderUnreadable)
                                                      : std::move(failure));
        })) {
        return;
    }
    // The worker never touches the presenter; a plan that arrives after the page went is
    // dropped. On the pool, a folder on a stalled mount holds up no folder chosen after it.
    struct Built {
        std::shared_ptr<std::optional<DotEnvImportPlan>> plan;
        std::string error;
    };
    background_.run<Built>(
        fileWorkPool(),
        [builder = planBuilder_, folder = std::move(folderPath)] {
            Built built{std::make_shared<std::optional<DotEnvImportPlan>>(), {}};
            try {
                *built.plan = builder(folder);
            } catch (const DotEnvImportError& failure) {
                built.error = failure.message(modelSentence);
            } catch (const std::exception&) {
                // Other failures may carry paths or bytes of the folder: show a fixed sentence.
                built.error = VariablesTexts::folderUnreadable;
            }
            return built;
        },
        [this, generation](Built built) {
            finishImportPlan(generation, std::move(built.plan), std::move(built.error));
        });
}

void WardenTabPresenter::finishImportPlan(std::uint64_t generation,
                                          std::shared_ptr<std::optional<DotEnvImportPlan>> plan, std::string error) {
    // A folder chosen earlier never shows over the one chosen last.
    if (generation != importGeneration_) return;
    buildingGeneration_.reset();
    importWaitCheck_.stop();
    importWaitFolder_.reset();
    if (plan->has_value()) {
        if (model_.isTeamSigned()) {
            dotEnvImportPlan_ = std::move(**plan);
        } else {
            dotEnvImportPlan_ = (*plan)->previewCopy();
        }
        plan->reset();
    } else {
        dotEnvImportError_ = std::move(error);
    }
    emit stateChanged();
}

AlertTexts WardenTabPresenter::importWaitTexts() const {
    return folderWaitTexts(importWaitFolder_.value_or(std::string()));
}

AlertTexts WardenTabPresenter::folderWaitTexts(const std::string& folder) {
    return {fill(QCoreApplication::translate("VariablesPage", "Waiting for %1"), folder),
            fill(QCoreApplication::translate("VariablesPage",
                                             "%1 is not responding, so its environment files cannot be read yet. A "
                                             "network share or drive there may have been disconnected. Cancel "
                                             "stops waiting; the import can be started again later."),
                 folder),
            true};
}

void WardenTabPresenter::cancelImportPlanning() {
    if (!buildingGeneration_) return;
    // A plan that comes back later answers a generation no longer asked for.
    ++importGeneration_;
    buildingGeneration_.reset();
    importWaitCheck_.stop();
    importWaitFolder_.reset();
    model_.discardDotEnvImportPlanning();
    emit stateChanged();
}

void WardenTabPresenter::cancelImportReview() {
    if (!dotEnvImportPlan_) return;
    dotEnvImportPlan_.reset();
    emit stateChanged();
}

void WardenTabPresenter::importReviewedPlan() {
    if (!dotEnvImportPlan_) return;
    DotEnvImportPlan plan = std::move(*dotEnvImportPlan_);
    dotEnvImportPlan_.reset();
    emit stateChanged();
    QPointer<WardenTabPresenter> self(this);
    std::weak_ptr<bool> alive = alive_;
    model_.importDotEnvPlan(std::move(plan), [self, alive](DotEnvImportResult result) {
        if (alive.expired() || !self) return;
        if (!result.ownerCancelled) self->dotEnvImportResult_ = std::move(result);
        emit self->stateChanged();
        // The list was reloaded before the clean-up wrote the folder's .env.warden: what the
        // rows read then is out of date now.
        self->checkSelectorFiles();
    });
}

void WardenTabPresenter::clearImportError() {
    if (!dotEnvImportError_) return;
    dotEnvImportError_.reset();
    emit stateChanged();
}

AlertTexts WardenTabPresenter::importErrorTexts() const {
    return {translate("VariablesPage", "Environment files could not be imported"),
            modelText(dotEnvImportError_ ? *dotEnvImportError_ : VariablesTexts::noSupportedFiles).toStdString()};
}

void WardenTabPresenter::clearImportResult() {
    if (!dotEnvImportResult_) return;
    dotEnvImportResult_.reset();
    emit stateChanged();
}

void WardenTabPresenter::onSecretsChanged() {
    std::vector<Uuid> ids;
    ids.reserve(model_.secrets().size());
    for (const auto& secret : model_.secrets()) ids.push_back(secret.id);
    if (ids != secretIDs_) {
        secretIDs_ = std::move(ids);
        if (selectedSecretID_ &&
            std::find(secretIDs_.begin(), secretIDs_.end(), *selectedSecretID_) == secretIDs_.end()) {
            selectedSecretID_.reset();
        }
    }
    setExpirationReference();
    emit listChanged();
    checkSelectorFiles();
}

}  // namespace hushwarden
