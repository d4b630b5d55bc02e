/*
 * Builds variable records and access policies, stands in for the page's model, and makes the
 * reading of one chosen folder hang until a test lets it go. A test fills the fake model's public
 * fields, emits its signals so that listeners read the values again, and then checks the strings
 * that each command left in `calls`. For a hang, the function from readerWith blocks in the shared
 * StalledFolder on the thread that runs it, while the test watches the counters and calls answer()
 * from another thread.
 */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/variables/VariablesPageModel.h"
#include "app/variables/WardenTabPresenter.h"
#include "app/work/WorkerPool.h"
#include "core/ipc/SelectorFile.h"
#include "core/model/VariableRecords.h"

namespace hushwarden::variablestest {

// Only the first and last of the 16 bytes are set: uuidEnding(7, 1) gives a 1, fourteen zeros and
// a 7. Equal arguments give equal ids.
inline Uuid uuidEnding(unsigned char last, unsigned char first = 0) {
    Uuid::Bytes bytes{};
    bytes[0] = first;
    bytes[15] = last;
    return Uuid(bytes);
}

// The id comes from `idByte` alone, so two records that must count as different need different
// bytes, even when their names differ. The same name with two bytes gives two variables sharing
// one name.
inline SecretMetadata record(std::string name, unsigned char idByte, SecretAccessPolicy policy = SecretAccessPolicy::global(),
                             bool active = true, double created = 1000) {
    SecretMetadata secret;
    secret.id = uuidEnding(idByte);
    secret.name = std::move(name);
    secret.accessPolicy = std::move(policy);
    secret.isActive = active;
    secret.createdAt = Date(created);
    return secret;
}

// The list goes through canonicalDirectories first, so the policy holds that function's result and
// not necessarily the list as written.
inline SecretAccessPolicy folders(std::vector<ScopedDirectory> list) {
    return SecretAccessPolicy::exactDirectories(SecretAccessPolicy::canonicalDirectories(std::move(list)));
}

// The page's model with every published value settable and every call recorded.
class FakeVariablesPageModel final : public VariablesPageModel {
public:
    std::vector<SecretMetadata> secretsValue;
    // The defaults from here on describe an ordinary page: list loaded, store current, editing
    // allowed, nothing busy and no warnings. A test sets only what differs.
    SecretListState listState = SecretListState::loaded();
    SecretStoreCompatibilityState compatibility = SecretStoreCompatibilityState::current;
    std::optional<std::string> auditWarning;
    std::optional<std::string> terminalsError;
    std::optional<std::string> openFolderSentence;
    bool teamSigned = true;
    bool canInstall = true;
    bool installationSafe = true;
    bool agentFailed = false;
    bool agentRetry = true;
    bool busy = false;
    bool canEdit = true;
    bool keyStorage = true;
    bool offerLogin = false;
    LaunchAtLoginServiceStatus loginStatus = LaunchAtLoginServiceStatus::notRegistered;
    std::optional<std::string> loginError;
    std::vector<std::string> calls;
    // While this is empty, revealSecretValue answers with nullopt.
    std::function<std::optional<RevealedSecretValue>(const SecretMetadata&)> reveal;
    std::optional<DotEnvImportPlan> importedPlan;
    DotEnvImportResult importResult{DotEnvImportResult::Kind::completed, 0, {}};
    std::optional<ManagementMutationPromptResult> resolved;
    // What reloadSecrets publishes.
    std::optional<SecretListState> stateAfterReload;

    // Every published value may have changed.
    void publish() {
        // changeSignals() yields pointers to member signals, and each is emitted on this object in
        // turn.
        for (const auto signal : changeSignals()) emit(this->*signal)();
    }
    // The list of variables changed, and nothing else.
    void publishSecrets() { emit secretsChanged(); }

    // A reference to the field itself: changing `secretsValue` changes what an earlier caller
    // still holds, even before a signal is emitted.
    const std::vector<SecretMetadata>& secrets() const override { return secretsValue; }
    SecretListState secretListState() const override { return listState; }
    SecretStoreCompatibilityState secretStoreCompatibilityState() const override { return compatibility; }
    std::optional<std::string> auditRecordingWarning() const override { return auditWarning; }
    std::optional<std::string> approvedTerminalsLoadError() const override { return terminalsError; }
    std::optional<std::string> openDataFolderSentence() const override { return openFolderSentence; }
    bool isTeamSigned() const override { return teamSigned; }
    bool canInstallShellIntegration() const override { return canInstall; }
    bool shellIntegrationInstallationIsSafe() const override { return installationSafe; }
    bool agentStartFailed() const override { return agentFailed; }
    bool agentRetryOffered() const override { return agentRetry; }
    bool isUIOperationInProgress() const override { return busy; }
    bool canEditSecrets() const override { return canEdit; }
    bool isSecureKeyStorageAvailable() const override { return keyStorage; }
    bool shouldOfferLaunchAtLogin() const override { return offerLogin; }
    LaunchAtLoginServiceStatus launchAtLoginStatus() const override { return loginStatus; }
    std::optional<std::string> launchAtLoginError() const override { return loginError; }
    std::string accentStorageValue() const override { return "3A7BD5"; }

