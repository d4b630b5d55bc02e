// A host for the application model without any window: it takes the single-instance
// lock, builds the model on the real stores of a home folder, starts the local services
// and runs until SIGINT or SIGTERM, then stops them. For end-to-end tests of the helper,
// the tool and the model; never shipped.
//
//   hushwarden-headless-host [--home DIR] [--authentication pam|approve|deny]
//                            [--session logind|unlocked] [--shell-integration refresh|install]
//                            [--sheet cancel|stdin] [--approve-terminal PATH]
//                            [--release-protection confirm|unlocked] [--stage-times FILE]
//                            [--folder-setup leave|create]
//
// It prints one line per change of the agent's status on standard output. With
// "--shell-integration install" it installs the shell integration of its bundle into the
// home before the services start. Each command-line sheet is printed as
// "sheet: add|update|delete NAME"; with "--sheet stdin" the next line of standard input
// answers it ("value TEXT", "confirm", anything else cancels), otherwise it is cancelled.
// The folder setup a folder-limited add from the tool leaves is printed as
// "folder setup: NAME DIR ..." (each folder whose .env.warden lacks the name); with
// "--folder-setup create" the host then writes the name there, as the window's "Create
// .env.warden" does, and prints "folder set up: DIR" for each. With "leave" (the window's
// "Not Now") a later line "set up" on standard input, while no sheet is open, asks for the
// last setup left again, as the variable's row does, and creates it.
// "--approve-terminal" approves the terminal at PATH and "--release-protection" sets the
// level, both through the model as the window would, before the services start; each
// prints "terminal approved" or "release protection set", or the model's error. With
// "--stage-times FILE" it writes, when it stops, the median wall time between the points
// each recorded release passed (bench/shell-startup.sh prints it).
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QFile>
#include <QSocketNotifier>

#include "app/folders/ImportFolderWork.h"
#include "app/folders/WardenSelectorEditor.h"
#include "app/installer/ShellIntegrationInstalling.h"
#include "app/installer/ToolSignatureCheck.h"
#include "app/model/AppModel.h"
#include "app/model/BundleCodeIdentities.h"
#include "app/terminals/TerminalDiscovery.h"
#include "app/work/Stages.h"
#include "core/ipc/FolderWorker.h"
#include "core/model/ApplicationInstanceLock.h"
#include "platform/auth/PamDeviceOwnerAuthenticator.h"
#include "platform/base/SecretMemory.h"
#include "core/model/DeviceKeyItemServices.h"
#include "platform/devicekeys/WrappedDeviceKeyBackend.h"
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
    void attemptNotAccepted() override { std::cerr << "That was not accepted. Try again.\n"; }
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
                 "[--approve-terminal PATH] [--release-protection confirm|unlocked] [--stage-times FILE] "
                 "[--folder-setup leave|create]\n";
    return 64;
}

struct Options {
    std::string home = HushwardenPaths::homeDirectory();
    std::string authentication = "pam";
    std::string session = "logind";
    std::string shellIntegration = "refresh";
    std::string sheet = "cancel";
    std::string approvedTerminalPath;
    std::optional<SecretReleaseProtectionLevel> releaseProtection;
    std::string stageTimesPath;
    std::string folderSetup = "leave";
};

// Stores `value` for `argument` when both are known; false otherwise.
bool takeOption(Options& options, std::string_view argument, const std::string& value) {
    const auto oneOf = [&value](std::initializer_list<std::string_view> allowed) {
        return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
    };
    if (argument == "--home") {
        options.home = value;
    } else if (argument == "--authentication" && oneOf({"pam", "approve", "deny"})) {
        options.authentication = value;
    } else if (argument == "--session" && oneOf({"logind", "unlocked"})) {
        options.session = value;
    } else if (argument == "--shell-integration" && oneOf({"refresh", "install"})) {
        options.shellIntegration = value;
    } else if (argument == "--sheet" && oneOf({"cancel", "stdin"})) {
        options.sheet = value;
    } else if (argument == "--approve-terminal" && !value.empty() && value.front() == '/') {
        options.approvedTerminalPath = value;
    } else if (argument == "--folder-setup" && oneOf({"leave", "create"})) {
        options.folderSetup = value;
    } else if (argument == "--stage-times" && !value.empty()) {
        options.stageTimesPath = value;
    } else if (argument == "--release-protection" && oneOf({"confirm", "unlocked"})) {
        options.releaseProtection = value == "confirm" ? SecretReleaseProtectionLevel::requireConfirmation
                                                       : SecretReleaseProtectionLevel::whileUnlocked;
    } else {
        return false;
    }
    return true;
}

