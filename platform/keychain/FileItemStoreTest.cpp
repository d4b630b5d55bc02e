/*
 * Runs a FileItemStore over a support root in a temporary folder and compares the statuses it
 * returns with what is then found on disk through plain system calls. The fixture builds the root
 * and the store, and its path helpers give the tests the on-disk name of a folder or item. Two
 * parameterised suites carry most of the cases: one damages a stored item or its folders and
 * expects refusal from the store's calls, the other changes something between two looks of a held
 * read and expects the second look to notice. The remaining tests cover the file layout, leftover
 * temporaries and the closing of descriptors. The damaging and changing steps need items added
 * first, since they work on real files.
 */
#include "platform/keychain/FileItemStore.h"

#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <thread>
#include <time.h>
#include <tuple>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/files/SafeFiles.h"
#include "platform/keychain/ItemStoreTestSupport.h"
#include "tests/testkit/Attacks.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using testing::bytesOf;
using testing::kWhenUnlocked;
using testing::TempDirectory;
using testing::textOf;
using ::testing::UnorderedElementsAre;

constexpr std::string_view kService = "com.hushwarden.Hushwarden.audit-keys";
// Far above the few bytes of data stored by these tests, so the cap never decides a result.
constexpr std::size_t kCap = 65536;

// Worked out here independently of the store, two digits a byte with the high half first: "e" is
// 0x65 and becomes "65". The tests use it to predict folder and file names.
std::string lowerHex(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        // The cast matters where char is signed: a byte of 0x80 or above would otherwise be
        // negative, and the shift would give a negative index into kHex.
        out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
        out.push_back(kHex[static_cast<unsigned char>(c) & 0x0f]);
    }
    return out;
}

using hushwarden::testing::entriesOf;

using hushwarden::testing::modeOf;

// Uses lstat so that a symbolic link counts as present even when its target is missing. Any
// failure of lstat, not just a missing name, reads as absent.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A support root in a temporary folder; items are looked at on disk by their paths.
class FileItemStoreTest : public ::testing::Test {
protected:
    // Calls a member function while the fixture is still being built, which works only because
    // supportRoot_ is declared before store_ and so already has its value.
    FileItemStoreTest() : store_(openSupportRoot()) {}

    // Each call opens a new descriptor on the same folder, so a test can run a second store beside
    // store_ or after it. The folder is created on the first call, before any item exists.
    UniqueFd openSupportRoot() const {
        return SafeFiles::openAbsoluteDirectory(supportRoot_, SafeFiles::MissingFolders::create);
    }
    std::string keychainPath() const { return supportRoot_ + "/" + std::string(FileItemStore::folderName); }
    std::string servicePath() const { return keychainPath() + "/" + lowerHex(kService); }
    std::string itemPath(std::string_view account) const { return servicePath() + "/" + lowerHex(account); }

    // The order of these three members is a rule: supportRoot_ is derived from temp_, and store_
    // is opened from supportRoot_. Destruction runs in reverse, so the store ends before the
    // temporary folder's object does.
    TempDirectory temp_;
    const std::string supportRoot_ = temp_ / "support";
    FileItemStore store_;
};

