// A host for the application model without any window: it takes the single-instance
// lock, builds the model on the real stores of a home folder, starts the local services
// and runs until SIGINT or SIGTERM, then stops them. For end-to-end tests of the helper,
// the tool and the model; never shipped.
//
//   hushwarden-headless-host [--home DIR] [--authentication pam|approve|deny]
//                            [--session logind|unlocked] [--shell-integration refresh|install]
//                            [--sheet cancel|stdin] [--approve-terminal PATH]
//                            [--release-protection confirm|unlocked]
//
// It prints one line per change of the agent's status on standard output. With
// "--shell-integration install" it installs the shell integration of its bundle into the
// home before the services start. Each command-line sheet is printed as
// "sheet: add|update|delete NAME"; with "--sheet stdin" the next line of standard input
// answers it ("value TEXT", "confirm", anything else cancels), otherwise it is cancelled.
// "--approve-terminal" approves the terminal at PATH and "--release-protection" sets the
// level, both through the model as the window would, before the services start; each
// prints "terminal approved" or "release protection set", or the model's error.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>

#include "app/installer/ShellIntegrationInstalling.h"
#include "app/installer/ToolSignatureCheck.h"
#include "app/model/AppModel.h"
#include "app/model/BundleCodeIdentities.h"
#include "app/terminals/TerminalDiscovery.h"
#include "core/model/ApplicationInstanceLock.h"
#include "platform/auth/PamDeviceOwnerAuthenticator.h"
#include "platform/base/SecretMemory.h"
#include "core/model/DeviceKeyItemServices.h"
#include "platform/devicekeys/SoftwareDeviceKeyBackend.h"
#include "platform/files/SafeFiles.h"
#include "platform/keychain/FileItemStore.h"
#include "platform/session/LogindSessionLockState.h"

namespace {

using namespace hushwarden;

int signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
    const char byte = 1;
    (void)!::write(signalPipe[1], &byte, 1);
}

// Answers every prompt the same way, without asking anyone: for scripted end-to-end runs.
class FixedAnswerAuthenticator final : public DeviceOwnerAuthenticator {
public:
    explicit FixedAnswerAuthenticator(bool approve) : approve_(approve) {}

protected:
    void evaluate(const AuthenticationPrompt&) override {
        if (!approve_) throw DeviceOwnerAuthenticationError(DeviceOwnerAuthenticationError::Code::userCancel);
    }

private:
    bool approve_;
};

// The PAM conversation on the host's terminal: the reason and messages on standard
// error, answers read from standard input one line each. Stands in for the application's
// dialog.
class TerminalConversation final : public AuthenticationConversation {
public:
    void begin(const AuthenticationPrompt& prompt) override {
        std::cerr << "Authenticate to " << prompt.reason << " (an empty line denies)\n";
    }
    std::optional<SecretBytes> askSecret(std::string_view question, AnswerVisibility) override {
        std::cerr << question << std::flush;
        std::string line;
        if (!std::getline(std::cin, line) || line.empty()) return std::nullopt;
        auto answer = SecretBytes::copyOf(std::string_view(line));
        wipeSecretMemory(line.data(), line.size());
        return answer;
    }
    void showInfo(std::string_view message) override { std::cerr << message << '\n'; }
    void showError(std::string_view message) override { std::cerr << message << '\n'; }
    void end() noexcept override {}
};

// A session that counts as unlocked: for runs without a graphical session (CI).
class UnlockedSession final : public SessionLockState {
public:
    [[nodiscard]] bool isLocked() const noexcept override { return false; }
};

class NoLoginItem final : public LaunchAtLoginServicing {
public:
    LaunchAtLoginServiceStatus status() override { return LaunchAtLoginServiceStatus::unavailable; }
    void registerLoginItem() override { throw HushwardenError(HushwardenError::Code::launchAtLoginUnavailable); }
    void unregisterLoginItem() override { throw HushwardenError(HushwardenError::Code::launchAtLoginUnavailable); }
    void openSystemSettingsLoginItems() noexcept override {}
};

class NoRelocation final : public ApplicationRelocationServicing {
public:
    ApplicationRelocationStatus status() const override { return ApplicationRelocationStatus::unavailable; }
    std::string install(bool) override {
        throw ApplicationRelocationError(ApplicationRelocationError::Code::sourceUnavailable);
    }
    void relaunch(std::string_view, std::int32_t) override {
        throw ApplicationRelocationError(ApplicationRelocationError::Code::relaunchFailed);
    }
};

