/*
 * Checks that ProjectFolder accepts only the folder that was recorded and that it notices when
 * that folder stops passing. Real folders are made under a temporary directory, recorded by device
 * and inode, then altered through system calls or setfacl. The parameterized suite opens each
 * prepared folder once, while the fixture tests open a good one and then change it or look up
 * names inside it. Since identities are compared, a case has to record before it swaps or alters
 * the folder.
 */
#include "platform/files/ProjectFolder.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/testkit/Errors.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using Code = ProjectFolderError::Code;
using testing::TempDirectory;

// A failed ASSERT returns from this function only, so the calling test is marked failed but
// carries on. The path is put between single quotes by the callers, so it must not contain one.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

struct Recorded {
    std::string path;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// The folder at path as the application records it when the user chooses it.
Recorded record(const std::string& path) {
    // stat follows links, so a link would be recorded with its target's identity; the cases here
    // record only real folders and files.
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return {path, static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// The folder opened on success is dropped at once, so nullopt means that open threw no
// ProjectFolderError.
std::optional<Code> openError(const Recorded& folder) {
    return testing::thrownCode<ProjectFolderError>(
        [&] { (void)ProjectFolder::open(folder.path, folder.device, folder.inode); });
}

struct OpenCase {
    const char* label;
    // Prepares temp/project and returns what the application recorded for it.
    std::function<Recorded(const TempDirectory& temp, const std::string& folder)> plant;
    // nullopt means the folder must open.
    std::optional<Code> expected;
    // Set where the preparation itself needs privileges, such as giving the folder to another
    // user.
    bool needsRoot = false;
};

Recorded withMode(const std::string& folder, mode_t mode) {
    testing::makeDirectory(folder, mode);
    return record(folder);
}

class ProjectFolderOpen : public ::testing::TestWithParam<OpenCase> {};

TEST_P(ProjectFolderOpen, AppliesTheOneRule) {
    // Skipped before plant runs, because its chown would fail for an ordinary user.
    if (GetParam().needsRoot && ::geteuid() != 0) GTEST_SKIP() << "needs root";
    const TempDirectory temp;
    const std::string folder = temp / "project";
    const Recorded recorded = GetParam().plant(temp, folder);
    EXPECT_EQ(openError(recorded), GetParam().expected);
    ::chmod(folder.c_str(), 0700);  // so the temporary folder can be removed
}

// Each mode case breaks one part of the rule: 0300, 0500 and 0600 each lack one owner bit, while
// 0770 and 0757 keep all three and add a single foreign write bit.
INSTANTIATE_TEST_SUITE_P(
    Folders, ProjectFolderOpen,
    ::testing::Values(
        OpenCase{"OwnerOnly", [](auto&, const std::string& f) { return withMode(f, 0700); }, std::nullopt},
        OpenCase{"ReadableBySomeone", [](auto&, const std::string& f) { return withMode(f, 0755); }, std::nullopt},
        // The stricter of the two rules this one replaced: the owner must also read it.
        OpenCase{"OwnerCannotRead", [](auto&, const std::string& f) { return withMode(f, 0300); },
                 Code::unsafePermissions},
        OpenCase{"OwnerCannotWrite", [](auto&, const std::string& f) { return withMode(f, 0500); },
                 Code::unsafePermissions},
        OpenCase{"OwnerCannotSearch", [](auto&, const std::string& f) { return withMode(f, 0600); },
                 Code::unsafePermissions},
        OpenCase{"GroupWritable", [](auto&, const std::string& f) { return withMode(f, 0770); },
                 Code::unsafePermissions},
        OpenCase{"OtherWritable", [](auto&, const std::string& f) { return withMode(f, 0757); },
                 Code::unsafePermissions},
        OpenCase{"Missing", [](auto&, const std::string& f) { return Recorded{f, 1, 1}; }, Code::unsafe},
        OpenCase{"File",
                 [](auto&, const std::string& f) {
                     // The recorded identity is the file's own and matches, which leaves the type
                     // as the reason for refusal.
                     testing::writeFile(f, "");
                     return record(f);
                 },
                 Code::unsafe},
        OpenCase{"SymbolicLink",
                 [](const TempDirectory& temp, const std::string& f) {
                     // The identity is the target's, so a lookup that followed the link would find
                     // a matching, well-formed folder. Only refusing the link itself gives unsafe.
                     const Recorded target = withMode(temp / "elsewhere", 0700);
                     EXPECT_EQ(::symlink(target.path.c_str(), f.c_str()), 0);
                     return Recorded{f, target.device, target.inode};
                 },
                 Code::unsafe},
        OpenCase{"ReplacedSinceRecorded",
                 [](const TempDirectory& temp, const std::string& f) {
                     const Recorded chosen = withMode(f, 0700);
                     // Moved away, not deleted: the old inode stays in use, so the new folder
                     // cannot be given the same number and pass by chance.
                     EXPECT_EQ(::rename(f.c_str(), (temp / "moved").c_str()), 0);
                     testing::makeDirectory(f, 0700);
                     return chosen;
                 },
                 Code::unsafe},
        OpenCase{"Acl",
                 [](auto&, const std::string& f) {
                     const Recorded chosen = withMode(f, 0700);
                     // The named entry grants read only, so the mode becomes 0740 with no foreign
                     // write bit. The refusal must therefore come from the ACL, not from the
                     // permission bits.
                     run("setfacl -m u:65534:r '" + f + "'");
                     return chosen;
                 },
                 Code::unsafe},
        OpenCase{"OtherOwner",
                 [](auto&, const std::string& f) {
                     const Recorded chosen = withMode(f, 0700);
                     // A change of owner keeps device and inode, so the identity still matches and
                     // only the ownership differs.
                     EXPECT_EQ(::chown(f.c_str(), 65534, 65534), 0);
                     return chosen;
                 },
                 Code::unsafe, true}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

class ProjectFolderTest : public ::testing::Test {
protected:
    void SetUp() override { testing::makeDirectory(path, 0700); }
    [[nodiscard]] ProjectFolder open() const {
        const Recorded r = record(path);
        return ProjectFolder::open(r.path, r.device, r.inode);
    }

    // Must stay declared before path, whose initializer uses it.
    TempDirectory temp;
    std::string path = temp / "project";
};

TEST_F(ProjectFolderTest, RevalidationNoticesEveryChangeOfTheFolder) {
    struct Case {
        const char* label;
        std::function<void()> change;
        std::function<void()> undo;
        Code expected;
    };
    const std::string moved = temp / "moved";
    // The same defect can carry another code than at opening: an ACL is unsafe there but changed
    // here, whereas bad mode bits are unsafePermissions in both. Each undo must restore a plain
    // 0700 folder at path, since the next case opens it again.
    const std::vector<Case> cases{
        {"movedAndReplaced",
         [&] {
             ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
             testing::makeDirectory(path, 0700);
         },
         [&] {
             ASSERT_EQ(::rmdir(path.c_str()), 0);
             ASSERT_EQ(::rename(moved.c_str(), path.c_str()), 0);
         },
         Code::changed},
        {"removed", [&] { ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0); },
         [&] { ASSERT_EQ(::rename(moved.c_str(), path.c_str()), 0); }, Code::changed},
        {"groupWritable", [&] { ::chmod(path.c_str(), 0770); }, [&] { ::chmod(path.c_str(), 0700); },
         Code::unsafePermissions},
        {"ownerLostRead", [&] { ::chmod(path.c_str(), 0300); }, [&] { ::chmod(path.c_str(), 0700); },
         Code::unsafePermissions},
        {"acl", [&] { run("setfacl -m u:65534:rx '" + path + "'"); }, [&] { run("setfacl -b '" + path + "'"); },
         Code::changed},
    };
    for (const Case& c : cases) {
        const ProjectFolder folder = open();
        // Passing first shows that the error below comes from the change alone.
        EXPECT_EQ(testing::thrownCode<ProjectFolderError>([&] { folder.revalidate(); }), std::nullopt) << c.label;
        c.change();
        EXPECT_EQ(testing::thrownCode<ProjectFolderError>([&] { folder.revalidate(); }), c.expected) << c.label;
        c.undo();
    }
}

TEST_F(ProjectFolderTest, OpensOneEntryWithoutFollowingALink) {
    testing::writeFile(path + "/file", "x");
    // The link leads to a readable file in the same folder, so following it would succeed; ELOOP
    // below shows it was not followed.
    ASSERT_EQ(::symlink("file", (path + "/link").c_str()), 0);
    const ProjectFolder folder = open();

    EXPECT_TRUE(folder.openFile("file").valid());
    const std::optional<FileIdentity> entry = folder.entry("file");
    ASSERT_TRUE(entry);
    // The lookup by name and the opened descriptor must agree on the inode.
    EXPECT_TRUE(entry->sameInode(*FileIdentity::ofDescriptor(folder.openFile("file"))));

    struct Case {
        const char* label;
        std::string name;
        int error;
    };
    // EINVAL shows the name was refused before any system call: the kernel would answer ENOTDIR
    // for "file/x", open the parent for "..", and give ENAMETOOLONG for 256 bytes, one above
    // NAME_MAX.
    for (const Case& c : {Case{"missing", "absent", ENOENT}, Case{"link", "link", ELOOP},
                          Case{"path", "file/x", EINVAL}, Case{"parent", "..", EINVAL},
                          Case{"tooLong", std::string(256, 'n'), EINVAL}}) {
        // Cleared each round, as three cases in a row expect EINVAL and a leftover value would
        // satisfy the next one.
        errno = 0;
        EXPECT_FALSE(folder.openFile(c.name).valid()) << c.label;
        EXPECT_EQ(errno, c.error) << c.label;
    }
    // The entry of a link is the link itself.
    const std::optional<FileIdentity> link = folder.entry("link");
    ASSERT_TRUE(link);
    // A followed lookup would report the regular file's mode instead.
    EXPECT_TRUE(S_ISLNK(link->mode));
    errno = 0;
    EXPECT_FALSE(folder.entry("absent"));
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace hushwarden