TEST_F(FileItemStoreTest, ItemsArePrivateFilesUnderHexNamesWithNothingLeftOver) {
    // Two adds, an update and a remove leave one live item, encryption-v1 with the data "3". The
    // listings and modes below are therefore judged after each kind of write has run.
    ASSERT_EQ(store_.add(kService, "encryption-v1", "e", kWhenUnlocked, bytesOf("1")), KeychainStatus::success);
    ASSERT_EQ(store_.add(kService, "signing-v1", "s", kWhenUnlocked, bytesOf("2")), KeychainStatus::success);
    ASSERT_EQ(store_.update(kService, "encryption-v1", "e", bytesOf("3")), KeychainStatus::success);
    ASSERT_EQ(store_.remove(kService, "signing-v1"), KeychainStatus::success);
    // Failed writes leave nothing behind either.
    ASSERT_EQ(store_.add(kService, "encryption-v1", "e", kWhenUnlocked, bytesOf("4")), KeychainStatus::duplicateItem);
    // An update does not create: head-v1 was never added, so the answer is itemNotFound, and the
    // listing of the service folder below would show a file made by mistake.
    ASSERT_EQ(store_.update(kService, "head-v1", "h", bytesOf("5")), KeychainStatus::itemNotFound);

    EXPECT_THAT(entriesOf(supportRoot_), UnorderedElementsAre("Keychain"));
    EXPECT_THAT(entriesOf(keychainPath()), UnorderedElementsAre(lowerHex(kService)));
    // Spelled out instead of computed with lowerHex, so an error shared by the helper and the
    // store would still show: 65 is "e", 6e is "n", and the final 7631 is "v1".
    EXPECT_THAT(entriesOf(servicePath()), UnorderedElementsAre("656e6372797074696f6e2d7631"));
    EXPECT_EQ(modeOf(keychainPath()), 0700U);
    EXPECT_EQ(modeOf(servicePath()), 0700U);
    EXPECT_EQ(modeOf(itemPath("encryption-v1")), 0600U);

    // What the store reports done is on disk: a fresh store over the same folder reads it.
    FileItemStore reopened(openSupportRoot());
    const ItemCopyResult read = reopened.copy(kService, "encryption-v1", kCap);
    ASSERT_EQ(read.status, KeychainStatus::success);
    EXPECT_EQ(textOf(read.item->data), "3");
}

// The byte layout is what existing users have on disk: it is pinned both ways.
TEST_F(FileItemStoreTest, ItemFilesKeepTheirDocumentedLayout) {
    // The pieces with zero bytes pass their length explicitly, because a std::string built from a
    // bare literal stops at the first zero. Here the lengths are 5 for "label" and 3 for "abc", so
    // the file is 8 + 2 + 1 + 1 + 4 + 8 + 5 + 3 = 32 bytes.
    const std::string file = std::string("HWKCITEM") + std::string("\x00\x01\x01\x00", 4) +
                             std::string("\x00\x00\x00\x05", 4) + std::string("\x00\x00\x00\x00\x00\x00\x00\x03", 8) +
                             "label" + "abc";
    ASSERT_EQ(store_.add(kService, "written", "label", kWhenUnlocked, bytesOf("abc")), KeychainStatus::success);
    EXPECT_EQ(testing::readFile(itemPath("written")), file);

    // Written without the store, so the reading side is tested against the bytes alone and not
    // against whatever add produces. The mode must be 0600, or the item would be refused before
    // its layout counted.
    testing::writeFile(itemPath("by-hand"), file, 0600);
    const ItemCopyResult read = store_.copy(kService, "by-hand", kCap);
    ASSERT_EQ(read.status, KeychainStatus::success);
    EXPECT_EQ(read.item->label, "label");
    EXPECT_EQ(read.item->accessibility, kWhenUnlocked);
    EXPECT_EQ(textOf(read.item->data), "abc");
}

// The two writing calls are included with the reads: update and remove on a missing folder must
// answer itemNotFound too, since only add may create folders.
TEST_F(FileItemStoreTest, ReadsOfAnEmptyStoreCreateNothing) {
    EXPECT_EQ(store_.copy(kService, "a", kCap).status, KeychainStatus::itemNotFound);
    EXPECT_EQ(store_.copyAll(kService, 10, kCap).status, KeychainStatus::itemNotFound);
    EXPECT_EQ(store_.update(kService, "a", "l", bytesOf("v")), KeychainStatus::itemNotFound);
    EXPECT_EQ(store_.remove(kService, "a"), KeychainStatus::itemNotFound);
    // Looked at after all four calls. The fixture created just the support root, so a Keychain
    // folder found here would have been made by one of them.
    EXPECT_FALSE(exists(keychainPath()));
}

