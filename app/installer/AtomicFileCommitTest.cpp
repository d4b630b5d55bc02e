/*
 * Drives AtomicFileCommitter against a folder in a temporary home and checks both what it reports
 * and what the folder holds afterwards. A typical test plants a file, takes a snapshot as the
 * plan, then commits with that snapshot; a change made between those two steps, or inside the
 * hook, plays the part of another process. Failures of single steps come from scripted folder
 * operations passed in place of the system ones. Many tests end by listing the folder, because a
 * stray temporary shows up there and not in the destination's content.
 */
#include "app/installer/AtomicFileCommit.h"

#include <optional>
#include <string>
#include <sys/stat.h>
#include <system_error>

#include <gtest/gtest.h>

#include "app/installer/ShellIntegrationError.h"
#include "platform/files/ScriptedFolderOperations.h"
#include "tests/testkit/Attacks.h"
#include "tests/testkit/Bytes.h"
#include "tests/testkit/Errors.h"
#include "tests/testkit/TempHome.h"

namespace hushwarden::installer {
namespace {

using Code = ShellIntegrationError::Code;
using Call = hushwarden::testing::ScriptedFolderOperations::Call;
using hushwarden::testing::bytesOf;
using hushwarden::testing::entriesOf;
using hushwarden::testing::makeDirectory;
using hushwarden::testing::modeOf;
using hushwarden::testing::readFile;
using hushwarden::testing::writeFile;

constexpr std::size_t kCap = 1 << 20;
// Both texts are 11 bytes long, so a mix-up of old and new shows in the content, not in the size.
const std::string kNew = "new plugin\n";
const std::string kOld = "old plugin\n";

class AtomicCommit : public ::testing::Test {
protected:
    void SetUp() override {
        makeDirectory(home / ".config", 0700);
        makeDirectory(folderPath, 0700);
    }

    // Reads the destination as it stands now: called before a commit it gives the plan, called
    // after one it gives the result. Empty while no file is there, which commitFile takes as a
    // request to create one.
    [[nodiscard]] std::optional<FileSnapshot> plan() const { return InstallationFiles::readSnapshot(destination, kCap); }

    std::optional<FileMutation> commit(const std::optional<FileSnapshot>& previous, mode_t permissions = 0600,
                                       ProjectFolderOperations& operations = ProjectFolderOperations::system()) {
        // The committer gets its own copy of the hook here, so a test has to assign hook before it
        // calls commit.
        AtomicFileCommitter committer(files, hook, operations);
        return committer.commitFile(bytesOf(kNew), destination, files.openOwnedDirectory(folderPath, true),
                                    "zsh-plugin", permissions, previous, kCap);
    }

    // Only the destination and whatever a test planted: no temporary stays behind.
    void expectOnlyEntries(std::vector<std::string> expected) const {
        // Both lists are sorted, so no test depends on the order in which the folder is read.
        std::vector<std::string> found = entriesOf(folderPath);
        std::sort(found.begin(), found.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected);
    }

