// Shell releases through the model's real agent socket: the ordered refusals, the record
// before delivery, and the delivery itself.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "app/model/AppModel.h"
#include "app/model/testing/AppModelWorld.h"
#include "app/model/testing/ModelClients.h"
#include "app/work/Stages.h"
#include "core/authorization/ProtectedSettingsStore.h"
#include "platform/auth/DeviceOwnerAuthenticationError.h"

namespace hushwarden {
namespace {

using namespace hushwarden::testing;

ScopedDirectory projectFolder(const AppModelWorld& world) {
    const std::string path = world.home().path() + "/project";
    std::filesystem::create_directories(path);
    return ScopedDirectory::resolvingUserPath(path, world.home().path());
}

// The history, oldest first, read by unlocking it.
std::vector<AuditEvent> recordedEvents(AppModelWorld& world, AppModel& model) {
    world.authenticator().willSucceed();
    model.unlockActivity();
    EXPECT_TRUE(spinUntil([&] { return model.auditLogState().kind() != AuditLogViewState::Kind::unlocking; }));
    EXPECT_EQ(model.auditLogState().kind(), AuditLogViewState::Kind::unlocked) << model.auditLogState().message();
    auto events = model.auditLogState().events();
    std::reverse(events.begin(), events.end());
    return events;
}

TEST(AppModelReleaseTest, EachFailedCheckRefusesInItsOrderAndReleasesTheBusyFlag) {
    // Every row also arranges the failures of the rows after it (where they combine), so
    // the sentence shows which check comes first.
    struct Step {
        const char* name;
        std::function<void(AppModelWorld&, AppModel&, AgentRequest&)> arrange;
        std::string sentence;
    };
    const std::vector<Step> steps{
        {"helper identity", [](AppModelWorld& w, AppModel&, AgentRequest&) { w.peers->identityAccepted = false; },
         AppModelTexts::helperSignatureMismatch},
        {"protocol version", [](AppModelWorld&, AppModel&, AgentRequest& r) { r.integrationProtocolVersion = 2; },
         AppModelTexts::protocolOutOfDate},
        // Held by the window: the shell is told where to look.
        {"busy", [](AppModelWorld&, AppModel& m, AgentRequest&) { ASSERT_TRUE(m.tryBeginProtectedWork()); },
         std::string(AppModelTexts::releaseBusy) + " " + AppModelTexts::releaseBusyInWindow + " " +
             AppModelTexts::releaseBusyAtStart},
        {"ancestry", [](AppModelWorld& w, AppModel&, AgentRequest&) { w.peers->refuseAncestry = true; },
         // The reason alone: the helper prints it after its own "Shell access was denied: ".
         "no approved terminal runs this shell"},
        {"selector", [](AppModelWorld&, AppModel&, AgentRequest& r) { r.selectedNames = {"SAME", "SAME"}; },
         AppModelTexts::malformedSelector},
        {"authentication",
         [](AppModelWorld& w, AppModel&, AgentRequest&) {
             w.authenticator().willFail(DeviceOwnerAuthenticationError::Code::userCancel);
         },
         DeviceOwnerAuthenticationError(DeviceOwnerAuthenticationError::Code::userCancel).what()},
        {"activity record",
         [](AppModelWorld& w, AppModel&, AgentRequest&) {
             w.authenticator().willSucceed();
             w.auditGate->closed = true;
         },
         AppModelTexts::releaseNotRecorded},
    };
    for (std::size_t row = 0; row < steps.size(); ++row) {
        SCOPED_TRACE(steps[row].name);
        AppModelWorld world;
        world.peers->workingDirectory = projectFolder(world);
        const auto model = listeningModel(world);
        addVariable(world, *model, "API_TOKEN", "token-value");
        auto request = releaseRequest(ShellReleasePhase::startup);
        for (std::size_t later = row; later < steps.size(); ++later) steps[later].arrange(world, *model, request);
        const bool heldByTest = model->isUIOperationInProgress();

        const auto answer = askAgent(world, request);
        EXPECT_FALSE(answer.success);
        EXPECT_FALSE(answer.records.has_value());
        EXPECT_EQ(answer.message, std::optional<std::string>(steps[row].sentence));
        // Whatever the refusal, the release let go of the flag it took.
        EXPECT_EQ(model->isUIOperationInProgress(), heldByTest);
        if (heldByTest) model->endProtectedWork();
        if (std::string(steps[row].name) == "activity record") {
            EXPECT_TRUE(model->isAuditHealthDegraded());
            EXPECT_EQ(model->auditRecordingWarning(),
                      std::optional<std::string>(AppModelTexts::releaseNotRecordedWarning));
        }
        world.auditGate->closed = false;
        ASSERT_TRUE(model->waitForBackgroundWork(std::chrono::seconds(20)));
    }
}

// The second look runs while the prompt is answered: a shell that moved, or approvals
// signed anew meanwhile (by another copy of the program), end the release there, and the
// approvals read then are the ones the model shows afterwards.
TEST(AppModelReleaseTest, WhatChangesWhileThePromptShowsEndsTheReleaseAtTheSecondLook) {
    struct Case {
        const char* name;
        std::function<void(AppModelWorld&)> whilePrompting;
        std::string sentence;
        bool approvalsChanged;
    };
    const std::vector<Case> cases{
        {"the shell changed folder",
         [](AppModelWorld& w) {
             const std::string elsewhere = w.home().path() + "/elsewhere";
             std::filesystem::create_directories(elsewhere);
             w.peers->workingDirectory = ScopedDirectory::resolvingUserPath(elsewhere, w.home().path());
         },
         sentence(HushwardenError::Code::workingDirectoryChanged), false},
        {"the approvals were signed anew",
         [](AppModelWorld& w) {
             ProtectedSettingsStore other(w.items(), w.home().openSupportRoot());
             const auto current = other.loadApprovedTerminalSnapshot();
             (void)other.applyApprovedTerminalMutation(ApprovedTerminalSettingsMutation{
                 ApprovedTerminalSettingsMutation::Approve{TerminalDiscovery().approvedTerminal("/usr/bin/true", true),
                                                           current.revision}});
         },
         sentence(ProtectedSettingsError::Code::staleSnapshot), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppModelWorld world;
        world.peers->workingDirectory = projectFolder(world);
        const auto model = listeningModel(world);
        addVariable(world, *model, "API_TOKEN", "token-value");
        const auto admitted = model->approvedTerminalSnapshot();
        ASSERT_TRUE(admitted.has_value());
        world.authenticator().willSucceed();
        world.authenticator().whilePrompting([&world, &c](const AuthenticationPrompt&) { c.whilePrompting(world); });

        const auto answer = askAgent(world, releaseRequest(ShellReleasePhase::startup));
        EXPECT_FALSE(answer.success);
        EXPECT_FALSE(answer.records.has_value());
        EXPECT_EQ(answer.message, std::optional<std::string>(c.sentence));
        EXPECT_FALSE(model->isUIOperationInProgress());
        ASSERT_TRUE(model->approvedTerminalSnapshot().has_value());
        EXPECT_EQ(model->approvedTerminalSnapshot()->revision > admitted->revision, c.approvalsChanged);
        ASSERT_TRUE(model->waitForBackgroundWork(std::chrono::seconds(20)));
    }
}

TEST(AppModelReleaseTest, ALogThatNeedsVerificationRefusesEveryRelease) {
    AppModelWorld world;
    world.peers->workingDirectory = projectFolder(world);
    {
        const auto first = listeningModel(world);
        addVariable(world, *first, "API_TOKEN", "token-value");
    }
    {
        // A run that ended inside an operation leaves the log asking for a full verification.
        SecureAuditLogStore log(world.items(), world.deviceKeys(), world.authenticator(), world.home().openSupportRoot());
        (void)log.beginOperation(AuditedOperationKind::secretAdd, std::nullopt);
    }
    const auto model = listeningModel(world);
    const auto answer = askAgent(world, releaseRequest(ShellReleasePhase::startup));
    EXPECT_EQ(answer.message, std::optional<std::string>(AppModelTexts::releaseNeedsVerification));
    EXPECT_TRUE(model->isAuditHealthDegraded());
    EXPECT_FALSE(model->isUIOperationInProgress());
}

TEST(AppModelReleaseTest, APingIsAnsweredWithoutTheBusyFlagAndAnEmptyMatchRecordsNothing) {
    AppModelWorld world;
    world.peers->workingDirectory = projectFolder(world);
    const auto model = listeningModel(world);

    ASSERT_TRUE(model->tryBeginProtectedWork());  // a change is running
    AgentRequest ping;
    ping.command = AgentCommand::ping;
    ping.claimedShellPID = 4242;
    const auto ready = askAgent(world, ping);
    EXPECT_TRUE(ready.success);
    EXPECT_EQ(ready.message, std::optional<std::string>(AppModelTexts::agentReady));
    EXPECT_TRUE(model->isUIOperationInProgress());
    model->endProtectedWork();
    // The ping asked for the installed helper under the shell it names.
    ASSERT_FALSE(world.peers->asked.empty());
    EXPECT_EQ(world.peers->asked.back(), std::make_pair(world.layout().installedShellHelperPath(), 4242));

    const auto empty = askAgent(world, releaseRequest(ShellReleasePhase::startup));
    EXPECT_TRUE(empty.success);
    ASSERT_TRUE(empty.records.has_value());
    EXPECT_TRUE(empty.records->empty());
    EXPECT_EQ(world.authenticator().reasons().size(), 0u);
    for (const auto& event : recordedEvents(world, *model)) {
        EXPECT_NE(event.kind(), AuditEventKind::environmentReleasePrepared);
    }
}

TEST(AppModelReleaseTest, ADeliveredReleaseWasRecordedFirstWithTheFolderOfItsFolderLimitedValues) {
    AppModelWorld world;
    const auto folder = projectFolder(world);
    world.peers->workingDirectory = folder;
    const auto model = listeningModel(world);
    addVariable(world, *model, "API_TOKEN", "token-value");
    addVariable(world, *model, "DB_URL", "postgres://db",
                SecretAccessPolicy::exactDirectories(SecretAccessPolicy::canonicalDirectories({folder})));

    struct Case {
        const char* name;
        AgentRequest request;
        std::vector<std::string> delivered;
        std::vector<std::string> recordedPaths;  // empty: recorded as global
    };
    const std::vector<Case> cases{
        {"start, global only", releaseRequest(ShellReleasePhase::startup), {"API_TOKEN"}, {}},
        // A shell starting in the folder gets its folder's variable too; the record says where.
        {"start with the folder's selector", releaseRequest(ShellReleasePhase::startup, {"DB_URL"}),
         {"API_TOKEN", "DB_URL"}, {folder.canonicalPath}},
        {"change of folder", releaseRequest(ShellReleasePhase::directoryChange, {"DB_URL"}), {"DB_URL"},
         {folder.canonicalPath}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world.authenticator().willSucceed();
        const auto answer = askAgent(world, c.request);
        ASSERT_TRUE(answer.success) << answer.message.value_or("");
        ASSERT_TRUE(answer.records.has_value());
        std::vector<std::string> names;
        for (const auto& record : *answer.records) names.push_back(record.name());
        EXPECT_EQ(names, c.delivered);
        EXPECT_FALSE(model->isUIOperationInProgress());

        const auto events = recordedEvents(world, *model);
        ASSERT_FALSE(events.empty());
        const auto& last = events.back();
        ASSERT_EQ(last.kind(), AuditEventKind::environmentReleasePrepared);
        EXPECT_EQ(last.itemCount(), std::optional<std::int64_t>(static_cast<std::int64_t>(c.delivered.size())));
        ASSERT_TRUE(last.detail().has_value());
        ASSERT_NE(last.detail()->variableGroup(), nullptr);
        EXPECT_EQ(last.detail()->variableGroup()->scope().paths(), c.recordedPaths);
        model->lockActivity();
    }
    EXPECT_EQ(*world.releaseNotices, 0);  // every release was confirmed by a prompt
    // The releases' prompts serve the shells; the additions' and the history's, the window.
    std::vector<PromptRequester> expected(2, PromptRequester::application);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        expected.insert(expected.end(), {PromptRequester::outsideProgram, PromptRequester::application});
    }
    EXPECT_EQ(world.authenticator().requesters(), expected);
}

// A helper that goes while its shell's prompt is up (its terminal was closed) takes the prompt
// with it: the prompt is withdrawn, nothing is recorded and the gate is free for the next shell,
// which is served. While the prompt was up, another shell was refused and told which release
// held the gate. The helper was told that the person is being asked before the prompt showed,
// so that its terminal does not say it waits for Hushwarden.
TEST(AppModelReleaseTest, AShellThatGoesUnderItsPromptWithdrawsItAndTheNextIsServed) {
    AppModelWorld world;
    world.peers->workingDirectory = projectFolder(world);
    const auto model = listeningModel(world);
    addVariable(world, *model, "API_TOKEN", "token-value");
    std::atomic<bool> prompting{false};
    std::atomic<bool> withdrawn{false};
    std::atomic<bool> helperGoes{false};
    std::atomic<int> waitingForHelperAtPrompt{-1};
    world.authenticator().willSucceed();
    std::string reason;
    const std::string path = world.layout().agentSocketPath();
    UniqueFd helperSocket = UnixSocket::connect(path, std::chrono::milliseconds(2000));
    world.authenticator().whilePrompting([&, helperEnd = helperSocket.get()](const AuthenticationPrompt& prompt) {
        int waiting = -1;
        if (::ioctl(helperEnd, FIONREAD, &waiting) != 0) waiting = -1;
        waitingForHelperAtPrompt = waiting;
        reason = prompt.reason;
        prompting = true;
        // As long as a person may leave a prompt up.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!prompt.cancellation.isCancelled() && std::chrono::steady_clock::now() < limit) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        withdrawn = prompt.cancellation.isCancelled();
    });
    auto helper = std::async(std::launch::async, [&] {
        AgentProtocol::sendRequest(helperSocket, releaseRequest(ShellReleasePhase::startup));
        while (!helperGoes) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        helperSocket.reset();
    });  // the connection closes here, unanswered
    ASSERT_TRUE(spinUntil([&] { return prompting.load(); }));
    // The word, one empty frame, already there as the prompt came up.
    EXPECT_EQ(waitingForHelperAtPrompt.load(), static_cast<int>(AgentProtocol::ownerAskedFrame.size()));

    const auto refused = askAgent(world, releaseRequest(ShellReleasePhase::startup));
    EXPECT_FALSE(refused.success);
    EXPECT_THAT(refused.message.value_or(""),
                ::testing::AllOf(::testing::StartsWith(AppModelTexts::releaseBusy),
                                 ::testing::HasSubstr("It is the release to a new zsh session (process 4242)"),
                                 ::testing::HasSubstr(" on /dev/pts/5 opened by"),
                                 ::testing::HasSubstr(" in ~/project"),
                                 ::testing::EndsWith(AppModelTexts::releaseBusyAtStart)));
    // The prompt names the shell among others of its terminal program: its folder and terminal.
    EXPECT_EQ(reason, "release protected variables to a new local zsh session in ~/project on /dev/pts/5, opened by "
                      "[System] org.example.terminal \u2014 /usr/bin/example-terminal");
    // A shell refused at a change of folder asks again only when it enters a folder again.
    const auto refusedAtFolder = askAgent(world, releaseRequest(ShellReleasePhase::directoryChange, {"DB_URL"}));
    EXPECT_THAT(refusedAtFolder.message.value_or(""), ::testing::EndsWith(AppModelTexts::releaseBusyAtFolder));

    helperGoes = true;
    ASSERT_TRUE(spinUntil([&] { return withdrawn.load() && !model->isUIOperationInProgress(); }))
        << "the prompt stayed, or the gate was kept, after the helper went";
    helper.get();
    ASSERT_TRUE(model->waitForBackgroundWork(std::chrono::seconds(20)));

    world.authenticator().whilePrompting({});
    world.authenticator().willSucceed();
    const auto next = askAgent(world, releaseRequest(ShellReleasePhase::startup));
    ASSERT_TRUE(next.success) << next.message.value_or("");
    ASSERT_TRUE(next.records.has_value());
    ASSERT_EQ(next.records->size(), 1u);
    EXPECT_EQ(next.records->front().name(), "API_TOKEN");
    // Only the served shell's release is in the history.
    const auto events = recordedEvents(world, *model);
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const AuditEvent& e) { return e.kind() == AuditEventKind::environmentReleasePrepared; }),
              1);
}

