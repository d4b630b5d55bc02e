/*
 * Runs the selector editor against real files in a temporary folder: a test takes a proposal,
 * applies it, then compares the bytes, modes, inodes and entry names on disk. Races and failures
 * come from ScriptedFolderOperations, handed to the editor's constructor, which runs a callback
 * before a chosen call or makes a call fail. Since proposal() is static and takes no operations,
 * such scripts act on apply() alone. Any change made between the two calls tests the binding of a
 * proposal to the file it saw.
 */
#include "app/folders/WardenSelectorEditor.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "app/folders/FolderTestSupport.h"
#include "platform/files/ScriptedFolderOperations.h"
#include "tests/testkit/Attacks.h"
#include "tests/testkit/Errors.h"
#include "tests/testkit/Processes.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using namespace hushwarden::testing;
using Code = WardenSelectorEditorError::Code;
using Action = WardenSelectorEditor::ProposedAction;
using Call = ScriptedFolderOperations::Call;

// Fixes the error type, so a test can compare the result with a bare Code; an empty optional
// equals no Code and fails that comparison.
template <class F>
std::optional<Code> editorError(F&& f) {
    return thrownCode<WardenSelectorEditorError>(std::forward<F>(f));
}

// Matches the suffix alone, which is looser than the editor's own name test, so a temporary with a
// malformed middle part would be noticed too.
bool hasTemporaryLeft(const std::string& folder) {
    for (const auto& name : entriesOf(folder)) {
        if (name.ends_with(".hushwarden-new")) return true;
    }
    return false;
}

class WardenSelectorEditorTest : public ::testing::Test {
protected:
    void SetUp() override { makeDirectory(folder, 0700); }
    [[nodiscard]] std::string selector() const { return folder + "/.env.warden"; }
    // Looks the folder up again on each call, so a test that needs the identity of an earlier
    // moment must keep the returned value.
    [[nodiscard]] ScopedDirectory directory() const { return scopedDirectoryAt(folder); }

    TempDirectory temp;
    // Initialised from temp, so it has to stay declared after it.
    std::string folder = temp / "project";
};

TEST_F(WardenSelectorEditorTest, CreatesOwnerOnlySelectorWhateverTheUmask) {
    // With no umask bits to hide behind, the 0600 checked below must come from the editor itself.
    const mode_t old = ::umask(0);
    const auto proposal = WardenSelectorEditor::proposal(directory(), {"API_KEY", "TOKEN"});
    ASSERT_TRUE(proposal);
    EXPECT_EQ(proposal->action, Action::create);
    EXPECT_EQ(WardenSelectorEditor{}.apply(*proposal), Action::create);
    ::umask(old);
    EXPECT_EQ(readFile(selector()), "API_KEY\nTOKEN\n");
    EXPECT_EQ(modeOf(selector()), 0600u);
    EXPECT_FALSE(hasTemporaryLeft(folder));
}

TEST_F(WardenSelectorEditorTest, ExtendsWithoutLosingNamesAndKeepsMode) {
    // The missing final line feed matters: appendNames has to add one first, or the result would
    // end in "BC". Mode 0640 is accepted because group read is allowed and group write is not.
    writeFile(selector(), "A\nB", 0640);
    const ino_t before = inodeOf(selector());
    const auto proposal = WardenSelectorEditor::proposal(directory(), {"B", "C"});
    ASSERT_TRUE(proposal);
    EXPECT_EQ(proposal->action, Action::update);
    EXPECT_EQ(proposal->variableNames, std::vector<std::string>{"C"});
    EXPECT_EQ(WardenSelectorEditor{}.apply(*proposal), Action::update);
    EXPECT_EQ(readFile(selector()), "A\nB\nC\n");
    EXPECT_EQ(modeOf(selector()), 0640u);
    // An update exchanges the selector with a freshly created file instead of writing in place, so
    // the inode must differ.
    EXPECT_NE(inodeOf(selector()), before);
    EXPECT_FALSE(hasTemporaryLeft(folder));

    // An empty selector still counts as existing, so this is an update with an expected snapshot.
    // No line feed is put in front, because appendNames adds one only to content that is not
    // empty.
    writeFile(selector(), "", 0600);
    EXPECT_EQ(WardenSelectorEditor{}.apply(*WardenSelectorEditor::proposal(directory(), {"A"})), Action::update);
    EXPECT_EQ(readFile(selector()), "A\n");
}

