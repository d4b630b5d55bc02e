/*
 * Stands in for the activity, onboarding and settings models, with public fields that the getters
 * return as they stand. Operations append a short text to `calls`, so a test can check what a page
 * invoked and in what order. The terminal model also applies an operation to its fields and
 * signals the change, while the operations the other two record leave their state as it was.
 * Clearing an error message differs: it resets the field and signals without leaving a record.
 * Writing a field directly emits nothing, so a test follows it with `publish`.
 */
#pragma once

#include <map>
#include <string>
#include <vector>

#include "app/pages/PageModels.h"
#include "app/pages/testing/MapPreferences.h"
#include "app/services/AppAppearance.h"

// Models for the pages' widget tests: they record every operation and publish whatever
// state a test sets, the way the application model publishes its own.
namespace hushwarden::testing {

class FakeActivityModel final : public ActivityPageModel {
public:
    [[nodiscard]] ActivityPageState activityState() const override { return state; }
    void unlockActivity() override { calls.push_back("unlock"); }
    void requestActivityUnlock() override { calls.push_back("requestUnlock"); }
    void lockActivity() override { calls.push_back("lock"); }
    // The state is replaced before the signal goes out, so a directly connected slot that calls
    // activityState() already reads the new value.
    void publish(ActivityPageState next) {
        state = std::move(next);
        emit activityStateChanged();
    }

    ActivityPageState state;
    std::vector<std::string> calls;
};

// Terminals and onboarding over a discovery function the test provides (the real
// discovery on a temporary data folder, or a fixed list).
class FakeTerminalModel final : public OnboardingPageModel {
public:
    std::vector<ApprovedTerminal> approvedTerminals() const override { return terminals; }
    std::optional<std::string> approvedTerminalsLoadError() const override { return loadError; }
    std::optional<std::string> openDataFolderSentence() const override { return openFolderSentence; }
    bool isTeamSigned() const override { return teamSigned; }
    bool isUIOperationInProgress() const override { return busy; }
    std::optional<std::string> errorMessage() const override { return error; }
    void clearErrorMessage() override {
        error.reset();
        emit errorMessageChanged();
    }
    void reloadApprovedTerminals() override {
        calls.push_back("reload");
        // The result replaces the whole list, so an approval switched earlier survives only if
        // `discover` returns it again. With no `discover` set the list stays, yet the signal below
        // still fires.
        if (discover) terminals = discover();
        emit approvedTerminalsChanged();
    }
    // `candidate` has no default: a test whose page looks up a path must set it first, or the
    // empty std::function throws std::bad_function_call.
    ApprovedTerminal terminalCandidate(const std::string& path) const override {
        return candidate(path);
    }
    void setTerminalEnabled(const ApprovedTerminal& t, bool enabled) override {
        // Switching a terminal named Foo off records "setEnabled:Foo:off".
        calls.push_back(std::string("setEnabled:") + t.displayName + (enabled ? ":on" : ":off"));
        // Matching is by id alone. An id that is not in the list changes nothing, though the call
        // is still recorded and signalled.
        for (auto& held : terminals) {
            if (held.id == t.id) held.isEnabled = enabled;
        }
        emit approvedTerminalsChanged();
    }
    void approveTerminal(const ApprovedTerminal& t) override {
        calls.push_back("approve:" + t.displayName);
        bool found = false;
        for (auto& held : terminals) {
            // One chained assignment both enables the held entry and notes that it was there.
            if (held.id == t.id) held.isEnabled = found = true;
        }
        if (!found) {
            // A new terminal is enabled whatever its own flag said. Approving the same id twice on
            // an empty list leaves one entry: the first call appends it, the second finds it.
            terminals.push_back(t);
            terminals.back().isEnabled = true;
        }
        emit approvedTerminalsChanged();
    }
    void removeTerminal(const ApprovedTerminal& t) override {
        calls.push_back("remove:" + t.displayName);
        std::erase_if(terminals, [&](const ApprovedTerminal& held) { return held.id == t.id; });
        emit approvedTerminalsChanged();
    }
    bool shouldPresentFirstLaunchOnboarding() const override { return presentOnboarding; }
    bool isShellIntegrationInstalled() const override { return shellInstalled; }
    bool canInstallShellIntegration() const override { return canInstall; }
    std::string zshrcPath() const override { return zshrc; }
    std::string accentHex() const override { return "7D6EF5"; }
    void installShellIntegration() override {
        calls.push_back("install");
        shellInstalled = true;
        emit isShellIntegrationInstalledChanged();
    }
    void completeFirstLaunchOnboarding() override {
        calls.push_back("complete");
        // No getter here reads this map; a test inspects it to see that completion was stored. The
        // flag below is what stops the onboarding from being presented.
        preferences["firstLaunchOnboarding.completedVersion"] = 1;
        presentOnboarding = false;
        emit shouldPresentFirstLaunchOnboardingChanged();
    }
    // Every published value may have changed.
    void publish() {
        // Walks the member pointers to the change signals and emits each on this object, so a test
        // can set several fields and announce them together.
        for (const auto signal : changeSignals()) emit(this->*signal)();
    }

    std::vector<ApprovedTerminal> terminals;
    std::optional<std::string> loadError;
    std::optional<std::string> openFolderSentence;
    std::optional<std::string> error;
    bool teamSigned = true;
    bool busy = false;
    bool presentOnboarding = true;
    bool shellInstalled = false;
    bool canInstall = true;
    std::string zshrc = "/home/ana/.zshrc";
    std::function<std::vector<ApprovedTerminal>()> discover;
    std::function<ApprovedTerminal(const std::string&)> candidate;
    std::map<std::string, int> preferences;
    std::vector<std::string> calls;
};

class FakeSettingsModel final : public SettingsPageModel {
public:
    SettingsSnapshot settingsSnapshot() const override { return snapshot; }
    std::optional<std::string> errorMessage() const override { return error; }
    void clearErrorMessage() override {
        error.reset();
        emit changed();
    }
    void refreshLoginAndRelocationStatus() override { calls.push_back("refresh"); }
    void setAccentHex(const std::string& hex) override { calls.push_back("accent:" + hex); }
    // Records the level's raw value and leaves `snapshot` alone, so a page sees the new level only
    // after the test edits the snapshot and publishes.
    void setReleaseProtectionLevel(SecretReleaseProtectionLevel level) override {
        calls.push_back("level:" + std::string(rawValue(level)));
    }
    void setOpenAtLogin(bool enabled) override { calls.push_back(enabled ? "openAtLogin:on" : "openAtLogin:off"); }
    void openLoginItemsSettings() override { calls.push_back("openLoginItems"); }
    // The two texts let a test tell a confirmed replacement from a plain relocation.
    void relocateToApplications(bool replace) override { calls.push_back(replace ? "relocate:replace" : "relocate"); }
    void installShellIntegration() override { calls.push_back("install"); }
    void publish() { emit changed(); }

    SettingsSnapshot snapshot;
    std::optional<std::string> error;
    std::vector<std::string> calls;
};

}  // namespace hushwarden::testing
