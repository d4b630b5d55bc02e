#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QElapsedTimer>

#include "app/model/AppModel.h"
#include "app/model/testing/DesktopFakes.h"
#include "app/model/testing/Spin.h"
#include "core/activity/AuditLogFiles.h"
#include "tests/testkit/Computer.h"

// The application model on a temporary home: the real secret store, activity log and
// settings on real files, real terminal discovery and real sockets. Fakes stand only for
// what needs a person or a desktop (the owner at a prompt, notifications, window focus,
// the login item and relocation) and for the build's signature (the test program is not
// a sealed bundle).
namespace hushwarden::testing {

// Timers that fire only when the test says so.
class ManualTimer final : public ContinuousTimer {
public:
    struct Entry {
        std::chrono::milliseconds delay;
        std::function<void()> action;
    };
    Handle schedule(std::chrono::milliseconds delay, std::function<void()> action) override {
        pending[++last] = Entry{delay, std::move(action)};
        return last;
    }
    void cancel(Handle handle) override { pending.erase(handle); }
    void fireAll() {
        auto due = std::move(pending);
        pending.clear();
        for (auto& [handle, entry] : due) entry.action();
    }
    std::map<Handle, Entry> pending;
    Handle last = 0;
};

// Closes the activity log's files to every change while `closed` is set; lets every
// other change through after `onChange` (set while no log work runs) has seen it.
class SwitchableFileGate final : public AuditFileChangeGate {
public:
    std::atomic<bool> closed{false};
    std::function<void(AuditFileChange)> onChange;
    void beforeChange(AuditFileChange change) override {
        if (closed) throw std::runtime_error("The activity file could not be changed.");
        if (onChange) onChange(change);
    }
};

// Stands for the code-signature check of a socket peer and for the walk up its process
// tree: the test program is neither the signed helper nor a zsh under a terminal.
struct FakePeerJudge {
    std::atomic<bool> identityAccepted{true};
    std::atomic<bool> refuseAncestry{false};
    ScopedDirectory workingDirectory;
    RequirementData terminalRequirement{'t', 'e', 'r', 'm'};
    std::vector<std::pair<std::string, std::int32_t>> asked;  // expected program, claimed shell

    ShellAuthorizationOutcome authorize(std::string_view expectedProgramPath, std::int32_t claimedShellPID) {
        asked.emplace_back(std::string(expectedProgramPath), claimedShellPID);
        if (refuseAncestry) {
            return ShellAuthorizationOutcome(HushwardenError::unauthorized("no approved terminal runs this shell"));
        }
        AuthorizedTerminalContext context;
        context.designatedRequirement = terminalRequirement;
        context.signingIdentifier = "org.example.terminal";
        context.signerKind = ApprovedTerminalSignerKind::platform;
        context.executablePath = "/usr/bin/example-terminal";
        context.currentDirectory = workingDirectory;
        context.shellTerminalDevice = (136U << 8) | 5U;  // /dev/pts/5
        // The helper, then the shell it names, as the walk up the tree lists them.
        context.processInstances = {{static_cast<std::int32_t>(::getpid()), 1, 0}, {claimedShellPID, 1, 0}};
        return ShellAuthorizationOutcome(std::move(context));
    }
};

inline CodeSignatureIdentity identity(std::string identifier, std::optional<std::string> team) {
    return CodeSignatureIdentity{std::move(identifier), std::vector<unsigned char>(32, 0x5a), std::move(team)};
}

// The identities of a sealed, team-signed bundle whose helper and tool belong to it.
inline ApplicationCodeIdentities teamSignedIdentities(const std::string& team = "ABCDEFGHIJ") {
    return ApplicationCodeIdentities{identity("com.hushwarden.app", team),
                                     identity("com.hushwarden.Hushwarden.shell-helper", team),
                                     identity("com.hushwarden.Hushwarden.cli", team), true};
}

struct AppModelWorld {
    // The real disk by default; the in-memory computer where secure key storage must be missing.
    explicit AppModelWorld(bool inMemory = false) {
        if (inMemory) {
            memory = std::make_unique<FakeComputer>();
        } else {
            disk = std::make_unique<RealDiskComputer>();
        }
    }