TEST_F(WardenSelectorEditorTest, NothingToDoWhenEveryNameIsListed) {
    writeFile(selector(), "A\nB\n");
    EXPECT_FALSE(WardenSelectorEditor::proposal(directory(), {"B", "A"}));
    // A stale proposal whose names are all present now is not an error either.
    WardenSelectorEditor::Proposal stale{directory(), {"A"}, Action::create, std::nullopt};
    // The proposal says create although the file exists, which would be refused as changed;
    // apply() looks for the names before it compares snapshots, so it returns nothing instead.
    EXPECT_EQ(WardenSelectorEditor{}.apply(stale), std::nullopt);
}

TEST_F(WardenSelectorEditorTest, RefusesAProposalWhoseFileChanged) {
    writeFile(selector(), "A\n");
    const auto proposal = WardenSelectorEditor::proposal(directory(), {"B"});
    ASSERT_TRUE(proposal);
    writeFile(selector(), "X\n");  // same size, new content and times
    EXPECT_EQ(editorError([&] { (void)WardenSelectorEditor{}.apply(*proposal); }), Code::changed);
    EXPECT_EQ(readFile(selector()), "X\n");

    // Created by someone else after the last check of a create: the exclusive rename refuses.
    ::unlink(selector().c_str());
    const auto create = WardenSelectorEditor::proposal(directory(), {"B"});
    ScriptedFolderOperations operations;
    // The callback runs after apply() has looked at the selector for the last time, so no
    // comparison can notice the new file. The rename fails with EEXIST, which becomes changed, and
    // the temporary is removed.
    operations.before(Call::Kind::rename, "", [&] { writeFile(selector(), "OTHER\n"); });
    EXPECT_EQ(editorError([&] { (void)WardenSelectorEditor(operations).apply(*create); }), Code::changed);
    EXPECT_EQ(readFile(selector()), "OTHER\n");
    EXPECT_FALSE(hasTemporaryLeft(folder));
}

TEST_F(WardenSelectorEditorTest, ReplacementBeforeTheSwapIsRolledBack) {
    writeFile(selector(), "A\n");
    const auto proposal = WardenSelectorEditor::proposal(directory(), {"B"});
    ScriptedFolderOperations operations;
    // The planted file has the same bytes as the old selector but another inode, so identity alone
    // gives it away. It is made beside the selector and renamed over it, since rewriting in place
    // would keep the inode. The exchange itself succeeds; the check of the replaced file then
    // fails and a second exchange puts the planted file back.
    operations.before(Call::Kind::exchange, "", [&] {
        const std::string planted = folder + "/planted";
        writeFile(planted, "A\n");
        ASSERT_EQ(::rename(planted.c_str(), selector().c_str()), 0);
    });
    EXPECT_EQ(editorError([&] { (void)WardenSelectorEditor(operations).apply(*proposal); }), Code::changed);
    EXPECT_EQ(readFile(selector()), "A\n");
    EXPECT_FALSE(hasTemporaryLeft(folder));
}

