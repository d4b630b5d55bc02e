/*
 * Runs InstallationFiles against real files and folders under a temporary home and checks what it
 * accepts, refuses and records. One table plants a file and reads it both by path and through an
 * opened folder handle; another plants a folder layout and wants the same verdict from the check
 * and from the opening. A third has a second thread keep changing a file while it is read. The
 * remaining tests cover fingerprint comparison, creation journals, handle revalidation, descriptor
 * snapshots, bundled files and new files. Expected refusals are typed errors, usually built with
 * the path that has to be blamed.
 */
#include "app/installer/InstallationFiles.h"

#include <atomic>
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/installer/ShellIntegrationError.h"
#include "platform/base/UniqueFd.h"
#include "platform/crypto/Sha256.h"
#include "tests/testkit/Attacks.h"
#include "tests/testkit/Bytes.h"
#include "tests/testkit/Errors.h"
#include "tests/testkit/TempHome.h"

namespace hushwarden::installer {
namespace {

using Code = ShellIntegrationError::Code;
using hushwarden::testing::makeDirectory;
using hushwarden::testing::writeFile;

// Byte limit for the small reads. The boundary rows are derived from it: 64 bytes must be read, 65
// must be refused.
constexpr std::size_t kCap = 64;

// What a read of one file must come to.
enum class Outcome { absent, read, unsafeFile };

// plant receives the path that will be read and the folder around it, so a row can put a link
// target or a second name beside the file.
struct FileCase {
    const char* label;
    std::function<void(const std::string& path, const std::string& folder)> plant;
    Outcome outcome;
};

// Both readers, by path and by name in an opened folder, follow the same trust rule.
enum class Reader { byPath, inFolder };

// home is declared before files because members are built in declaration order and files takes its
// path from home. Each row gets a fresh pair, so nothing planted by one row reaches another.
class TrustedFileRule : public ::testing::TestWithParam<std::tuple<FileCase, Reader>> {
protected:
    hushwarden::testing::TempHome home;
    InstallationFiles files{home.path()};
};

// Plants the row's file, then runs the chosen reader once and compares the result with the row's
// outcome. The read is wrapped in a lambda so that it happens inside the branch that knows whether
// a throw is expected.
TEST_P(TrustedFileRule, Decides) {
    const auto& [c, reader] = GetParam();
    const std::string folder = home / ".config";
    // Private mode, so that opening the folder below succeeds and only the planted file can decide
    // the outcome.
    makeDirectory(folder, 0700);
    const std::string path = folder + "/file";
    // A failed ASSERT inside plant only leaves that lambda. This wrapper ends the test as well, so
    // a file that was never planted is not read.
    ASSERT_NO_FATAL_FAILURE(c.plant(path, folder));
    // The init capture makes an ordinary copy of the structured binding, since capturing such a
    // binding directly is not accepted by every language mode.
    const auto read = [&, reader = reader] {
        if (reader == Reader::byPath) return InstallationFiles::readSnapshot(path, kCap);
        const auto handle = files.openOwnedDirectory(folder, true);
        // The file is named relative to the handle, while the full path goes along and is the one
        // expected in the error. Both readers therefore have to report a refusal alike.
        return InstallationFiles::snapshotFile(*handle, "file", path, kCap);
    };
    switch (c.outcome) {
    case Outcome::absent:
        EXPECT_FALSE(read().has_value());
        break;
    case Outcome::read: {
        const std::optional<FileSnapshot> snapshot = read();
        ASSERT_TRUE(snapshot.has_value());
        // The digest is optional, and an empty optional never equals a value, so a snapshot
        // without a digest fails here too.
        EXPECT_EQ(snapshot->fingerprint.contentDigest, Sha256::hash(snapshot->data));
        // The status and the bytes must describe the same state of the file: 0 for the empty row,
        // 64 for the row at the cap.
        EXPECT_EQ(snapshot->status.st_size, static_cast<off_t>(snapshot->data.size()));
        break;
    }
    case Outcome::unsafeFile:
        try {
            (void)read();
            ADD_FAILURE() << "read was accepted";
        } catch (const ShellIntegrationError& error) {
            EXPECT_EQ(error, ShellIntegrationError(Code::unsafeFile, path));
        }
        break;
    }
}

// 14 bytes, well below kCap, so a row that plants this text can only be refused for its mode,
// links or ACL, not for its size.
const std::string kText = "source plugin\n";

// Combine crosses the 13 rows with the two readers, which makes 26 tests.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrustedFileRule,
    ::testing::Combine(
        ::testing::Values(
            FileCase{"Absent", [](auto&, auto&) {}, Outcome::absent},
            FileCase{"Mode0644", [](auto& p, auto&) { writeFile(p, kText, 0644); }, Outcome::read},
            FileCase{"Mode0640", [](auto& p, auto&) { writeFile(p, kText, 0640); }, Outcome::read},
            FileCase{"Empty", [](auto& p, auto&) { writeFile(p, "", 0600); }, Outcome::read},
            FileCase{"ExactlyTheCap", [](auto& p, auto&) { writeFile(p, std::string(kCap, 'x'), 0600); },
                     Outcome::read},
            FileCase{"OneByteOverTheCap", [](auto& p, auto&) { writeFile(p, std::string(kCap + 1, 'x'), 0600); },
                     Outcome::unsafeFile},
            FileCase{"GroupWritable0664", [](auto& p, auto&) { writeFile(p, kText, 0664); }, Outcome::unsafeFile},
            FileCase{"OtherWritable0646", [](auto& p, auto&) { writeFile(p, kText, 0646); }, Outcome::unsafeFile},
            FileCase{"SymlinkToATrustedFile",
                     [](auto& p, auto& f) {
                         // The target is a plain 0600 file that would be read under its own name,
                         // so the link alone causes the refusal.
                         writeFile(f + "/real", kText, 0600);
                         hushwarden::testing::plantSymlink(f + "/real", p);
                     },
                     Outcome::unsafeFile},
            FileCase{"HardLinked",
                     [](auto& p, auto& f) {
                         // Mode and content are acceptable; what differs from a readable file is
                         // the link count of 2 after the second name is added.
                         writeFile(p, kText, 0600);
                         hushwarden::testing::plantHardLink(p, f + "/second");
                     },
                     Outcome::unsafeFile},
            // The mask hides the entry from the mode bits: only the ACL check sees it.
            FileCase{"Acl",
                     [](auto& p, auto&) {
                         // On a file with an ACL the group bits of the mode show the mask. With
                         // m::--- they stay zero, so the mode still reads 0600.
                         writeFile(p, kText, 0600);
                         hushwarden::testing::plantAcl(p, "u:65534:r,m::---");
                     },
                     Outcome::unsafeFile},
            FileCase{"Folder", [](auto& p, auto&) { makeDirectory(p, 0700); }, Outcome::unsafeFile},
            // Must be refused, not waited on for a writer.
            FileCase{"Fifo", [](auto& p, auto&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, Outcome::unsafeFile}),
        ::testing::Values(Reader::byPath, Reader::inFolder)),
    [](const auto& row) {
        // Label and reader together keep the test names unique, for example Mode0644_ByPath and
        // Mode0644_InFolder.
        return std::string(std::get<0>(row.param).label) +
               (std::get<1>(row.param) == Reader::byPath ? "_ByPath" : "_InFolder");
    });

// Changes one property at a time and compares each snapshot with the one before it, which shows
// how strict each comparison is: same also minds the times, sameIdentityAndContent ignores them,
// and holdsContent compares bytes and mode with expected values.
TEST(FileFingerprintRules, SeparateTimesIdentityAndContent) {
    hushwarden::testing::TempHome home;
    const std::string path = home / "file";
    writeFile(path, kText, 0600);
    const FileSnapshot original = *InstallationFiles::readSnapshot(path, kCap);

    // Only the modification time: not the same record, still the same file and content.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
    // UTIME_OMIT leaves the access time as it is, and the second entry sets the modification time
    // to 12345 seconds after the epoch, far from that of a file just written.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    const FileSnapshot touched = *InstallationFiles::readSnapshot(path, kCap);
    EXPECT_FALSE(FileFingerprintPolicy::same(original, touched));
    EXPECT_TRUE(FileFingerprintPolicy::sameIdentityAndContent(original.fingerprint, touched.fingerprint));
    EXPECT_TRUE(FileFingerprintPolicy::holdsContent(touched, hushwarden::testing::bytesOf(kText), 0600));

    // Only the permission bits: every rule notices.
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    const FileSnapshot chmodded = *InstallationFiles::readSnapshot(path, kCap);
    EXPECT_FALSE(FileFingerprintPolicy::same(touched, chmodded));
    EXPECT_FALSE(FileFingerprintPolicy::sameIdentityAndContent(touched.fingerprint, chmodded.fingerprint));
    // The bytes still match; the call fails because it expects 0600 and the file now has 0640.
    EXPECT_FALSE(FileFingerprintPolicy::holdsContent(chmodded, hushwarden::testing::bytesOf(kText), 0600));

    // Only the digest.
    FileIdentity otherDigest = chmodded.fingerprint;
    (*otherDigest.contentDigest)[0] ^= 1;
    // The copy differs from the original in one flipped bit of the digest's first byte. Every
    // other field is equal, so the digest has to take part in both comparisons.
    EXPECT_FALSE(otherDigest == chmodded.fingerprint);
    EXPECT_FALSE(FileFingerprintPolicy::sameIdentityAndContent(otherDigest, chmodded.fingerprint));

    // Replaced by a rename over it: another inode.
    writeFile(home / "other", kText, 0640);
    // The other file has the same text and the same 0640 mode, so neither can tell them apart.
    // Both files exist until the rename, so their inode numbers cannot coincide.
    ASSERT_EQ(::rename((home / "other").c_str(), path.c_str()), 0);
    const FileSnapshot replaced = *InstallationFiles::readSnapshot(path, kCap);
    EXPECT_FALSE(FileFingerprintPolicy::sameIdentityAndContent(chmodded.fingerprint, replaced.fingerprint));

    // No file before and none after counts as unchanged, while a file that appears in between
    // counts as a change.
    EXPECT_TRUE(FileFingerprintPolicy::same(std::nullopt, std::nullopt));
    EXPECT_FALSE(FileFingerprintPolicy::same(std::nullopt, replaced));
}

// Another process keeps changing the file while it is read: every read either fails with
// fileChanged or returns bytes that match their own fingerprint, and the change is seen.
struct RaceCase {
    const char* label;
    // One change of the file at path; called in a loop on another thread.
    std::function<void(const std::string& path, const std::string& spare, unsigned round)> change;
};

class ChangedWhileRead : public ::testing::TestWithParam<RaceCase> {};

// Reads up to 5000 times and stops at the first fileChanged. A read that succeeds must be
// consistent in itself, and a run in which no change was ever noticed fails at the end.
TEST_P(ChangedWhileRead, IsNoticed) {
    hushwarden::testing::TempHome home;
    const std::string path = home / "file";
    // Beside the file and so on the same file system, which lets rename replace the file in one
    // step.
    const std::string spare = home / "spare";
    // 1048576 bytes, so that a read lasts long enough for the other thread to change the file in
    // the middle of it.
    const std::string big(1 << 20, 'a');
    writeFile(path, big, 0600);
    std::atomic<bool> stop{false};
    std::thread other([&] {
        // The round number lets a case alternate between two changes by parity. The flag is atomic
        // because both threads use it.
        for (unsigned round = 0; !stop.load(); ++round) GetParam().change(path, spare, round);
    });
    bool noticed = false;
    for (int attempt = 0; attempt < 5000 && !noticed; ++attempt) {
        try {
            // The cap of 4 MiB is far above the largest size the changes produce, 1 MiB plus one
            // byte, so a refusal cannot come from the size.
            const std::optional<FileSnapshot> snapshot = InstallationFiles::readSnapshot(path, 4 << 20);
            ASSERT_TRUE(snapshot.has_value());
            EXPECT_EQ(snapshot->fingerprint.contentDigest, Sha256::hash(snapshot->data));
            // The fingerprint and the status must come from the same file; a swap between taking
            // the two would show up as different inodes.
            EXPECT_EQ(snapshot->fingerprint.inode, snapshot->status.st_ino);
        } catch (const ShellIntegrationError& error) {
            EXPECT_EQ(error, ShellIntegrationError(Code::fileChanged, path));
            noticed = true;
        }
    }
    // The flag has to be set before the join, or the loop in the other thread would never end. The
    // join comes before the locals that the thread uses by reference go away.
    stop = true;
    other.join();
    EXPECT_TRUE(noticed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ChangedWhileRead,
    ::testing::Values(
        // Grows by one byte and shrinks back, in place.
        RaceCase{"AppendedAndTruncated",
                 [](const std::string& path, const std::string&, unsigned round) {
                     // Even rounds write one byte at offset 1048576, which makes the file 1048577
                     // bytes long, and odd rounds cut it back to 1048576. The first 1048576 bytes
                     // never change, so comparing those alone would miss it.
                     const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
                     if (!fd.valid()) return;
                     // A failed change only means this round races nothing; the reader
                     // thread's verdicts are what the test checks.
                     [[maybe_unused]] const bool changed = round % 2 == 0
                                                               ? ::pwrite(fd.get(), "b", 1, 1 << 20) == 1
                                                               : ::ftruncate(fd.get(), 1 << 20) == 0;
                 }},
        // Moved away by a rename and replaced by another file of the same size.
        RaceCase{"ReplacedByRename",
                 [](const std::string& path, const std::string& spare, unsigned round) {
                     // The letter alternates, so each new file differs from the last in content
                     // and inode but not in size. Writing the spare first and renaming it keeps a
                     // complete file under the path at all times, which is why a read never finds
                     // it absent.
                     writeFile(spare, std::string(1 << 20, round % 2 == 0 ? 'b' : 'c'), 0600);
                     (void)::rename(spare.c_str(), path.c_str());
                 }}),
    hushwarden::testing::byLabel);


// The folder rules, with the check, the creation and the opening side by side: each row
// plants a home layout and names the folder the installer would need.
struct ChainCase {
    const char* label;
    std::function<void(const std::string& home)> plant;
    const char* target;          // relative to the home; "" for the home itself
    // Passed to both the check and the opening. In the rows below a last folder with 0755 passes
    // when this is false and is refused when it is true.
    bool finalPrivate;
    const char* refusedFolder;   // relative to the home ("" the home itself); nullptr: accepted
    // Only the rows with symbolic links override this default.
    Code refusedAs = Code::unsafeDirectory;
};

class FolderChainRule : public ::testing::TestWithParam<ChainCase> {
protected:
    hushwarden::testing::TempHome home;
    InstallationFiles files{home.path()};
};

// An accepted row has to pass the check and then the opening. A refused row has to fail in both,
// and the check must also blame the folder the row names.
TEST_P(FolderChainRule, CheckAndOpenAgree) {
    const ChainCase& c = GetParam();
    ASSERT_NO_FATAL_FAILURE(c.plant(home.path()));
    const std::string target = std::string(c.target) == "" ? home.path() : home / c.target;
    const auto check = [&] { files.checkDirectoryChain(target, c.finalPrivate); };
    const auto open = [&] { (void)files.openOwnedDirectory(target, c.finalPrivate); };
    if (c.refusedFolder == nullptr) {
        EXPECT_NO_THROW(check());
        EXPECT_NO_THROW(open());
        return;
    }
    const std::string refused = std::string(c.refusedFolder) == "" ? home.path() : home / c.refusedFolder;
    try {
        check();
        ADD_FAILURE() << "the check accepted it";
    } catch (const ShellIntegrationError& error) {
        EXPECT_EQ(error, ShellIntegrationError(c.refusedAs, refused));
    }
    // For the opening only the code is compared, so this test does not fix which path its error
    // carries.
    EXPECT_EQ(hushwarden::testing::requireThrownCode<ShellIntegrationError>(open), c.refusedAs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FolderChainRule,
    ::testing::Values(
        ChainCase{"Home0755", [](auto& h) { ::chmod(h.c_str(), 0755); }, "", false, nullptr},
        ChainCase{"Home0775", [](auto& h) { ::chmod(h.c_str(), 0775); }, ".local", false, ""},
        ChainCase{"IntermediateAndCommandFolder0755",
                  [](auto& h) {
                      ::chmod((h + "/.local").c_str(), 0755);
                      // 0755 gives others no write access, which is enough for a last folder that
                      // need not be private.
                      makeDirectory(h + "/.local/bin", 0755);
                  },
                  ".local/bin", false, nullptr},
        ChainCase{"PluginFolder0755MustBePrivate",
                  [](auto& h) {
                      makeDirectory(h + "/.config", 0700);
                      // The same 0755 as in the row above is refused here because this target must
                      // be private. The middle folder is 0700, so the blame falls on the last one.
                      makeDirectory(h + "/.config/hush-warden", 0755);
                  },
                  ".config/hush-warden", true, ".config/hush-warden"},
        ChainCase{"GroupWritableMiddle",
                  [](auto& h) {
                      // The target itself is 0700, but a group-writable folder above it is enough
                      // to refuse the chain, and the error names that upper folder.
                      makeDirectory(h + "/.config", 0770);
                      makeDirectory(h + "/.config/hush-warden", 0700);
                  },
                  ".config/hush-warden", true, ".config"},
        // The user's own link: said as a link the installer does not follow, not as a folder
        // others own.
        ChainCase{"SymlinkToATrustedFolder",
                  [](auto& h) {
                      makeDirectory(h + "/real", 0700);
                      hushwarden::testing::plantSymlink(h + "/real", h + "/.config");
                  },
                  ".config", true, ".config", Code::folderLinkNotFollowed},
        ChainCase{"SymlinkAboveTheTarget",
                  [](auto& h) {
                      // The folder behind the link and its zsh folder both exist and are private,
                      // so the path would resolve. The error names the link and not the target
                      // below it.
                      makeDirectory(h + "/real", 0700);
                      makeDirectory(h + "/real/zsh", 0700);
                      hushwarden::testing::plantSymlink(h + "/real", h + "/.config");
                  },
                  ".config/zsh", false, ".config", Code::folderLinkNotFollowed}),
    hushwarden::testing::byLabel);

// Rows whose refusal the row table cannot express.
TEST(FolderChain, OutsideTheHomeAndUnreadableFolders) {
    hushwarden::testing::TempHome home;
    InstallationFiles files(home.path());
    // Shares the home's whole path as a string prefix: for a home /a/b this is /a/bx. A prefix
    // comparison that ignores the separator would take it for a folder inside the home.
    const std::string sibling = home.path() + "x";
    EXPECT_EQ(hushwarden::testing::requireThrownCode<ShellIntegrationError>(
                  [&] { files.checkDirectoryChain(sibling, false); }),
              Code::unsafeDirectory);
    EXPECT_EQ(hushwarden::testing::requireThrownCode<ShellIntegrationError>(
                  [&] { (void)files.openOwnedDirectory(sibling, false); }),
              Code::unsafeDirectory);

    // 0300 grants the owner write and search but not read. The check accepts the folder and the
    // opening refuses it, so passing the check does not promise a handle.
    makeDirectory(home / ".config", 0300);
    EXPECT_NO_THROW(files.checkDirectoryChain(home / ".config", true));
    EXPECT_EQ(hushwarden::testing::requireThrownCode<ShellIntegrationError>(
                  [&] { (void)files.openOwnedDirectory(home / ".config", true); }),
              Code::unsafeDirectory);

    // Linux ACLs only grant: any list on a folder refuses it as a handle.
    makeDirectory(home / ".cache", 0700);
    // The empty mask keeps the mode at 0700, so the refusal has to come from the list and not from
    // the mode bits.
    hushwarden::testing::plantAcl(home / ".cache", "u:65534:rx,m::---");
    EXPECT_EQ(hushwarden::testing::requireThrownCode<ShellIntegrationError>(
                  [&] { (void)files.openOwnedDirectory(home / ".cache", true); }),
              Code::unsafeDirectory);
}

TEST(FolderChain, AHomeOfAnotherUserStopsEveryOperation) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving the home to another user needs root";
    hushwarden::testing::TempHome home;
    InstallationFiles files(home.path());
    ASSERT_EQ(::chown(home.path().c_str(), 65534, 65534), 0);
    std::vector<DirectoryCreation> journal;
    const std::function<void()> operations[] = {
        [&] { files.checkDirectoryChain(home / ".config", false); },
        [&] { files.createDirectoryChain(home / ".config", false, journal); },
        [&] { (void)files.openOwnedDirectory(home / ".config", false); },
    };
    for (const auto& operation : operations) {
        try {
            operation();
            ADD_FAILURE() << "a foreign home was accepted";
        } catch (const ShellIntegrationError& error) {
            EXPECT_EQ(error, ShellIntegrationError(Code::unsafeDirectory, home.path()));
        }
    }
    // The creation was refused at the home, before it had made or recorded anything.
    EXPECT_TRUE(journal.empty());
    ASSERT_EQ(::chown(home.path().c_str(), ::getuid(), ::getgid()), 0);
}

// Starts with three missing levels and expects one journal entry for each, outermost first.
TEST(FolderChain, CreationJournalsEveryFolderItMakes) {
    hushwarden::testing::TempHome home;
    InstallationFiles files(home.path());
    const std::string target = home / ".config/hush-warden/completions";
    // A missing middle folder ends the check without looking further.
    EXPECT_NO_THROW(files.checkDirectoryChain(target, true));

    std::vector<DirectoryCreation> journal;
    files.createDirectoryChain(target, true, journal);
    ASSERT_EQ(journal.size(), 3u);
    const char* made[] = {".config", ".config/hush-warden", ".config/hush-warden/completions"};
    // Each entry is compared with the device and inode on disk, so the journal identifies the
    // folder that was made and not just its path.
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string path = home / made[i];
        EXPECT_EQ(journal[i].path, path);
        struct stat status {};
        ASSERT_EQ(::lstat(path.c_str(), &status), 0);
        EXPECT_EQ(journal[i].device, status.st_dev);
        EXPECT_EQ(journal[i].inode, status.st_ino);
        // The mask 07777 includes the setuid, setgid and sticky bits, so none of them may be set.
        // The middle folders are as private as the last one.
        EXPECT_EQ(status.st_mode & 07777, 0700u);
    }
    // Nothing left to make: nothing journaled.
    files.createDirectoryChain(target, true, journal);
    // Still the three entries of the first call: a later call neither clears the journal nor adds
    // folders that were already there.
    EXPECT_EQ(journal.size(), 3u);
}

// With a mask of 0277 a folder asked for as 0700 comes out as 0500.
TEST(FolderChain, CreationJournalsAFolderItThenRefuses) {
    hushwarden::testing::TempHome home;
    InstallationFiles files(home.path());
    // A creation mask that takes the owner's write bit: the new folder is made, recorded,
    // then refused, and the record stays for the rollback.
    const mode_t saved = ::umask(0277);
    std::vector<DirectoryCreation> journal;
    // The code is collected first and judged only after the mask is restored. The mask belongs to
    // the whole process, so a check that ended the test earlier would leave it set for later
    // tests.
    const auto code = hushwarden::testing::thrownCode<ShellIntegrationError>(
        [&] { files.createDirectoryChain(home / ".config/hush-warden", true, journal); });
    ::umask(saved);
    EXPECT_EQ(code, Code::unsafeDirectory);
    // One entry only: the creation stopped at .config and never went on to the folder below it.
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].path, home / ".config");
}