std::optional<Options> parseOptions(int argc, char** argv) {
    Options options;
    for (int index = 1; index < argc; index += 2) {
        if (index + 1 >= argc || !takeOption(options, argv[index], argv[index + 1])) return std::nullopt;
    }
    if (options.home.empty() || options.home.front() != '/') return std::nullopt;
    return options;
}

// The points of each request, one request at a time as a shell's changes of folder come;
// only the requests that recorded a release are kept, apart by when the shell asked. A
// point is known by its name in requestStage, the one the mark itself uses.
class StageTimes {
public:
    static void mark(const char* stage, std::chrono::steady_clock::time_point at) {
        const std::string_view name(stage);
        const std::lock_guard lock(mutex);
        if (name == requestStage::connectionTaken) current.clear();
        current.emplace_back(name, at);
        if (name != requestStage::answerWritten) return;
        const auto passed = [](std::string_view point) {
            return std::any_of(current.begin(), current.end(), [point](const auto& p) { return p.first == point; });
        };
        if (!passed(requestStage::recorded)) return;
        Kept& kept = samples[passed(requestStage::gateTakenAtFolderChange)];
        for (std::size_t index = 1; index < current.size(); ++index) {
            kept.stage(current[index].first).push_back(current[index].second - current[index - 1].second);
        }
        kept.whole.push_back(current.back().second - current.front().second);
    }

    // One line per point, in the order the requests passed them: its name, then the median
    // microseconds since the point before it; the first line is the whole request.
    static std::string summary() {
        const std::lock_guard lock(mutex);
        std::ostringstream out;
        const auto line = [&out](std::string_view name, std::vector<std::chrono::steady_clock::duration>& taken) {
            if (taken.empty()) return;
            std::nth_element(taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(taken.size() / 2), taken.end());
            out << "  " << name << std::string(name.size() < 32 ? 32 - name.size() : 1, ' ')
                << std::chrono::duration_cast<std::chrono::microseconds>(taken[taken.size() / 2]).count() << '\n';
        };
        for (const bool folderChange : {true, false}) {
            Kept& kept = samples[folderChange];
            if (kept.whole.empty()) continue;
            out << (folderChange ? "release at a change of folder" : "release at shell start") << " ("
                << kept.whole.size() << " releases), median microseconds per stage:\n";
            line("whole request", kept.whole);
            for (auto& [name, taken] : kept.stages) line(name, taken);
        }
        return out.str();
    }

private:
    using Durations = std::vector<std::chrono::steady_clock::duration>;
    struct Kept {
        Durations whole;
        std::vector<std::pair<std::string_view, Durations>> stages;  // in the order first passed

        Durations& stage(std::string_view name) {
            const auto found =
                std::find_if(stages.begin(), stages.end(), [name](const auto& s) { return s.first == name; });
            return found != stages.end() ? found->second : stages.emplace_back(name, Durations{}).second;
        }
    };

    static inline std::mutex mutex;
    static inline std::vector<std::pair<std::string_view, std::chrono::steady_clock::time_point>> current;
    static inline std::map<bool, Kept> samples;
};

std::unique_ptr<SessionLockState> makeSessionLock(const std::string& session) {
    if (session == "unlocked") return std::make_unique<UnlockedSession>();
    return std::make_unique<LogindSessionLockState>();
}