TEST_F(WardenSelectorEditorTest, FailureAfterTheSwapRestoresTheOldSelector) {
    writeFile(selector(), "A\n");
    const ino_t before = inodeOf(selector());
    const auto proposal = WardenSelectorEditor::proposal(directory(), {"B"});
    ScriptedFolderOperations operations;
    // At this point the old file sits under the temporary name and is not yet deleted, so
    // rollBackSwap can exchange the names back. It then removes the new content with a further
    // remove call, which has to succeed for no temporary to be left. The error stays cleanupFailed
    // even though the rollback worked.
    operations.fail(Call::Kind::remove, "");  // the replaced file, after the installed one was verified
    EXPECT_EQ(editorError([&] { (void)WardenSelectorEditor(operations).apply(*proposal); }), Code::cleanupFailed);
    EXPECT_EQ(readFile(selector()), "A\n");
    // The same inode shows that the old file itself came back, not a copy of its bytes.
    EXPECT_EQ(inodeOf(selector()), before);
    EXPECT_FALSE(hasTemporaryLeft(folder));
}

// Each call of an edit fails in turn, once. A failure before the commit leaves the folder
// as it was; only a failure after it may report cleanupFailed, and even then the selector
// holds the old names or the new ones, never a mix, and no temporary is left behind.
TEST_F(WardenSelectorEditorTest, EveryFailingStepLeavesTheOldOrTheNewSelector) {
    struct Case {
        const char* label;
        std::optional<std::string> before;  // nothing: no selector yet
        std::string after;
    };
    for (const Case& c : {Case{"create", std::nullopt, "B\n"}, Case{"update", "A\n", "A\nB\n"}}) {
        const auto reset = [&] {
            ::unlink(selector().c_str());
            if (c.before) writeFile(selector(), *c.before);
        };
        // Keeps an absent selector apart from an empty one, so a failed create can be compared
        // with the nothing in c.before.
        const auto content = [&]() -> std::optional<std::string> {
            if (::access(selector().c_str(), F_OK) != 0) return std::nullopt;
            return readFile(selector());
        };
        reset();
        // A run without faults gives the number of calls to fail in turn. With no leftovers in the
        // folder, apply() makes six calls through operations for a create and eight for an update.
        ScriptedFolderOperations counting;
        ASSERT_TRUE(WardenSelectorEditor(counting).apply(*WardenSelectorEditor::proposal(directory(), {"B"})));
        ASSERT_EQ(content(), c.after) << c.label;

        for (std::size_t n = 1; n <= counting.callCount(); ++n) {
            SCOPED_TRACE(std::string(c.label) + " failing call " + std::to_string(n));
            reset();
            const auto proposal = WardenSelectorEditor::proposal(directory(), {"B"});
            ScriptedFolderOperations operations;
            operations.failCall(n);
            const std::optional<Code> error =
                editorError([&] { (void)WardenSelectorEditor(operations).apply(*proposal); });
            // An edit that reported success despite a failed call would stop the test here.
            ASSERT_TRUE(error);
            // Both contents are possible. In an update, a failed first syncFolder or remove rolls
            // back to "A\n", while a failed last syncFolder comes after the old file is deleted
            // and leaves "A\nB\n". A create whose syncFolder fails keeps "B\n".
            if (*error == Code::cleanupFailed) {
                EXPECT_TRUE(content() == c.before || content() == c.after);
            } else {
                EXPECT_EQ(content(), c.before);
            }
            EXPECT_FALSE(hasTemporaryLeft(folder));
        }
    }
}

