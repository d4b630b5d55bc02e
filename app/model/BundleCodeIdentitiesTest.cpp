#include "app/model/BundleCodeIdentities.h"

#include <atomic>
#include <fcntl.h>
#include <future>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "core/authorization/testing/ProcessTree.h"
#include "platform/codesign/BundleManifest.h"
#include "platform/codesign/SignatureBlock.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

std::uint64_t sizeOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return static_cast<std::uint64_t>(status.st_size);
}

// What the start reads of its bundle: the application's signature and the digest its sealed
// manifest lists come from one pass over its file, and the helper and the tool are read once
// each. Counted in bytes read, so a second pass over any program shows however fast it was.
TEST(BundleCodeIdentities, TheStartReadsEachProgramOfItsBundleOnce) {
    testing::TempDirectory directory;
    const P256PrivateKey team = P256PrivateKey::generate();
    const std::string bundle = directory / "Hushwarden.app";
    for (const char* folder : {"", "/Contents", "/Contents/bin", "/Contents/Helpers"}) {
        testing::makeDirectory(bundle + folder, 0755);
    }
    const std::string application = bundle + "/Contents/bin/Hushwarden";
    const std::string helper = bundle + "/" + BundleCodeIdentities::shellHelperRelativePath;
    const std::string command = bundle + "/" + BundleCodeIdentities::commandRelativePath;
    testing::installProgram(testing::probeProgramPath(), application, "com.hushwarden.app", &team);
    testing::installProgram(testing::probeProgramPath(), helper, "com.hushwarden.Hushwarden.shell-helper", &team);
    testing::installProgram(testing::probeProgramPath(), command, "com.hushwarden.Hushwarden.cli", &team);
    {
        const UniqueFd folder(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        BundleManifest::seal(folder, "com.hushwarden.app", team);
    }
    testing::ChildProcess running({application, "wrap", "-", "/usr/bin/sleep", "30"});
    ASSERT_TRUE(running.waitUntilRunning());
    // A cache of its own: nothing is answered without reading.
    const CodeSignatureVerifier verifier(testing::anchorsOf({&team}), std::make_shared<VerificationCache>());

    const std::uint64_t before = signedFileBytesReadForTesting();
    const ApplicationCodeIdentities identities = BundleCodeIdentities::readFor(verifier, bundle, running.pid());
    const std::uint64_t read = signedFileBytesReadForTesting() - before;

    EXPECT_TRUE(identities.hasSealedManifest);
    ASSERT_TRUE(identities.application.has_value());
    ASSERT_TRUE(identities.shellHelper.has_value());
    ASSERT_TRUE(identities.command.has_value());
    EXPECT_EQ(identities.application->identifier, "com.hushwarden.app");
    EXPECT_EQ(identities.shellHelper->identifier, "com.hushwarden.Hushwarden.shell-helper");
    EXPECT_EQ(identities.command->identifier, "com.hushwarden.Hushwarden.cli");
    // Each file whole once, and its trailer, which says where the signature starts, once more.
    EXPECT_EQ(read, sizeOf(application) + sizeOf(helper) + sizeOf(command) + 3 * SignatureBlock::kTrailerSize);
}

// The start's identities are read on a thread of their own before the start asks for them;
// the start gets that read, and a later start (a copy that waited for another) reads the
// files again instead of trusting the old answer.
TEST(BundleCodeIdentities, TheReadAheadRunsBeforeItIsAskedAndAnswersOnlyTheFirstStart) {
    std::atomic<int> reads{0};
    std::promise<std::thread::id> firstRead;
    auto firstReadDone = firstRead.get_future();
    BundleCodeIdentitiesReadAhead ahead([&] {
        ApplicationCodeIdentities identities;
        // Only the first read says it found the manifest, so the answers tell themselves apart.
        identities.hasSealedManifest = ++reads == 1;
        if (reads == 1) firstRead.set_value(std::this_thread::get_id());
        return identities;
    });
    // Nobody asked yet, and the read has run, off this thread.
    EXPECT_NE(firstReadDone.get(), std::this_thread::get_id());
    EXPECT_EQ(reads, 1);

    EXPECT_TRUE(ahead.take().hasSealedManifest);
    EXPECT_EQ(reads, 1);
    EXPECT_FALSE(ahead.take().hasSealedManifest);
    EXPECT_EQ(reads, 2);
}

TEST(BundleCodeIdentities, AReadAheadNobodyTookIsWaitedForAndDropped) {
    std::atomic<int> reads{0};
    std::promise<void> release;
    auto released = release.get_future().share();
    {
        BundleCodeIdentitiesReadAhead ahead([&] {
            released.wait();
            ++reads;
            return ApplicationCodeIdentities{};
        });
        release.set_value();
    }
    EXPECT_EQ(reads, 1);
}

}  // namespace
}  // namespace hushwarden
