/*
 * Checks the rule for what counts as the system's own program, first against the installed zsh and
 * this test binary, then against a small tree built on disk for the test at hand. The fixture
 * makes the root-owned tree, opens its program and keeps the folder list, the path and the
 * descriptor as members, which judge() hands to identifierOf. A test then changes the disk or one
 * of those members and asks again. The tree tests need root and are skipped without it, or when a
 * folder above the tree breaks the rule by itself.
 */
#include "platform/codesign/PlatformProgramPolicy.h"

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace hushwarden {
namespace {

TEST(PlatformProgramPolicy, TheSystemZshIsPlatformCodeUnderItsResolvedPath) {
    const auto zsh = PlatformProgramPolicy::openResolved("/bin/zsh");
    ASSERT_TRUE(zsh.has_value());
    EXPECT_EQ(zsh->resolvedPath, "/usr/bin/zsh");
    EXPECT_EQ(PlatformProgramPolicy::identifierOf(zsh->file, zsh->resolvedPath, false), "zsh");
    EXPECT_EQ(PlatformProgramPolicy::identifierOf(zsh->file, "/bin/zsh", false), std::nullopt)
        << "a path through a link is not the path the kernel reports";
    EXPECT_EQ(PlatformProgramPolicy::openResolved("relative/zsh"), std::nullopt);
    EXPECT_EQ(PlatformProgramPolicy::openResolved("/usr/bin/no-such-program-here"), std::nullopt);
}

TEST(PlatformProgramPolicy, ABuiltProgramIsNotPlatformCode) {
    // readlink writes no terminator, so it is given one byte less than the buffer holds and the
    // zeroed last byte ends the string.
    char path[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", path, sizeof path - 1), 0);
    const UniqueFd self(::open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(PlatformProgramPolicy::identifierOf(self, path, false), std::nullopt);
}

// A program folder of our own, reached from "/" through folders that only root can
// change, in which every rule can be broken for real. It lives in the build folder,
// since /tmp is writable by everyone.
class PlatformProgramFolder : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "only root can make root-owned programs";
        std::string pattern = std::string(HUSHWARDEN_TEST_TRUSTED_FOLDER) + "/platform-programs-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        // mkdtemp creates the folder with mode 0700, so the mode is set to 0755 explicitly. The
        // later chmod after mkdir is there because the umask can take bits away from the mode
        // mkdir is given.
        ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((root_ + "/bin").c_str(), 0755), 0);
        ASSERT_EQ(::chmod((root_ + "/bin").c_str(), 0755), 0);
        writeProgram(root_ + "/bin/tool");
        writeProgram(root_ + "/bin/other");
        folders_ = {root_ + "/bin"};
        path_ = root_ + "/bin/tool";
        file_ = UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(file_.valid());
        // The untouched tree has to pass first. Otherwise a breach test would see a refusal that
        // its breach did not cause.
        if (!judge()) GTEST_SKIP() << "a folder above " << HUSHWARDEN_TEST_TRUSTED_FOLDER << " is not root's alone";
    }
    void TearDown() override {
        std::error_code ignored;
        // TearDown also runs after a skipped or failed SetUp, when root_ may still be empty.
        if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
    }

    static void writeProgram(const std::string& path) {
        // O_EXCL makes this fail on an existing name, so replacing a program means unlinking it
        // first. A failed ASSERT returns from this helper and not from its caller.
        const UniqueFd out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755));
        ASSERT_TRUE(out.valid());
        ASSERT_EQ(::write(out.get(), "#!", 2), 2);
        ASSERT_EQ(::fchmod(out.get(), 0755), 0);
    }

    [[nodiscard]] std::optional<std::string> judge(bool mayBeUnlinked = false) const {
        // The views are rebuilt on each call because a breach may have replaced the strings in
        // folders_.
        std::vector<std::string_view> views(folders_.begin(), folders_.end());
        return PlatformProgramPolicy::identifierOf(file_, path_, mayBeUnlinked, views);
    }

    std::string root_;
    std::vector<std::string> folders_;
    std::string path_;
    // Opened before a breach is applied, so it stays on the original inode whatever later happens
    // to the name.
    UniqueFd file_;
};

TEST_F(PlatformProgramFolder, ARootProgramInAClosedFolderCounts) { EXPECT_EQ(judge(), "tool"); }