TEST_F(FileItemStoreTest, ListingSkipsTemporariesAndRefusesStrangers) {
    ASSERT_EQ(store_.add(kService, "a", "l", kWhenUnlocked, bytesOf("A")), KeychainStatus::success);
    // Left by a crash between a temporary's creation and its rename.
    testing::writeFile(servicePath() + "/.hwtmp-0011223344556677", "half written", 0644);
    // A link, and above it a file with mode 0644, would both be refused under an item's name. That
    // the listing still succeeds shows such entries are passed over by name, before their type or
    // mode matters.
    ASSERT_EQ(::symlink("/", (servicePath() + "/.hwtmp-8899aabbccddeeff").c_str()), 0);
    const ItemListResult listed = store_.copyAll(kService, 10, kCap);
    ASSERT_EQ(listed.status, KeychainStatus::success);
    EXPECT_THAT(testing::sortedTexts(listed.items), ::testing::ElementsAre("A"));

    // A name this store never writes: something else is using the folder.
    testing::writeFile(servicePath() + "/README", "x", 0600);
    EXPECT_EQ(store_.copyAll(kService, 10, kCap).status, KeychainStatus::malformedItem);
    // Reading one account goes straight to its own name, so the stray README that makes the whole
    // listing malformedItem does not affect it.
    EXPECT_EQ(store_.copy(kService, "a", kCap).status, KeychainStatus::success);
}

// A write runs under its caller's lock, so a temporary it finds in its folder was left by
// a writer that was killed; reads take nothing away, and other folders are not its own.
// The one update that skips the look is for a caller whose earlier write already looked
// and that is the folder's only writer since: it leaves them, and still writes the item.
TEST_F(FileItemStoreTest, EveryWriteButTheOneSkippingLeftoversClearsTheTemporariesOfItsFolder) {
    constexpr std::string_view kOther = "com.hushwarden.Hushwarden.settings";
    ASSERT_EQ(store_.add(kService, "a", "l", kWhenUnlocked, bytesOf("A")), KeychainStatus::success);
    ASSERT_EQ(store_.add(kOther, "a", "l", kWhenUnlocked, bytesOf("A")), KeychainStatus::success);
    const std::string otherPath = keychainPath() + "/" + lowerHex(kOther);
    // Counts by the same name test that SafeFiles offers, so other entries such as the items
    // themselves do not enter the count.
    const auto countTemporaries = [](const std::string& folder) {
        std::size_t count = 0;
        for (const std::string& name : entriesOf(folder)) count += SafeFiles::isTemporaryName(name) ? 1 : 0;
        return count;
    };
    struct Write {
        const char* label;
        std::function<std::int32_t()> write;
        // How many of the two temporaries planted in the service folder must remain after the
        // write: 0 where the write clears them, 2 where it skips the look.
        std::size_t temporariesLeft;
    };
    // The order counts, as each write runs on what the earlier ones left: add creates the "b" that
    // remove later takes away, and the updates move "a" from "A" through "A2" and "A3" to "A4".
    const std::vector<Write> writes{
        {"add", [&] { return store_.add(kService, "b", "l", kWhenUnlocked, bytesOf("B")); }, 0},
        {"update", [&] { return store_.update(kService, "a", "l", bytesOf("A2")); }, 0},
        {"updateUntilNextWrite", [&] { return store_.updateUntilNextWrite(kService, "a", "l", bytesOf("A3")); }, 0},
        {"updateSkippingLeftovers",
         [&] { return store_.updateSkippingLeftovers(kService, "a", "l", bytesOf("A4")); }, 2},
        {"remove", [&] { return store_.remove(kService, "b"); }, 0},
    };
    for (const Write& w : writes) {
        SCOPED_TRACE(w.label);
        // Planted again in each round under the same names, so the two files that
        // updateSkippingLeftovers leaves are rewritten, not added to, and the count before the
        // remove is 2 again.
        testing::writeFile(servicePath() + "/.hwtmp-0011223344556677", std::string(4096, 'x'), 0600);
        testing::writeFile(servicePath() + "/.hwtmp-8899aabbccddeeff", "", 0600);
        testing::writeFile(otherPath + "/.hwtmp-0011223344556677", "other", 0600);
        EXPECT_EQ(store_.copy(kService, "a", kCap).status, KeychainStatus::success);
        EXPECT_EQ(store_.copyAll(kService, 10, kCap).status, KeychainStatus::success);
        // Checked between the reads and the write: if a read had removed a temporary, the count
        // after the write could not be credited to the write.
        EXPECT_EQ(countTemporaries(servicePath()), 2U);

        EXPECT_EQ(w.write(), KeychainStatus::success);
        EXPECT_EQ(countTemporaries(servicePath()), w.temporariesLeft);
        // The other service's temporary must outlast every one of these writes, the clearing ones
        // included, because its folder may have a writer of its own.
        EXPECT_EQ(countTemporaries(otherPath), 1U);
    }
    const ItemCopyResult skipped = store_.copy(kService, "a", kCap);
    ASSERT_TRUE(skipped.item.has_value());
    EXPECT_EQ(textOf(skipped.item->data), "A4");
}

