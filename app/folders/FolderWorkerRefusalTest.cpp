// A look into a folder whose worker cannot start or breaks is refused with its cause, and is
// never done in the asker's own process instead: the folder asked about is in a share that
// stopped answering (a silent FUSE mount), where a thread of the asker's that looked would
// wait for good. The mount is let go from outside the asking thread after a while, so a
// failed check fails instead of hanging.
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

#include "app/folders/DotEnvImportError.h"
#include "app/folders/DotEnvImporter.h"
#include "app/folders/FolderCheckWork.h"
#include "app/folders/ImportFolderWork.h"
#include "core/ipc/FolderWorker.h"
#include "platform/process/StuckWorkers.h"
#include "platform/process/WorkerProcess.h"
#include "tests/testkit/Processes.h"
#include "tests/testkit/SilentFuseMount.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using Code = DotEnvImportError::Code;

TEST(FolderWorkerRefusal, AWorkerThatCannotStartOrBreaksRefusesTheLookWithItsCauseAndNeverLooksHere) {
    struct Case {
        const char* what;
        std::string program;
        const char* mode;  // HUSHWARDEN_TEST_WORKER_MODE
        Code plan;         // the plan's refusal
        Code check;        // the folder check's
    };
    const Case cases[] = {
        {"ends at once", HUSHWARDEN_TEST_FOLDER_WORKER, "end", Code::folderLookBroken, Code::folderLookBroken},
        {"sends what is not a frame", HUSHWARDEN_TEST_FOLDER_WORKER, "garbage", Code::folderLookBroken,
         Code::folderLookBroken},
        {"answers what is not a plan", HUSHWARDEN_TEST_FOLDER_WORKER, "notAPlan", Code::planUnreadable,
         Code::folderLookBroken},
        {"cannot start", "/nonexistent/hush-warden-folder-worker", "", Code::folderLookNotStarted,
         Code::folderLookNotStarted},
    };
    testing::TempDirectory home;
    testing::makeDirectory(home / "share");
    std::string whyNot;
    std::unique_ptr<testing::SilentFuseMount> mount = testing::SilentFuseMount::mount(home / "share", whyNot);
    if (!mount) GTEST_SKIP() << "no FUSE mount can be made here: " << whyNot;
    testing::MountWatchdog watchdog(mount, std::chrono::seconds(60));
    const std::string folder = home / "share/project";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FolderWorkers::setProgram(c.program);
        ASSERT_EQ(::setenv("HUSHWARDEN_TEST_WORKER_MODE", c.mode, 1), 0);
        const Cancellation cancel;
        const ImportFolderWork::PlanAnswer plan = ImportFolderWork::plan(folder, home.path(), &cancel);
        EXPECT_FALSE(plan.plan.has_value());
        EXPECT_EQ(plan.failure, DotEnvImportError(c.plan).what());
        std::string checked;
        try {
            FolderCheckWork::checkImportFolder(folder, &cancel);
        } catch (const DotEnvImportError& refusal) {
            checked = refusal.what();
        } catch (const std::exception& other) {
            checked = std::string("not a refusal of the importer's: ") + other.what();
        }
        EXPECT_EQ(checked, DotEnvImportError(c.check).what());
    }
    ::unsetenv("HUSHWARDEN_TEST_WORKER_MODE");
    FolderWorkers::setProgram({});
    EXPECT_FALSE(watchdog.stop()) << "a look waited in the share in this process";
    if (mount) {
        EXPECT_FALSE(mount->waitForRequests(1, std::chrono::milliseconds(0))) << "this process looked";
    }
}

// The clean-up after the values are stored, whose look into the folder is refused before it
// is made or breaks: said in the clean-up's words with its cause (the values are stored, the
// plaintext is still there), never as a .env.warden that could not be written safely, and
// nothing of the folder changes.
TEST(FolderWorkerRefusal, ACleanUpWhoseLookIsRefusedSaysWhyInItsOwnWords) {
    struct Case {
        const char* what;
        std::string program;
        const char* mode;  // HUSHWARDEN_TEST_WORKER_MODE
        bool stuckFull;    // as many workers stuck elsewhere as StuckWorkers keeps
        Code code;
    };
    const Case cases[] = {
        {"cannot start", "/nonexistent/hush-warden-folder-worker", "", false, Code::cleanUpLookNotStarted},
        {"ends at once", HUSHWARDEN_TEST_FOLDER_WORKER, "end", false, Code::cleanUpLookBroken},
        {"sends what is not a frame", HUSHWARDEN_TEST_FOLDER_WORKER, "garbage", false, Code::cleanUpLookBroken},
        {"too many stuck", HUSHWARDEN_TEST_FOLDER_WORKER, "", true, Code::tooManyCleanUpLooksWaiting},
    };
    testing::TempDirectory home;
    testing::makeDirectory(home / "project");
    testing::writeFile(home / "project/.env", "API_KEY=never-shown\n");
    const DotEnvImportPlan plan = DotEnvImporter::plan(home / "project", home.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Stand-ins for workers stuck in a share: processes of this account's that wait
        // until the case ends them.
        std::vector<testing::ForkedChild> stuck;
        for (std::size_t i = 0; c.stuckFull && i < StuckWorkers::limit; ++i) {
            stuck.push_back(testing::ForkedChild::start([] {
                for (;;) ::pause();
                return 0;
            }));
            ASSERT_TRUE(stuck.back().started());
            StuckWorkers::adopt(stuck.back().pid(), testing::processStartTicks(stuck.back().pid()),
                                "/nonexistent/share/" + std::to_string(i));
        }
        ASSERT_EQ(StuckWorkers::full(), c.stuckFull);
        FolderWorkers::setProgram(c.program);
        ASSERT_EQ(::setenv("HUSHWARDEN_TEST_WORKER_MODE", c.mode, 1), 0);
        EXPECT_EQ(ImportFolderWork::cleanUp(plan, FolderWorkers::answerBound),
                  std::optional<std::string>(DotEnvImportError(c.code).what()));
        EXPECT_EQ(testing::readFile(home / "project/.env"), "API_KEY=never-shown\n");
        EXPECT_EQ(testing::entriesOf(home / "project"), std::vector<std::string>{".env"});
        stuck.clear();
        ASSERT_TRUE(testing::eventually([] { return !StuckWorkers::full(); })) << "the stand-ins did not end";
    }
    ::unsetenv("HUSHWARDEN_TEST_WORKER_MODE");
    FolderWorkers::setProgram({});
}

}  // namespace
}  // namespace hushwarden