// A helper process that connects to the agent and then only waits to be ended, ended at the
// point the store's release has been prepared, as when its terminal is closed just then. The
// release is held at that point until the helper's going has withdrawn it, so that the
// release's own check after the preparation decides, not the store's refusal of a withdrawn
// prompt. The test keeps its own copy of the connection, to read what the model answers.
// One at a time: the stage observer is a plain function.
class HelperEndingWhenPrepared {
public:
    explicit HelperEndingWhenPrepared(const std::string& socketPath)
        : connection_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (!connection_.valid()) throw std::system_error(errno, std::generic_category(), "socket");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (socketPath.size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long");
        std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        UnixSocket::configure(connection_, std::chrono::seconds(30), std::chrono::seconds(30));
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
        const UniqueFd readyRead(ends[0]);
        UniqueFd readyWrite(ends[1]);
        pid_ = ::fork();
        if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
        if (pid_ == 0) {
            // The kernel names the process that connects as the peer; after a fork in a
            // process with threads, only plain system calls.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            const char connected =
                ::connect(connection_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
            (void)!::write(readyWrite.get(), &connected, 1);
            for (;;) ::pause();
        }
        readyWrite.reset();
        char connected = 0;
        if (::read(readyRead.get(), &connected, 1) != 1 || connected != 1) {
            end();
            throw std::runtime_error("the helper could not connect");
        }
        withdrawal_ = nullptr;
        seenWithdrawn_ = false;
        running_ = this;
        requestStages.observe(&HelperEndingWhenPrepared::mark);
    }
    ~HelperEndingWhenPrepared() {
        requestStages.observe(nullptr);
        running_ = nullptr;
        end();
    }
    HelperEndingWhenPrepared(const HelperEndingWhenPrepared&) = delete;
    HelperEndingWhenPrepared& operator=(const HelperEndingWhenPrepared&) = delete;

    [[nodiscard]] const UniqueFd& connection() const { return connection_; }

    // The release's prompt is cancelled through its withdrawal, the very object the helper's
    // going cancels; it lives as long as the release.
    static void prompted(const AuthenticationPrompt& prompt) { withdrawal_ = &prompt.cancellation; }
    [[nodiscard]] static bool seenWithdrawn() { return seenWithdrawn_; }

private:
    void end() noexcept {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

    static void mark(const char* stage, std::chrono::steady_clock::time_point) {
        if (std::string_view(stage) != requestStage::prepared) return;
        HelperEndingWhenPrepared* helper = running_.load();
        AuthenticationCancellation* withdrawal = withdrawal_.exchange(nullptr);
        if (helper == nullptr || withdrawal == nullptr) return;
        helper->end();
        std::mutex mutex;
        std::condition_variable cancelled;
        const auto subscription = withdrawal->subscribe([&] {
            const std::lock_guard lock(mutex);
            cancelled.notify_all();
        });
        std::unique_lock lock(mutex);
        seenWithdrawn_ =
            cancelled.wait_for(lock, std::chrono::seconds(30), [withdrawal] { return withdrawal->isCancelled(); });
    }

    UniqueFd connection_;
    pid_t pid_ = -1;
    static inline std::atomic<HelperEndingWhenPrepared*> running_{nullptr};
    static inline std::atomic<AuthenticationCancellation*> withdrawal_{nullptr};
    static inline std::atomic<bool> seenWithdrawn_{false};
};

// A helper that goes once its prompt was answered, while its release is being prepared, gets
// nothing: the store's release succeeded, yet nothing is recorded, nothing leaves, and the
// answer says the shell went away.
TEST(AppModelReleaseTest, AShellThatGoesAsItsReleaseIsPreparedGetsNothingAndNothingIsRecorded) {
    AppModelWorld world;
    world.peers->workingDirectory = projectFolder(world);
    const auto model = listeningModel(world);
    addVariable(world, *model, "API_TOKEN", "token-value");
    world.authenticator().willSucceed();
    world.authenticator().whilePrompting(&HelperEndingWhenPrepared::prompted);
    HelperEndingWhenPrepared helper(world.layout().agentSocketPath());

    const auto answer = whileModelRuns<AgentResponse>([&helper] {
        AgentProtocol::sendRequest(helper.connection(), releaseRequest(ShellReleasePhase::startup));
        return AgentProtocol::receiveResponse(helper.connection());
    });
    ASSERT_TRUE(HelperEndingWhenPrepared::seenWithdrawn()) << "the model did not see the helper go";
    EXPECT_EQ(world.authenticator().remainingOutcomes(), 0u) << "the prompt was not answered";
    EXPECT_FALSE(answer.success);
    EXPECT_FALSE(answer.records.has_value());
    EXPECT_EQ(answer.message, std::optional<std::string>(AppModelTexts::releaseShellGone));
    EXPECT_FALSE(model->isUIOperationInProgress());
    ASSERT_TRUE(model->waitForBackgroundWork(std::chrono::seconds(20)));

    world.authenticator().whilePrompting({});
    const auto events = recordedEvents(world, *model);
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const AuditEvent& e) { return e.kind() == AuditEventKind::environmentReleasePrepared; }),
              0);
}