TEST(FolderHandle, RevalidationNoticesAFolderSwappedUnderItsPath) {
    hushwarden::testing::TempHome home;
    InstallationFiles files(home.path());
    makeDirectory(home / ".config", 0700);
    makeDirectory(home / ".config/hush-warden", 0700);
    const auto handle = files.openOwnedDirectory(home / ".config/hush-warden", true);
    EXPECT_NO_THROW(files.revalidateDirectory(*handle));

    // The handle keeps referring to the renamed folder. The new one at the old path has the same
    // owner and mode, so only its identity can give it away.
    ASSERT_EQ(::rename((home / ".config/hush-warden").c_str(), (home / ".config/moved").c_str()), 0);
    makeDirectory(home / ".config/hush-warden", 0700);
    try {
        files.revalidateDirectory(*handle);
        ADD_FAILURE() << "a swapped folder was accepted";
    } catch (const ShellIntegrationError& error) {
        // The code is fileChanged and not unsafeDirectory, because the new folder would be
        // acceptable if judged by itself.
        EXPECT_EQ(error, ShellIntegrationError(Code::fileChanged, home / ".config/hush-warden"));
    }
}

TEST(StatusOfAPath, AbsentIsNoAnswerAndOtherFailuresAreTheSystemError) {
    hushwarden::testing::TempHome home;
    // An empty result stands for a missing file and does not throw.
    EXPECT_FALSE(InstallationFiles::lstatIfPresent(home / "missing").has_value());
    writeFile(home / "file", kText, 0600);
    // A file used as a folder: ENOTDIR, not "absent".
    EXPECT_THROW((void)InstallationFiles::lstatIfPresent(home / "file/below"), std::system_error);
    hushwarden::testing::plantSymlink(home / "file", home / "link");
    // The status is that of the link and not of the file it points to; following it would report a
    // regular file.
    const std::optional<struct stat> link = InstallationFiles::lstatIfPresent(home / "link");
    ASSERT_TRUE(link.has_value());
    EXPECT_TRUE(S_ISLNK(link->st_mode));
}

