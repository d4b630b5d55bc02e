// Command-line changes through the model's real management socket: the tool's exchange
// with its challenge, the sheet answered by the test, the store, and the list afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <list>
#include <sys/stat.h>

#include <QTimer>

#include "app/model/AppModel.h"
#include "app/model/testing/AppModelWorld.h"
#include "app/model/testing/ModelClients.h"
#include "core/ipc/FolderWorker.h"
#include "platform/auth/DeviceOwnerAuthenticationError.h"
#include "tests/testkit/SilentFuseMount.h"

namespace hushwarden {
namespace {

using namespace hushwarden::testing;

// The model looks into the tool's folders as the application does: through folder workers,
// here the application's worker on its own.
const bool workersSet = [] {
    FolderWorkers::setProgram(HUSHWARDEN_TEST_FOLDER_WORKER);
    return true;
}();

std::vector<ManagementRecordMetadata> listed(const AppModelWorld& world) {
    const auto answer = askManagement(world, ManagementOperation::list());
    EXPECT_EQ(answer.code, ManagementResponseCode::ok);
    return answer.payload.records();
}

std::string revealed(AppModelWorld& world, AppModel& model, const SecretMetadata& secret) {
    world.authenticator().willSucceed();
    std::optional<std::optional<RevealedSecretValue>> shown;
    model.revealSecretValue(secret, [&](std::optional<RevealedSecretValue> value) { shown = std::move(value); });
    EXPECT_TRUE(spinUntil([&] { return shown.has_value(); }));
    if (!shown || !*shown) return "<nothing: " + model.errorMessage().value_or("") + ">";
    return std::string((*shown)->value.exposeText());
}

TEST(AppModelManagementTest, AddUpdateAndDeleteGoThroughTheSheetAndTheStore) {
    AppModelWorld world;
    const auto model = listeningModel(world);
    auto enter = [&](std::string text) {
        return answerSheet(*model, [text] { return ManagementMutationPromptResult::entered(SecretBytes::copyOf(text)); });
    };

    world.authenticator().willSucceed();
    const auto added = askManagement(
        world, ManagementOperation::add("CLI_TOKEN", ManagementRequestedScope::global()), enter("first-value"));
    ASSERT_EQ(added.code, ManagementResponseCode::ok);
    EXPECT_EQ(world.windowFocus->activations, 1);  // the sheet brought the application forward
    EXPECT_FALSE(model->isUIOperationInProgress());
    ASSERT_EQ(model->secrets().size(), 1u);
    const SecretMetadata stored = model->secrets().front();
    EXPECT_FALSE(stored.note.has_value());
    EXPECT_FALSE(stored.expiresAt.has_value());
    ASSERT_FALSE(world.authenticator().reasons().empty());
    EXPECT_EQ(world.authenticator().reasons().back().rfind("add this protected variable at the request of ", 0), 0u);

    auto records = listed(world);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].name, "CLI_TOKEN");
    EXPECT_EQ(records[0].scope, ManagementRequestedScope::global());
    std::string reference = stored.id.uuidString();
    std::transform(reference.begin(), reference.end(), reference.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(records[0].reference.rawValue(), reference);

    // An upper-case reference names the same variable.
    std::string upper = reference;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    world.authenticator().willSucceed();
    const auto updated =
        askManagement(world, ManagementOperation::update(ManagementRecordReference(upper)), enter("second-value"));
    ASSERT_EQ(updated.code, ManagementResponseCode::ok);
    ASSERT_EQ(model->secrets().size(), 1u);
    EXPECT_EQ(model->secrets().front().recordRevision, stored.recordRevision + 1);
    EXPECT_EQ(revealed(world, *model, model->secrets().front()), "second-value");

    // The list says whether each record is the active one of its name.
    EXPECT_TRUE(listed(world).at(0).isActive);
    world.authenticator().willSucceed();
    std::optional<bool> deactivated;
    model->setSecretActive(model->secrets().front(), false, [&](bool done) { deactivated = done; });
    ASSERT_TRUE(spinUntil([&] { return deactivated.has_value(); }));
    ASSERT_TRUE(*deactivated) << model->errorMessage().value_or("");
    EXPECT_FALSE(listed(world).at(0).isActive);

    world.authenticator().willSucceed();
    const auto deleted =
        askManagement(world, ManagementOperation::remove(ManagementRecordReference(reference)),
                      answerSheet(*model, [] { return ManagementMutationPromptResult::confirmedDelete(); }));
    ASSERT_EQ(deleted.code, ManagementResponseCode::ok);
    EXPECT_TRUE(listed(world).empty());
    EXPECT_TRUE(model->secrets().empty());
    // The tool's changes prompt for its terminal, the reveal and the deactivation for the window.
    using Requester = PromptRequester;
    EXPECT_EQ(world.authenticator().requesters(),
              (std::vector<Requester>{Requester::outsideProgram, Requester::outsideProgram, Requester::application,
                                      Requester::application, Requester::outsideProgram}));
}

// A folder-limited add leaves its folders to set up: offered once the variable is stored,
// before the tool has its answer, and kept until taken. An add that was not stored, and a
// global one, offer nothing.
TEST(AppModelManagementTest, AStoredFolderLimitedAddOffersItsFolderSetup) {
    AppModelWorld world;
    const auto model = listeningModel(world);
    const std::string folder = world.home().path() + "/project";
    std::filesystem::create_directory(folder);
    const auto projectScope = [&] { return ManagementRequestedScope::exactFolders({"~/project"}); };
    std::optional<std::optional<FolderSetupOffer>> offeredAtTheEnd;
    QObject::connect(model.get(), &AppModel::commandLineChangeInProgressChanged, [&] {
        if (!model->isCommandLineChangeInProgress()) offeredAtTheEnd = model->folderSetupOffer();
    });
    const auto enter = [&] {
        return answerSheet(*model, [] { return ManagementMutationPromptResult::entered(SecretBytes::copyOf("v")); });
    };

    offeredAtTheEnd.reset();
    world.authenticator().willFail(DeviceOwnerAuthenticationError::Code::userCancel);
    EXPECT_EQ(askManagement(world, ManagementOperation::add("DENIED", projectScope()), enter()).code,
              ManagementResponseCode::cancelled);
    ASSERT_TRUE(offeredAtTheEnd.has_value());
    EXPECT_FALSE(offeredAtTheEnd->has_value());
    offeredAtTheEnd.reset();
    world.authenticator().willSucceed();
    EXPECT_EQ(askManagement(world, ManagementOperation::add("EVERYWHERE", ManagementRequestedScope::global()), enter())
                  .code,
              ManagementResponseCode::ok);
    ASSERT_TRUE(offeredAtTheEnd.has_value());
    EXPECT_FALSE(offeredAtTheEnd->has_value());

    offeredAtTheEnd.reset();
    world.authenticator().willSucceed();
    EXPECT_EQ(askManagement(world, ManagementOperation::add("PROJECT_TOKEN", projectScope()), enter()).code,
              ManagementResponseCode::ok);
    const FolderSetupOffer expected{"PROJECT_TOKEN", {ScopedDirectory::resolvingUserPath(folder, "/")}};
    ASSERT_TRUE(offeredAtTheEnd.has_value());
    EXPECT_EQ(*offeredAtTheEnd, std::optional<FolderSetupOffer>(expected));
    EXPECT_EQ(model->folderSetupOffer(), std::optional<FolderSetupOffer>(expected));
    model->takeFolderSetupOffer();
    EXPECT_FALSE(model->folderSetupOffer().has_value());

    // Listed with the very folder chosen, so that hush-warden judges it as the window does.
    const ScopedDirectory& chosen = expected.directories.front();
    const ManagementResolvedFolder sent{.path = chosen.canonicalPath, .deviceID = chosen.deviceID, .inode = chosen.inode};
    bool found = false;
    for (const ManagementRecordMetadata& record : listed(world)) {
        if (record.name != "PROJECT_TOKEN") continue;
        found = true;
        EXPECT_EQ(record.scope, ManagementRequestedScope::exactFolders({chosen.canonicalPath}, {sent}));
    }
    EXPECT_TRUE(found);
}

TEST(AppModelManagementTest, RequestsThatEndBeforeOrAtTheSheetChangeNothing) {
    AppModelWorld world;
    const auto model = listeningModel(world);
    addVariable(world, *model, "TAKEN", "value");
    const auto authenticationsBefore = world.authenticator().reasons().size();

    struct Case {
        const char* name;
        ManagementOperation operation;
        std::function<ManagementMutationPromptResult()> answer;  // empty: no sheet expected
        ManagementResponseCode code;
    };
    // A folder as the tool sends it: the text typed, and the folder it found there.
    const std::string folder = world.home().path() + "/resolved";
    std::filesystem::create_directories(folder);
    const std::string canonical = std::filesystem::canonical(folder).string();
    struct stat status {};
    ASSERT_EQ(::stat(canonical.c_str(), &status), 0);
    const auto found = [&](std::uint64_t inode) {
        return ManagementResolvedFolder{canonical, static_cast<std::uint64_t>(status.st_dev), inode};
    };
    const auto inode = static_cast<std::uint64_t>(status.st_ino);
    const auto cancel = [] { return ManagementMutationPromptResult::cancelled(); };
    const std::vector<Case> cases{
        {"the folder the tool found",
         ManagementOperation::add("FRESH", ManagementRequestedScope::exactFolders({"~/resolved"}, {found(inode)})),
         cancel, ManagementResponseCode::cancelled},
        {"another folder under the path the tool found",
         ManagementOperation::add("FRESH", ManagementRequestedScope::exactFolders({"~/resolved"}, {found(inode + 1)})),
         {}, ManagementResponseCode::invalidRequest},
        {"a path the tool found that is not the folder's own",
         ManagementOperation::add("FRESH", ManagementRequestedScope::exactFolders(
                                               {"~/resolved"}, {{canonical + "/.", found(inode).deviceID, inode}})),
         {}, ManagementResponseCode::invalidRequest},
        // A tool that sent its own working folder by text: here it would be the application's.
        {"the tool's own view, as text",
         ManagementOperation::add("FRESH", ManagementRequestedScope::exactFolders({"/proc/self/cwd"})), {},
         ManagementResponseCode::invalidRequest},
        {"the tool's own view, with what it found",
         ManagementOperation::add("FRESH", ManagementRequestedScope::exactFolders({"/dev/fd/3"}, {found(inode)})), {},
         ManagementResponseCode::invalidRequest},
        {"an active name", ManagementOperation::add("TAKEN", ManagementRequestedScope::global()), {},
         ManagementResponseCode::conflict},
        {"a missing folder",
         ManagementOperation::add("FRESH", ManagementRequestedScope::exactFolders({world.home().path() + "/nowhere"})),
         {}, ManagementResponseCode::invalidRequest},
        {"an unknown reference",
         ManagementOperation::update(ManagementRecordReference("00000000-0000-4000-8000-000000000000")), {},
         ManagementResponseCode::notFound},
        {"a reference that is no identifier", ManagementOperation::remove(ManagementRecordReference("not-a-uuid")), {},
         ManagementResponseCode::notFound},
        {"the sheet cancelled", ManagementOperation::add("FRESH", ManagementRequestedScope::global()),
         [] { return ManagementMutationPromptResult::cancelled(); }, ManagementResponseCode::cancelled},
        {"an add answered with a confirmation", ManagementOperation::add("FRESH", ManagementRequestedScope::global()),
         [] { return ManagementMutationPromptResult::confirmedDelete(); }, ManagementResponseCode::cancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool sheetShown = false;
        // A sheet a row does not expect is cancelled at once, so a refusal that broke fails
        // its row now instead of after the sheet's two minutes.
        auto answer = answerSheet(*model, c.answer ? c.answer : cancel);
        const auto response = askManagement(world, c.operation, [&] {
            if (model->managementMutationPrompt()) sheetShown = true;
            answer();
        });
        EXPECT_EQ(response.code, c.code);
        EXPECT_EQ(sheetShown, static_cast<bool>(c.answer)) << (sheetShown ? "a sheet was shown" : "no sheet was shown");
        EXPECT_FALSE(model->managementMutationPrompt().has_value());
        EXPECT_FALSE(model->isUIOperationInProgress());
    }
    EXPECT_EQ(world.authenticator().reasons().size(), authenticationsBefore);
    EXPECT_EQ(model->secrets().size(), 1u);
}

// The folder the tool found lies in a share that goes silent after the tool looked: before
// the request comes, or while the sheet is shown. The folder is looked at in a folder worker,
// off the window's thread, before the sheet and after it: the window keeps answering while the
// look waits, and the request is refused as a folder that cannot be chosen once its bound has
// passed, nothing stored. A folder replaced while the sheet is shown is stale; a healthy folder
// still adds, the silent shares still mounted. Before, the look ran on the window's thread, in
// the share, and neither the window nor the tool heard again.
TEST(AppModelManagementTest, AFolderThatChangesOrGoesSilentAfterTheToolLookedEndsTheAddWhileTheWindowAnswers) {
    AppModelWorld world;
    std::string whyNot;
    {
        const std::string probe = world.home().path() + "/probe";
        std::filesystem::create_directories(probe);
        if (!SilentFuseMount::mount(probe, whyNot)) GTEST_SKIP() << whyNot;
    }
    const auto model = listeningModel(world);
    // What becomes of the folder after the tool looked.
    enum class After { nothing, silentBeforeTheRequest, silentAtTheSheet, replacedAtTheSheet };
    struct Case {
        const char* name;
        After after;
        bool sheet;
        ManagementResponseCode code;
    };
    const std::vector<Case> cases{
        {"SILENT_BEFORE_THE_REQUEST", After::silentBeforeTheRequest, false, ManagementResponseCode::invalidRequest},
        {"SILENT_AT_THE_SHEET", After::silentAtTheSheet, true, ManagementResponseCode::invalidRequest},
        {"REPLACED_AT_THE_SHEET", After::replacedAtTheSheet, true, ManagementResponseCode::stale},
        {"HEALTHY", After::nothing, true, ManagementResponseCode::ok},
    };
    // Kept to the end, each holding what waits there.
    std::list<std::unique_ptr<SilentFuseMount>> mounts;
    // The window's thread as a timer of the window sees it: whether it turned while the
    // request held the gate and a look waited in the share (read there, never answered).
    const std::unique_ptr<SilentFuseMount>* current = nullptr;
    bool turnedWhileWaiting = false;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const bool waiting =
            current != nullptr && *current && (*current)->waitForRequests(1, std::chrono::milliseconds(0));
        if (waiting && model->isUIOperationInProgress()) turnedWhileWaiting = true;
    });
    tick.start(10);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        turnedWhileWaiting = false;
        const std::string share = world.home().path() + "/share-" + c.name;
        const std::string folder = share + "/project";
        std::filesystem::create_directories(folder);
        // What the tool found, before anything changed.
        const ScopedDirectory found = ScopedDirectory::resolvingUserPath(folder, world.home().path());
        const auto scope = ManagementRequestedScope::exactFolders(
            {folder}, {{.path = found.canonicalPath, .deviceID = found.deviceID, .inode = found.inode}});
        std::unique_ptr<SilentFuseMount>& mount = mounts.emplace_back();
        current = &mount;
        const auto goSilent = [&] {
            mount = SilentFuseMount::mount(share, whyNot);
            EXPECT_TRUE(mount) << whyNot;
        };
        // The look's bound is 3 s; the cut comes before the client gives up (20 s), so that a
        // window's thread that waited in the share fails here, and the test does not hang.
        MountWatchdog watchdog(mount, std::chrono::seconds(15));
        if (c.after == After::silentBeforeTheRequest) goSilent();
        bool sheetShown = false;
        world.authenticator().willSucceed();
        const auto response = askManagement(world, ManagementOperation::add(c.name, scope), [&] {
            if (!model->managementMutationPrompt()) return;
            sheetShown = true;
            if (c.after == After::silentAtTheSheet) goSilent();
            if (c.after == After::replacedAtTheSheet) {
                std::filesystem::rename(folder, folder + "-before");
                std::filesystem::create_directory(folder);
            }
            model->resolveManagementMutationPrompt(ManagementMutationPromptResult::entered(SecretBytes::copyOf("v")));
        });
        EXPECT_FALSE(watchdog.stop()) << "the window's thread waited in the share";
        EXPECT_EQ(response.code, c.code);
        EXPECT_EQ(sheetShown, c.sheet);
        if (c.after == After::silentBeforeTheRequest || c.after == After::silentAtTheSheet) {
            EXPECT_TRUE(turnedWhileWaiting) << "the window's thread stood still";
        }
        EXPECT_FALSE(model->isUIOperationInProgress());
        EXPECT_FALSE(model->isCommandLineChangeInProgress());
    }
    ASSERT_EQ(model->secrets().size(), 1u);
    EXPECT_EQ(model->secrets().front().name, "HEALTHY");
}

