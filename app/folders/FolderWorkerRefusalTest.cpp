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
#include "app/folders/FolderCheckWork.h"
#include "app/folders/ImportFolderWork.h"
#include "core/ipc/FolderWorker.h"
#include "platform/process/WorkerProcess.h"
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

}  // namespace
}  // namespace hushwarden