// Carries the fixture's paths into the case functions, which are built outside any fixture and
// cannot call its protected helpers.
struct Paths {
    std::string temp;
    std::string keychain;
    std::string service;
    std::string item;
};

// One way of spoiling a stored item. The label becomes part of the test's name, so it must consist
// of letters, digits and underscores, as GoogleTest requires. The function starts from a sound
// item already on disk.
struct PlantCase {
    const char* label;
    std::function<void(const Paths&)> plant;
};

class PlantedInPlaceOfItem : public FileItemStoreTest, public ::testing::WithParamInterface<PlantCase> {};

// Whatever was planted, every call refuses it with the one documented status and
// leaves it exactly as it was: tampering is neither read, nor overwritten, nor erased.
TEST_P(PlantedInPlaceOfItem, IsRefusedByEveryCallAndLeftAsItWas) {
    ASSERT_EQ(store_.add(kService, "victim", "l", kWhenUnlocked, bytesOf("original")), KeychainStatus::success);
    const Paths paths{temp_.path(), keychainPath(), servicePath(), itemPath("victim")};
    // An ASSERT inside the case function leaves only that function. Without this wrapper a failed
    // plant would let the test go on against an item that was never spoiled.
    ASSERT_NO_FATAL_FAILURE(GetParam().plant(paths));

    // Taken with lstat so that a link planted under the item's name is recorded itself, not its
    // target. Where the Keychain folder is the link, the path still leads through it to the item.
    struct stat before {};
    ASSERT_EQ(::lstat(paths.item.c_str(), &before), 0);
    // Content is read only from a regular file: opening a FIFO that has no writer would block the
    // test, and a folder has no bytes to compare.
    const std::string contentBefore = S_ISREG(before.st_mode) ? testing::readFile(paths.item) : "";

    EXPECT_EQ(store_.copy(kService, "victim", kCap).status, KeychainStatus::malformedItem);
    EXPECT_EQ(store_.copyAll(kService, 10, kCap).status, KeychainStatus::malformedItem);
    EXPECT_EQ(store_.update(kService, "victim", "l", bytesOf("replacement")), KeychainStatus::malformedItem);
    // The name is taken, yet the answer must be malformedItem and not duplicateItem: add may not
    // vouch for an entry it would refuse to read.
    EXPECT_EQ(store_.add(kService, "victim", "l", kWhenUnlocked, bytesOf("replacement")),
              KeychainStatus::malformedItem);
    EXPECT_EQ(store_.remove(kService, "victim"), KeychainStatus::malformedItem);

    struct stat after {};
    ASSERT_EQ(::lstat(paths.item.c_str(), &after), 0);
    // An atomic replacement would bring a new inode even with equal bytes, so comparing the
    // content alone would miss it. The mode and link count show that the store did not quietly
    // repair the entry either.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_nlink, before.st_nlink);
    if (S_ISREG(before.st_mode)) {
        EXPECT_EQ(testing::readFile(paths.item), contentBefore);
    }
    // The refused add and update must also leave no temporary of their own beside the planted
    // entry.
    EXPECT_THAT(entriesOf(paths.service), UnorderedElementsAre(lowerHex("victim")));
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, PlantedInPlaceOfItem,
    ::testing::Values(
        PlantCase{"SymlinkToASoundItem",
                  [](const Paths& p) {
                      // The link's target holds the item's exact bytes with mode 0600, so the link
                      // itself is the only ground for refusal.
                      testing::writeFile(p.temp + "/elsewhere", testing::readFile(p.item), 0600);
                      ASSERT_EQ(::unlink(p.item.c_str()), 0);
                      ASSERT_EQ(::symlink((p.temp + "/elsewhere").c_str(), p.item.c_str()), 0);
                  }},
        PlantCase{"ReadableByOthers", [](const Paths& p) { ASSERT_EQ(::chmod(p.item.c_str(), 0644), 0); }},
        PlantCase{"SecondHardLink",
                  [](const Paths& p) { ASSERT_EQ(::link(p.item.c_str(), (p.temp + "/second").c_str()), 0); }},
        PlantCase{"ExtendedAcl", [](const Paths& p) { testing::plantAcl(p.item, "u:65534:r,m::---"); }},
        PlantCase{"ForeignHeader",
                  [](const Paths& p) {
                      // 48 bytes, longer than the 24-byte fixed header, so the file cannot be
                      // refused merely for being too short. The last letter of the magic differs.
                      testing::writeFile(p.item, "HWKCITEX" + std::string(40, '\0'), 0600);
                  }},
        PlantCase{"NewerFormatVersion",
                  [](const Paths& p) {
                      std::string bytes = testing::readFile(p.item);
                      // The version is the big-endian pair at offsets 8 and 9, so setting the low
                      // byte turns 00 01 into 00 02, while the rest of the file stays sound.
                      bytes[9] = 2;
                      testing::writeFile(p.item, bytes, 0600);
                  }},
        PlantCase{"TruncatedData",
                  [](const Paths& p) {
                      const std::string bytes = testing::readFile(p.item);
                      // The victim is 24 + 1 + 8 = 33 bytes. Cut to 32, it still declares 8 bytes
                      // of data but holds 7.
                      testing::writeFile(p.item, bytes.substr(0, bytes.size() - 1), 0600);
                  }},
        PlantCase{"BytesAfterData",
                  [](const Paths& p) { testing::writeFile(p.item, testing::readFile(p.item) + "!", 0600); }},
        PlantCase{"Folder",
                  [](const Paths& p) {
                      ASSERT_EQ(::unlink(p.item.c_str()), 0);
                      // Given mode 0700, as the store's own folders have, so the entry is wrong by
                      // its type and not by open permissions.
                      testing::makeDirectory(p.item, 0700);
                  }},
        PlantCase{"Fifo",
                  [](const Paths& p) {
                      ASSERT_EQ(::unlink(p.item.c_str()), 0);
                      // Opening a FIFO for reading normally waits for a writer, and none comes
                      // here. The test can finish only if the store's calls do not wait on it.
                      ASSERT_EQ(::mkfifo(p.item.c_str(), 0600), 0);
                  }},
        PlantCase{"ServiceFolderOpenToGroup", [](const Paths& p) { ASSERT_EQ(::chmod(p.service.c_str(), 0750), 0); }},
        PlantCase{"KeychainFolderOpenToOthers",
                  [](const Paths& p) { ASSERT_EQ(::chmod(p.keychain.c_str(), 0755), 0); }},
        PlantCase{"KeychainFolderAcl", [](const Paths& p) { testing::plantAcl(p.keychain, "u:65534:rx,m::---"); }},
        PlantCase{"KeychainFolderSymlink",
                  [](const Paths& p) {
                      // The link leads to the same folder with its modes and items intact, so what
                      // is refused is reaching the Keychain folder through a link.
                      ASSERT_EQ(::rename(p.keychain.c_str(), (p.temp + "/moved").c_str()), 0);
                      ASSERT_EQ(::symlink((p.temp + "/moved").c_str(), p.keychain.c_str()), 0);
                  }}),
    [](const ::testing::TestParamInfo<PlantCase>& caseInfo) { return std::string(caseInfo.param.label); });

