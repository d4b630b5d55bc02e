#include "platform/files/LockFile.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <variant>

#include <gtest/gtest.h>

#include "platform/files/FileIdentity.h"
#include "platform/files/SafeFiles.h"
#include "tests/testkit/Processes.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using Code = SafeFilesError::Code;
using testing::TempDirectory;

template <class F>
std::optional<Code> thrownCode(F&& f) {
    try {
        f();
    } catch (const SafeFilesError& e) {
        return e.code();
    }
    return std::nullopt;
}

class LockFileTest : public ::testing::Test {
protected:
    [[nodiscard]] std::string path(const std::string& name) const { return temp_ / ("locks/" + name); }

    TempDirectory temp_;
    const UniqueFd folder_ = SafeFiles::openAbsoluteDirectory(temp_ / "locks", SafeFiles::MissingFolders::create);
};

TEST_F(LockFileTest, OneHolderAtATimeAndTheFileStaysForTheNext) {
    const mode_t old = ::umask(0277);
    std::optional<FileLock> first = LockFile::tryExclusiveAt(folder_, "store.lock");
    ::umask(old);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(testing::modeOf(path("store.lock")), 0600u) << "the umask must not take the owner's bits";
    EXPECT_TRUE(LockFile::stillNamed(folder_, "store.lock", *first));

    // flock belongs to the open file description: a second open, as another process
    // would make, is refused at once instead of waiting.
    EXPECT_FALSE(LockFile::tryExclusiveAt(folder_, "store.lock").has_value());

    first.reset();
    std::optional<FileLock> second = LockFile::tryExclusiveAt(folder_, "store.lock");
    ASSERT_TRUE(second.has_value());
    FileLock moved = std::move(*second);
    EXPECT_FALSE(LockFile::tryExclusiveAt(folder_, "store.lock").has_value()) << "a move keeps the hold";
}

TEST_F(LockFileTest, ALockWhoseNameMovesIsNoLongerNamed) {
    std::optional<FileLock> lock = LockFile::tryExclusiveAt(folder_, "store.lock");
    ASSERT_TRUE(lock.has_value());
    ASSERT_EQ(::rename(path("store.lock").c_str(), path("elsewhere").c_str()), 0);
    EXPECT_FALSE(LockFile::stillNamed(folder_, "store.lock", *lock));
    testing::writeFile(path("store.lock"), "", 0600);
    EXPECT_FALSE(LockFile::stillNamed(folder_, "store.lock", *lock)) << "another file under the name";
    EXPECT_FALSE(LockFile::stillNamed(folder_, "../store.lock", *lock));
}

// A lock file someone else can open, or reach by another name, is one someone else can
// hold or swap: refused before it is ever locked.
struct PlantCase {
    const char* label;
    void (*plant)(const std::string& file);
    Code expected;
};

class UnsafeLockFile : public LockFileTest, public ::testing::WithParamInterface<PlantCase> {};

