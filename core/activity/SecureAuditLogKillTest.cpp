// A log writer killed at random points of its writes, on real files: the temporaries its
// item writes leave behind are gone after the next write of a writer holding the lock.

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "core/activity/AuditChainHead.h"
#include "core/activity/SecureAuditLogStore.h"
#include "platform/files/SafeFiles.h"
#include "platform/keychain/FileItemStore.h"
#include "tests/testkit/Computer.h"
#include "tests/testkit/Processes.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

namespace fs = std::filesystem;

using testing::killDuringAWrite;
using testing::temporariesUnder;

// A writer killed in the middle of an append leaves a head that asks for verification
// before anything more is recorded.
void verifiedForRecording(SecureAuditLogStore& log, testing::ScriptedDeviceOwnerAuthenticator& authenticator) {
    log.ensureInitialized();
    if (log.requiresActivityVerification()) {
        authenticator.willSucceed();
        (void)log.unlock("verify the activity history", Uuid::random());
    }
}

TEST(AuditLogKills, TemporariesOfKilledWritersGoWithTheNextWrite) {
    testing::RealDiskComputer computer;
    const std::string keychain = computer.home.supportRoot() + "/" + std::string(FileItemStore::folderName);
    const auto open = [&] {
        return std::make_unique<SecureAuditLogStore>(computer.items, computer.deviceKeys, computer.authenticator,
                                                     computer.home.openSupportRoot(),
                                                     SecureAuditLogStore::systemClock());
    };
    open()->ensureInitialized();

    int roundsWithLeftovers = 0;
    std::size_t leftBehind = 0;
    // Bounded in time: on a loaded machine a writer may not reach its writes at all.
    const auto stopAt = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    for (int round = 0; round < 80 && roundsWithLeftovers < 3 && std::chrono::steady_clock::now() < stopAt;
         ++round) {
        testing::ForkedChild writer = testing::ForkedChild::start([&] {
            const auto log = open();
            verifiedForRecording(*log, computer.authenticator);
            for (;;) log->recordEnvironmentRelease(AuditAccessScope::global(), {"API_TOKEN"});
            return 0;
        });
        ASSERT_TRUE(writer.started());
        killDuringAWrite(writer, keychain, round);
        leftBehind = temporariesUnder(keychain);
        if (leftBehind > 0) ++roundsWithLeftovers;
    }
    // Where no kill landed inside a write, a leftover of the same shape in the folder of the
    // item every entry rewrites (the signed head) stands in for one, so the clean-up below
    // is checked on every run.
    if (roundsWithLeftovers == 0) {
        std::string folder = keychain + "/";
        for (const char c : AuditHeadFormat::itemService) {
            static constexpr char kHex[] = "0123456789abcdef";
            folder.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
            folder.push_back(kHex[static_cast<unsigned char>(c) & 0x0f]);
        }
        testing::writeFile(folder + "/.hwtmp-0011223344556677", "half written", 0600);
    }

    const auto log = open();
    verifiedForRecording(*log, computer.authenticator);
    log->recordEnvironmentRelease(AuditAccessScope::global(), {"AFTER"});
    EXPECT_EQ(temporariesUnder(keychain), 0U);
}

}  // namespace
}  // namespace hushwarden