// A shell in a folder that only seems to be the one a variable was chosen for (made again at its
// path, or the folder moved) and whose .env.warden names it gets nothing of it, and one line
// saying so: once for each shell and folder, and again for another shell or another such folder.
TEST(AppModelReleaseTest, AShellInAFolderMadeAgainOrMovedIsToldOnceWhyItGetsNothing) {
    AppModelWorld world;
    const std::string home = world.home().path();
    const auto project = projectFolder(world);
    std::filesystem::create_directories(home + "/app");
    const auto app = ScopedDirectory::resolvingUserPath(home + "/app", home);
    world.peers->workingDirectory = project;
    const auto model = listeningModel(world);
    addVariable(world, *model, "PROJ_KEY", "proj-value", SecretAccessPolicy::exactDirectories({project}));
    addVariable(world, *model, "APP_KEY", "app-value", SecretAccessPolicy::exactDirectories({app}));
    // `rm -rf ~/project; git clone ... ~/project` (made beside it first, so that the file system
    // cannot give it the old one's number), and `mv ~/app ~/app.moved`.
    std::filesystem::create_directories(project.canonicalPath + ".new");
    std::filesystem::remove_all(project.canonicalPath);
    std::filesystem::rename(project.canonicalPath + ".new", project.canonicalPath);
    std::filesystem::rename(home + "/app", home + "/app.moved");
    const auto remade = ScopedDirectory::resolvingUserPath(project.canonicalPath, home);
    const auto moved = ScopedDirectory::resolvingUserPath(home + "/app.moved", home);
    ASSERT_NE(remade.inode, project.inode);

    const std::string remadeLine =
        "Not given here: PROJ_KEY. This folder is not the one chosen at ~/project (it was made again or replaced); "
        "choose it again in Hushwarden's editor.";
    const std::string movedLine =
        "Not given here: APP_KEY. It was chosen for this folder when it was at ~/app; choose it again in "
        "Hushwarden's editor.";
    struct Ask {
        const char* what;
        ScopedDirectory folder;
        std::int32_t shell;
        ShellReleasePhase phase;
        std::vector<std::string> selector;
        std::optional<std::string> told;
    };
    const Ask asks[] = {
        {"a shell starting in the folder made again", remade, 4242, ShellReleasePhase::startup, {"PROJ_KEY"},
         remadeLine},
        {"the same shell changing into it again", remade, 4242, ShellReleasePhase::directoryChange, {"PROJ_KEY"},
         std::nullopt},
        {"another shell there", remade, 4343, ShellReleasePhase::directoryChange, {"PROJ_KEY"}, remadeLine},
        {"a selector that does not name it", remade, 4444, ShellReleasePhase::directoryChange, {"OTHER"},
         std::nullopt},
        {"the moved folder", moved, 4242, ShellReleasePhase::directoryChange, {"APP_KEY"}, movedLine},
    };
    for (const Ask& ask : asks) {
        SCOPED_TRACE(ask.what);
        world.peers->workingDirectory = ask.folder;
        AgentRequest request = releaseRequest(ask.phase, ask.selector);
        request.claimedShellPID = ask.shell;
        const auto answer = askAgent(world, request);
        ASSERT_TRUE(answer.success) << answer.message.value_or("");
        ASSERT_TRUE(answer.records.has_value());
        for (const auto& record : *answer.records) EXPECT_EQ(record.lifetime(), ShellExportLifetime::global);
        EXPECT_EQ(answer.message, ask.told);
    }
}

