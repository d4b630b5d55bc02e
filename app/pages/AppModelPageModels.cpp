/*
 * Adapts the application model to the interfaces that the activity, terminals, onboarding and
 * settings pages are written against. Calls from a page go on to the model, and the model's change
 * signals come back as signals of the page interface, after which the page reads the values again.
 * The activity adapter differs from the others: it holds a converted state and replaces it before
 * it signals, while they read the model at the time of the call. All of them keep a reference to
 * the model, which must therefore outlive them.
 */
#include "app/pages/AppModelPageModels.h"

#include "app/model/AppModel.h"

namespace hushwarden {

namespace {

// Converts the model's history state into the one the activity page draws. The data folder
// sentence is a separate model value, so it is passed in beside the state and set whatever the
// kind.
ActivityPageState pageStateOf(const AuditLogViewState& state, std::optional<std::string> openDataFolderSentence) {
    using From = AuditLogViewState::Kind;
    using To = ActivityPageState::Kind;
    ActivityPageState page;
    // With no default branch, a compiler that checks enum switches can point out a kind that is
    // added to the model but not mapped here.
    switch (state.kind()) {
    case From::unlocked: page.kind = To::unlocked; break;
    case From::failure: page.kind = To::failure; break;
    case From::authenticationFailure: page.kind = To::authenticationFailure; break;
    case From::unavailable: page.kind = To::unavailable; break;
    case From::locked: page.kind = To::locked; break;
    case From::unlocking: page.kind = To::unlocking; break;
    }
    page.message = state.message();
    page.openDataFolderSentence = std::move(openDataFolderSentence);
    // The history goes along for the unlocked kind alone. In the other kinds these fields keep
    // their initial values, so a page state made after locking carries no events.
    if (page.kind == To::unlocked) {
        // The vector is shared and const: returning the page state from activityState() copies a
        // pointer and not the events, and no holder can alter what another one reads.
        page.events = std::make_shared<const std::vector<AuditEvent>>(state.events());
        page.verifiedAt = state.verifiedAt();
        page.retentionStatus = state.retentionStatus();
    }
    return page;
}

}  // namespace

// ---- Activity ----

AppModelActivityPage::AppModelActivityPage(AppModel& model, QObject* parent)
    : ActivityPageModel(parent),
      model_(model),
      state_(pageStateOf(model.auditLogState(), model.openDataFolderSentence())) {
    // The initialiser list has already read the first state, because these signals report later
    // changes and not the present value. Both lead to one slot since the page state joins both
    // values; a changed data folder sentence therefore converts the history again too.
    connect(&model_, &AppModel::auditLogStateChanged, this, &AppModelActivityPage::adoptState);
    connect(&model_, &AppModel::openDataFolderChanged, this, &AppModelActivityPage::adoptState);
}

void AppModelActivityPage::adoptState() {
    // The new state must be in place before the signal, or a directly connected slot that calls
    // activityState() would draw the old one. The assignment also gives up this object's share in
    // the previous events, for example when the history locks.
    state_ = pageStateOf(model_.auditLogState(), model_.openDataFolderSentence());
    emit activityStateChanged();
}

// None of these three calls reports a result. The page sees the outcome when the model emits
// auditLogStateChanged and adoptState() takes over the new kind.
void AppModelActivityPage::unlockActivity() { model_.unlockActivity(); }
void AppModelActivityPage::requestActivityUnlock() { model_.requestActivityUnlock(); }
void AppModelActivityPage::lockActivity() { model_.lockActivity(); }

// ---- Terminals and onboarding ----

AppModelTerminalPage::AppModelTerminalPage(AppModel& model, QObject* parent)
    : OnboardingPageModel(parent), model_(model) {
    // Pairs each model signal with the page signal that announces it. The signals have no
    // arguments, so a listener learns that a value changed and fetches it through the getter. One
    // pair changes its name: accentStorageValueChanged becomes accentHexChanged, to match
    // accentHex().
    const std::pair<void (AppModel::*)(), ChangeSignal> relays[] = {
        {&AppModel::approvedTerminalsChanged, &TerminalPageModel::approvedTerminalsChanged},
        {&AppModel::approvedTerminalsLoadErrorChanged, &TerminalPageModel::approvedTerminalsLoadErrorChanged},
        {&AppModel::openDataFolderChanged, &TerminalPageModel::openDataFolderChanged},
        {&AppModel::isTeamSignedChanged, &TerminalPageModel::isTeamSignedChanged},
        {&AppModel::isUIOperationInProgressChanged, &TerminalPageModel::isUIOperationInProgressChanged},
        {&AppModel::errorMessageChanged, &TerminalPageModel::errorMessageChanged},
        {&AppModel::shouldPresentFirstLaunchOnboardingChanged, &TerminalPageModel::shouldPresentFirstLaunchOnboardingChanged},
        {&AppModel::isShellIntegrationInstalledChanged, &TerminalPageModel::isShellIntegrationInstalledChanged},
        {&AppModel::canInstallShellIntegrationChanged, &TerminalPageModel::canInstallShellIntegrationChanged},
        {&AppModel::accentStorageValueChanged, &TerminalPageModel::accentHexChanged},
        {&AppModel::zshrcPathChanged, &TerminalPageModel::zshrcPathChanged},
    };
    // Signal is connected straight to signal; there is no cached value here to renew first.
    for (const auto& [from, to] : relays) connect(&model_, from, this, to);
}

std::vector<ApprovedTerminal> AppModelTerminalPage::approvedTerminals() const { return model_.approvedTerminals(); }
// Presence marks the failure, not the text: the onboarding view shows its failure panel even for
// an empty string.
std::optional<std::string> AppModelTerminalPage::approvedTerminalsLoadError() const {
    return model_.approvedTerminalsLoadError();
}
std::optional<std::string> AppModelTerminalPage::openDataFolderSentence() const {
    return model_.openDataFolderSentence();
}
bool AppModelTerminalPage::isTeamSigned() const { return model_.isTeamSigned(); }
bool AppModelTerminalPage::isUIOperationInProgress() const { return model_.isUIOperationInProgress(); }
std::optional<std::string> AppModelTerminalPage::errorMessage() const { return model_.errorMessage(); }
void AppModelTerminalPage::clearErrorMessage() { model_.clearErrorMessage(); }
void AppModelTerminalPage::reloadApprovedTerminals() { model_.reloadApprovedTerminals(); }
ApprovedTerminal AppModelTerminalPage::terminalCandidate(const std::string& path) const {
    return model_.terminalCandidate(path);
}

// The onboarding view calls this with false alone. A switch turned on there waits for the approval
// sheet and then goes through approveTerminal(), which reaches the same model operation as the
// true branch.
void AppModelTerminalPage::setTerminalEnabled(const ApprovedTerminal& terminal, bool isEnabled) {
    // Enabling approves the program again as it is on disk now; the model refuses one that
    // changed since the list was read.
    if (isEnabled) {
        model_.approveTerminal(terminal);
    } else {
        model_.disableTerminal(terminal);
    }
}
void AppModelTerminalPage::approveTerminal(const ApprovedTerminal& terminal) { model_.approveTerminal(terminal); }
void AppModelTerminalPage::removeTerminal(const ApprovedTerminal& terminal) { model_.removeTerminal(terminal); }

bool AppModelTerminalPage::shouldPresentFirstLaunchOnboarding() const {
    return model_.shouldPresentFirstLaunchOnboarding();
}
bool AppModelTerminalPage::isShellIntegrationInstalled() const { return model_.isShellIntegrationInstalled(); }
bool AppModelTerminalPage::canInstallShellIntegration() const { return model_.canInstallShellIntegration(); }
std::string AppModelTerminalPage::zshrcPath() const { return model_.zshrcPath(); }
std::string AppModelTerminalPage::accentHex() const { return model_.accentStorageValue(); }
// The returned value is discarded; a page learns of a changed installation from
// isShellIntegrationInstalledChanged.
void AppModelTerminalPage::installShellIntegration() { (void)model_.installShellIntegration(); }
// "Set Up Later" and the forward button that finishes setup both end here, so the model cannot
// tell them apart.
void AppModelTerminalPage::completeFirstLaunchOnboarding() { model_.completeFirstLaunchOnboarding(); }

// ---- Settings ----

AppModelSettingsPage::AppModelSettingsPage(AppModel& model, DeviceKeyBackend* deviceKeys, QObject* parent)
    : SettingsPageModel(parent), model_(model), deviceKeys_(deviceKeys) {
    // Folds these signals into one changed(), which does not say what changed, so a listener takes
    // a whole new snapshot. Nothing is merged: three signals from one operation emit changed()
    // three times. A model value added to the snapshot needs its signal in this list, or the page
    // is not told when it changes.
    for (auto signal : {&AppModel::accentStorageValueChanged, &AppModel::releaseProtectionLevelChanged,
                        &AppModel::secretStoreCompatibilityStateChanged, &AppModel::launchAtLoginStatusChanged,
                        &AppModel::launchAtLoginErrorChanged, &AppModel::applicationRelocationStatusChanged,
                        &AppModel::isApplicationRelocationInProgressChanged,
                        &AppModel::applicationRelocationErrorChanged, &AppModel::isShellIntegrationInstalledChanged,
                        &AppModel::canInstallShellIntegrationChanged, &AppModel::isUIOperationInProgressChanged,
                        &AppModel::isTeamSignedChanged, &AppModel::auditLogStateChanged,
                        &AppModel::auditRecordingWarningChanged, &AppModel::isAgentReadyChanged,
                        &AppModel::secretListStateChanged, &AppModel::openDataFolderChanged,
                        &AppModel::zshrcPathChanged}) {
        connect(&model_, signal, this, &SettingsPageModel::changed);
    }
}

SettingsSnapshot AppModelSettingsPage::settingsSnapshot() const {
    SettingsSnapshot s;
    s.accentHex = model_.accentStorageValue();
    s.releaseProtectionLevel = model_.releaseProtectionLevel();
    // Slot i answers for the level at position i of allReleaseProtectionLevels, so slot 0 belongs
    // to its first entry. Readers must index canSelectLevel in that same order.
    for (std::size_t i = 0; i < allReleaseProtectionLevels.size(); ++i) {
        s.canSelectLevel[i] = model_.canSelectReleaseProtectionLevel(allReleaseProtectionLevels[i]);
    }
    s.compatibilityState = model_.secretStoreCompatibilityState();
    s.launchAtLoginStatus = model_.launchAtLoginStatus();
    s.launchAtLoginError = model_.launchAtLoginError();
    s.relocationStatus = model_.applicationRelocationStatus();
    s.canOfferRelocation = model_.canOfferApplicationRelocation();
    s.isRelocationInProgress = model_.isApplicationRelocationInProgress();
    s.relocationError = model_.applicationRelocationError();
    s.isShellIntegrationInstalled = model_.isShellIntegrationInstalled();
    s.canInstallShellIntegration = model_.canInstallShellIntegration();
    s.isShellIntegrationInstallationSafe = model_.shellIntegrationInstallationIsSafe();
    s.openDataFolderSentence = model_.openDataFolderSentence();
    s.isUIOperationInProgress = model_.isUIOperationInProgress();
    s.zshrcPath = model_.zshrcPath();
    // The backend is optional. Without one, deviceKeyStorage keeps its initial value; with one,
    // the status is asked for again at each snapshot.
    if (deviceKeys_) s.deviceKeyStorage = deviceKeys_->storageStatus();
    return s;
}

void AppModelSettingsPage::refreshLoginAndRelocationStatus() { model_.refreshLoginAndRelocationStatus(); }
void AppModelSettingsPage::setAccentHex(const std::string& hex) { model_.setAccentHex(hex); }
void AppModelSettingsPage::setReleaseProtectionLevel(SecretReleaseProtectionLevel level) {
    model_.setReleaseProtectionLevel(level);
}
void AppModelSettingsPage::setOpenAtLogin(bool enabled) { model_.setOpenAtLogin(enabled); }
void AppModelSettingsPage::openLoginItemsSettings() { model_.openLoginItemsSettings(); }
// Progress and failure come back through the relocation fields of a later snapshot, not from this
// call.
void AppModelSettingsPage::relocateToApplications(bool allowReplacement) {
    model_.relocateToApplications(allowReplacement);
}
void AppModelSettingsPage::installShellIntegration() { (void)model_.installShellIntegration(); }

}  // namespace hushwarden
