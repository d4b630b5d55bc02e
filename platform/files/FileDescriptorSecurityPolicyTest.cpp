/*
 * Runs the descriptor checks against real folders and files in a temporary directory, reached
 * through descriptors that openPath opens. Two parameterized suites go through mode bits, one for
 * private objects and one for ancestor folders. The plain tests vary another property: the owner,
 * the link count, the ACL or the descriptor itself. Giving an object to kNobody takes the right to
 * change owners (CAP_CHOWN), and the ACL tests need a file system that stores POSIX ACLs.
 */
#include "platform/files/FileDescriptorSecurityPolicy.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/base/UniqueFd.h"
#include "tests/testkit/Attacks.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using testing::TempDirectory;

// An owner that is not the test's user. The setfacl arguments below spell the same number as text,
// so the two change together.
constexpr uid_t kNobody = 65534;

// O_NOFOLLOW makes a symbolic link in the last place fail to open instead of being judged by its
// target. EXPECT is used because ASSERT cannot return from a function with a result: after a
// failed open the test goes on with an invalid descriptor, which the policy answers with false.
UniqueFd openPath(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    EXPECT_TRUE(fd.valid()) << path;
    return fd;
}

struct ModeCase {
    const char* label;
    bool directory;
    mode_t mode;
    bool isPrivate;
};

class PrivateByMode : public ::testing::TestWithParam<ModeCase> {};

// The expected answer follows from mode & 077 alone: 03700 leaves 0, so set-group-id and sticky do
// not matter, while 0710 leaves 010 and is refused.
TEST_P(PrivateByMode, JudgesOnlyGroupAndOtherBits) {
    TempDirectory temp;
    const ModeCase& c = GetParam();
    const std::string path = temp / "object";
    if (c.directory) {
        testing::makeDirectory(path, c.mode);
    } else {
        testing::writeFile(path, "x", c.mode);
    }
    const UniqueFd fd = openPath(path);
    const bool judged = c.directory ? FileDescriptorSecurityPolicy::isPrivateDirectory(fd.get(), ::getuid())
                                    : FileDescriptorSecurityPolicy::isPrivateRegularFile(fd.get(), ::getuid());
    EXPECT_EQ(judged, c.isPrivate);
    // The other kind's check refuses it whatever its mode.
    const bool crossJudged = c.directory ? FileDescriptorSecurityPolicy::isPrivateRegularFile(fd.get(), ::getuid())
                                         : FileDescriptorSecurityPolicy::isPrivateDirectory(fd.get(), ::getuid());
    EXPECT_FALSE(crossJudged);
}

