// What a folder worker starts with and from: none of its starter's environment (a shell's,
// released values included, which a worker left waiting in a share would keep until the share
// answers), and the program file its starter opened when it set the program, whatever has
// been put at that path since (a build replaced on disk while the older one runs, whose
// worker would not read the older one's requests). The test worker's "environment" mode
// answers with the environment it got; a request none of the worker's readers knows reaches it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/ipc/FolderWorker.h"
#include "platform/process/WorkerProcess.h"
#include "tests/testkit/TempDirectory.h"

namespace hushwarden {
namespace {

using namespace std::chrono_literals;

constexpr unsigned char environmentRequest[] = {0xfe};
constexpr const char* releasedValue = "released-value-5c1e9";

std::vector<std::string> entriesIn(std::span<const unsigned char> bytes) {
    std::vector<std::string> entries;
    std::string entry;
    for (const unsigned char byte : bytes) {
        if (byte == 0) {
            entries.push_back(std::move(entry));
            entry.clear();
        } else {
            entry.push_back(static_cast<char>(byte));
        }
    }
    return entries;
}

// A file's bytes, or nothing where this process may not read it.
std::string readIfReadable(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether an entry of a worker's environment is one it may have: the mode passed on, or a
// sanitizer's options (a sanitized build's runtime reads them at the worker's start).
bool allowed(const std::string& entry) {
    for (const char* name : {"HUSHWARDEN_TEST_WORKER_MODE=", "ASAN_OPTIONS=", "LSAN_OPTIONS=", "UBSAN_OPTIONS="}) {
        if (entry.starts_with(name)) return true;
    }
    return false;
}

class FolderWorkerStart : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(::setenv("HUSHWARDEN_TEST_RELEASED", releasedValue, 1), 0);
        ASSERT_EQ(::setenv("HUSHWARDEN_TEST_WORKER_MODE", "environment", 1), 0);
        WorkerProcess::passOnToWorkers({"HUSHWARDEN_TEST_WORKER_MODE"});
    }
    void TearDown() override {
        FolderWorkers::setProgram({});
        WorkerProcess::passOnToWorkers({});
        ::unsetenv("HUSHWARDEN_TEST_WORKER_MODE");
        ::unsetenv("HUSHWARDEN_TEST_RELEASED");
    }
};

TEST_F(FolderWorkerStart, AWorkerGetsNoneOfItsStartersEnvironmentButWhatIsPassedOn) {
    struct Case {
        const char* what;
        std::unique_ptr<WorkerProcess> (*start)();
    };
    const Case cases[] = {
        // As the tool starts its worker: by path.
        {"by path",
         [] { return WorkerProcess::start(HUSHWARDEN_TEST_FOLDER_WORKER, std::string(FolderWorker::programName)); }},
        // As the application does: from the file it opened at its start.
        {"from the opened file",
         [] {
             return WorkerProcess::start(WorkerProcess::openProgram(HUSHWARDEN_TEST_FOLDER_WORKER),
                                         std::string(FolderWorker::programName));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<WorkerProcess> worker = c.start();
        ASSERT_NE(worker, nullptr);
        SecretBytes answer;
        // A start on a machine three times slower than a loaded one, well within.
        ASSERT_EQ(worker->exchange(environmentRequest, answer, std::chrono::steady_clock::now() + 30s),
                  WorkerProcess::Outcome::answered);
        const std::vector<std::string> entries = entriesIn(answer.expose());
        EXPECT_NE(std::find(entries.begin(), entries.end(), "HUSHWARDEN_TEST_WORKER_MODE=environment"), entries.end())
            << "the name passed on did not reach the worker";
        for (const std::string& entry : entries) {
            EXPECT_TRUE(allowed(entry)) << "the worker got its starter's " << entry.substr(0, entry.find('='));
        }
        // Nor does the process's own environment, as /proc gives it to whoever may read it
        // (not dumpable: the owner alone when privileged).
        const std::string shown = readIfReadable("/proc/" + std::to_string(worker->pid()) + "/environ");
        EXPECT_EQ(shown.find(releasedValue), std::string::npos) << "/proc shows the starter's value in the worker";
    }
}

TEST_F(FolderWorkerStart, AProgramReplacedOnDiskStillStartsTheWorkerOfTheBuildThatSetIt) {
    testing::TempDirectory folder;
    const std::string program = folder / "hush-warden-folder-worker";
    std::filesystem::copy_file(HUSHWARDEN_TEST_FOLDER_WORKER, program);
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    FolderWorkers::setProgram(program);
    // Another build put in its place, as an install or a move of the bundle does: a new file
    // at the path, here one that ends at once, as a worker that cannot read the request would.
    testing::writeFile(folder / "next-build", "#!/bin/sh\nexit 0\n", 0755);
    ASSERT_EQ(std::rename((folder / "next-build").c_str(), program.c_str()), 0);
    const FolderWorkerClient::Answer answer =
        FolderWorkers::ask(environmentRequest, folder.path(), std::chrono::steady_clock::now() + 30s);
    ASSERT_EQ(answer.outcome, FolderWorkerClient::Outcome::answered) << "the worker did not run the opened file";
    const std::vector<std::string> entries = entriesIn(answer.bytes.expose());
    EXPECT_NE(std::find(entries.begin(), entries.end(), "HUSHWARDEN_TEST_WORKER_MODE=environment"), entries.end());
}

}  // namespace
}  // namespace hushwarden