// A write cut short where it waited (its process killed, as a folder worker is once a share
// stops answering) leaves its temporary behind; the next write removes it, and nothing else
// that looks like one: a file another write still holds, one of another name, a link, a file
// with a second link or of another owner.
TEST_F(WardenSelectorEditorTest, TheNextWriteRemovesTheTemporaryOfAWriteCutShortAndNothingElse) {
    writeFile(selector(), "A\n");
    const auto cut = WardenSelectorEditor::proposal(directory(), {"B"});
    ASSERT_TRUE(cut);
    Pipe reached = makePipe();
    ForkedChild writer = ForkedChild::start([&] {
        ScriptedFolderOperations operations;
        // Stops the child when its temporary is complete and locked but not yet exchanged. Killing
        // it there skips all cleanup, and the kernel drops the lock with the process, which is how
        // the next write can tell the file is abandoned.
        operations.before(Call::Kind::exchange, "", [&] {
            (void)sendByte(reached.write, 'w');
            for (;;) ::pause();
        });
        (void)WardenSelectorEditor(operations).apply(*cut);
        return 1;
    });
    // Without this wait the kill could land before the temporary exists.
    ASSERT_TRUE(receiveByte(reached.read).has_value()) << "the write never reached its swap";
    writer.kill();
    std::string cutShort;
    for (const std::string& name : entriesOf(folder)) {
        if (name.ends_with(".hushwarden-new")) cutShort = name;
    }
    ASSERT_FALSE(cutShort.empty()) << "the cut write left no temporary";

    // Fits the editor's name test: 36 characters, upper-case hexadecimal, hyphens at positions 8,
    // 13, 18 and 23. Cases with an empty name use it, so something other than the name must
    // protect their file.
    const std::string id = "0F5C2D4E-8A1B-4C3D-9E7F-123456789ABC";
    const std::string lookalike = folder + "/.env.warden." + id + ".hushwarden-new";
    struct Kept {
        const char* label;
        std::string name;
        std::function<void(const std::string& path)> make;
    };
    // A flock lasts as long as its open descriptor, so this must outlive the make callback. The
    // editor opens the file anew, and its non-blocking lock attempt then fails even within the
    // same process.
    UniqueFd heldByAWrite;
    std::vector<Kept> kept{
        {"held by a write in progress", "", [&](const std::string& path) {
             writeFile(path, "B\n");
             heldByAWrite = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
             ASSERT_EQ(::flock(heldByAWrite.get(), LOCK_EX | LOCK_NB), 0);
         }},
        {"another name", ".env.warden.backup.hushwarden-new", [](const std::string& path) { writeFile(path, "B\n"); }},
        {"a lower-case id", ".env.warden.0f5c2d4e-8a1b-4c3d-9e7f-123456789abc.hushwarden-new",
         [](const std::string& path) { writeFile(path, "B\n"); }},
        {"a link", "", [&](const std::string& path) {
             writeFile(temp / "target", "B\n");
             ASSERT_EQ(::symlink((temp / "target").c_str(), path.c_str()), 0);
         }},
        {"a second link", "", [&](const std::string& path) {
             // The second name lies outside the folder, so the link count becomes 2 without adding
             // an entry to the listings compared below.
             writeFile(path, "B\n");
             ASSERT_EQ(::link(path.c_str(), (temp / "second").c_str()), 0);
         }},
    };
    // Giving a file to another owner needs root, so this case is left out for ordinary users.
    if (::getuid() == 0) {
        kept.push_back({"another owner", "", [](const std::string& path) {
                            writeFile(path, "B\n");
                            ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
                        }});
    }
    for (const Kept& k : kept) {
        SCOPED_TRACE(k.label);
        // Each under a name the editor gives, unless the case is the name.
        const std::string path = k.name.empty() ? lookalike : folder + "/" + k.name;
        k.make(path);
        // Sorted, as is the later listing, because set_difference requires it.
        std::vector<std::string> before = entriesOf(folder);
        std::sort(before.begin(), before.end());

        // The index gives each round a new name, N0, N1 and so on. A name already listed would
        // yield no proposal, and no write would run to clean up.
        const auto proposal = WardenSelectorEditor::proposal(directory(), {"N" + std::to_string(&k - kept.data())});
        ASSERT_TRUE(proposal);
        EXPECT_EQ(WardenSelectorEditor{}.apply(*proposal), Action::update);
        std::vector<std::string> after = entriesOf(folder);
        std::sort(after.begin(), after.end());
        std::vector<std::string> leftover;
        std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(leftover));
        // The first write also removes what the cut write left, and only that.
        const std::vector<std::string> removed = &k == kept.data() ? std::vector<std::string>{cutShort} : std::vector<std::string>{};
        EXPECT_EQ(leftover, removed);
        heldByAWrite.reset();
        ::unlink(path.c_str());
        ::unlink((temp / "second").c_str());
    }
}