    void startLocalAgent() override { calls.push_back("startLocalAgent"); }
    void reloadSecrets() override {
        calls.push_back("reloadSecrets");
        // Only the field changes here and no signal is emitted; publish() does that. The optional
        // stays set, so later reloads apply it again.
        if (stateAfterReload) listState = *stateAfterReload;
    }
    // The call is only recorded: `secretsValue` keeps its old state until the test changes it.
    void setSecretActive(const SecretMetadata& secret, bool isActive) override {
        calls.push_back("setSecretActive " + secret.name + (isActive ? " on" : " off"));
    }
    void switchActiveSecret(const SecretMetadata& target, const SecretMetadata& active) override {
        // Ids are recorded here instead of names, which keeps two variables of the same name
        // apart.
        calls.push_back("switchActiveSecret " + target.id.uuidString() + " from " + active.id.uuidString());
    }
    void deleteSecret(const SecretMetadata& secret) override { calls.push_back("deleteSecret " + secret.name); }
    void revealSecretValue(const SecretMetadata& secret,
                           std::function<void(std::optional<RevealedSecretValue>)> done) override {
        calls.push_back("revealSecretValue " + secret.name);
        // `done` runs before this call returns, so the caller gets its answer while still inside
        // its own request.
        done(reveal ? reveal(secret) : std::nullopt);
    }
    void importDotEnvPlan(DotEnvImportPlan plan, std::function<void(DotEnvImportResult)> done) override {
        calls.push_back("importDotEnvPlan");
        importedPlan = std::move(plan);
        // The plan is kept for the test to inspect, and `importResult` stays in place to answer
        // further imports.
        done(importResult);
    }
    void setOpenAtLogin(bool enabled) override { calls.push_back(enabled ? "setOpenAtLogin on" : "setOpenAtLogin off"); }
    void dismissOpenAtLoginOffer() override { calls.push_back("dismissOpenAtLoginOffer"); }
    void openLoginItemsSettings() override { calls.push_back("openLoginItemsSettings"); }
    void resolveManagementMutationPrompt(ManagementMutationPromptResult result) override {
        calls.push_back("resolve");
        resolved = std::move(result);
    }
};

// A folder on a mount that stopped answering, for the readings of the page: reading it waits
// in the opening of a FIFO that nothing writes to, as a read on such a mount waits, until the
// folder answers again.
struct StalledFolder {
    std::string folder;  // canonical
    std::string fifo;
    std::atomic<bool> answers{false};
    std::atomic<int> readings{0};
    std::atomic<int> waiting{0};
    std::atomic<int> otherReadings{0};

    void wait() {
        // Counted before the check of `answers`, so readings that do not have to wait are
        // included.
        ++readings;
        if (answers) return;
        ++waiting;
        // Opening a FIFO for reading blocks until some process or thread opens it for writing. No
        // data is needed, so the descriptor is closed at once.
        const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        --waiting;
    }
    // A writer that comes and goes lets a reading in its wait go.
    void answer() {
        // Set before the loop, so a reading that begins later returns without opening the FIFO.
        answers = true;
        while (waiting > 0) {
            // With O_NONBLOCK, opening for writing fails at once when no reader has the FIFO open
            // or is waiting to. That can happen when a reading is counted in `waiting` but has not
            // reached its open yet, so the loop pauses and tries again.
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                ::close(fd);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }
};

// Whatever fails in a test, no reading is left waiting behind it: at its end the folder
// answers and the pool's readings are waited for.
struct StalledFolderAnswersAtEnd {
    // Held by reference: the StalledFolder must outlive this guard.
    StalledFolder& folder;
    ~StalledFolderAnswersAtEnd() {
        // The order matters: waitForDone before answer() would wait for a reading that is itself
        // still waiting on the FIFO.
        folder.answer();
        fileWorkPool().waitForDone();
    }
};

// The page's own reading of each folder, first waiting in `stalled`'s folder as it says.
inline auto readerWith(std::shared_ptr<StalledFolder> stalled) {
    // The captured shared_ptr keeps the StalledFolder alive for as long as a copy of this function
    // exists, even after the test has dropped its own.
    return [stalled](const std::string& name, const std::vector<ScopedDirectory>& directories) {
        std::vector<WardenTabPresenter::FolderFinding> lacking;
        for (const ScopedDirectory& folder : directories) {
            // Compared as plain strings, so `folder` must be spelled exactly like the canonical
            // path.
            if (folder.canonicalPath == stalled->folder) {
                stalled->wait();
            } else {
                ++stalled->otherReadings;
            }
            // Folders are read one by one, so a stall holds up those after it in the same call.
            // For A, the stalled folder and B, `otherReadings` stays at 1 until the folder
            // answers, then B makes it 2. Findings keep the order of `directories`.
            for (auto& finding : WardenTabPresenter::readSelectorFolders(name, {folder})) {
                lacking.push_back(std::move(finding));
            }
        }
        return lacking;
    };
}

}  // namespace hushwarden::variablestest