TEST_P(UnsafeLockFile, IsRefused) {
    GetParam().plant(path("store.lock"));
    EXPECT_EQ(thrownCode([&] { (void)LockFile::tryExclusiveAt(folder_, "store.lock"); }), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Plantings, UnsafeLockFile,
    ::testing::Values(
        PlantCase{"GroupReadable", [](const std::string& file) { testing::writeFile(file, "", 0640); },
                  Code::unsafeObject},
        PlantCase{"SecondLink",
                  [](const std::string& file) {
                      testing::writeFile(file, "", 0600);
                      ASSERT_EQ(::link(file.c_str(), (file + ".copy").c_str()), 0);
                  },
                  Code::unsafeObject},
        PlantCase{"SymbolicLink",
                  [](const std::string& file) {
                      testing::writeFile(file + ".target", "", 0600);
                      ASSERT_EQ(::symlink((file + ".target").c_str(), file.c_str()), 0);
                  },
                  Code::unsafeObject},
        PlantCase{"Fifo", [](const std::string& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
                  Code::unsafeObject},
        PlantCase{"Folder", [](const std::string& file) { testing::makeDirectory(file, 0700); }, Code::ioFailure}),
    [](const ::testing::TestParamInfo<PlantCase>& plant) { return std::string(plant.param.label); });

// What one attempt on a sound lock file found, told apart: the lock taken, another
// process holding it, or flock failing for another reason (a kernel out of lock records,
// an interrupted call), which says nothing about another holder.
enum class Found { acquired, held, lockFailed, unsafeObject };

struct AttemptCase {
    const char* label;
    mode_t mode;
    std::optional<mode_t> exactMode;
    bool heldElsewhere;
    int flockError;  // 0: flock runs
    Found expected;
};

class LockAttempt : public LockFileTest, public ::testing::WithParamInterface<AttemptCase> {};

TEST_P(LockAttempt, SaysWhyNoLockWasTaken) {
    const AttemptCase& row = GetParam();
    testing::writeFile(path("store.lock"), "", row.mode);
    std::optional<testing::LockHolder> holder;
    if (row.heldElsewhere) {
        holder.emplace(testing::holdLockInChild(path("store.lock"), LOCK_EX));
        ASSERT_TRUE(holder->holding());
    }
    // In a child of its own: the refused flock cannot be given back to this process.
    testing::ForkedChild attempt = testing::ForkedChild::start([&] {
        if (row.flockError != 0 && !testing::failSystemCall(SYS_flock, row.flockError)) return 100;
        try {
            const auto found = LockFile::attemptExclusiveAt(folder_, "store.lock", row.exactMode);
            if (std::holds_alternative<FileLock>(found)) return static_cast<int>(Found::acquired);
            return static_cast<int>(std::get<LockFile::Refusal>(found) == LockFile::Refusal::held ? Found::held
                                                                                                  : Found::lockFailed);
        } catch (const SafeFilesError& e) {
            return e.code() == Code::unsafeObject ? static_cast<int>(Found::unsafeObject) : 101;
        }
    });
    EXPECT_EQ(attempt.wait(), static_cast<int>(row.expected));
}

INSTANTIATE_TEST_SUITE_P(
    Situations, LockAttempt,
    ::testing::Values(AttemptCase{"Free", 0600, std::nullopt, false, 0, Found::acquired},
                      AttemptCase{"HeldElsewhere", 0600, std::nullopt, true, 0, Found::held},
                      AttemptCase{"NoLockRecordsLeft", 0600, std::nullopt, false, ENOLCK, Found::lockFailed},
                      AttemptCase{"Interrupted", 0600, std::nullopt, false, EINTR, Found::lockFailed},
                      AttemptCase{"HeldAtTheExactMode", 0600, 0600, true, 0, Found::held},
                      // The mode is judged before the lock: a holder does not hide it.
                      AttemptCase{"HeldAtAnotherMode", 0700, 0600, true, 0, Found::unsafeObject},
                      AttemptCase{"FreeAtAnotherMode", 0700, 0600, false, 0, Found::unsafeObject}),
    [](const ::testing::TestParamInfo<AttemptCase>& row) { return std::string(row.param.label); });

TEST_F(LockFileTest, RefusesANameThatIsNotOneComponent) {
    EXPECT_EQ(thrownCode([&] { (void)LockFile::tryExclusiveAt(folder_, "a/b"); }), Code::invalidName);
    EXPECT_EQ(thrownCode([&] { (void)LockFile::tryExclusiveAt(folder_, ".."); }), Code::invalidName);
}

// The three comparisons every store picks from: the same object, the same object
// unchanged, and unchanged but for the change time that a rename of the file moves.
TEST(FileIdentity, TellsRenamesRewritesAndReplacementsApart) {
    TempDirectory temp;
    const std::string file = temp / "item";
    testing::writeFile(file, "v1", 0600);
    const UniqueFd opened(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    const FileIdentity judged = *FileIdentity::ofDescriptor(opened);
    EXPECT_TRUE(FileIdentity::ofDescriptor(opened)->unmodified(judged));

    // A rename keeps the object and its bytes; only the change time moves. Change times
    // follow the kernel's clock tick, so real time passes first for the rename to show.
    ::usleep(20'000);
    ASSERT_EQ(::rename(file.c_str(), (temp / "renamed").c_str()), 0);
    const FileIdentity renamed = *FileIdentity::ofDescriptor(opened);
    EXPECT_TRUE(renamed.sameInode(judged));
    EXPECT_TRUE(renamed.unmodifiedExceptChangeTime(judged));
    EXPECT_FALSE(renamed.unmodified(judged));

    // Rewritten in place: the same object, modified.
    ASSERT_EQ(::pwrite(UniqueFd(::open((temp / "renamed").c_str(), O_WRONLY | O_CLOEXEC)).get(), "v2", 2, 0), 2);
    const FileIdentity rewritten = *FileIdentity::ofDescriptor(opened);
    EXPECT_TRUE(rewritten.sameInode(judged));
    EXPECT_FALSE(rewritten.unmodifiedExceptChangeTime(judged));

    // Replaced: another object under the name.
    testing::writeFile(file, "v1", 0600);
    const UniqueFd replacement(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_FALSE(FileIdentity::ofDescriptor(replacement)->sameInode(judged));

    // A digest on one side only is never taken on trust; on both sides it must match.
    FileIdentity withDigest = judged;
    withDigest.contentDigest.emplace().fill(0x11);
    EXPECT_FALSE(judged.unmodified(withDigest));
    EXPECT_FALSE(withDigest.unmodified(judged));
    FileIdentity otherDigest = withDigest;
    otherDigest.contentDigest->back() = 0x12;
    EXPECT_FALSE(withDigest.unmodified(otherDigest));
    EXPECT_TRUE(withDigest.unmodified(FileIdentity(withDigest)));

    EXPECT_FALSE(FileIdentity::ofDescriptor(UniqueFd()).has_value());
}

}  // namespace
}  // namespace hushwarden