int usage() {
    std::cerr << "usage: hushwarden-headless-host [--home DIR] [--authentication pam|approve|deny] "
                 "[--session logind|unlocked] [--shell-integration refresh|install] [--sheet cancel|stdin] "
                 "[--approve-terminal PATH] [--release-protection confirm|unlocked]\n";
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);

    std::string home = HushwardenPaths::homeDirectory();
    std::string authentication = "pam";
    std::string session = "logind";
    std::string shellIntegration = "refresh";
    std::string sheet = "cancel";
    std::string approvedTerminalPath;
    std::optional<SecretReleaseProtectionLevel> releaseProtection;
    for (int index = 1; index < argc; ++index) {
        const std::string_view argument(argv[index]);
        if (index + 1 >= argc) return usage();
        const std::string value(argv[++index]);
        if (argument == "--home") {
            home = value;
        } else if (argument == "--authentication" && (value == "pam" || value == "approve" || value == "deny")) {
            authentication = value;
        } else if (argument == "--session" && (value == "logind" || value == "unlocked")) {
            session = value;
        } else if (argument == "--shell-integration" && (value == "refresh" || value == "install")) {
            shellIntegration = value;
        } else if (argument == "--sheet" && (value == "cancel" || value == "stdin")) {
            sheet = value;
        } else if (argument == "--approve-terminal" && !value.empty() && value.front() == '/') {
            approvedTerminalPath = value;
        } else if (argument == "--release-protection" && (value == "confirm" || value == "unlocked")) {
            releaseProtection = value == "confirm" ? SecretReleaseProtectionLevel::requireConfirmation
                                                   : SecretReleaseProtectionLevel::whileUnlocked;
        } else {
            return usage();
        }
    }
    if (home.empty() || home.front() != '/') return usage();

    try {
        const HushwardenPaths::Layout layout(home);
        // The support root, made owner-only where missing.
        (void)SafeFiles::openAbsoluteDirectory(layout.supportRootDirectory(), SafeFiles::MissingFolders::create);
        auto openSupportRoot = [path = layout.supportRootDirectory()] { return SafeFiles::openAbsoluteDirectory(path); };

        ApplicationInstanceLock instanceLock(layout.supportRootDirectory());
        const bool lockTaken = instanceLock.tryAcquire() == ApplicationInstanceLockAttempt::acquired;

        std::unique_ptr<SessionLockState> sessionLock;
        if (session == "unlocked") {
            sessionLock = std::make_unique<UnlockedSession>();
        } else {
            sessionLock = std::make_unique<LogindSessionLockState>();
        }
        FileItemStore items(openSupportRoot());
        SoftwareDeviceKeyBackend deviceKeys(openSupportRoot(), *sessionLock, wrappedKeysIn(items, deviceKeyItemServices));
        TerminalConversation conversation;
        std::unique_ptr<DeviceOwnerAuthenticator> authenticator;
        if (authentication == "pam") {
            authenticator = std::make_unique<PamDeviceOwnerAuthenticator>(conversation);
        } else {
            authenticator = std::make_unique<FixedAnswerAuthenticator>(authentication == "approve");
        }
        InMemoryPreferences preferences;
        NoLoginItem loginItem;
        NoRelocation relocation;
        const CodeSignatureVerifier verifier;

        AppModelEnvironment environment;
        environment.layout = layout;
        environment.items = &items;
        environment.deviceKeys = &deviceKeys;
        environment.authenticator = authenticator.get();
        environment.openSupportRoot = openSupportRoot;
        environment.readCodeIdentities = [&verifier] { return BundleCodeIdentities::read(verifier); };
        environment.preferences = &preferences;
        environment.continuousTimer = std::make_shared<BootTimeTimer>();
        // The integration of the bundle the host runs from, installed into this home.
        if (const auto bundle = BundleCodeIdentities::runningBundlePath()) {
            environment.shellIntegration = installer::BundleShellIntegration::forBundle(home, *bundle);
        }

        AppModel model(std::move(environment), loginItem, relocation, lockTaken);
        auto report = [&model] {
            std::cout << "status: " << model.agentStatus() << (model.isAgentReady() ? " (listening)" : "") << std::endl;
        };
        QObject::connect(&model, &AppModel::agentStatusChanged, &application, report);
        // The command-line sheet, answered from standard input or cancelled: a headless run
        // has nobody at a window. Input is read as it comes, never waited for, so the model
        // keeps serving (and refusing) other requests while a sheet stands open; lines that
        // come before their sheet wait for it.
        std::string pendingInput;
        bool inputEnded = sheet != "stdin";
        std::optional<Uuid> openSheet;
        auto answerOpenSheet = [&model, &pendingInput, &inputEnded, &openSheet] {
            if (!openSheet) return;
            if (!model.managementMutationPrompt() || model.managementMutationPrompt()->id != *openSheet) {
                openSheet.reset();
                return;
            }
            const auto newline = pendingInput.find('\n');
            if (newline == std::string::npos && !inputEnded) return;
            auto answer = ManagementMutationPromptResult::cancelled();
            if (newline != std::string::npos) {
                const std::string_view line(pendingInput.data(), newline);
                if (line.rfind("value ", 0) == 0) {
                    answer = ManagementMutationPromptResult::entered(SecretBytes::copyOf(line.substr(6)));
                } else if (line == "confirm") {
                    answer = ManagementMutationPromptResult::confirmedDelete();
                }
                wipeSecretMemory(pendingInput.data(), newline + 1);
                pendingInput.erase(0, newline + 1);
            }
            openSheet.reset();
            model.resolveManagementMutationPrompt(std::move(answer));
        };
        std::optional<QSocketNotifier> input;
        if (!inputEnded) {
            input.emplace(STDIN_FILENO, QSocketNotifier::Read);
            QObject::connect(&*input, &QSocketNotifier::activated, &application,
                             [&pendingInput, &inputEnded, &input, &answerOpenSheet] {
                                 char buffer[512];
                                 const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
                                 if (count > 0) {
                                     pendingInput.append(buffer, static_cast<std::size_t>(count));
                                 } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
                                     inputEnded = true;
                                     input->setEnabled(false);
                                 }
                                 wipeSecretMemory(buffer, sizeof buffer);
                                 answerOpenSheet();
                             });
        }
        QObject::connect(&model, &AppModel::managementMutationPromptChanged, &application, [&model, &openSheet, &answerOpenSheet] {
            const auto& prompt = model.managementMutationPrompt();
            if (!prompt || (openSheet && *openSheet == prompt->id)) return;
            std::string kind = "add";
            std::string name;
            if (const auto* add = std::get_if<ManagementMutationKind::Add>(&prompt->kind.value)) {
                name = add->name;
            } else if (const auto* update = std::get_if<ManagementMutationKind::Update>(&prompt->kind.value)) {
                kind = "update";
                name = update->secret.name;
            } else {
                kind = "delete";
                name = std::get<ManagementMutationKind::Delete>(prompt->kind.value).secret.name;
            }
            std::cout << "sheet: " << kind << ' ' << name << std::endl;
            openSheet = prompt->id;
            // Answered once the model has finished publishing the sheet.
            QMetaObject::invokeMethod(&model, answerOpenSheet, Qt::QueuedConnection);
        });

        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return 71;
        QSocketNotifier terminate(signalPipe[0], QSocketNotifier::Read);
        QObject::connect(&terminate, &QSocketNotifier::activated, &application, [] { QCoreApplication::quit(); });
        std::signal(SIGINT, onTerminationSignal);
        std::signal(SIGTERM, onTerminationSignal);

        // As the application delegate does once launching has finished.
        // The settings asked for, one after the other (each is a protected operation), then
        // the services.
        std::vector<std::function<void(std::function<void()>)>> settings;
        if (!approvedTerminalPath.empty()) {
            settings.emplace_back([&model, approvedTerminalPath](std::function<void()> next) {
                try {
                    auto terminal = TerminalDiscovery().approvedTerminal(approvedTerminalPath, true);
                    const auto requirement = terminal.designatedRequirement;
                    model.approveTerminal(std::move(terminal), [&model, next, requirement] {
                        // Judged by the list itself: an error shown earlier may still stand.
                        const auto& approved = model.approvedTerminals();
                        const bool done = std::any_of(approved.begin(), approved.end(), [&](const auto& t) {
                            return t.isEnabled && t.designatedRequirement == requirement;
                        });
                        std::cout << "terminal approved: "
                                  << (done ? std::string("yes") : model.errorMessage().value_or("no")) << std::endl;
                        next();
                    });
                } catch (const std::exception& error) {
                    std::cout << "terminal approved: " << error.what() << std::endl;
                    next();
                }
            });
        }
        if (releaseProtection) {
            settings.emplace_back([&model, level = *releaseProtection](std::function<void()> next) {
                model.setReleaseProtectionLevel(level, [&model, next](bool done) {
                    std::cout << "release protection set: "
                              << (done ? std::string("yes") : model.errorMessage().value_or("no")) << std::endl;
                    next();
                });
            });
        }
        std::function<void(std::size_t)> applySetting = [&](std::size_t index) {
            if (index == settings.size()) return model.startLocalAgent();
            settings[index]([&applySetting, index] { applySetting(index + 1); });
        };
        QMetaObject::invokeMethod(
            &model,
            [&model, &report, &applySetting, shellIntegration] {
                model.waitForBackgroundWork(std::chrono::seconds(30));
                report();
                if (shellIntegration == "install" && !model.installShellIntegration()) {
                    std::cout << "shell integration: " << model.errorMessage().value_or("not installed") << std::endl;
                }
                applySetting(0);
            },
            Qt::QueuedConnection);
        const int status = QCoreApplication::exec();
        model.stopLocalAgent();
        model.waitForBackgroundWork(std::chrono::seconds(5));
        return status;
    } catch (const std::exception& error) {
        std::cerr << "hushwarden-headless-host: " << error.what() << '\n';
        return 70;
    }
}