// The platform under the model, on the real files of the home folder.
struct HostPlatform {
    HostPlatform(const Options& options, const HushwardenPaths::Layout& layout)
        : openSupportRoot([path = layout.supportRootDirectory()] { return SafeFiles::openAbsoluteDirectory(path); }),
          sessionLock(makeSessionLock(options.session)),
          items(openSupportRoot()),
          deviceKeys(openSupportRoot(), *sessionLock, wrappedKeysIn(items, deviceKeyItemServices)) {
        if (options.authentication == "pam") {
            authenticator = std::make_unique<PamDeviceOwnerAuthenticator>(conversation);
        } else {
            authenticator = std::make_unique<FixedAnswerAuthenticator>(options.authentication == "approve");
        }
    }

    AppModelEnvironment environment(const Options& options, const HushwardenPaths::Layout& layout) {
        AppModelEnvironment environment;
        environment.layout = layout;
        environment.items = &items;
        environment.deviceKeys = &deviceKeys;
        environment.authenticator = authenticator.get();
        environment.openSupportRoot = openSupportRoot;
        environment.readCodeIdentities = [this] { return BundleCodeIdentities::read(verifier); };
        environment.preferences = &preferences;
        environment.continuousTimer = std::make_shared<BootTimeTimer>();
        // The integration of the bundle the host runs from, installed into this home.
        if (const auto bundle = BundleCodeIdentities::runningBundlePath()) {
            environment.shellIntegration = installer::BundleShellIntegration::forBundle(options.home, *bundle);
        }
        return environment;
    }

    std::function<UniqueFd()> openSupportRoot;
    std::unique_ptr<SessionLockState> sessionLock;
    FileItemStore items;
    WrappedDeviceKeyBackend deviceKeys;
    TerminalConversation conversation;
    std::unique_ptr<DeviceOwnerAuthenticator> authenticator;
    InMemoryPreferences preferences;
    NoLoginItem loginItem;
    NoRelocation relocation;
    const CodeSignatureVerifier verifier;
};

// The command-line sheet, answered from standard input or cancelled: a headless run has
// nobody at a window. Input is read as it comes, never waited for, so the model keeps
// serving (and refusing) other requests while a sheet stands open; lines that come before
// their sheet wait for it.
class SheetAnswers {
public:
    SheetAnswers(AppModel& model, QCoreApplication& application, bool fromInput)
        : model_(model), inputEnded_(!fromInput) {
        if (fromInput) {
            input_.emplace(STDIN_FILENO, QSocketNotifier::Read);
            QObject::connect(&*input_, &QSocketNotifier::activated, &application, [this] { read(); });
        }
        QObject::connect(&model, &AppModel::managementMutationPromptChanged, &application, [this] { announce(); });
    }
    ~SheetAnswers() { wipeSecretMemory(pending_.data(), pending_.size()); }

private:
    void read() {
        char buffer[512];
        const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (count > 0) {
            pending_.append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
            inputEnded_ = true;
            input_->setEnabled(false);
        }
        wipeSecretMemory(buffer, sizeof buffer);
        answer();
    }

    // Prints a new sheet as "sheet: KIND NAME" and answers it once the model has finished
    // publishing it.
    void announce() {
        const auto& prompt = model_.managementMutationPrompt();
        if (!prompt || (open_ && *open_ == prompt->id)) return;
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
        open_ = prompt->id;
        QMetaObject::invokeMethod(&model_, [this] { answer(); }, Qt::QueuedConnection);
    }

public:
    // Called for each "set up" line that comes while no sheet is open.
    void onSetUp(std::function<void()> setUp) { setUp_ = std::move(setUp); }

private:
    void answer() {
        if (!open_) return takeSetUps();
        if (!model_.managementMutationPrompt() || model_.managementMutationPrompt()->id != *open_) {
            open_.reset();
            return;
        }
        const auto newline = pending_.find('\n');
        if (newline == std::string::npos && !inputEnded_) return;
        auto result = ManagementMutationPromptResult::cancelled();
        if (newline != std::string::npos) {
            const std::string_view line(pending_.data(), newline);
            if (line.rfind("value ", 0) == 0) {
                result = ManagementMutationPromptResult::entered(SecretBytes::copyOf(line.substr(6)));
            } else if (line == "confirm") {
                result = ManagementMutationPromptResult::confirmedDelete();
            }
            wipeSecretMemory(pending_.data(), newline + 1);
            pending_.erase(0, newline + 1);
        }
        open_.reset();
        model_.resolveManagementMutationPrompt(std::move(result));
    }