// The record of a release, or of a value about to be shown, also says how the log stands
// after it, as a readiness question asked then would: what it found is what the model
// shows, and what the next release meets.
TEST(AppModelReleaseTest, ARecordLeavesTheLogAsItFoundIt) {
    struct Case {
        const char* name;
        std::function<void(AppModelWorld&)> duringAppend;  // as the record is written
        bool degraded;
        std::optional<std::string> warning;
        std::optional<std::string> nextRefusal;
    };
    const std::vector<Case> cases{
        {"a sound log", nullptr, false, std::nullopt, std::nullopt},
        // A second chain next to the active one: only an unlock may settle which is the log.
        {"a file put in the other slot",
         [](AppModelWorld& w) {
             std::filesystem::copy_file(w.layout().auditLogPath(), w.layout().auditLogPath() + ".b");
         },
         true, std::string(AppModelTexts::verificationWarning), std::string(AppModelTexts::releaseNeedsVerification)},
    };
    // Each records one entry and answers whether what it recorded went on.
    struct Record {
        const char* name;
        std::function<bool(AppModelWorld&, AppModel&)> run;
    };
    const std::vector<Record> records{
        {"release",
         [](AppModelWorld& w, AppModel&) {
             const auto answer = askAgent(w, releaseRequest(ShellReleasePhase::startup));
             return answer.success && answer.records.has_value() && answer.records->size() == 1;
         }},
        {"reveal",
         [](AppModelWorld&, AppModel& m) {
             std::optional<std::optional<RevealedSecretValue>> shown;
             m.revealSecretValue(m.secrets().front(), [&](std::optional<RevealedSecretValue> v) { shown = std::move(v); });
             return spinUntil([&] { return shown.has_value(); }) && shown->has_value();
         }},
    };
    for (const auto& record : records) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(record.name) + ", " + c.name);
            AppModelWorld world;
            world.peers->workingDirectory = projectFolder(world);
            const auto model = listeningModel(world);
            addVariable(world, *model, "API_TOKEN", "token-value");
            world.auditGate->onChange = [&](AuditFileChange change) {
                if (change == AuditFileChange::appendRecord && c.duringAppend) c.duringAppend(world);
            };
            world.authenticator().willSucceed();
            // The record was written before the value went on: it goes whatever the record found.
            EXPECT_TRUE(record.run(world, *model)) << model->errorMessage().value_or("");
            world.auditGate->onChange = nullptr;
            EXPECT_FALSE(model->isAuditReadinessRefreshPending());
            EXPECT_EQ(model->isAuditHealthDegraded(), c.degraded);
            EXPECT_EQ(model->auditRecordingWarning(), c.warning);

            world.authenticator().willSucceed();
            const auto next = askAgent(world, releaseRequest(ShellReleasePhase::startup));
            EXPECT_EQ(next.success, !c.nextRefusal.has_value());
            if (c.nextRefusal) {
                EXPECT_EQ(next.message, c.nextRefusal);
            }
            ASSERT_TRUE(model->waitForBackgroundWork(std::chrono::seconds(20)));
        }
    }
}

