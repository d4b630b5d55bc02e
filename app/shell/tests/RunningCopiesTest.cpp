// The running-copy scan on real processes: a live copy counts, an exiting one (a zombie
// not yet reaped) does not, so a waiting copy never gives up as unsafe at the moment the
// first copy quits.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

#include "app/shell/RunningCopies.h"
#include "core/authorization/LinuxProcessInspector.h"
#include "tests/testkit/Processes.h"

namespace hushwarden {
namespace {

constexpr const char* copyName = "hw-copy-probe";

// Waits until the scan sees `count` copies of the probe name.
bool waitForCopies(std::size_t count) {
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (RunningCopies::others(copyName).size() == count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(RunningCopiesTest, CountsALiveCopyAndLeavesOutOneThatHasExited) {
    auto pipe = testing::makePipe();
    auto copy = testing::ForkedChild::start([&] {
        ::prctl(PR_SET_NAME, copyName, 0, 0, 0);
        pipe.write.reset();
        char byte = 0;
        (void)!::read(pipe.read.get(), &byte, 1);  // until the parent closes its end
        return 0;
    });
    pipe.read.reset();
    ASSERT_TRUE(waitForCopies(1));
    const auto others = RunningCopies::others(copyName);
    ASSERT_TRUE(others[0].has_value());
    EXPECT_EQ(others[0], LinuxProcessInspector().instanceIdentity(copy.pid()));
    EXPECT_FALSE(RunningCopies::hasEnded(copy.pid()));
    // This test process started first, so a copy started after it leaves it to proceed.
    EXPECT_EQ(ApplicationInstanceSelectionPolicy::preflight(LinuxProcessInspector().instanceIdentity(::getpid()), others),
              ApplicationRunningCopyPreflight::proceed);

    // The copy quits; until it is reaped it is a zombie whose executable cannot be read.
    pipe.write.reset();
    for (int attempt = 0; attempt < 200 && !RunningCopies::hasEnded(copy.pid()); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(RunningCopies::hasEnded(copy.pid()));
    EXPECT_EQ(LinuxProcessInspector().instanceIdentity(copy.pid()), std::nullopt);
    EXPECT_TRUE(RunningCopies::others(copyName).empty());
    EXPECT_EQ(copy.wait(), std::optional<int>(0));
    EXPECT_TRUE(RunningCopies::others(copyName).empty());
}

TEST(RunningCopiesTest, ThisProcessAloneProceeds) {
    EXPECT_EQ(RunningCopies::preflight("hw-no-such-copy"), ApplicationRunningCopyPreflight::proceed);
}

}  // namespace
}  // namespace hushwarden
