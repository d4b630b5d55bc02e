// The protected operations of the pages on the real store, log and files of a temporary
// home: one at a time, the dotenv import's order, the level of release protection and
// the shell integration.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

#include "app/folders/ImportFolderWork.h"
#include "app/model/AppModel.h"
#include "app/model/testing/AppModelWorld.h"
#include "app/model/testing/ModelClients.h"
#include "app/work/WorkerPool.h"
#include "core/ipc/FolderWorker.h"
#include "platform/auth/DeviceOwnerAuthenticationError.h"
#include "tests/testkit/SilentFuseMount.h"

namespace hushwarden {
namespace {

using namespace hushwarden::testing;

// The imports of these tests look into their folders as the application's do: through folder
// workers, here the application's worker on its own.
const bool workersSet = [] {
    FolderWorkers::setProgram(HUSHWARDEN_TEST_FOLDER_WORKER);
    return true;
}();

std::string makeProject(const AppModelWorld& world, const std::string& name, const std::string& dotenv) {
    const std::string path = world.home().path() + "/" + name;
    std::filesystem::create_directories(path);
    std::ofstream(path + "/.env") << dotenv;
    return path;
}

DotEnvImportPlan planOf(AppModel& model, const std::string& folder) {
    std::optional<DotEnvImportPlan> plan;
    std::string failure;
    bool answered = false;
    model.planDotEnvImport(folder, [&](std::optional<DotEnvImportPlan> p, std::string f) {
        plan = std::move(p);
        failure = std::move(f);
        answered = true;
    });
    EXPECT_TRUE(spinUntil([&] { return answered; }));
    if (!plan) throw std::runtime_error("no plan: " + failure);
    return std::move(*plan);
}

DotEnvImportResult imported(AppModel& model, DotEnvImportPlan plan) {
    std::optional<DotEnvImportResult> result;
    model.importDotEnvPlan(std::move(plan), [&](DotEnvImportResult r) { result = std::move(r); });
    EXPECT_TRUE(spinUntil([&] { return result.has_value(); }));
    return result.value_or(DotEnvImportResult{});
}

TEST(AppModelOperationsTest, EveryProtectedOperationIsRefusedWhileAnotherRuns) {
    AppModelWorld world;
    const auto model = listeningModel(world);
    addVariable(world, *model, "FIRST", "one");
    addVariable(world, *model, "SECOND", "two");
    const SecretMetadata first = model->secrets().front();
    const std::string folder = makeProject(world, "project", "PLAIN=1\n");
    auto plan = std::make_shared<DotEnvImportPlan>(planOf(*model, folder));
    const auto prompts = world.authenticator().reasons().size();
    const auto terminals = model->approvedTerminals();

    ASSERT_TRUE(model->tryBeginProtectedWork());  // another operation is running
    struct Case {
        const char* name;
        // Starts the operation and calls `done` with whether it was refused.
        std::function<void(std::function<void(bool)> done)> start;
    };
    const std::vector<Case> cases{
        {"add", [&](auto done) {
             model->addSecret({"THIRD", SecretBytes::copyOf("3"), std::nullopt, SecretAccessPolicy::global(),
                               std::nullopt},
                              [done](bool ok) { done(!ok); });
         }},
        {"replace", [&](auto done) {
             model->replaceSecret({first, SecretBytes::copyOf("new"), std::nullopt, SecretAccessPolicy::global(),
                                   std::nullopt},
                                  [done](bool ok) { done(!ok); });
         }},
        {"delete", [&](auto done) { model->deleteSecret(first, [done] { done(true); }); }},
        {"reveal", [&](auto done) {
             model->revealSecretValue(first, [done](std::optional<RevealedSecretValue> v) { done(!v); });
         }},
        {"deactivate", [&](auto done) { model->setSecretActive(first, false, [done](bool ok) { done(!ok); }); }},
        {"switch", [&](auto done) {
             model->switchActiveSecret(model->secrets().back(), first, [done](bool ok) { done(!ok); });
         }},
        {"release protection", [&](auto done) {
             model->setReleaseProtectionLevel(SecretReleaseProtectionLevel::whileUnlocked,
                                              [done](bool ok) { done(!ok); });
         }},
        {"dotenv import", [&](auto done) {
             model->importDotEnvPlan(std::move(*plan), [done](DotEnvImportResult r) {
                 done(r.kind == DotEnvImportResult::Kind::failed &&
                      std::string_view(r.message) == AppModelTexts::anotherOperationInProgress);
             });
         }},
        {"shell integration", [&](auto done) { done(!model->installShellIntegration()); }},
        {"terminal approval", [&](auto done) {
             ApprovedTerminal someone{Uuid::random(), "Term", "/usr/bin/true", std::nullopt, std::nullopt,
                                      ApprovedTerminalSignerKind::platform, {'r'}, false, true};
             model->approveTerminal(someone, [done] { done(true); });
         }},
        {"shell release", [&](auto done) {
             const auto answer = askAgent(world, releaseRequest(ShellReleasePhase::startup));
             done(answer.message == std::optional<std::string>(std::string(AppModelTexts::releaseBusy) + " " +
                                                                  AppModelTexts::releaseBusyInWindow + " " +
                                                                  AppModelTexts::releaseBusyAtStart));
         }},
        {"command-line change", [&](auto done) {
             const auto answer = askManagement(world, ManagementOperation::list());
             done(answer.code == ManagementResponseCode::busy);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<bool> refused;
        c.start([&](bool r) { refused = r; });
        ASSERT_TRUE(spinUntil([&] { return refused.has_value(); }));
        EXPECT_TRUE(*refused);
        EXPECT_TRUE(model->isUIOperationInProgress());  // still the other operation's
    }
    model->endProtectedWork();
    EXPECT_EQ(world.authenticator().reasons().size(), prompts);  // nobody was asked
    EXPECT_EQ(model->secrets().size(), 2u);
    EXPECT_EQ(model->approvedTerminals(), terminals);
    EXPECT_EQ(world.shellIntegration->installs, 0);
    EXPECT_TRUE(std::filesystem::exists(folder + "/.env"));
}

TEST(AppModelOperationsTest, ADotEnvImportStoresTheValuesBeforeItDeletesTheFiles) {
    AppModelWorld world;
    const auto model = listeningModel(world);
    const std::string folder = makeProject(world, "service", "API_KEY=abc123\nDB_PASSWORD=\"p w\"\n");

    // Refused by the owner: nothing stored, and the files stay as they were.
    world.authenticator().willFail(DeviceOwnerAuthenticationError::Code::userCancel);
    const auto denied = imported(*model, planOf(*model, folder));
    EXPECT_EQ(denied.kind, DotEnvImportResult::Kind::failed);
    EXPECT_TRUE(std::filesystem::exists(folder + "/.env"));
    EXPECT_FALSE(std::filesystem::exists(folder + "/.env.warden"));
    EXPECT_TRUE(model->secrets().empty());

    bool plaintextThereAtThePrompt = false;
    world.authenticator().whilePrompting(
        [&](const AuthenticationPrompt&) { plaintextThereAtThePrompt = std::filesystem::exists(folder + "/.env"); });
    world.authenticator().willSucceed();
    const auto result = imported(*model, planOf(*model, folder));
    EXPECT_EQ(result.kind, DotEnvImportResult::Kind::completed) << result.message;
    EXPECT_EQ(result.importedCount, 2u);
    EXPECT_TRUE(plaintextThereAtThePrompt);
    EXPECT_FALSE(std::filesystem::exists(folder + "/.env"));
    EXPECT_TRUE(std::filesystem::exists(folder + "/.env.warden"));
    EXPECT_FALSE(model->isUIOperationInProgress());
    world.authenticator().whilePrompting({});

    ASSERT_EQ(model->secrets().size(), 2u);
    for (const auto& secret : model->secrets()) {
        ASSERT_FALSE(secret.accessPolicy.isGlobal()) << secret.name;
        ASSERT_EQ(secret.accessPolicy.directories().size(), 1u);
        EXPECT_EQ(secret.accessPolicy.directories().front().canonicalPath,
                  std::filesystem::canonical(folder).string());
    }
    world.authenticator().willSucceed();
    std::optional<std::optional<RevealedSecretValue>> shown;
    model->revealSecretValue(model->secrets().back(),
                             [&](std::optional<RevealedSecretValue> v) { shown = std::move(v); });
    ASSERT_TRUE(spinUntil([&] { return shown.has_value(); }));
    ASSERT_TRUE(shown->has_value()) << model->errorMessage().value_or("");
    EXPECT_EQ((*shown)->secret.name, "DB_PASSWORD");
    EXPECT_EQ((*shown)->value.exposeText(), "p w");
}

// A project's .env as projects write them: imported, and released to a shell in the
// folder with every value as it was written.
struct ProjectDotEnv {
    const char* label;
    std::string dotenv;
    std::map<std::string, std::string> released;
};

void PrintTo(const ProjectDotEnv& project, std::ostream* out) { *out << project.label; }

class ADotEnvOfAProject : public ::testing::TestWithParam<ProjectDotEnv> {};

TEST_P(ADotEnvOfAProject, IsImportedAndReleasedToAShellInItsFolder) {
    const ProjectDotEnv& project = GetParam();
    AppModelWorld world;
    const std::string folder = makeProject(world, "service", project.dotenv);
    world.peers->workingDirectory = ScopedDirectory::resolvingUserPath(folder, world.home().path());
    const auto model = listeningModel(world);
    world.authenticator().willSucceed();
    const auto result = imported(*model, planOf(*model, folder));
    ASSERT_EQ(result.kind, DotEnvImportResult::Kind::completed) << result.message;
    EXPECT_EQ(result.importedCount, project.released.size());

    std::vector<std::string> names;
    for (const auto& [name, value] : project.released) names.push_back(name);
    world.authenticator().willSucceed();
    const auto answer = askAgent(world, releaseRequest(ShellReleasePhase::startup, names));
    ASSERT_TRUE(answer.success) << answer.message.value_or("");
    ASSERT_TRUE(answer.records.has_value());
    std::map<std::string, std::string> released;
    for (const auto& record : *answer.records) released[record.name()] = std::string(record.value().exposeText());
    EXPECT_EQ(released, project.released);
}

INSTANTIATE_TEST_SUITE_P(
    Projects, ADotEnvOfAProject,
    ::testing::Values(
        // Names zsh itself sets but runs nothing of (HOST), uses inside its widgets
        // (PREFIX), and that zsh's shipped functions read only as data.
        ProjectDotEnv{"namesTheShellAlsoSets",
                      "HOST=0.0.0.0\nPREFIX=/opt/app\nPGHOST=db\nPGUSER=app\nDJANGO_SETTINGS_MODULE=site.settings\n",
                      {{"HOST", "0.0.0.0"},
                       {"PREFIX", "/opt/app"},
                       {"PGHOST", "db"},
                       {"PGUSER", "app"},
                       {"DJANGO_SETTINGS_MODULE", "site.settings"}}},
        ProjectDotEnv{"django",
                      "DEBUG=True\nSECRET_KEY='django-insecure-7h$k(x)@q'\n"
                      "DATABASE_URL=postgres://app:pw@db:5432/app\nALLOWED_HOSTS=localhost,127.0.0.1\n",
                      {{"DEBUG", "True"},
                       {"SECRET_KEY", "django-insecure-7h$k(x)@q"},
                       {"DATABASE_URL", "postgres://app:pw@db:5432/app"},
                       {"ALLOWED_HOSTS", "localhost,127.0.0.1"}}},
        ProjectDotEnv{"node", "DEBUG=app:*\nNODE_ENV=development\nPORT=3000\n",
                      {{"DEBUG", "app:*"}, {"NODE_ENV", "development"}, {"PORT", "3000"}}}),
    [](const auto& testInfo) { return std::string(testInfo.param.label); });

TEST(AppModelOperationsTest, RefusalsBeforeAnyPromptSaySoAndRecordNothing) {
    AppModelWorld world;
    const auto model = listeningModel(world);
    addVariable(world, *model, "API_KEY", "abc");
    const std::string shop = world.home() / "shop";
    std::filesystem::create_directory(shop);
    const SecretAccessPolicy inShop =
        SecretAccessPolicy::exactDirectories({ScopedDirectory::resolvingUserPath(shop, world.home().path())});
    addVariable(world, *model, "PORT", "80", inShop);
    const std::string folder = makeProject(world, "clash", "API_KEY=other\nLOCAL_ONLY=x\nPORT=3000\n");
    const auto prompts = world.authenticator().reasons().size();

    // An import of names already active stops before the owner is asked, and says each of them
    // with where it is active; the files stay.
    const auto clash = imported(*model, planOf(*model, folder));
    EXPECT_EQ(clash.kind, DotEnvImportResult::Kind::failed);
    EXPECT_EQ(clash.message, HushwardenError(HushwardenError::Code::conflictingSecretScope).what());
    using Active = DotEnvImportResult::ActiveElsewhere;
    EXPECT_EQ(clash.activeElsewhere,
              (std::vector<Active>{{"API_KEY", SecretAccessPolicy::global()}, {"PORT", inShop}}));
    EXPECT_TRUE(std::filesystem::exists(folder + "/.env"));

    // A record whose folders the activity log cannot hold is not deleted, and the page is
    // told why instead of seeing nothing happen.
    SecretMetadata unrecordable = model->secrets().front();
    unrecordable.accessPolicy = SecretAccessPolicy::exactDirectories({ScopedDirectory("relative/folder", 1, 2)});
    bool done = false;
    model->deleteSecret(unrecordable, [&] { done = true; });
    ASSERT_TRUE(done);
    EXPECT_EQ(model->errorMessage(), std::optional<std::string>(AppModelTexts::changeNotRecordable));
    EXPECT_FALSE(model->isUIOperationInProgress());
    EXPECT_EQ(model->secrets().size(), 2u);
    EXPECT_EQ(world.authenticator().reasons().size(), prompts);

    // The history holds the two adds and nothing of either refusal.
    EXPECT_EQ(recordedKinds(world, *model),
              (std::vector<AuditEventKind>{AuditEventKind::auditTrailStarted, AuditEventKind::secretAddStarted,
                                           AuditEventKind::secretAddSucceeded, AuditEventKind::secretAddStarted,
                                           AuditEventKind::secretAddSucceeded}));
}

// A cancel the owner chose at the prompt (Deny, Escape) on Activate or Deactivate changes
// nothing and brings no alert: nothing failed. A prompt that failed, or that the application
// ended, still says why.
TEST(AppModelOperationsTest, ACancelTheOwnerChoseAtThePromptBringsNoAlert) {
    using Code = DeviceOwnerAuthenticationError::Code;
    AppModelWorld world;
    const auto model = listeningModel(world);
    addVariable(world, *model, "TOKEN", "first");
    struct Case {
        const char* how;
        Code code;
        bool said;
    };
    const std::vector<Case> cases{{"the owner cancelled", Code::userCancel, false},
                                  {"the prompt failed", Code::authenticationFailed, true},
                                  {"the application cancelled", Code::appCancel, true}};
    for (const Case& c : cases) {
        for (const bool activate : {false, true}) {
            SCOPED_TRACE(std::string(c.how) + (activate ? ", activate" : ", deactivate"));
            if (activate) {
                world.authenticator().willSucceed();
                std::optional<bool> off;
                model->setSecretActive(model->secrets().front(), false, [&](bool done) { off = done; });
                ASSERT_TRUE(spinUntil([&] { return off.has_value(); }));
                ASSERT_TRUE(*off) << model->errorMessage().value_or("");
            }
            model->clearErrorMessage();
            const SecretMetadata before = model->secrets().front();
            world.authenticator().willFail(c.code);
            std::optional<bool> changed;
            model->setSecretActive(before, activate, [&](bool done) { changed = done; });
            ASSERT_TRUE(spinUntil([&] { return changed.has_value(); }));
            EXPECT_FALSE(*changed);
            EXPECT_EQ(model->secrets().front(), before);
            EXPECT_EQ(model->errorMessage().has_value(), c.said) << model->errorMessage().value_or("");
            if (activate) {
                world.authenticator().willSucceed();
                std::optional<bool> on;
                model->setSecretActive(model->secrets().front(), true, [&](bool done) { on = done; });
                ASSERT_TRUE(spinUntil([&] { return on.has_value(); }));
                ASSERT_TRUE(*on) << model->errorMessage().value_or("");
            }
        }
    }
}

TEST(AppModelOperationsTest, VariableChangesCheckThePagesCopyAndKeepOneActiveRecordPerName) {
    AppModelWorld world;
    const auto model = listeningModel(world);
    addVariable(world, *model, "TOKEN", "first");
    const SecretMetadata original = model->secrets().front();
    auto result = [&](auto start) {
        std::optional<bool> answer;
        start([&](bool r) { answer = r; });
        EXPECT_TRUE(spinUntil([&] { return answer.has_value(); }));
        return answer.value_or(false);
    };

    // An empty value keeps the stored one; the description and the date change.
    const Date expiry = Date(Date::now().secondsSince2001() + 30.0 * 86400.0);
    world.authenticator().willSucceed();
    ASSERT_TRUE(result([&](auto done) {
        model->replaceSecret({original, std::nullopt, std::string("rotated monthly"), SecretAccessPolicy::global(), expiry},
                             done);
    })) << model->errorMessage().value_or("");
    const SecretMetadata replaced = model->secrets().front();
    EXPECT_EQ(replaced.note, std::optional<std::string>("rotated monthly"));
    EXPECT_EQ(replaced.recordRevision, original.recordRevision + 1);
    ASSERT_FALSE(world.expirationHandOvers->empty());
    EXPECT_TRUE(world.expirationHandOvers->back().requestAuthorization);  // a date may ask to notify
    EXPECT_FALSE(world.timer->pending.empty());                             // and the follow-up waits

    // The editor's old copy is stale now: refused before any prompt.
    const auto prompts = world.authenticator().reasons().size();
    EXPECT_FALSE(result([&](auto done) {
        model->replaceSecret({original, SecretBytes::copyOf("x"), std::nullopt, SecretAccessPolicy::global(),
                              std::nullopt},
                             done);
    }));
    EXPECT_EQ(model->errorMessage(), std::optional<std::string>(AppModelTexts::variableChangedCloseEditor));
    EXPECT_FALSE(result([&](auto done) { model->setSecretActive(replaced, true, done); }));  // already active
    EXPECT_EQ(model->errorMessage(), std::optional<std::string>(AppModelTexts::variableChangedRefresh));
    EXPECT_EQ(world.authenticator().reasons().size(), prompts);

    // A second record of the name: deactivate the first, add, then switch back.
    world.authenticator().willSucceed();
    ASSERT_TRUE(result([&](auto done) { model->setSecretActive(replaced, false, done); }));
    addVariable(world, *model, "TOKEN", "second");
    ASSERT_EQ(model->secrets().size(), 2u);
    const auto active = *std::find_if(model->secrets().begin(), model->secrets().end(), [](auto& s) { return s.isActive; });
    const auto inactive =
        *std::find_if(model->secrets().begin(), model->secrets().end(), [](auto& s) { return !s.isActive; });
    EXPECT_FALSE(result([&](auto done) { model->setSecretActive(inactive, true, done); }));
    EXPECT_EQ(model->errorMessage(),
              std::optional<std::string>(HushwardenError(HushwardenError::Code::conflictingSecretScope).what()));
    world.authenticator().willSucceed();
    ASSERT_TRUE(result([&](auto done) { model->switchActiveSecret(inactive, active, done); }));
    for (const auto& secret : model->secrets()) EXPECT_EQ(secret.isActive, secret.id == inactive.id) << secret.name;
    EXPECT_EQ(world.windowFocus->focused.back(), AppWindowRole::management);
}

TEST(AppModelOperationsTest, OpenAtLoginAndRelocationPublishWhatHappened) {
    AppModelWorld world;
    const auto model = world.startedModel();

    world.launchAtLogin.current = LaunchAtLoginServiceStatus::notRegistered;
    model->setOpenAtLogin(true);
    EXPECT_EQ(model->launchAtLoginStatus(), LaunchAtLoginServiceStatus::enabled);
    EXPECT_FALSE(model->launchAtLoginError().has_value());
    EXPECT_EQ(world.preferences.boolean("launchAtLogin.choiceRecorded"), std::optional<bool>(true));
    model->setOpenAtLogin(false);
    EXPECT_EQ(model->launchAtLoginStatus(), LaunchAtLoginServiceStatus::notRegistered);

    // The copy can be offered for installation only while open at login is unavailable.
    world.launchAtLogin.current = LaunchAtLoginServiceStatus::unavailable;
    model->refreshLoginAndRelocationStatus();
    model->relocateToApplications(false);
    model->relocateToApplications(false);  // a second request while the first runs is ignored
    ASSERT_TRUE(spinUntil([&] { return !model->isApplicationRelocationInProgress(); }));
    EXPECT_EQ(world.relocation.installs, 1);
    EXPECT_EQ(model->applicationRelocationError(),
              std::optional<std::string>(
                  ApplicationRelocationError::sentence(ApplicationRelocationError::Code::installationFailed)));
}

TEST(AppModelOperationsTest, ApprovedTerminalsAreApprovedDisabledAndRemovedAgainstTheStoredRevision) {
    AppModelWorld world;
    const auto model = world.startedModel();
    ApprovedTerminal reviewed = TerminalDiscovery().approvedTerminal("/usr/bin/true", true);
    auto run = [&](auto start) {
        bool done = false;
        start([&] { done = true; });
        EXPECT_TRUE(spinUntil([&] { return done; }));
        EXPECT_FALSE(model->isUIOperationInProgress());
    };
    auto find = [&]() -> std::optional<ApprovedTerminal> {
        for (const auto& terminal : model->approvedTerminals()) {
            if (terminal.designatedRequirement == reviewed.designatedRequirement) return terminal;
        }
        return std::nullopt;
    };

    ApprovedTerminal renamed = reviewed;
    renamed.displayName = "Something else";
    run([&](auto done) { model->approveTerminal(renamed, done); });
    EXPECT_EQ(model->errorMessage(), std::optional<std::string>(AppModelTexts::terminalChangedDuringReview));
    EXPECT_FALSE(find().has_value());

    const auto revision = model->approvedTerminalSnapshot()->revision;
    run([&](auto done) { model->approveTerminal(reviewed, done); });
    ASSERT_TRUE(find().has_value()) << model->errorMessage().value_or("");
    EXPECT_TRUE(find()->isEnabled);
    EXPECT_GT(model->approvedTerminalSnapshot()->revision, revision);

    run([&](auto done) { model->disableTerminal(*find(), done); });
    ASSERT_TRUE(find().has_value());
    EXPECT_FALSE(find()->isEnabled);

    run([&](auto done) { model->removeTerminal(*find(), done); });
    EXPECT_FALSE(find().has_value());

    world.authenticator().willSucceed();
    model->unlockActivity();
    ASSERT_TRUE(spinUntil([&] { return model->auditLogState().kind() != AuditLogViewState::Kind::unlocking; }));
    std::vector<AuditTerminalAction> actions;
    for (const auto& event : model->auditLogState().events()) {
        if (event.kind() == AuditEventKind::terminalChangeStarted) actions.push_back(event.detail()->terminal()->action());
    }
    std::reverse(actions.begin(), actions.end());
    EXPECT_EQ(actions, (std::vector<AuditTerminalAction>{AuditTerminalAction::added, AuditTerminalAction::disabled,
                                                         AuditTerminalAction::removed}));
}

TEST(AppModelOperationsTest, APlanThatFinishesAfterAnotherFolderWasChosenIsDropped) {
    AppModelWorld world;
    const auto model = world.startedModel();
    const std::string first = makeProject(world, "first", "ONE=1\n");
    const std::string second = makeProject(world, "second", "TWO=2\n");

    std::vector<std::string> answered;
    auto collect = [&](std::optional<DotEnvImportPlan> plan, std::string failure) {
        answered.push_back(plan ? plan->variables.front().name : "failed: " + failure);
    };
    // Every plan asked for so far has been read and its answer has reached the main thread.
    const auto planned = [] {
        fileWorkPool().waitForDone();
        for (int round = 0; round < 5; ++round) QCoreApplication::processEvents();
    };
    model->planDotEnvImport(first, collect);
    model->planDotEnvImport(second, collect);
    planned();
    EXPECT_EQ(answered, std::vector<std::string>{"TWO"});

    model->planDotEnvImport(first, collect);
    model->discardDotEnvImportPlanning();  // the review was closed
    planned();
    EXPECT_EQ(answered, std::vector<std::string>{"TWO"});
}

// A plan whose folder is on a mount that read the request and will never answer: the model's
// background work (which the application's end waits for a while) does not count it, and the
// model's end, as at a Quit, does not wait for it. Before, the plan ran on a thread of the
// model's own that its end joined, and the end never came.
TEST(AppModelOperationsTest, APlanWaitingForGoodHoldsUpNeitherTheBackgroundWorkNorTheModelsEnd) {
    AppModelWorld world;
    const std::string share = world.home().path() + "/share";
    std::filesystem::create_directories(share);
    std::string whyNot;
    std::unique_ptr<SilentFuseMount> mount = SilentFuseMount::mount(share, whyNot);
    if (!mount) GTEST_SKIP() << whyNot;
    auto model = world.startedModel();
    bool answered = false;
    model->planDotEnvImport(share + "/project", [&](std::optional<DotEnvImportPlan>, std::string) { answered = true; });
    ASSERT_TRUE(mount->waitForRequests(1)) << "the plan never reached the mount";
    EXPECT_TRUE(model->waitForBackgroundWork(std::chrono::seconds(20)));

    // Should the end wait after all, the mount is let go after a while, so that the test
    // fails instead of hanging.
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    bool cut = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (ended.wait_for(lock, std::chrono::seconds(30), [&] { return done; })) return;
        cut = true;
        mount.reset();
    });
    model.reset();
    {
        const std::lock_guard lock(mutex);
        done = true;
    }
    ended.notify_all();
    watchdog.join();
    EXPECT_FALSE(cut) << "the model's end waited for the plan";
    EXPECT_FALSE(answered);
    mount.reset();
}

// The share goes silent between the review and the password: the check at the commit reads
// the folder in a worker, which does not answer, so the import stops within its bound, saying
// why, with nothing stored, and the next import of a healthy folder goes through (the store's
// lock and the activity log are free). Before, the check ran on the window's thread, in the
// share, and nothing came back. A share cut off while the check waits in it (its connection
// gone, as an sshfs gives up) is named as the cause too, as a share whose connection was cut,
// not a file that looks unsafe.
TEST(AppModelOperationsTest, AShareThatGoesSilentBeforeThePasswordStopsTheImportWithinItsBound) {
    for (const bool cutOff : {false, true}) {
        SCOPED_TRACE(cutOff ? "cut off while the check waits" : "silent");
        AppModelWorld world;
        const auto model = listeningModel(world);
        const std::string folder = makeProject(world, "project", "API_KEY=abc123\n");
        DotEnvImportPlan plan = planOf(*model, folder);
        std::unique_ptr<SilentFuseMount> mount;
        std::string whyNot;
        world.authenticator().whilePrompting([&](const AuthenticationPrompt&) {
            if (!mount) mount = SilentFuseMount::mount(folder + "/.env", whyNot, SilentFuseMount::Root::file);
        });
        world.authenticator().willSucceed();
        MountWatchdog watchdog(mount, std::chrono::seconds(60));

        std::optional<DotEnvImportResult> result;
        model->importDotEnvPlan(std::move(plan), [&](DotEnvImportResult r) { result = std::move(r); });
        // The bound is 3 s; the limit leaves room for a slow machine.
        EXPECT_TRUE(spinUntil(
            [&] {
                // The check's look is in the share's hands: the share is cut off under it.
                if (cutOff && mount && mount->waitForRequests(1, std::chrono::milliseconds(0))) mount.reset();
                return result.has_value();
            },
            std::chrono::seconds(90)));
        EXPECT_FALSE(watchdog.stop()) << "the import waited in the share";
        if (!mount && !whyNot.empty()) GTEST_SKIP() << whyNot;
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(result->kind, DotEnvImportResult::Kind::failed);
        // A share that answers with an error once cut is said as such, not as one that kept
        // the look waiting.
        EXPECT_EQ(result->message, DotEnvImportError(cutOff ? DotEnvImportError::Code::folderShareCut
                                                            : DotEnvImportError::Code::folderNotResponding)
                                       .what());
        EXPECT_TRUE(model->secrets().empty());

        const std::string healthy = makeProject(world, "healthy", "OTHER_KEY=v\n");
        world.authenticator().whilePrompting([](const AuthenticationPrompt&) {});
        world.authenticator().willSucceed();
        const auto after = imported(*model, planOf(*model, healthy));
        EXPECT_EQ(after.kind, DotEnvImportResult::Kind::completed) << after.message;
        EXPECT_FALSE(std::filesystem::exists(healthy + "/.env"));
    }
}

// The share stops answering once the values are stored, while the clean-up reads the folder's
// .env.warden: the clean-up lets go at the folders' bound, so the import's result comes, says
// that the plaintext is still there and .env.warden may not list the names and what to do, and
// the protected-operation gate is free: a new terminal's release and the tool's list are
// answered. Before, the clean-up waited for as long as the share did, holding every release.
TEST(AppModelOperationsTest, AShareThatGoesSilentInTheCleanUpLetsGoAtTheBoundAndSaysWhatIsLeft) {
    AppModelWorld world;
    const auto model = listeningModel(world);
    addVariable(world, *model, "GLOBAL_KEY", "global-value");
    const std::string folder = makeProject(world, "project", "API_KEY=abc123\n");
    std::ofstream(folder + "/.env.warden") << "";
    std::filesystem::permissions(folder + "/.env.warden", std::filesystem::perms::owner_read |
                                                               std::filesystem::perms::owner_write);
    DotEnvImportPlan plan = planOf(*model, folder);
    std::unique_ptr<SilentFuseMount> mount;
    std::string whyNot;
    world.authenticator().whilePrompting([&](const AuthenticationPrompt&) {
        if (!mount) mount = SilentFuseMount::mount(folder + "/.env.warden", whyNot, SilentFuseMount::Root::file);
    });
    world.authenticator().willSucceed();
    MountWatchdog watchdog(mount, std::chrono::seconds(60));

    std::optional<DotEnvImportResult> result;
    model->importDotEnvPlan(std::move(plan), [&](DotEnvImportResult r) { result = std::move(r); });
    // The bound is 3 s; the limit leaves room for a slow machine.
    EXPECT_TRUE(spinUntil([&] { return result.has_value(); }, std::chrono::seconds(90)));
    const bool reached = mount && mount->waitForRequests(1, std::chrono::milliseconds(0));
    EXPECT_FALSE(watchdog.stop()) << "the clean-up waited in the share";
    if (!mount && !whyNot.empty()) GTEST_SKIP() << whyNot;
    EXPECT_TRUE(reached) << "the clean-up never reached the silent .env.warden";
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->kind, DotEnvImportResult::Kind::protectedButCleanupIncomplete);
    EXPECT_EQ(result->message, DotEnvImportError(DotEnvImportError::Code::selectorNotResponding).what());
    EXPECT_EQ(result->importedCount, 1u);
    EXPECT_TRUE(std::filesystem::exists(folder + "/.env"));
    EXPECT_FALSE(model->isUIOperationInProgress());

