// The tool's record of its stuck folder workers, in a temporary runtime folder. Its lines
// name real processes of this account's (stand-ins that wait until the test ends them): a
// line for one that ended, or another account's, is dropped when read.
#include "tools/hush-warden/StuckLookRecord.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files/LockFile.h"
#include "platform/process/StuckWorkers.h"
#include "tests/testkit/Processes.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

// The pids the record names, in order, each as often as it is named.
std::vector<pid_t> recordedPids(const std::string& record) {
    std::vector<pid_t> pids;
    std::istringstream lines(testing::readFile(record));
    for (std::string line; std::getline(lines, line);) pids.push_back(static_cast<pid_t>(std::stol(line)));
    std::sort(pids.begin(), pids.end());
    return pids;
}

// Runs of the tool ending at once, each with a worker of its own stuck in a folder of its own:
// every run's line is kept, whichever rewrote the record last. Before, each run read the
// record, added its lines and wrote it back with no lock, so a run that read before another
// wrote dropped that run's lines, and the next run started a worker beside the stuck one.
TEST(StuckLookRecord, RunsEndingAtOnceKeepEveryOnesLine) {
    const testing::TempDirectory directory;
    const std::string runtime = directory / "run";
    testing::makeDirectory(runtime);
    constexpr int runs = 16;
    std::vector<testing::ForkedChild> stuck;
    for (int i = 0; i < runs; ++i) {
        stuck.push_back(testing::stuckStandIn());
        ASSERT_TRUE(stuck.back().started());
    }
    // All runs wait at the gate and go together once it closes.
    testing::Pipe gate = testing::makePipe();
    std::vector<testing::ForkedChild> writers;
    for (int i = 0; i < runs; ++i) {
        const pid_t worker = stuck[static_cast<std::size_t>(i)].pid();
        writers.push_back(testing::ForkedChild::start([&gate, &runtime, worker, i] {
            gate.write.reset();
            // As a run does: the record read at its start, its worker stuck meanwhile, the
            // record written at its end.
            const std::optional<UniqueFd> folder = StuckLookRecord::folder(runtime);
            if (!folder) return 2;
            (void)StuckLookRecord::adopt(*folder);
            StuckWorkers::adopt(worker, testing::processStartTicks(worker), "/share/" + std::to_string(i));
            const std::vector<StuckWorkers::Stuck> now = StuckWorkers::stuck();
            if (std::none_of(now.begin(), now.end(), [&](const auto& one) { return one.pid == worker; })) return 3;
            (void)testing::receiveByte(gate.read);
            // Patience for many runs on a busy machine: this judges what is kept, not how fast.
            return StuckLookRecord::update(*folder, std::chrono::minutes(2)) ? 0 : 4;
        }));
        ASSERT_TRUE(writers.back().started());
    }
    gate.write.reset();
    for (testing::ForkedChild& writer : writers) EXPECT_EQ(writer.wait(), std::optional<int>(0));
    std::vector<pid_t> expected;
    for (const testing::ForkedChild& worker : stuck) expected.push_back(worker.pid());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(recordedPids(runtime + "/hushwarden/stuck-folder-looks"), expected);
    EXPECT_EQ(testing::modeOf(runtime + "/hushwarden/stuck-folder-looks.lock"), 0600U);
}

// While another run holds the record's lock (one stopped in a debugger, say), a run gives up
// its lines at its bound rather than wait: the record stays as it was. Once the lock is let
// go, the next run's rewrite keeps both its line and the one already there.
TEST(StuckLookRecord, ARunGivesUpItsLinesRatherThanWaitForAHeldLock) {
    const testing::TempDirectory directory;
    const std::string runtime = directory / "run";
    testing::makeDirectory(runtime);
    const std::string record = runtime + "/hushwarden/stuck-folder-looks";
    const std::optional<UniqueFd> folder = StuckLookRecord::folder(runtime);
    ASSERT_TRUE(folder);
    testing::ForkedChild first = testing::stuckStandIn();
    testing::ForkedChild second = testing::stuckStandIn();
    ASSERT_TRUE(first.started() && second.started());
    testing::writeFile(record,
                       std::to_string(first.pid()) + " " + std::to_string(testing::processStartTicks(first.pid())) +
                           " /share/first\n");
    const std::string before = testing::readFile(record);
    {
        const std::optional<FileLock> held = LockFile::tryExclusiveAt(*folder, StuckLookRecord::lockName);
        ASSERT_TRUE(held);
        StuckWorkers::adopt(second.pid(), testing::processStartTicks(second.pid()), "/share/second");
        EXPECT_FALSE(StuckLookRecord::update(*folder, std::chrono::milliseconds(50)));
        EXPECT_EQ(testing::readFile(record), before);
    }
    EXPECT_TRUE(StuckLookRecord::update(*folder));
    std::vector<pid_t> both{first.pid(), second.pid()};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(recordedPids(record), both);
    // Read again by the next run's rewrite, each line stays one line: a run that read the
    // record at its start reads the same lines again under the lock.
    EXPECT_TRUE(StuckLookRecord::update(*folder));
    EXPECT_EQ(recordedPids(record), both);
}

}  // namespace
}  // namespace hushwarden