    const TempHome& home() const { return disk ? disk->home : memory->home; }
    ScriptedDeviceOwnerAuthenticator& authenticator() { return disk ? disk->authenticator : memory->authenticator; }
    ItemStore& items() { return disk ? static_cast<ItemStore&>(disk->items) : memory->items; }
    DeviceKeyBackend& deviceKeys() {
        return disk ? static_cast<DeviceKeyBackend&>(disk->deviceKeys) : memory->deviceKeys;
    }
    HushwardenPaths::Layout layout() const { return HushwardenPaths::Layout(home().path()); }
    std::string applicationFolder() const { return layout().applicationSupportDirectory(); }
    bool exists(const std::string& path) const { return std::filesystem::exists(std::filesystem::symlink_status(path)); }

    AppModelEnvironment environment() {
        AppModelEnvironment environment;
        environment.layout = layout();
        environment.items = &items();
        environment.deviceKeys = &deviceKeys();
        environment.authenticator = &authenticator();
        const TempHome* temporaryHome = &home();
        environment.openSupportRoot = [temporaryHome] { return temporaryHome->openSupportRoot(); };
        environment.readCodeIdentities = [this] { return identities; };
        environment.preferences = &preferences;
        environment.shellIntegration = shellIntegration;
        environment.makeExpirationNotifications = [log = expirationHandOvers] {
            return std::make_unique<FakeExpirationNotifications>(log);
        };
        environment.makeReleaseNotifications = [notices = releaseNotices] {
            return std::make_unique<FakeReleaseNotifications>(notices);
        };
        environment.windowFocus = windowFocus;
        environment.activateApplication = [focus = windowFocus] { ++focus->activations; };
        environment.continuousTimer = timer;
        environment.calendar = [] { return *unicode::Calendar::inTimeZone("UTC"); };
        environment.verifyPeerIdentity = [judge = peers](std::int32_t, std::string_view) {
            return judge->identityAccepted.load();
        };
        environment.authorizeShell = [judge = peers](std::int32_t, std::int32_t claimed, std::string_view program,
                                                     const std::set<RequirementData>&) {
            return judge->authorize(program, claimed);
        };
        environment.auditFileChanges = auditGate.get();
        return environment;
    }

    std::unique_ptr<AppModel> makeModel(bool allowsProtectedInitialization = true) {
        return std::make_unique<AppModel>(environment(), launchAtLogin, relocation, allowsProtectedInitialization);
    }

    // A model whose start, and the preparation of its activity log, have finished.
    std::unique_ptr<AppModel> startedModel() {
        auto model = makeModel();
        if (!model->waitForBackgroundWork(std::chrono::seconds(20))) throw std::runtime_error("start did not settle");
        return model;
    }

    std::unique_ptr<RealDiskComputer> disk;
    std::unique_ptr<FakeComputer> memory;
    ApplicationCodeIdentities identities = teamSignedIdentities();
    InMemoryPreferences preferences;
    FakeLaunchAtLogin launchAtLogin;
    FakeRelocation relocation;
    std::shared_ptr<FakeShellIntegration> shellIntegration = std::make_shared<FakeShellIntegration>();
    std::shared_ptr<FakeWindowFocus> windowFocus = std::make_shared<FakeWindowFocus>();
    std::shared_ptr<ManualTimer> timer = std::make_shared<ManualTimer>();
    std::shared_ptr<std::vector<ExpirationHandOver>> expirationHandOvers =
        std::make_shared<std::vector<ExpirationHandOver>>();
    std::shared_ptr<int> releaseNotices = std::make_shared<int>(0);
    std::shared_ptr<FakePeerJudge> peers = std::make_shared<FakePeerJudge>();
    std::shared_ptr<SwitchableFileGate> auditGate = std::make_shared<SwitchableFileGate>();
};

// Counts the emissions of one signal.
class SignalCounter {
public:
    SignalCounter(AppModel& model, void (AppModel::*signal)()) {
        QObject::connect(&model, signal, &model, [this] { ++count_; });
    }
    [[nodiscard]] int count() const noexcept { return count_; }
    void reset() noexcept { count_ = 0; }

private:
    int count_ = 0;
};

}  // namespace hushwarden::testing