// ---- Items held open between two looks ----

// How many descriptors this process has open now.
std::size_t openDescriptors() {
    // The descriptor that the directory iterator itself holds is counted too. It is there in every
    // call, so two results can be compared, but a single one is not an exact figure.
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        static_cast<void>(entry);
        ++count;
    }
    return count;
}

// A copy of a folder's files in a new folder of the same name, the old one moved away:
// every name and byte as before, another inode.
void swapFolderForCopy(const std::string& folder, const std::string& movedTo) {
    ASSERT_EQ(::rename(folder.c_str(), movedTo.c_str()), 0);
    std::filesystem::copy(movedTo, folder, std::filesystem::copy_options::recursive);
    // Replaces the mode with exactly 0700, so the copy would pass as a private folder and differs
    // from the moved one by identity, not by permissions.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
}

// Stamps each path's change time with the clock now, so a look right after judges
// statuses taken while the files may still be changing.
void touchNow(const std::vector<std::string>& paths) {
    // A null times argument sets access and modification time to now, and the kernel moves the
    // change time with them. The change time cannot be set directly, which is why the files are
    // touched this way.
    for (const auto& path : paths) ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0) << path;
}

// With fresh, the files are touched just before the held read, so a later change may fall on the
// same timestamp as the read's status. With settled, the test first waits until a change would
// show.
enum class Age { fresh, settled };