// A data folder opened to others while the application runs: the first request that reads
// through it (the approved terminals, read afresh for each shell and each hush-warden) names
// the folder to the shell, and from then on the window does too: the terminals are not used,
// the status line says why, and every later shell and hush-warden is told the same. A folder
// the person made beside it is no cause.
TEST(AppModelReleaseTest, ADataFolderOpenedWhileRunningIsNamedAtTheFirstFailedRead) {
    AppModelWorld world;
    const auto model = listeningModel(world);
    ASSERT_FALSE(model->approvedTerminals().empty());
    const std::string notes = world.layout().supportRootDirectory() + "/notes";
    ASSERT_EQ(::mkdir(notes.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(notes.c_str(), 0755), 0);
    const std::string folder = world.applicationFolder();
    ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
    ASSERT_TRUE(model->openDataFolders().empty()) << "named before anything read through it failed";

    const std::string shown = "~/.local/share/Hushwarden/com.hushwarden.app";
    const std::string sentence = "The permissions of Hushwarden's data folder " + shown +
                                 " are unsafe: other accounts can add, remove or rename what is in it, so Hushwarden "
                                 "does not use it. Run chmod 700 " + shown + ", then quit and open Hushwarden again.";
    const AgentResponse first = askAgent(world, releaseRequest(ShellReleasePhase::startup));
    EXPECT_FALSE(first.success);
    EXPECT_EQ(first.message, sentence);
    EXPECT_EQ(model->openDataFolders(), (std::vector<FolderPermissions::OpenFolder>{{folder, 0777}}));
    EXPECT_EQ(model->openDataFolderSentence(), sentence);
    EXPECT_EQ(model->protectionStatus().text(), "Data folder permissions are unsafe");
    EXPECT_TRUE(model->approvedTerminals().empty()) << "terminals shown approved from a list not used";
    EXPECT_TRUE(model->approvedTerminalsLoadError().has_value());

    const AgentResponse later = askAgent(world, releaseRequest(ShellReleasePhase::startup));
    EXPECT_FALSE(later.success);
    EXPECT_EQ(later.message, sentence);
    EXPECT_EQ(askManagement(world, ManagementOperation::list()).code, ManagementResponseCode::notReady);

    // The advised chmod while it runs: the next shell and the window are told that a restart
    // takes it in, not to run the command once more; hush-warden is still answered not ready.
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    const std::string restart =
        "The permissions of Hushwarden's data folders are safe now, but Hushwarden reads them again only when it "
        "starts: quit and open Hushwarden again.";
    const AgentResponse afterChmod = askAgent(world, releaseRequest(ShellReleasePhase::startup));
    EXPECT_FALSE(afterChmod.success);
    EXPECT_EQ(afterChmod.message, restart);
    EXPECT_EQ(model->openDataFolderSentence(), restart);
    EXPECT_EQ(askManagement(world, ManagementOperation::list()).code, ManagementResponseCode::notReady);
}

// The same when hush-warden is the first to read through the folder: it is told the
// application is not ready (it names the folder itself), and the window names it.
TEST(AppModelReleaseTest, AHushwardenCommandCanBeTheFirstFailedRead) {
    AppModelWorld world;
    const auto model = listeningModel(world);
    const std::string keychain = world.layout().keychainDirectory();
    ASSERT_TRUE(world.exists(keychain));
    ASSERT_EQ(::chmod(keychain.c_str(), 0750), 0);
    EXPECT_EQ(askManagement(world, ManagementOperation::list()).code, ManagementResponseCode::notReady);
    EXPECT_EQ(model->openDataFolders(), (std::vector<FolderPermissions::OpenFolder>{{keychain, 0750}}));
    EXPECT_EQ(model->protectionStatus().text(), "Data folder permissions are unsafe");
    ASSERT_EQ(::chmod(keychain.c_str(), 0700), 0);
}

}  // namespace
}  // namespace hushwarden