    void takeSetUps() {
        static constexpr std::string_view kSetUp = "set up\n";
        while (pending_.rfind(kSetUp, 0) == 0) {
            pending_.erase(0, kSetUp.size());
            if (setUp_) setUp_();
        }
    }

    AppModel& model_;
    std::string pending_;
    bool inputEnded_;
    std::optional<Uuid> open_;
    std::optional<QSocketNotifier> input_;
    std::function<void()> setUp_;
};

// The window's folder setup after a folder-limited add from the tool, without a window:
// the folders whose selector lacks the name are named, and set up when asked to.
class FolderSetupAnswers {
public:
    FolderSetupAnswers(AppModel& model, QCoreApplication& application, bool create) : model_(model), create_(create) {
        QObject::connect(&model, &AppModel::folderSetupOfferChanged, &application, [this] {
            if (const auto offer = model_.folderSetupOffer()) {
                model_.takeFolderSetupOffer();
                QMetaObject::invokeMethod(&model_, [this, offer] { answer(*offer); }, Qt::QueuedConnection);
            }
        });
    }

    // The setup left last, inspected again and created.
    void setUpLeft() {
        if (!left_) return;
        const FolderSetupOffer offer = std::move(*left_);
        left_.reset();
        answer(offer, true);
    }

private:
    void answer(const FolderSetupOffer& offer) { answer(offer, create_); }

    void answer(const FolderSetupOffer& offer, bool create) {
        std::vector<WardenSelectorEditor::Proposal> proposals;
        std::string lacking;
        for (const ScopedDirectory& directory : offer.directories) {
            try {
                if (auto proposal = WardenSelectorEditor::proposal(directory, {offer.name})) {
                    lacking += " " + directory.canonicalPath;
                    proposals.push_back(std::move(*proposal));
                }
            } catch (const std::exception& error) {
                lacking += " " + directory.canonicalPath + " (" + error.what() + ")";
            }
        }
        if (lacking.empty()) return;
        std::cout << "folder setup: " << offer.name << lacking << std::endl;
        if (!create) {
            left_ = offer;
            return;
        }
        const WardenSelectorEditor editor;
        for (const auto& proposal : proposals) {
            try {
                (void)editor.apply(proposal);
                std::cout << "folder set up: " << proposal.directory.canonicalPath << std::endl;
            } catch (const std::exception& error) {
                std::cout << "folder not set up: " << proposal.directory.canonicalPath << ": " << error.what()
                          << std::endl;
            }
        }
    }

    AppModel& model_;
    bool create_;
    std::optional<FolderSetupOffer> left_;
};

// The settings asked for, one after the other (each is a protected operation), then the
// services: as the application delegate does once launching has finished.
class StartupSettings {
public:
    StartupSettings(AppModel& model, const Options& options) : model_(model) {
        if (!options.approvedTerminalPath.empty()) {
            steps_.emplace_back([this, path = options.approvedTerminalPath](std::function<void()> next) {
                approveTerminal(path, std::move(next));
            });
        }
        if (options.releaseProtection) {
            steps_.emplace_back([this, level = *options.releaseProtection](std::function<void()> next) {
                model_.setReleaseProtectionLevel(level, [this, next](bool done) {
                    std::cout << "release protection set: "
                              << (done ? std::string("yes") : model_.errorMessage().value_or("no")) << std::endl;
                    next();
                });
            });
        }
    }