// The label becomes part of the test's name, so it must be unique within the suite and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Modes, PrivateByMode,
    ::testing::Values(ModeCase{"Dir0700", true, 0700, true}, ModeCase{"Dir0500", true, 0500, true},
                    ModeCase{"DirSetgidSticky", true, 03700, true}, ModeCase{"Dir0710", true, 0710, false},
                    ModeCase{"Dir0701", true, 0701, false}, ModeCase{"Dir0750", true, 0750, false},
                    ModeCase{"Dir0755", true, 0755, false}, ModeCase{"File0600", false, 0600, true},
                    ModeCase{"File0400", false, 0400, true}, ModeCase{"File0620", false, 0620, false},
                    ModeCase{"File0604", false, 0604, false}, ModeCase{"File0644", false, 0644, false}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

TEST(FileDescriptorSecurityPolicy, RefusesAnotherOwnerAndASecondLink) {
    TempDirectory temp;
    testing::makeDirectory(temp / "dir", 0700);
    testing::writeFile(temp / "file", "x", 0600);
    const UniqueFd dir = openPath(temp / "dir");
    const UniqueFd file = openPath(temp / "file");
    // Shows that the file passes before anything is changed, so the refusal below can only come
    // from the second link.
    ASSERT_TRUE(FileDescriptorSecurityPolicy::isPrivateRegularFile(file.get(), ::getuid()));

    // A second name for the same bytes, in a folder we may not control.
    ASSERT_EQ(::link((temp / "file").c_str(), (temp / "second").c_str()), 0);
    EXPECT_FALSE(FileDescriptorSecurityPolicy::isPrivateRegularFile(file.get(), ::getuid()));
    ASSERT_EQ(::unlink((temp / "second").c_str()), 0);
    // The same descriptor is judged anew by fstat on each call: the link count went from 1 to 2
    // and is 1 again.
    EXPECT_TRUE(FileDescriptorSecurityPolicy::isPrivateRegularFile(file.get(), ::getuid()));

    // Without CAP_CHOWN this fails with EPERM and the test ends here. The descriptors were opened
    // while the objects still belonged to the test's user.
    ASSERT_EQ(::fchown(dir.get(), kNobody, kNobody), 0);
    ASSERT_EQ(::fchown(file.get(), kNobody, kNobody), 0);
    EXPECT_FALSE(FileDescriptorSecurityPolicy::isPrivateDirectory(dir.get(), ::getuid()));
    EXPECT_FALSE(FileDescriptorSecurityPolicy::isPrivateRegularFile(file.get(), ::getuid()));
    // Judged against the owner that was asked for, not against whoever runs the test.
    EXPECT_TRUE(FileDescriptorSecurityPolicy::isPrivateDirectory(dir.get(), kNobody));
}

// The three objects reach both halves of hasNoExtendedAcl: "dir" and "file" carry an access ACL,
// while "inheriting" has only a default one, which a look at the access attribute alone would
// miss.
TEST(FileDescriptorSecurityPolicy, AnyExtendedAclFailsEveryCheck) {
    TempDirectory temp;
    testing::makeDirectory(temp / "dir", 0700);
    testing::writeFile(temp / "file", "x", 0600);
    testing::makeDirectory(temp / "inheriting", 0700);
    // The mask hides the named entry, so the mode bits still read 0700/0600 and only the
    // ACL test can tell; one chmod g+rwx later would bring the entry to life.
    testing::setfacl({"-m", "u:65534:rwx,m::---", temp / "dir"});
    testing::setfacl({"-m", "u:65534:rw,m::---", temp / "file"});
    // A default ACL changes nothing now but is inherited by every new entry.
    testing::setfacl({"-d", "-m", "u:65534:rwx", temp / "inheriting"});

    for (const char* name : {"dir", "file", "inheriting"}) {
        SCOPED_TRACE(name);
        const UniqueFd fd = openPath(temp / name);
        struct stat st {};
        ASSERT_EQ(::fstat(fd.get(), &st), 0);
        // With no group or other bit set, the mode cannot be what makes the checks below fail.
        ASSERT_EQ(st.st_mode & 077, 0u);
        EXPECT_FALSE(FileDescriptorSecurityPolicy::hasNoExtendedAcl(fd.get()));
        EXPECT_FALSE(FileDescriptorSecurityPolicy::hasOnlyDenyAclEntries(fd.get()));
        // For a folder this is the check that tests the ACL, and the next one fails by type
        // anyway; for "file" it is the other way round.
        EXPECT_FALSE(FileDescriptorSecurityPolicy::isPrivateDirectory(fd.get(), ::getuid()));
        EXPECT_FALSE(FileDescriptorSecurityPolicy::isPrivateRegularFile(fd.get(), ::getuid()));
    }

    // Removing the extended entries must bring the folder back to private, which shows that the
    // refusals above came from the ACL and not from something else about it.
    testing::setfacl({"-b", temp / "dir"});
    const UniqueFd cleared = openPath(temp / "dir");
    EXPECT_TRUE(FileDescriptorSecurityPolicy::hasNoExtendedAcl(cleared.get()));
    EXPECT_TRUE(FileDescriptorSecurityPolicy::hasOnlyDenyAclEntries(cleared.get()));
    EXPECT_TRUE(FileDescriptorSecurityPolicy::isPrivateDirectory(cleared.get(), ::getuid()));
}

// A regular file is judged by its access ACL alone because the kernel keeps default ACLs
// to folders: the same list that a folder takes is refused on a file.
TEST(FileDescriptorSecurityPolicy, OnlyAFolderTakesADefaultAcl) {
    TempDirectory temp;
    testing::makeDirectory(temp / "dir", 0700);
    testing::writeFile(temp / "file", "x", 0600);
    // The xattr form of "user::rwx,group::---,other::---": version 2, then tag, permissions
    // and id (none) of each entry, little-endian.
    const std::vector<unsigned char> acl{2, 0, 0, 0,                                //
                                         0x01, 0, 7, 0, 0xff, 0xff, 0xff, 0xff,     //
                                         0x04, 0, 0, 0, 0xff, 0xff, 0xff, 0xff,     //
                                         0x20, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
    const UniqueFd dir = openPath(temp / "dir");
    ASSERT_EQ(::fsetxattr(dir.get(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0);
    // The list grants nothing to group or other and the folder's mode is still 0700, yet the mere
    // presence of the default attribute is enough for a refusal.
    EXPECT_FALSE(FileDescriptorSecurityPolicy::isPrivateDirectory(dir.get(), ::getuid()));
    const UniqueFd file = openPath(temp / "file");
    errno = 0;
    EXPECT_EQ(::fsetxattr(file.get(), "system.posix_acl_default", acl.data(), acl.size(), 0), -1);
    EXPECT_EQ(errno, EACCES);
    // The refused call left nothing behind, so the file is still private.
    EXPECT_TRUE(FileDescriptorSecurityPolicy::isPrivateRegularFile(file.get(), ::getuid()));
}

// The two numbers fail at different points. -1 is turned away before any system call; the closed
// number gets EBADF, which fails fstat and, in the ACL checks, is not ENODATA and so counts as an
// ACL being present.
TEST(FileDescriptorSecurityPolicy, InvalidOrClosedDescriptorIsNeverSafe) {
    TempDirectory temp;
    int closedNumber = -1;
    {
        // The descriptor closes at the end of this block and leaves only its number. Nothing may
        // open a file between here and the checks, or the kernel could hand that number out again.
        const UniqueFd fd = openPath(temp.path());
        closedNumber = fd.get();
    }
    for (int fd : {-1, closedNumber}) {
        EXPECT_FALSE(FileDescriptorSecurityPolicy::isPrivateDirectory(fd, ::getuid()));
        EXPECT_FALSE(FileDescriptorSecurityPolicy::isPrivateRegularFile(fd, ::getuid()));
        EXPECT_FALSE(FileDescriptorSecurityPolicy::hasNoExtendedAcl(fd));
        EXPECT_FALSE(FileDescriptorSecurityPolicy::hasOnlyDenyAclEntries(fd));
        EXPECT_FALSE(FileDescriptorSecurityPolicy::isTrustedAncestorDirectory(fd, ::getuid()));
    }
}

struct AncestorCase {
    const char* label;
    mode_t mode;
    uid_t owner;  // 0 stands for the test's own user
    bool trusted;
};

class TrustedAncestor : public ::testing::TestWithParam<AncestorCase> {};

// Write bits for group or other (mode & 022) are refused unless the folder is sticky: 0775 leaves
// 020 and fails, 01777 leaves 022 but passes through its sticky bit.
TEST_P(TrustedAncestor, OnlyOwnerOrRootMayChangeEntries) {
    TempDirectory temp;
    const AncestorCase& c = GetParam();
    testing::makeDirectory(temp / "dir", c.mode);
    const UniqueFd fd = openPath(temp / "dir");
    // A group of -1 leaves the group as it is.
    ASSERT_EQ(::fchown(fd.get(), c.owner == 0 ? ::getuid() : c.owner, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::fchmod(fd.get(), c.mode), 0);  // chown clears set-id bits
    EXPECT_EQ(FileDescriptorSecurityPolicy::isTrustedAncestorDirectory(fd.get(), ::getuid()), c.trusted);
}

// OtherOwner0755 has no write bit for group or other, so only its owner can make it fail.
INSTANTIATE_TEST_SUITE_P(
    Folders, TrustedAncestor,
    ::testing::Values(AncestorCase{"Own0755", 0755, 0, true}, AncestorCase{"Own0700", 0700, 0, true},
                    AncestorCase{"GroupWritable", 0775, 0, false}, AncestorCase{"WorldWritable", 0757, 0, false},
                    AncestorCase{"StickyWorldWritable", 01777, 0, true},
                    AncestorCase{"OtherOwner0755", 0755, kNobody, false}),
    [](const auto& paramInfo) { return std::string(paramInfo.param.label); });

}  // namespace
}  // namespace hushwarden
