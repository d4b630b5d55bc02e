/*
 * Checks when the model brings up its agent and management servers and when it takes them down, as
 * seen in its status text, its flags and the socket files on disk. A test builds an AppModelWorld,
 * gets a model from startedModel() and calls startLocalAgent() as a separate step. Whatever the
 * model should find at its start has to be arranged in the world before startedModel(). Busy
 * stores are produced by holding their lock files through holdLock(), and letting go of the
 * returned lock makes the store usable again.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/model/AppModel.h"
#include "app/model/testing/AppModelWorld.h"
#include "app/model/testing/Spin.h"
#include "platform/files/LockFile.h"
#include "platform/files/SafeFiles.h"

namespace hushwarden {
namespace {

using testing::AppModelWorld;

// Holds one of the per-application lock files, as another copy of the program would.
std::optional<FileLock> holdLock(const AppModelWorld& world, std::string_view name) {
    // The folder is made if it is missing, so a lock can be taken before a model has ever used
    // this world. The caller has to keep the result, as the lock is held only while the returned
    // value lives.
    const auto root = world.home().openSupportRoot();
    const auto folder = SafeFiles::ensureDirectoryAt(root, HushwardenPaths::applicationSupportName);
    return LockFile::tryExclusiveAt(folder, name);
}

// Runs one refused start per table row, each in a fresh world. A row passes only if the status
// text is the expected one and nothing else shows a start: no ready flag, no failure flag, no
// error message and no socket file.
TEST(AppModelServicesTest, EachConditionThatKeepsTheServicesOffNamesItself) {
    struct Case {
        const char* name;
        std::function<void(AppModelWorld&)> arrange;
        const char* status;
        // Only the key storage row sets this, because its arrange step works on world.memory; the
        // other rows take the default world.
        bool inMemory = false;
    };
    // Lives outside the table because the lock must outlast the arrange call that takes it and
    // still be held while startedModel() reads the stores.
    std::optional<FileLock> heldLock;
    const std::vector<Case> cases{
        {"unsigned build", [](AppModelWorld& w) { w.identities = {}; }, AppModelTexts::agentDisabledInPreview},
        {"no secure key storage", [](AppModelWorld& w) { w.memory->deviceKeys.setAvailable(false); },
         AppModelTexts::agentDisabledInPreview, true},
        {"helper of another team",
         [](AppModelWorld& w) {
             // The helper is present and has an identity here, but of a different team, while the
             // next row has no tool identity at all. Both must end in the same status.
             w.identities.shellHelper = testing::identity("com.hushwarden.Hushwarden.shell-helper", "ZYXWVUTSRQ");
         },
         AppModelTexts::signedHelperUnavailable},
        {"tool missing from the bundle", [](AppModelWorld& w) { w.identities.command.reset(); },
         AppModelTexts::signedHelperUnavailable},
        {"foreign shell integration",
         [](AppModelWorld& w) { w.shellIntegration->outcome = installer::RefreshOutcome::unmanagedArtifactsPresent; },
         AppModelTexts::installZshIntegration},
        {"failing shell integration refresh", [](AppModelWorld& w) { w.shellIntegration->outcome.reset(); },
         AppModelTexts::installZshIntegration},
        {"list unreadable (store busy)",
         [&heldLock](AppModelWorld& w) { heldLock = holdLock(w, HushwardenPaths::secretCatalogLockName); },
         AppModelTexts::protectedVariablesUnavailable},
        {"approved terminals unreadable (settings busy)",
         [&heldLock](AppModelWorld& w) { heldLock = holdLock(w, HushwardenPaths::approvedTerminalsLockName); },
         AppModelTexts::approvedTerminalsUnavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppModelWorld world(c.inMemory);
        c.arrange(world);
        const auto model = world.startedModel();
        // The lock is let go before the start is asked for, so the refusal below comes from what
        // the model failed to read while starting, not from a store that is still busy. The other
        // rows hold no lock, and reset() then does nothing.
        heldLock.reset();

        model->startLocalAgent();
        EXPECT_EQ(model->agentStatus(), c.status);
        EXPECT_FALSE(model->isAgentReady());
        // Separates a start that was refused beforehand from one that was tried and broke: the
        // blocked management socket further down sets this flag, an unmet condition does not.
        EXPECT_FALSE(model->agentStartFailed());
        EXPECT_FALSE(model->isReadyForRelease());
        // A precondition speaks through the status line only.
        EXPECT_FALSE(model->errorMessage().has_value());
        EXPECT_FALSE(world.exists(world.layout().agentSocketPath()));
        EXPECT_FALSE(world.exists(world.layout().managementSocketPath()));
    }
}

// Walks one model through start, repeated start, stop, repeated stop and a new start. The two
// servers and their two socket files must change together at every step.
TEST(AppModelServicesTest, BothServersStartTogetherOnceAndStopWithTheirSocketFiles) {
    AppModelWorld world;
    const auto model = world.startedModel();
    EXPECT_EQ(model->agentStatus(), AppModelTexts::startingLocalAgent);
    EXPECT_TRUE(model->isShellIntegrationInstalled());

    model->startLocalAgent();
    EXPECT_EQ(model->agentStatus(), AppModelTexts::readyForApprovedShells);
    EXPECT_TRUE(model->isAgentReady());
    EXPECT_TRUE(model->isReadyForRelease());
    EXPECT_TRUE(model->server().isListening());
    EXPECT_TRUE(model->managementServer().isListening());
    EXPECT_TRUE(world.exists(world.layout().agentSocketPath()));
    EXPECT_TRUE(world.exists(world.layout().managementSocketPath()));
    EXPECT_TRUE(model->isProtectionReady());
    EXPECT_TRUE(model->shouldOfferLaunchAtLogin());  // not registered, no choice recorded

    // Counting begins after the first start, so that change is not included. The repeated start
    // adds 0, the first stop adds 1 and the repeated stop adds 0, which gives the final count of
    // 1.
    testing::SignalCounter ready(*model, &AppModel::isAgentReadyChanged);
    model->startLocalAgent();  // already running: nothing happens
    EXPECT_EQ(ready.count(), 0);

    model->stopLocalAgent();
    EXPECT_FALSE(model->isAgentReady());
    EXPECT_FALSE(model->server().isListening());
    EXPECT_FALSE(model->managementServer().isListening());
    EXPECT_FALSE(world.exists(world.layout().agentSocketPath()));
    EXPECT_FALSE(world.exists(world.layout().managementSocketPath()));
    EXPECT_EQ(model->agentStatus(), AppModelTexts::readyForApprovedShells);  // the caller says why it stopped
    model->stopLocalAgent();
    EXPECT_EQ(ready.count(), 1);

    // A start from the stopped state brings both back.
    model->startLocalAgent();
    EXPECT_TRUE(model->isAgentReady());
    model->stopLocalAgent();
}

// The pair is all or nothing: when the management socket cannot be set up, the agent server must
// not be left listening and its socket file must not remain.
TEST(AppModelServicesTest, AManagementServerThatCannotStartTakesTheAgentDownAgain) {
    AppModelWorld world;
    const auto model = world.startedModel();
    // Something that is no socket and cannot be removed holds the management socket's name.
    std::filesystem::create_directories(world.layout().managementSocketPath() + "/occupied");

    model->startLocalAgent();
    EXPECT_FALSE(model->isAgentReady());
    EXPECT_TRUE(model->agentStartFailed());
    EXPECT_EQ(model->agentStatus(), AppModelTexts::localAgentUnavailable);
    // Has to be an ASSERT, as the next line dereferences the optional.
    ASSERT_TRUE(model->errorMessage().has_value());
    EXPECT_FALSE(model->errorMessage()->empty());
    EXPECT_FALSE(world.exists(world.layout().agentSocketPath()));
    EXPECT_FALSE(model->server().isListening());
    const auto status = model->protectionStatus();
    EXPECT_EQ(status.kind(), ProtectionStatus::Kind::attention);
    EXPECT_EQ(status.text(), AppModelTexts::localAgentUnavailable);

    // What stands in the way is named; the same start would fail the same way, so it is
    // offered again only once the folder has gone.
    EXPECT_EQ(model->agentObstacle(), (LocalAgentObstacle{LocalAgentObstacle::Kind::folderAtSocket,
                                                          world.layout().managementSocketPath()}));
    EXPECT_FALSE(model->agentRetryOffered());
    std::filesystem::remove_all(world.layout().managementSocketPath());
    // No call on the model comes between removing the folder and the renewed offer. The model
    // notices by itself a little later, so the test waits for it instead of checking once.
    EXPECT_TRUE(testing::spinUntil([&] { return model->agentRetryOffered(); }));
    model->startLocalAgent();
    EXPECT_TRUE(model->isAgentReady());
    EXPECT_FALSE(model->agentStartFailed());
    // A successful start also wipes the recorded obstacle, back to a default-constructed value.
    EXPECT_EQ(model->agentObstacle(), LocalAgentObstacle{});
    EXPECT_FALSE(model->agentRetryOffered());
    model->stopLocalAgent();
}

TEST(AppModelServicesTest, AFailedReloadStopsTheRunningServices) {
    AppModelWorld world;
    const auto model = world.startedModel();
    model->startLocalAgent();
    ASSERT_TRUE(model->isAgentReady());

    auto held = holdLock(world, HushwardenPaths::secretCatalogLockName);
    // Without the lock in hand the reload would succeed and the checks below would say nothing
    // about a failed one.
    ASSERT_TRUE(held.has_value());
    model->reloadSecrets();
    EXPECT_EQ(model->secretListState().kind(), SecretListState::Kind::failure);
    EXPECT_FALSE(model->isAgentReady());
    // Stopping alone keeps the old status text, so this one must be set by the failed reload. The
    // protection status words the same trouble differently, hence the other constant below.
    EXPECT_EQ(model->agentStatus(), AppModelTexts::protectedVariablesUnavailable);
    EXPECT_FALSE(world.exists(world.layout().agentSocketPath()));
    EXPECT_EQ(model->protectionStatus().text(), AppModelTexts::protectedVariablesNeedAttention);

    // A later successful reload shows the list again but leaves the services stopped.
    held.reset();
    model->reloadSecrets();
    EXPECT_EQ(model->secretListState(), SecretListState::loaded());
    EXPECT_FALSE(model->isAgentReady());
}

}  // namespace
}  // namespace hushwarden
