#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/testkit/Attacks.h"
#include "tests/testkit/Processes.h"
#include "tests/testkit/TempHome.h"

// The kit's own promises, where a broken helper would make other tests pass for nothing:
// the home is private all the way down and gone afterwards, a lock holder really holds,
// and an unplantable attack fails the test instead of passing silently.
namespace hushwarden::testing {
namespace {

TEST(TempHome, MakesAnOwnerOnlySupportRootAndRemovesEverything) {
    std::string path;
    {
        const TempHome home;
        path = home.path();
        EXPECT_EQ(home.supportRoot(), home / ".local/share/Hushwarden");
        for (const char* folder : {".local", ".local/share", ".local/share/Hushwarden"}) {
            SCOPED_TRACE(folder);
            struct stat st {};
            ASSERT_EQ(::lstat((home / folder).c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            EXPECT_EQ(st.st_uid, ::getuid());
        }
        makeDirectory(home.supportRoot() + "/locked", 0000);
    }
    struct stat st {};
    EXPECT_NE(::lstat(path.c_str(), &st), 0) << "left behind: " << path;
}

TEST(HoldLockInChild, HoldsUntilReleasedAndSharesOnlyWithSharers) {
    const TempDirectory temp;
    writeFile(temp / "lock", "");
    const auto tryLock = [&](int operation) {
        const UniqueFd fd(::open((temp / "lock").c_str(), O_RDWR | O_CLOEXEC));
        return fd.valid() && ::flock(fd.get(), operation | LOCK_NB) == 0;
    };
    {
        LockHolder holder = holdLockInChild(temp / "lock", LOCK_EX);
        ASSERT_TRUE(holder.holding());
        EXPECT_FALSE(tryLock(LOCK_SH));
        EXPECT_FALSE(holdLockInChild(temp / "lock", LOCK_EX).holding());
        holder.release();
        EXPECT_TRUE(tryLock(LOCK_EX));
    }
    const LockHolder sharer = holdLockInChild(temp / "lock", LOCK_SH);
    ASSERT_TRUE(sharer.holding());
    EXPECT_TRUE(tryLock(LOCK_SH));
    EXPECT_FALSE(tryLock(LOCK_EX));
    EXPECT_FALSE(holdLockInChild(temp / "missing", LOCK_EX).holding());
}

TEST(ForkedChild, ReportsTheExitStatusAndKillsWhatIsNotWaitedFor) {
    EXPECT_EQ(ForkedChild::start([] { return 7; }).wait(), 7);
    EXPECT_EQ(ForkedChild::start([]() -> int { throw 1; }).wait(), 125);
    Pipe pipe = makePipe();
    {
        const ForkedChild sleeper = ForkedChild::start([&] {
            pipe.read.reset();
            for (;;) ::pause();
            return 0;
        });
        ASSERT_TRUE(sleeper.started());
    }
    pipe.write.reset();
    // Every write end is closed only once the child is gone.
    EXPECT_EQ(receiveByte(pipe.read), std::nullopt);
}

// A wait that said yes without seeing the state would let every test after it judge too
// early: it ends at the first look that holds, and says no when none does.
TEST(Eventually, EndsAtTheFirstLookThatHoldsAndOtherwiseSaysNo) {
    int looks = 0;
    EXPECT_TRUE(eventually([&] { return ++looks == 3; }, std::chrono::seconds(30)));
    EXPECT_EQ(looks, 3);
    looks = 0;
    EXPECT_FALSE(eventually([&] { return ++looks == 0; }, std::chrono::milliseconds(20)));
    EXPECT_GE(looks, 1);
}

TEST(PlantedAttacks, AnAttackThatCannotBePlantedFailsTheTest) {
    EXPECT_FATAL_FAILURE(plantHardLink("/nonexistent-hushwarden/a", "/nonexistent-hushwarden/b"), "cannot link");
    EXPECT_FATAL_FAILURE(plantAcl("/nonexistent-hushwarden/a", "u:65534:r"), "setfacl failed");
    const TempDirectory temp;
    writeFile(temp / "file", "x");
    plantAcl(temp / "file", "u:65534:r,m::---");
    plantSymlink("file", temp / "link");
    plantHardLink(temp / "file", temp / "second");
    struct stat st {};
    ASSERT_EQ(::lstat((temp / "link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::stat((temp / "file").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
}

}  // namespace
}  // namespace hushwarden::testing