TEST_F(WardenSelectorEditorTest, NameAndCapacityRules) {
    EXPECT_EQ(editorError([&] { (void)WardenSelectorEditor::proposal(directory(), {"A", "A"}); }),
              Code::unsafeSelector);
    EXPECT_EQ(editorError([&] { (void)WardenSelectorEditor::proposal(directory(), {"1X"}); }), Code::unsafeSelector);

    std::string names;
    // N0 to N254 are 255 names. Adding two is refused and adding one is accepted, which puts the
    // limit at 256.
    for (int i = 0; i < 255; ++i) names += "N" + std::to_string(i) + "\n";
    writeFile(selector(), names);
    EXPECT_EQ(editorError([&] { (void)WardenSelectorEditor::proposal(directory(), {"X", "Y"}); }),
              Code::capacityExceeded);
    const auto one = WardenSelectorEditor::proposal(directory(), {"X"});
    ASSERT_TRUE(one);
    WardenSelectorEditor::Proposal two = *one;
    two.variableNames = {"X", "Y"};
    // apply() passes no name limit of its own to checkNames, so the 257 names get as far as
    // appendNames, where reading the new content back refuses them with a different code than
    // proposal() gives.
    EXPECT_EQ(editorError([&] { (void)WardenSelectorEditor{}.apply(two); }), Code::unsafeSelector);
    // An update without an expected snapshot contradicts itself and is refused before the folder
    // is opened.
    two.expected.reset();
    EXPECT_EQ(editorError([&] { (void)WardenSelectorEditor{}.apply(two); }), Code::changed);
}

TEST_F(WardenSelectorEditorTest, RefusesUnsafeFoldersAndFiles) {
    ::chmod(folder.c_str(), 0770);
    EXPECT_EQ(editorError([&] { (void)WardenSelectorEditor::proposal(directory(), {"A"}); }),
              Code::unsafeDirectoryPermissions);
    ::chmod(folder.c_str(), 0700);

    const std::string target = temp / "elsewhere";
    // The target holds a valid selector, so the refusals below are due to the links and not to the
    // content.
    writeFile(target, "A\n");
    ASSERT_NO_FATAL_FAILURE(plantSymlink(target, selector()));
    EXPECT_EQ(editorError([&] { (void)WardenSelectorEditor::proposal(directory(), {"B"}); }), Code::unsafeSelector);
    ::unlink(selector().c_str());

    ASSERT_NO_FATAL_FAILURE(plantHardLink(target, selector()));
    EXPECT_EQ(editorError([&] { (void)WardenSelectorEditor::proposal(directory(), {"B"}); }), Code::unsafeSelector);
    ::unlink(selector().c_str());

    writeFile(selector(), "A\n", 0620);
    EXPECT_EQ(editorError([&] { (void)WardenSelectorEditor::proposal(directory(), {"B"}); }),
              Code::unsafeSelectorPermissions);
    ::chmod(selector().c_str(), 0600);
    // Not every file system takes user attributes, so the check runs only where setting one
    // worked. The mode was put back to 0600 first, because the permission refusal comes before the
    // metadata one.
    if (::setxattr(selector().c_str(), "user.origin", "x", 1, 0) == 0) {
        EXPECT_EQ(editorError([&] { (void)WardenSelectorEditor::proposal(directory(), {"B"}); }),
                  Code::unsupportedSelectorMetadata);
    }

    // The recorded folder moved away and another one put in its place.
    const ScopedDirectory recorded = directory();
    ASSERT_EQ(::rename(folder.c_str(), (temp / "moved").c_str()), 0);
    // The new folder has the same path, owner and mode, so the recorded device and inode are what
    // tell it from the old one.
    makeDirectory(folder, 0700);
    EXPECT_EQ(editorError([&] { (void)WardenSelectorEditor::proposal(recorded, {"B"}); }),
              Code::unsafeDirectory);
}

}  // namespace
}  // namespace hushwarden