// A change asked from the command line holds the window from before its sheet is asked for
// until the tool has its answer, whether it was done, cancelled at the sheet or at the
// password, or refused; a request answered without a sheet never holds it.
TEST(AppModelManagementTest, ACommandLineChangeIsInProgressFromBeforeItsSheetToItsAnswer) {
    AppModelWorld world;
    const auto model = listeningModel(world);
    struct Change {
        bool inProgress;
        bool sheetUp;
        bool routeAsked;
        std::size_t prompts;  // password prompts shown so far
    };
    std::vector<Change> changes;
    QObject::connect(model.get(), &AppModel::commandLineChangeInProgressChanged, [&] {
        changes.push_back({model->isCommandLineChangeInProgress(), model->managementMutationPrompt().has_value(),
                           model->managementRouteRequest().has_value(), world.authenticator().reasons().size()});
    });
    struct Case {
        const char* name;
        ManagementOperation operation;
        std::function<void()> password;                            // how the password prompt ends
        std::function<ManagementMutationPromptResult()> answer;  // empty: no sheet expected
        ManagementResponseCode code;
        bool prompted;
    };
    const auto entered = [] { return ManagementMutationPromptResult::entered(SecretBytes::copyOf("v")); };
    const std::vector<Case> cases{
        {"done", ManagementOperation::add("DONE", ManagementRequestedScope::global()),
         [&] { world.authenticator().willSucceed(); }, entered, ManagementResponseCode::ok, true},
        {"cancelled at the sheet", ManagementOperation::add("CANCELLED", ManagementRequestedScope::global()), [] {},
         [] { return ManagementMutationPromptResult::cancelled(); }, ManagementResponseCode::cancelled, false},
        {"cancelled at the password", ManagementOperation::add("DENIED", ManagementRequestedScope::global()),
         [&] { world.authenticator().willFail(DeviceOwnerAuthenticationError::Code::userCancel); }, entered,
         ManagementResponseCode::cancelled, true},
        {"refused", ManagementOperation::add("REFUSED", ManagementRequestedScope::global()),
         [&] { world.authenticator().willFail(DeviceOwnerAuthenticationError::Code::authenticationFailed); },
         entered, ManagementResponseCode::internalError, true},
        {"answered without a sheet",
         ManagementOperation::update(ManagementRecordReference("00000000-0000-4000-8000-000000000000")), [] {}, {},
         ManagementResponseCode::notFound, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        changes.clear();
        if (const auto pending = model->managementRouteRequest()) model->acknowledgeManagementRouteRequest(*pending);
        ASSERT_FALSE(model->managementRouteRequest().has_value());
        const std::size_t promptsBefore = world.authenticator().reasons().size();
        c.password();
        auto answer = c.answer ? answerSheet(*model, c.answer) : std::function<void()>{};
        const auto response = askManagement(world, c.operation, [&] {
            if (answer) answer();
        });
        EXPECT_EQ(response.code, c.code);
        EXPECT_FALSE(model->isCommandLineChangeInProgress());
        if (!c.answer) {
            EXPECT_TRUE(changes.empty());
            continue;
        }
        ASSERT_EQ(changes.size(), 2u);
        // Before the sheet and before the window was asked for.
        EXPECT_TRUE(changes[0].inProgress);
        EXPECT_FALSE(changes[0].sheetUp);
        EXPECT_FALSE(changes[0].routeAsked);
        // Over the password prompt too: it ends once the prompt has been answered.
        EXPECT_FALSE(changes[1].inProgress);
        EXPECT_EQ(changes[1].prompts, promptsBefore + (c.prompted ? 1 : 0));
    }
}

TEST(AppModelManagementTest, AnUnansweredSheetIsWithdrawnAfterItsTimeOut) {
    AppModelWorld world;
    const auto model = listeningModel(world);
    std::optional<std::chrono::milliseconds> scheduled;
    const auto response =
        askManagement(world, ManagementOperation::add("LATE", ManagementRequestedScope::global()), [&] {
            if (model->managementMutationPrompt() && !scheduled) {
                // The one pending timer is the sheet's: fire it as if 120 s had passed.
                ASSERT_EQ(world.timer->pending.size(), 1u);
                scheduled = world.timer->pending.begin()->second.delay;
                world.timer->fireAll();
            }
        });
    EXPECT_EQ(response.code, ManagementResponseCode::cancelled);
    EXPECT_EQ(scheduled, std::optional<std::chrono::milliseconds>(std::chrono::seconds(120)));
    EXPECT_FALSE(model->managementMutationPrompt().has_value());
    EXPECT_TRUE(model->secrets().empty());

    // An answer after the time-out finds nothing waiting and changes nothing.
    model->resolveManagementMutationPrompt(ManagementMutationPromptResult::entered(SecretBytes::copyOf("late")));
    EXPECT_TRUE(model->secrets().empty());
}

TEST(AppModelManagementTest, StoppingTheServicesAnswersAWaitingSheetAsCancelled) {
    AppModelWorld world;
    const auto model = listeningModel(world);
    const auto response =
        askManagement(world, ManagementOperation::add("STOPPED", ManagementRequestedScope::global()), [&] {
            if (model->managementMutationPrompt()) model->stopLocalAgent();
        });
    EXPECT_EQ(response.code, ManagementResponseCode::cancelled);
    EXPECT_FALSE(model->managementMutationPrompt().has_value());
    EXPECT_TRUE(world.timer->pending.empty());  // the sheet's timer went with it
}

}  // namespace
}  // namespace hushwarden
