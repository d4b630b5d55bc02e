/*
 * Runs the folder operations on real trees in a temporary directory and looks at the outcome on
 * disk: content, modes and remaining names. Expected failures are compared by errno value, which
 * errorOf takes from the thrown std::system_error.
 */
#include "platform/bundle/FolderTree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using testing::entriesOf;
using testing::makeDirectory;
using testing::modeOf;
using testing::readFile;
using testing::TempDirectory;
using testing::writeFile;

UniqueFd openFolder(const std::string& path) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Returns 0 when the call does not throw, so a missing failure shows up as a mismatch with the
// expected errno. Exceptions of other types pass through and fail the test.
int errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::system_error& e) {
        return e.code().value();
    }
    return 0;
}

TEST(FolderTree, CopiesFoldersAndFilesWithTheirModes) {
    TempDirectory temp;
    makeDirectory(temp / "a.app", 0755);
    makeDirectory(temp / "a.app/Contents", 0750);
    writeFile(temp / "a.app/Contents/program", "bytes", 0755);
    // The copy gains the owner's read and write bits: 0444 | 0600 gives the 0644 expected below.
    writeFile(temp / "a.app/Contents/readonly", "data", 0444);
    makeDirectory(temp / "to", 0700);
    FolderTree::copy(openFolder(temp / "a.app"), openFolder(temp / "to"), "b.app");
    EXPECT_EQ(readFile(temp / "to/b.app/Contents/program"), "bytes");
    EXPECT_EQ(modeOf(temp / "to/b.app/Contents/program"), 0755u);
    EXPECT_EQ(modeOf(temp / "to/b.app/Contents/readonly"), 0644u) << "owner may always write its copy";
    EXPECT_EQ(modeOf(temp / "to/b.app/Contents"), 0750u);
    EXPECT_EQ(modeOf(temp / "to/b.app"), 0755u);
    // The name now exists, so the second copy stops at mkdirat before touching the first one.
    EXPECT_EQ(errorOf([&] { FolderTree::copy(openFolder(temp / "a.app"), openFolder(temp / "to"), "b.app"); }), EEXIST);
}

TEST(FolderTree, RefusesLinksAndSpecialFilesInsideATree) {
    TempDirectory temp;
    makeDirectory(temp / "to", 0700);
    // The two kinds are refused at different steps: the link when it is opened without following,
    // the FIFO by its type after a non-blocking open. Both must end in the same ELOOP.
    for (const char* kind : {"link", "fifo"}) {
        const std::string tree = temp / (std::string(kind) + ".app");
        makeDirectory(tree, 0700);
        if (std::string_view(kind) == "link") {
            ASSERT_EQ(::symlink("/etc/passwd", (tree + "/item").c_str()), 0);
        } else {
            ASSERT_EQ(::mkfifo((tree + "/item").c_str(), 0600), 0);
        }
        // The kind serves as target name too, so the folder left by the first refused copy cannot
        // cause EEXIST in the second round.
        EXPECT_EQ(errorOf([&] { FolderTree::copy(openFolder(tree), openFolder(temp / "to"), kind); }), ELOOP) << kind;
    }
}

TEST(FolderTree, RemovesWholeTreesWithoutFollowingLinks) {
    TempDirectory temp;
    makeDirectory(temp / "keep", 0700);
    writeFile(temp / "keep/file", "kept", 0600);
    makeDirectory(temp / "gone", 0700);
    makeDirectory(temp / "gone/sub", 0700);
    writeFile(temp / "gone/sub/file", "x", 0600);
    // The link leads to a folder outside the tree; following it would delete keep/file.
    ASSERT_EQ(::symlink((temp / "keep").c_str(), (temp / "gone/link").c_str()), 0);
    // Without write permission on the folder, an ordinary user cannot unlink its file, so this
    // passes only if the removal restores the owner's bits first.
    ASSERT_EQ(::chmod((temp / "gone/sub").c_str(), 0500), 0);
    const UniqueFd parent = openFolder(temp.path());
    FolderTree::remove(parent, "gone");
    EXPECT_EQ(entriesOf(temp.path()), std::vector<std::string>{"keep"});
    EXPECT_EQ(readFile(temp / "keep/file"), "kept");
    EXPECT_NO_THROW(FolderTree::remove(parent, "gone")) << "absent is no failure";
}

TEST(FolderTree, ExchangesTwoNamesAndRenamesWithoutReplacing) {
    TempDirectory temp;
    makeDirectory(temp / "one", 0700);
    writeFile(temp / "one/id", "1", 0600);
    makeDirectory(temp / "two", 0700);
    writeFile(temp / "two/id", "2", 0600);
    const UniqueFd parent = openFolder(temp.path());
    // The id files travel with their folders, so reading them shows which folder a name now leads
    // to.
    FolderTree::exchange(parent, "one", "two");
    EXPECT_EQ(readFile(temp / "one/id"), "2");
    EXPECT_EQ(readFile(temp / "two/id"), "1");
    EXPECT_EQ(errorOf([&] { FolderTree::renameNoReplace(parent, "one", "two"); }), EEXIST);
    FolderTree::renameNoReplace(parent, "one", "three");
    EXPECT_EQ(readFile(temp / "three/id"), "2");
    // "one" was renamed away just above, and an exchange needs both names to exist.
    EXPECT_EQ(errorOf([&] { FolderTree::exchange(parent, "one", "two"); }), ENOENT);
}

}  // namespace
}  // namespace hushwarden