struct HeldChangeCase {
    const char* label;
    // Takes the store as well as the paths, because some changes are ordinary writes made through
    // the store and others go around it.
    std::function<void(const Paths&, FileItemStore&)> change;
};

// What is held: every item of the service (holdAll) or the victim alone (holdItem).
enum class Hold { service, oneItem };

// Each case runs under both ages and both holds, so the 15 changes below make 60 tests.
class ChangedWhileHeld : public FileItemStoreTest,
                         public ::testing::WithParamInterface<std::tuple<HeldChangeCase, Age, Hold>> {
protected:
    // Lists the folders beside the items because a held look depends on the status of both, so all
    // four must reach the wanted age.
    std::vector<std::string> everyPath() const {
        return {keychainPath(), servicePath(), itemPath("victim"), itemPath("neighbour")};
    }
    // The neighbour is there so that a change beside the victim can be tried. Ageing comes last,
    // since each add alters the folders again.
    void prepare() {
        ASSERT_EQ(store_.add(kService, "victim", "l", kWhenUnlocked, bytesOf("original")), KeychainStatus::success);
        ASSERT_EQ(store_.add(kService, "neighbour", "l", kWhenUnlocked, bytesOf("other")), KeychainStatus::success);
        if (std::get<Age>(GetParam()) == Age::settled) {
            ASSERT_NO_FATAL_FAILURE(testing::waitUntilChangesShowInStatus(everyPath()));
        } else {
            ASSERT_NO_FATAL_FAILURE(touchNow(everyPath()));
        }
    }
};

