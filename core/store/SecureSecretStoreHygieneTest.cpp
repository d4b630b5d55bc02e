/*
 * Takes one random value through create, import, update, reveal, release, level changes and
 * deletion on a store with real files, and looks for it in every regular file under the home
 * folder and in the collected error texts. The steps build on each other: the update makes the
 * first metadata stale for a later refusal, and each operation that prompts needs its success
 * queued beforehand. The files are scanned once while the records exist and once after they are
 * deleted.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/model/CanonicalJson.h"
#include "platform/files/SafeFiles.h"
#include "core/store/testing/OnDiskStore.h"
#include "core/store/testing/OperationTestSupport.h"
#include "platform/crypto/SecureRandom.h"

namespace hushwarden {
namespace {

using namespace store_test;
using ::testing::HasSubstr;
using ::testing::Not;

// Walks with a list of pending folders instead of recursion. lstat does not follow symbolic links,
// so links are neither entered nor listed and cannot lead out of the root or into a loop.
std::vector<std::string> regularFilesUnder(const std::string& root) {
    std::vector<std::string> files;
    std::vector<std::string> pending{root};
    while (!pending.empty()) {
        const std::string folder = pending.back();
        pending.pop_back();
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) {
            // A folder that cannot be opened fails the test, since a value in it would go
            // unnoticed.
            ADD_FAILURE() << folder;
            continue;
        }
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            // Following these two would visit the same folders without end.
            if (name == "." || name == "..") continue;
            const std::string path = folder + "/" + name;
            struct stat info {};
            if (::lstat(path.c_str(), &info) != 0) continue;
            if (S_ISDIR(info.st_mode)) pending.push_back(path);
            if (S_ISREG(info.st_mode)) files.push_back(path);
        }
        ::closedir(dir);
    }
    return files;
}

// Real files and the wrapped device keys: a value goes in, comes out, is changed, moved
// between levels and refused, and never shows up in a file or an error text.
TEST(OperationHygiene, TheCanaryNeverAppearsInAFileOrAnErrorText) {
    OnDiskStore disk;
    const testing::TempHome& home = disk.home;
    testing::ScriptedDeviceOwnerAuthenticator& authenticator = disk.authenticator;
    SecureSecretStore& store = disk.store;
    testing::FakeSessionLockState& sessionLock = disk.sessionLock;

    // 18 random bytes encode to 24 characters without padding, so a match in a file is no
    // coincidence. The later values only append to this text, so one search finds them all.
    const std::string canary = "canary-" + Base64::encode(secureRandomBytes(18));
    std::vector<std::string> errors;
    // Expects the call to throw and keeps the text; a call that succeeds is recorded as a failure.
    const auto collect = [&](const std::function<void()>& f) {
        try {
            f();
            ADD_FAILURE() << "no error";
        } catch (const std::exception& error) {
            errors.emplace_back(error.what());
        }
    };
    const auto scanFiles = [&] {
        const auto files = regularFilesUnder(home.path());
        for (const auto& path : files) EXPECT_THAT(testing::readFile(path), Not(HasSubstr(canary))) << path;
        // The count lets the caller show that the scan really had files to look at.
        return files.size();
    };
    const auto release = [&](Level level) {
        // Only this level prompts. At the other one nothing is queued, so a release has to work
        // without the authenticator.
        if (level == Level::requireConfirmation) authenticator.willSucceed();
        return store_test::namesAndValues(store.prepareShellRelease(ShellReleasePhase::startup, {},
                                                                    store_test::shellFolder(), "release", [] {},
                                                                    [] { return store_test::shellFolder(); }));
    };

    // One each for the create, the import and the update.
    authenticator.willSucceed(3);
    const SecretMetadata first = store.create({.name = "CANARY", .value = SecretBytes::copyOf(canary)}, "add", noCheck);
    std::vector<SecretCreationRequest> batch(1);
    batch[0].name = "CANARY_TWO";
    batch[0].value = SecretBytes::copyOf(canary + "-2");
    (void)store.batchImport(batch, "import", noCheck);
    const SecretMetadata updated = store.update({.edited = first,
                                                 .value = SecretBytes::copyOf(canary + "-3")},
                                                "update", noCheck);
    authenticator.willSucceed();
    EXPECT_EQ(store.reveal(updated, "reveal").exposeText(), canary + "-3");
    EXPECT_EQ(release(Level::requireConfirmation).size(), 2U);
    authenticator.willSucceed();
    store.setReleaseProtection(Level::whileUnlocked, "raise");
    EXPECT_EQ(release(Level::whileUnlocked).size(), 2U);
    // Lock, device key, catalog, signing key, master key, while-unlocked key, two envelopes.
    EXPECT_GE(scanFiles(), 8U);

    // Refusals around the value.
    collect([&] {
        (void)store.create({.name = "CANARY_NUL",
                            .value = SecretBytes::copyOf(canary + std::string(1, '\0'))},
                           "add", noCheck);
    });
    // The value is too long to be accepted, so the refusal handles text that contains the canary.
    collect([&] {
        (void)store.update({.edited = updated,
                            .value = SecretBytes::copyOf(canary + std::string(70000, 'x'))},
                           "update", noCheck);
    });
    // The update above replaced this record's revision, so its metadata is stale.
    collect([&] { (void)store.update({.edited = first}, "stale", noCheck); });
    sessionLock.setLocked(true);
    collect([&] { (void)release(Level::whileUnlocked); });
    // Unlocked again before the level change and the deletions, which have to succeed.
    sessionLock.setLocked(false);
    authenticator.willSucceed();
    store.setReleaseProtection(Level::requireConfirmation, "lower");
    for (const auto& record : store.listSecrets()) {
        // Each deletion asks for its own approval.
        authenticator.willSucceed();
        store.deleteSecret(record, "delete", noCheck);
    }
    EXPECT_TRUE(store.listSecrets().empty());

    // One text for each of the four refusals; with fewer, the loop below would check less than it
    // seems to.
    ASSERT_EQ(errors.size(), 4U);
    for (const auto& text : errors) EXPECT_THAT(text, Not(HasSubstr(canary)));
    EXPECT_GE(scanFiles(), 5U);
}

}  // namespace
}  // namespace hushwarden