    // files and folderPath are built from home, and destination from folderPath, so this order of
    // declaration must stay.
    hushwarden::testing::TempHome home;
    InstallationFiles files{home.path()};
    const std::string folderPath = home / ".config/hush-warden";
    const std::string destination = folderPath + "/hush-warden.plugin.zsh";
    std::vector<InstallStep> steps;
    InstallHook hook = [this](const InstallStep& step) { steps.push_back(step); };
};

TEST_F(AtomicCommit, CreatesANewFileExclusively) {
    const std::optional<FileMutation> mutation = commit(std::nullopt);
    ASSERT_TRUE(mutation.has_value());
    EXPECT_EQ(readFile(destination), kNew);
    EXPECT_EQ(modeOf(destination), 0600u);
    EXPECT_EQ(mutation->path, destination);
    EXPECT_EQ(mutation->name, "hush-warden.plugin.zsh");
    EXPECT_FALSE(mutation->previous.has_value());
    // The fingerprint was read back after the rename and nothing touches the file after that, so a
    // snapshot taken now must match it.
    EXPECT_TRUE(mutation->installed == plan()->fingerprint);
    EXPECT_EQ(steps, (std::vector<InstallStep>{{InstallStep::Kind::beforeAtomicCommit, "zsh-plugin"}}));
    expectOnlyEntries({"hush-warden.plugin.zsh"});
}

TEST_F(AtomicCommit, ReplacesThePlannedFileAndLeavesNoTemporary) {
    writeFile(destination, kOld, 0600);
    const std::optional<FileSnapshot> previous = plan();
    const std::optional<FileMutation> mutation = commit(previous);
    ASSERT_TRUE(mutation.has_value());
    EXPECT_EQ(readFile(destination), kNew);
    EXPECT_TRUE(FileFingerprintPolicy::same(mutation->previous, previous));
    expectOnlyEntries({"hush-warden.plugin.zsh"});
}

TEST_F(AtomicCommit, IdenticalFileIsLeftAlone) {
    writeFile(destination, kNew, 0600);
    const std::optional<FileSnapshot> previous = plan();
    EXPECT_FALSE(commit(previous).has_value());
    // The early return for equal bytes and permissions comes before the hook, so no step is
    // recorded.
    EXPECT_TRUE(steps.empty());
    EXPECT_TRUE(FileFingerprintPolicy::same(plan(), previous));
}

// Permissions count as part of the content check: 0755 on disk against the wanted 0700 leads to a
// full exchange although the bytes agree.
TEST_F(AtomicCommit, SameBytesWithOtherPermissionsAreCommittedAnew) {
    writeFile(destination, kNew, 0755);
    ASSERT_TRUE(commit(plan(), 0700).has_value());
    EXPECT_EQ(modeOf(destination), 0700u);
    expectOnlyEntries({"hush-warden.plugin.zsh"});
}

// The destination is no longer the planned file: a refusal, and the other file stays.
struct ChangeCase {
    const char* label;
    bool planned;        // a file stood at the destination while planning
    bool duringCommit;   // changed at the last hook before the rename, not before the commit
    const char* change;  // what another process leaves at the destination
};

class DestinationChanged : public AtomicCommit, public ::testing::WithParamInterface<ChangeCase> {};

// The point of refusal depends on the case. A file planted before the commit fails the first
// comparison with the plan, before any temporary exists. One planted in the hook comes after both
// comparisons: with nothing planned, the exclusive rename fails with EEXIST; with a planned file,
// the exchange succeeds, the snapshot under the temporary name does not match, and a second
// exchange puts their file back.
TEST_P(DestinationChanged, IsRefusedAndKept) {
    const ChangeCase& c = GetParam();
    if (c.planned) writeFile(destination, kOld, 0600);
    const std::optional<FileSnapshot> previous = plan();
    const auto plantTheirs = [&] {
        // Written under another name and renamed over the destination, so it is a different file
        // even when the bytes are equal; writing in place could keep the old identity. The rename
        // also uses up "theirs", so it does not show in the final listing.
        writeFile(folderPath + "/theirs", c.change, 0600);
        ASSERT_EQ(::rename((folderPath + "/theirs").c_str(), destination.c_str()), 0);
    };
    if (c.duringCommit) {
        hook = [&](const InstallStep&) { plantTheirs(); };
    } else {
        plantTheirs();
    }
    try {
        (void)commit(previous);
        ADD_FAILURE() << "the commit went ahead";
    } catch (const ShellIntegrationError& error) {
        EXPECT_EQ(error, ShellIntegrationError(Code::fileChanged, destination));
    }
    EXPECT_EQ(readFile(destination), c.change);
    expectOnlyEntries({"hush-warden.plugin.zsh"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DestinationChanged,
    ::testing::Values(
        // The exclusive rename refuses a name that was taken after planning.
        ChangeCase{"CreatedBeforeTheExclusiveRename", false, true, "their plugin\n"},
        ChangeCase{"CreatedBeforeTheCommit", false, false, "their plugin\n"},
        ChangeCase{"ReplacedBeforeTheCommit", true, false, "their plugin\n"},
        // Swapped in after the last look: the exchange brings it out, it is not the planned
        // file, and the exchange back restores it.
        ChangeCase{"ReplacedBeforeTheExchange", true, true, "their plugin\n"},
        // Same bytes, another file: identity counts, not only content.
        ChangeCase{"ReplacedByACopyBeforeTheExchange", true, true, "old plugin\n"}),
    hushwarden::testing::byLabel);

// The hook runs when the temporary is written and synced but not yet renamed, so the exception
// unwinds through TemporaryRemoval, which deletes it.
TEST_F(AtomicCommit, AFailingHookLeavesTheDestinationAndRemovesTheTemporary) {
    writeFile(destination, kOld, 0600);
    const std::optional<FileSnapshot> previous = plan();
    hook = [](const InstallStep&) { throw std::runtime_error("stop"); };
    EXPECT_THROW((void)commit(previous), std::runtime_error);
    EXPECT_EQ(readFile(destination), kOld);
    EXPECT_TRUE(FileFingerprintPolicy::same(plan(), previous));
    expectOnlyEntries({"hush-warden.plugin.zsh"});
}

// A step after the rename fails: the destination is put back as it was.
struct UndoCase {
    const char* label;
    bool planned;
    Call::Kind failing;
};

class FailureAfterTheRename : public AtomicCommit, public ::testing::WithParamInterface<UndoCase> {};

// The undo has two forms. With nothing planned, the new file is moved aside, compared with the
// fingerprint taken before the rename, and unlinked. With a planned file, an exchange back
// restores it and TemporaryRemoval then deletes the new one.
TEST_P(FailureAfterTheRename, IsUndone) {
    const UndoCase& c = GetParam();
    if (c.planned) writeFile(destination, kOld, 0600);
    const std::optional<FileSnapshot> previous = plan();
    hushwarden::testing::ScriptedFolderOperations operations;
    // In the remove case the failure must hit one call only: after the exchange back,
    // TemporaryRemoval calls remove again, and that call has to succeed for the folder to end with
    // a single entry.
    operations.fail(c.failing, "", EIO);
    try {
        (void)commit(previous, 0600, operations);
        ADD_FAILURE() << "the failure was not reported";
    } catch (const std::system_error& error) {
        // Seeing EIO also shows that the undo went through, since a failed undo would report
        // rollbackFailed in its place.
        EXPECT_EQ(error.code().value(), EIO);
    }
    if (c.planned) {
        EXPECT_EQ(readFile(destination), kOld);
        const std::optional<FileSnapshot> now = plan();
        ASSERT_TRUE(now.has_value());
        // The old file was moved out and back, so it has to be the same file, not just one with
        // the same bytes.
        EXPECT_TRUE(FileFingerprintPolicy::sameIdentityAndContent(now->fingerprint, previous->fingerprint));
        expectOnlyEntries({"hush-warden.plugin.zsh"});
    } else {
        expectOnlyEntries({});
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FailureAfterTheRename,
                         ::testing::Values(UndoCase{"FolderSyncAfterCreating", false, Call::Kind::syncFolder},
                                           UndoCase{"FolderSyncAfterExchanging", true, Call::Kind::syncFolder},
                                           UndoCase{"RemovingTheReplacedFile", true, Call::Kind::remove}),
                         hushwarden::testing::byLabel);

TEST_F(AtomicCommit, AFailedExchangeBackIsRollbackFailedAndKeepsTheOldFile) {
    writeFile(destination, kOld, 0600);
    const std::optional<FileSnapshot> previous = plan();
    hushwarden::testing::ScriptedFolderOperations operations;
    // Create, set permissions, write, sync, exchange: then the folder's sync fails, and so
    // does the exchange that would undo the first.
    operations.failCall(6, EIO);
    // Counting starts at 1 and the exchange is call 5; snapshots do not go through these
    // operations, so the folder sync is call 6 and the exchange back call 7.
    operations.failCall(7, EIO);
    try {
        (void)commit(previous, 0600, operations);
        ADD_FAILURE() << "the failure was not reported";
    } catch (const ShellIntegrationError& error) {
        EXPECT_EQ(error, ShellIntegrationError(Code::rollbackFailed));
    }
    // The replaced file survives under the temporary name; nothing is deleted.
    EXPECT_EQ(readFile(destination), kNew);
    std::vector<std::string> entries = entriesOf(folderPath);
    ASSERT_EQ(entries.size(), 2u);
    // The temporary name holds a random UUID, so the kept file is found as the entry that is not
    // the destination.
    const std::string kept = entries[0] == "hush-warden.plugin.zsh" ? entries[1] : entries[0];
    EXPECT_EQ(readFile(folderPath + "/" + kept), kOld);
}

TEST_F(AtomicCommit, RemovalOfAnInstalledFileTakesOnlyThatFile) {
    ASSERT_TRUE(commit(std::nullopt).has_value());
    const FileIdentity installed = plan()->fingerprint;
    const auto handle = files.openOwnedDirectory(folderPath, true);
    AtomicFileCommitter committer(files);

    // Another file now stands at the name: it is moved back and kept.
    writeFile(folderPath + "/theirs", kNew, 0600);
    ASSERT_EQ(::rename((folderPath + "/theirs").c_str(), destination.c_str()), 0);
    // The bytes equal the installed ones, so identity alone decides here.
    EXPECT_EQ(hushwarden::testing::requireThrownCode<ShellIntegrationError>([&] {
                  committer.removeInstalledFileIfUnchanged(destination, *handle, "hush-warden.plugin.zsh", installed,
                                                           kCap);
              }),
              Code::rollbackFailed);
    EXPECT_EQ(readFile(destination), kNew);
    expectOnlyEntries({"hush-warden.plugin.zsh"});

    // An unsafe file there is not judged ours: it too goes back.
    ASSERT_EQ(::chmod(destination.c_str(), 0666), 0);
    // This time the snapshot itself throws, and its own code comes through after the file is
    // renamed back.
    EXPECT_EQ(hushwarden::testing::requireThrownCode<ShellIntegrationError>([&] {
                  committer.removeInstalledFileIfUnchanged(destination, *handle, "hush-warden.plugin.zsh", installed,
                                                           kCap);
              }),
              Code::unsafeFile);
    expectOnlyEntries({"hush-warden.plugin.zsh"});

    // The file it installed goes.
    ASSERT_EQ(::chmod(destination.c_str(), 0600), 0);
    // Taken afresh because the planted file still stands at the name, and the earlier fingerprint
    // would be refused again.
    const FileIdentity current = plan()->fingerprint;
    committer.removeInstalledFileIfUnchanged(destination, *handle, "hush-warden.plugin.zsh", current, kCap);
    expectOnlyEntries({});
}

}  // namespace
}  // namespace hushwarden::installer