// A held look answers "unchanged" only while the very files read are still there,
// unchanged, under their names, in the same folders; whatever happened in between, and
// however soon after the read, shows as a change.
TEST_P(ChangedWhileHeld, IsSeenAtTheNextLook) {
    ASSERT_NO_FATAL_FAILURE(prepare());
    const auto& [change, age, hold] = GetParam();
    (void)age;
    std::unique_ptr<HeldItems> held;
    if (hold == Hold::service) {
        HeldItemList read = store_.holdAll(kService, 10, kCap);
        ASSERT_EQ(read.list.status, KeychainStatus::success);
        // Only the held part is taken out of the answer. The listing goes at the end of the block,
        // while the descriptors needed by unchanged() stay open with held.
        held = std::move(read.held);
    } else {
        HeldItem read = store_.holdItem(kService, "victim", kCap);
        ASSERT_EQ(read.copy.status, KeychainStatus::success);
        EXPECT_EQ(textOf(read.copy.item->data), "original");
        held = std::move(read.held);
    }
    ASSERT_TRUE(held);
    // The baseline: if a look reported a change when nothing had happened, the false expected at
    // the end would prove nothing.
    EXPECT_TRUE(held->unchanged());
    const Paths paths{temp_.path(), keychainPath(), servicePath(), itemPath("victim")};
    ASSERT_NO_FATAL_FAILURE(change.change(paths, store_));
    // A hold of one item watches its folder as a whole, as a hold of the service does: a
    // change beside the item costs its caller a read, never a missed change.
    EXPECT_FALSE(held->unchanged());
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangedWhileHeld,
    ::testing::Combine(
        ::testing::Values(
            HeldChangeCase{"SameBytesRenamedOverTheName",
                           [](const Paths& p, FileItemStore&) {
                               // Same name, bytes, size and mode, but another inode, so comparing
                               // content would call it unchanged.
                               testing::writeFile(p.service + "/planted", testing::readFile(p.item), 0600);
                               ASSERT_EQ(::rename((p.service + "/planted").c_str(), p.item.c_str()), 0);
                           }},
            HeldChangeCase{"UpdatedByTheStoreWithTheSameData",
                           [](const Paths&, FileItemStore& store) {
                               // An update with equal data still writes a new file and renames it
                               // over the name, so it counts as a change like any other.
                               ASSERT_EQ(store.update(kService, "victim", "l", bytesOf("original")),
                                         KeychainStatus::success);
                           }},
            HeldChangeCase{"RewrittenInPlaceAtTheSameSize",
                           [](const Paths& p, FileItemStore&) { testing::rewriteInPlace(p.item, "ORIGINAL"); }},
            HeldChangeCase{"GrownInPlace",
                           [](const Paths& p, FileItemStore&) {
                               const UniqueFd file(::open(p.item.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
                               ASSERT_TRUE(file.valid());
                               ASSERT_EQ(::write(file.get(), "!", 1), 1);
                           }},
            HeldChangeCase{"SecondHardLink",
                           [](const Paths& p, FileItemStore&) {
                               // Leaves the name, the data and the service folder alone. Only the
                               // item's link count and change time move.
                               ASSERT_EQ(::link(p.item.c_str(), (p.temp + "/second").c_str()), 0);
                           }},
            HeldChangeCase{"ReadableByGroup",
                           [](const Paths& p, FileItemStore&) { ASSERT_EQ(::chmod(p.item.c_str(), 0640), 0); }},
            HeldChangeCase{"ExtendedAcl",
                           [](const Paths& p, FileItemStore&) { testing::plantAcl(p.item, "u:65534:r,m::---"); }},
            HeldChangeCase{"GivenToAnotherOwner",
                           [](const Paths& p, FileItemStore&) {
                               if (::getuid() != 0) GTEST_SKIP() << "only root can give a file away";
                               ASSERT_EQ(::chown(p.item.c_str(), 65534, 65534), 0);
                           }},
            HeldChangeCase{"Removed",
                           [](const Paths& p, FileItemStore&) { ASSERT_EQ(::unlink(p.item.c_str()), 0); }},
            HeldChangeCase{"AnotherItemAdded",
                           [](const Paths&, FileItemStore& store) {
                               ASSERT_EQ(store.add(kService, "newcomer", "l", kWhenUnlocked, bytesOf("x")),
                                         KeychainStatus::success);
                           }},
            HeldChangeCase{"NeighbourUpdated",
                           [](const Paths&, FileItemStore& store) {
                               // The victim's own file is untouched. The rename of the neighbour
                               // alters the service folder, which is how a hold of the victim
                               // alone sees it.
                               ASSERT_EQ(store.update(kService, "neighbour", "l", bytesOf("changed")),
                                         KeychainStatus::success);
                           }},
            HeldChangeCase{"ServiceFolderSwappedForACopy",
                           [](const Paths& p, FileItemStore&) { swapFolderForCopy(p.service, p.temp + "/moved"); }},
            HeldChangeCase{"KeychainFolderSwappedForACopy",
                           [](const Paths& p, FileItemStore&) { swapFolderForCopy(p.keychain, p.temp + "/moved"); }},
            HeldChangeCase{"ServiceFolderOpenToGroup",
                           [](const Paths& p, FileItemStore&) { ASSERT_EQ(::chmod(p.service.c_str(), 0750), 0); }},
            HeldChangeCase{"ServiceFolderAcl",
                           [](const Paths& p, FileItemStore&) {
                               testing::plantAcl(p.service, "u:65534:rx,m::---");
                           }}),
        ::testing::Values(Age::fresh, Age::settled), ::testing::Values(Hold::service, Hold::oneItem)),
    [](const ::testing::TestParamInfo<std::tuple<HeldChangeCase, Age, Hold>>& caseInfo) {
        // Gives names such as "RemovedFresh" for a hold of the service and "RemovedFreshOneItem"
        // for a hold of the victim, so no two combinations share a name.
        return std::string(std::get<HeldChangeCase>(caseInfo.param).label) +
               (std::get<Age>(caseInfo.param) == Age::fresh ? "Fresh" : "Settled") +
               (std::get<Hold>(caseInfo.param) == Hold::service ? "" : "OneItem");
    });

// The held items are the read's own descriptors: open while the answer lives, closed
// with it, and a plain copyAll keeps none.
// Updates leave freeing the file they replaced to the store's own thread; by the time the
// store has ended, nothing of this process holds any of them.
TEST_F(FileItemStoreTest, ReplacedItemsAreFreedByTheTimeTheStoreEnds) {
    // Counts this process's descriptors that lead to files inside the service folder. For a
    // replaced file, Linux shows its former path followed by " (deleted)", so the prefix still
    // matches and the file is counted while it is held.
    const auto heldInFolder = [this] {
        std::size_t count = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            // The error code form passes over a descriptor that was closed between the listing and
            // this call, where the other form would throw.
            const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
            if (!error && target.rfind(servicePath() + "/", 0) == 0) ++count;
        }
        return count;
    };
    {
        // A store of its own, so that its destructor runs at the end of the block. The fixture's
        // store_ makes no call in this test and opens nothing in the service folder.
        FileItemStore store(openSupportRoot());
        ASSERT_EQ(store.add(kService, "head-v1", "h", kWhenUnlocked, bytesOf("0")), KeychainStatus::success);
        // Four updates replace the files holding "0" to "3". Reading after each one shows that the
        // name already leads to the new data while the old file may still be waiting to be freed.
        for (const char* value : {"1", "2", "3", "4"}) {
            ASSERT_EQ(store.update(kService, "head-v1", "h", bytesOf(value)), KeychainStatus::success);
            const ItemCopyResult read = store.copy(kService, "head-v1", kCap);
            ASSERT_EQ(read.status, KeychainStatus::success);
            EXPECT_EQ(textOf(read.item->data), value);
        }
    }
    // Taken only after the block, because until the store has ended a replaced file may rightly
    // still be open.
    EXPECT_EQ(heldInFolder(), 0U);
    EXPECT_THAT(entriesOf(servicePath()), UnorderedElementsAre(lowerHex("head-v1")));
}

TEST_F(FileItemStoreTest, HeldItemsCloseWithTheirAnswer) {
    for (const char* account : {"a", "b", "c"}) {
        ASSERT_EQ(store_.add(kService, account, "l", kWhenUnlocked, bytesOf(account)), KeychainStatus::success);
    }
    // Counted after the adds, and no update runs in this test, so no replaced file is waiting to
    // be freed and the later counts can be compared for equality.
    const std::size_t before = openDescriptors();
    {
        HeldItemList read = store_.holdAll(kService, 10, kCap);
        ASSERT_TRUE(read.held);
        // Asks only for more than before, since how many descriptors a hold keeps is not fixed
        // here. The count after the block must match exactly.
        EXPECT_GT(openDescriptors(), before);
        EXPECT_TRUE(read.held->unchanged());
    }
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_EQ(store_.copyAll(kService, 10, kCap).status, KeychainStatus::success);
    // A plain listing reads the same three items but must return to the starting count at once,
    // with its result already discarded.
    EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace hushwarden