    // While the clean-up's worker still waits in the share, the gate is free.
    world.authenticator().whilePrompting([](const AuthenticationPrompt&) {});
    world.authenticator().willSucceed();
    const auto release = askAgent(world, releaseRequest(ShellReleasePhase::startup, {"GLOBAL_KEY"}));
    EXPECT_TRUE(release.success) << release.message.value_or("");
    EXPECT_NE(release.message, std::optional<std::string>(AppModelTexts::releaseBusy));
    const auto listed = askManagement(world, ManagementOperation::list());
    EXPECT_EQ(listed.code, ManagementResponseCode::ok);
    EXPECT_EQ(model->secrets().size(), 2u);
    mount.reset();
}

// A folder whose share stopped answering, chosen and cancelled, then chosen seven times more
// (more than the file pool's threads): its cancelled plan's worker stays stuck there, so each
// later plan says at once that the folder did not answer, without a new worker in the share,
// and a healthy folder is planned and imported after them. Before, each plan left one more
// worker in the share.
TEST(AppModelOperationsTest, PlansInAShareThatStoppedAnsweringWaitThereOnceAndHoldUpNoOtherFolder) {
    AppModelWorld world;
    const std::string share = world.home().path() + "/share";
    std::filesystem::create_directories(share);
    std::string whyNot;
    std::unique_ptr<SilentFuseMount> mount = SilentFuseMount::mount(share, whyNot);
    if (!mount) GTEST_SKIP() << whyNot;
    const auto model = listeningModel(world);
    int answeredFromTheShare = 0;
    model->planDotEnvImport(share + "/project",
                            [&](std::optional<DotEnvImportPlan>, std::string) { ++answeredFromTheShare; });
    ASSERT_TRUE(mount->waitForRequests(1)) << "the plan never reached the share";
    model->discardDotEnvImportPlanning();  // the waiting alert's Cancel
    for (int again = 2; again <= 8; ++again) {
        SCOPED_TRACE(again);
        std::optional<std::string> said;
        model->planDotEnvImport(share + "/project", [&](std::optional<DotEnvImportPlan> plan, std::string failure) {
            said = plan ? "a plan" : failure;
        });
        ASSERT_TRUE(spinUntil([&] { return said.has_value(); }));
        EXPECT_EQ(*said, DotEnvImportError(DotEnvImportError::Code::folderNotResponding).what());
    }
    // The first plan's look, and the interrupt the kernel sent the share at its Cancel.
    EXPECT_FALSE(mount->waitForRequests(3, std::chrono::milliseconds(0))) << "a later plan waited in the share too";
    const std::string healthy = makeProject(world, "project", "API_KEY=abc123\n");
    world.authenticator().willSucceed();
    const auto result = imported(*model, planOf(*model, healthy));
    EXPECT_EQ(result.kind, DotEnvImportResult::Kind::completed) << result.message;
    for (int round = 0; round < 5; ++round) QCoreApplication::processEvents();
    EXPECT_EQ(answeredFromTheShare, 0);
}

TEST(AppModelOperationsTest, TheWhileUnlockedLevelReleasesWithoutAPromptAndPostsOneNotice) {
    AppModelWorld world;
    const std::string folder = world.home().path() + "/project";
    std::filesystem::create_directories(folder);
    world.peers->workingDirectory = ScopedDirectory::resolvingUserPath(folder, world.home().path());
    const auto model = listeningModel(world);
    addVariable(world, *model, "API_TOKEN", "token-value");

    std::optional<bool> same;
    model->setReleaseProtectionLevel(SecretReleaseProtectionLevel::requireConfirmation, [&](bool r) { same = r; });
    ASSERT_TRUE(same.has_value());  // already in force: nothing asked, nothing recorded
    EXPECT_TRUE(*same);

    world.authenticator().willSucceed();
    std::optional<bool> changed;
    model->setReleaseProtectionLevel(SecretReleaseProtectionLevel::whileUnlocked, [&](bool r) { changed = r; });
    ASSERT_TRUE(spinUntil([&] { return changed.has_value(); }));
    ASSERT_TRUE(*changed) << model->errorMessage().value_or("");
    EXPECT_EQ(model->releaseProtectionLevel(), SecretReleaseProtectionLevel::whileUnlocked);
    EXPECT_EQ(world.windowFocus->focused.back(), AppWindowRole::settings);

    const auto prompts = world.authenticator().reasons().size();
    const auto answer = askAgent(world, releaseRequest(ShellReleasePhase::startup));
    ASSERT_TRUE(answer.success) << answer.message.value_or("");
    ASSERT_EQ(answer.records->size(), 1u);
    EXPECT_EQ(world.authenticator().reasons().size(), prompts);
    ASSERT_TRUE(spinUntil([&] { return *world.releaseNotices == 1; }));
}

TEST(AppModelOperationsTest, InstallingTheShellIntegrationStartsServicesThatWaitedForIt) {
    AppModelWorld world;
    world.shellIntegration->outcome = installer::RefreshOutcome::unmanagedArtifactsPresent;
    const auto model = world.startedModel();
    model->startLocalAgent();
    ASSERT_FALSE(model->isAgentReady());
    EXPECT_EQ(model->agentStatus(), AppModelTexts::installZshIntegration);

    world.shellIntegration->installFailure = "The zsh startup file is not a regular file.";
    EXPECT_FALSE(model->installShellIntegration());
    EXPECT_EQ(model->errorMessage(), world.shellIntegration->installFailure);
    EXPECT_FALSE(model->isShellIntegrationInstalled());
    EXPECT_FALSE(model->isAgentReady());

    world.shellIntegration->installFailure.reset();
    EXPECT_TRUE(model->installShellIntegration());
    EXPECT_FALSE(model->errorMessage().has_value());
    EXPECT_TRUE(model->isShellIntegrationInstalled());
    EXPECT_TRUE(model->isAgentReady());
    EXPECT_EQ(model->agentStatus(), AppModelTexts::readyForApprovedShells);
    EXPECT_FALSE(model->isUIOperationInProgress());

    // Running services are left as they are; the status says what happened.
    EXPECT_TRUE(model->installShellIntegration());
    EXPECT_EQ(model->agentStatus(), AppModelTexts::shellIntegrationInstalled);
    EXPECT_EQ(world.shellIntegration->installs, 3);
}

}  // namespace
}  // namespace hushwarden