TEST(OpenFileSnapshot, JudgesTheDescriptorAndLeavesItsOffset) {
    hushwarden::testing::TempHome home;
    const std::string path = home / ".zshrc";
    writeFile(path, kText, 0644);
    const UniqueFd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    // Offset 3 lies inside the 14 bytes. The snapshot must still return the whole text from its
    // start, and the offset must read 3 afterwards.
    ASSERT_EQ(::lseek(fd.get(), 3, SEEK_SET), 3);
    const FileSnapshot snapshot = InstallationFiles::snapshotOpenFile(fd, path);
    EXPECT_EQ(hushwarden::testing::textOf(snapshot.data), kText);
    EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 3);

    // The same descriptor is judged afresh on each call, so a file that was accepted once is
    // refused as soon as its group may write to it.
    ASSERT_EQ(::fchmod(fd.get(), 0664), 0);
    try {
        (void)InstallationFiles::snapshotOpenFile(fd, path);
        ADD_FAILURE() << "a group-writable startup file was accepted";
    } catch (const ShellIntegrationError& error) {
        EXPECT_EQ(error, ShellIntegrationError(Code::unsafeFile, path));
    }
}

TEST(BundledFile, IsReadWhoeverOwnsItButNeverThroughALink) {
    hushwarden::testing::TempHome home;
    const std::string source = home / "hush-warden.plugin.zsh";
    writeFile(source, kText, 0755);
    // An administrator's installation: another owner, readable by all.
    if (::geteuid() == 0) {
        // Changing the owner needs root. Without it the file stays with the current user and the
        // rest of the test still runs.
        ASSERT_EQ(::chown(source.c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(hushwarden::testing::textOf(InstallationFiles::readBundledFile(source, kCap)), kText);

    hushwarden::testing::plantSymlink(source, home / "link");
    try {
        (void)InstallationFiles::readBundledFile(home / "link", kCap);
        ADD_FAILURE() << "a link was followed";
    } catch (const ShellIntegrationError& error) {
        // A link has its own code here and the expected error carries no path, unlike the
        // unsafeFile that the snapshot readers give for a link.
        EXPECT_EQ(error, ShellIntegrationError(Code::invalidBundledResource));
    }
    // The cap is 13 for a file of 14 bytes, one byte too many.
    EXPECT_EQ(hushwarden::testing::requireThrownCode<ShellIntegrationError>(
                  [&] { (void)InstallationFiles::readBundledFile(source, kText.size() - 1); }),
              Code::unsafeFile);
}

TEST(NewFile, GetsExactlyItsBytesAndModeAndNeverReplacesAnything) {
    hushwarden::testing::TempHome home;
    const std::string path = home / "staged";
    // This mask would cut a requested 0755 down to 0700. The mode expected below is the full 0755,
    // so it must not depend on the caller's mask.
    const mode_t saved = ::umask(0077);
    InstallationFiles::writeNewFile(hushwarden::testing::bytesOf(kText), path, 0755);
    ::umask(saved);
    EXPECT_EQ(hushwarden::testing::readFile(path), kText);
    EXPECT_EQ(hushwarden::testing::modeOf(path), 0755u);

    try {
        InstallationFiles::writeNewFile(hushwarden::testing::bytesOf("other"), path, 0600);
        ADD_FAILURE() << "an existing file was replaced";
    } catch (const std::system_error& error) {
        // An existing file is reported as the plain system error EEXIST and not as a
        // ShellIntegrationError.
        EXPECT_EQ(error.code().value(), EEXIST);
    }
    EXPECT_EQ(hushwarden::testing::readFile(path), kText);

    // Not through a link either, even a dangling one.
    hushwarden::testing::plantSymlink(home / "target", home / "link");
    EXPECT_THROW(InstallationFiles::writeNewFile(hushwarden::testing::bytesOf(kText), home / "link", 0600),
                 std::system_error);
    // Had the link been followed, its missing target would now exist.
    EXPECT_FALSE(InstallationFiles::lstatIfPresent(home / "target").has_value());
}

}  // namespace
}  // namespace hushwarden::installer