// A breach may change the disk, the folder list or the path, but it is not handed the descriptor.
struct Breach {
    const char* label;
    std::function<void(const std::string& root, std::vector<std::string>& folders, std::string& path)> apply;
};

class PlatformProgramBreach : public PlatformProgramFolder, public ::testing::WithParamInterface<Breach> {};

TEST_P(PlatformProgramBreach, IsNotPlatformCode) {
    GetParam().apply(root_, folders_, path_);
    EXPECT_EQ(judge(), std::nullopt);
}

// Modes 0775 and 0757 add the group's and the others' write bit separately. FolderOfAnotherUser
// changes the folder above the program folder, and "/bi" is a prefix of "/bin/tool" as text
// without being a folder on its way.
INSTANTIATE_TEST_SUITE_P(
    Breaches, PlatformProgramBreach,
    ::testing::Values(
        Breach{"GroupWritableProgram", [](auto& root, auto&, auto&) { ASSERT_EQ(::chmod((root + "/bin/tool").c_str(), 0775), 0); }},
        Breach{"OtherWritableProgram", [](auto& root, auto&, auto&) { ASSERT_EQ(::chmod((root + "/bin/tool").c_str(), 0757), 0); }},
        Breach{"ProgramOfAnotherUser", [](auto& root, auto&, auto&) { ASSERT_EQ(::chown((root + "/bin/tool").c_str(), 65534, 0), 0); }},
        Breach{"WritableFolder", [](auto& root, auto&, auto&) { ASSERT_EQ(::chmod((root + "/bin").c_str(), 0777), 0); }},
        Breach{"StickyWritableFolder", [](auto& root, auto&, auto&) { ASSERT_EQ(::chmod((root + "/bin").c_str(), 01777), 0); }},
        Breach{"FolderOfAnotherUser", [](auto& root, auto&, auto&) { ASSERT_EQ(::chown(root.c_str(), 65534, 0), 0); }},
        Breach{"PathThroughALink",
               [](auto& root, auto& folders, auto& path) {
                   ASSERT_EQ(::symlink("bin", (root + "/linked").c_str()), 0);
                   // Folder and path both go through the link, so they still match as text and the
                   // link is what remains to refuse.
                   folders = {root + "/linked"};
                   path = root + "/linked/tool";
               }},
        Breach{"PathNamesAnotherProgram", [](auto& root, auto&, auto& path) { path = root + "/bin/other"; }},
        Breach{"ProgramSwappedBehindThePath",
               [](auto& root, auto&, auto&) {
                   // The name now leads to the inode of "other", while file_ still holds the old
                   // "tool".
                   ASSERT_EQ(::rename((root + "/bin/other").c_str(), (root + "/bin/tool").c_str()), 0);
               }},
        Breach{"OutsideTheProgramFolders", [](auto& root, auto& folders, auto&) { folders = {root + "/sbin"}; }},
        Breach{"FolderNameOnlyAsPrefix", [](auto& root, auto& folders, auto&) { folders = {root + "/bi"}; }},
        Breach{"TheFolderItself", [](auto& root, auto&, auto& path) { path = root + "/bin"; }},
        Breach{"DotDotInPath", [](auto& root, auto&, auto& path) { path = root + "/bin/../bin/tool"; }}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

TEST_F(PlatformProgramFolder, AProgramReplacedSinceItStartedStillCountsOnlyWhereThatIsAllowed) {
    // The open descriptor keeps the inode alive with a link count of 0, which is the state
    // mayBeUnlinked excuses.
    ASSERT_EQ(::unlink(path_.c_str()), 0);
    EXPECT_EQ(judge(/*mayBeUnlinked=*/true), "tool");
    EXPECT_EQ(judge(/*mayBeUnlinked=*/false), std::nullopt);
    // An upgrade puts a new program under the old name; the running one still counts.
    writeProgram(path_);
    EXPECT_EQ(judge(/*mayBeUnlinked=*/true), "tool");
    // But not when the old file kept a link elsewhere: it was moved, not replaced.
    file_ = UniqueFd(::open((root_ + "/bin/other").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::rename((root_ + "/bin/other").c_str(), (root_ + "/bin/moved").c_str()), 0);
    path_ = root_ + "/bin/other";
    EXPECT_EQ(judge(/*mayBeUnlinked=*/true), std::nullopt);
}

}  // namespace
}  // namespace hushwarden