    void apply(std::size_t index = 0) {
        if (index == steps_.size()) return model_.startLocalAgent();
        steps_[index]([this, index] { apply(index + 1); });
    }

private:
    void approveTerminal(const std::string& path, std::function<void()> next) {
        try {
            auto terminal = TerminalDiscovery().approvedTerminal(path, true);
            const auto requirement = terminal.designatedRequirement;
            model_.approveTerminal(std::move(terminal), [this, next, requirement] {
                // Judged by the list itself: an error shown earlier may still stand.
                const auto& approved = model_.approvedTerminals();
                const bool done = std::any_of(approved.begin(), approved.end(), [&](const auto& t) {
                    return t.isEnabled && t.designatedRequirement == requirement;
                });
                std::cout << "terminal approved: " << (done ? std::string("yes") : model_.errorMessage().value_or("no"))
                          << std::endl;
                next();
            });
        } catch (const std::exception& error) {
            std::cout << "terminal approved: " << error.what() << std::endl;
            next();
        }
    }

    AppModel& model_;
    std::vector<std::function<void(std::function<void()>)>> steps_;
};

int run(const Options& options, QCoreApplication& application) {
    const HushwardenPaths::Layout layout(options.home);
    // The support root, made owner-only where missing.
    (void)SafeFiles::openAbsoluteDirectory(layout.supportRootDirectory(), SafeFiles::MissingFolders::create);
    ApplicationInstanceLock instanceLock(layout.supportRootDirectory());
    const bool lockTaken = instanceLock.tryAcquire() == ApplicationInstanceLockAttempt::acquired;

    HostPlatform platform(options, layout);
    AppModel model(platform.environment(options, layout), platform.loginItem, platform.relocation, lockTaken);
    auto report = [&model] {
        std::cout << "status: " << model.agentStatus() << (model.isAgentReady() ? " (listening)" : "") << std::endl;
    };
    QObject::connect(&model, &AppModel::agentStatusChanged, &application, report);
    SheetAnswers sheets(model, application, options.sheet == "stdin");
    FolderSetupAnswers folderSetup(model, application, options.folderSetup == "create");
    sheets.onSetUp([&folderSetup] { folderSetup.setUpLeft(); });

    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe) != 0) return 71;
    QSocketNotifier terminate(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&terminate, &QSocketNotifier::activated, &application, [] { QCoreApplication::quit(); });
    std::signal(SIGINT, onTerminationSignal);
    std::signal(SIGTERM, onTerminationSignal);

    StartupSettings settings(model, options);
    QMetaObject::invokeMethod(
        &model,
        [&model, &report, &settings, install = options.shellIntegration == "install"] {
            model.waitForBackgroundWork(std::chrono::seconds(30));
            report();
            if (!install) return settings.apply();
            // Once zsh has said where a terminal's reads its startup files, as the window's Install.
            (void)model.installShellIntegration([&model, &settings](bool installed) {
                if (!installed) {
                    std::cout << "shell integration: " << model.errorMessage().value_or("not installed") << std::endl;
                }
                settings.apply();
            });
        },
        Qt::QueuedConnection);
    if (!options.stageTimesPath.empty()) requestStages.observe(&StageTimes::mark);
    const int status = QCoreApplication::exec();
    model.stopLocalAgent();
    model.waitForBackgroundWork(std::chrono::seconds(5));
    if (!options.stageTimesPath.empty()) {
        requestStages.observe(nullptr);
        QFile times(QString::fromStdString(options.stageTimesPath));
        if (times.open(QIODevice::WriteOnly | QIODevice::Truncate)) times.write(QByteArray::fromStdString(StageTimes::summary()));
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Started by itself to look into a person's folder, as the application is: that and
    // nothing else.
    if (argc == 1 && std::string_view(argv[0]) == hushwarden::FolderWorker::programName) {
        return hushwarden::FolderWorker::serve(hushwarden::ImportFolderWork::answer);
    }
    // The model's looks into folders go to copies of this program, as the application's do:
    // without a worker program they are refused, never made in this process.
    hushwarden::FolderWorkers::setProgram("/proc/self/exe");
    QCoreApplication application(argc, argv);
    const auto options = parseOptions(argc, argv);
    if (!options) return usage();
    try {
        return run(*options, application);
    } catch (const std::exception& error) {
        std::cerr << "hushwarden-headless-host: " << error.what() << '\n';
        return 70;
    }
}
