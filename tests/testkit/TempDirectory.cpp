/*
 * Makes a uniquely named folder for a test and deletes it at the end, with helpers that fill it
 * and look into it. The creating helpers use gtest's fatal assertions, which return from the
 * helper alone, so the calling test runs on unless it checks for the failure.
 */
#include "tests/testkit/TempDirectory.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <filesystem>

#include <gtest/gtest.h>

namespace hushwarden::testing {

TempDirectory::TempDirectory(Reach reach) {
    // An empty TMPDIR counts as unset. mkdtemp then replaces the X's in place, so templ holds the
    // real name.
    const char* base = reach == Reach::owner ? std::getenv("TMPDIR") : nullptr;
    std::string templ = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/hushwarden-test-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // mkdtemp makes the folder 0700. If chmod fails the constructor throws and no destructor runs,
    // so the folder is removed here.
    if (reach == Reach::everyAccount && ::chmod(templ.c_str(), 0711) != 0) {
        std::error_code ignored;
        std::filesystem::remove(templ, ignored);
        throw std::runtime_error("chmod failed");
    }
    // Canonical form, so tests can compare with paths the code resolves.
    path_ = std::filesystem::canonical(templ).string();
}

TempDirectory::~TempDirectory() {
    std::error_code ignored;
    // Restore permissions that tests removed, so cleanup can enter every folder.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        // chmod follows links, so a link to a folder outside must be left out. The iterator enters
        // a folder only at the next increment, after its mode is restored.
        if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
            ::chmod(it->path().c_str(), 0700);
        }
    }
    std::filesystem::remove_all(path_, ignored);
}

void makeDirectory(const std::string& path, unsigned mode) {
    // The umask cuts mkdir's mode but not chmod's: under umask 077 a requested 0755 still comes
    // out as 0755.
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void writeFile(const std::string& path, const std::string& contents, unsigned mode) {
    {
        // The inner scope closes the stream, and so flushes it, before the mode is set.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        ASSERT_TRUE(out.good()) << path;
        out << contents;
    }
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// A file that cannot be opened reads as an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace hushwarden::testing

namespace hushwarden::testing {

namespace {

std::int64_t nanosecondsOf(const struct timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

void waitUntilChangesShowInStatus(const std::vector<std::string>& paths) {
    std::int64_t latest = 0;
    for (const auto& path : paths) {
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        // Zero nanoseconds are taken as a sign of whole-second stamps. A change at 100.25 s waits
        // until past 100.28 s, one at exactly 100 s until past 102.1 s; the latest of all paths
        // decides.
        const std::int64_t margin = st.st_ctim.tv_nsec == 0 ? 2'100'000'000 : 30'000'000;
        latest = std::max(latest, nanosecondsOf(st.st_ctim) + margin);
    }
    for (;;) {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        if (nanosecondsOf(now) > latest) return;
        std::this_thread::yield();
    }
}

std::vector<std::string> entriesOf(const std::string& path) {
    std::vector<std::string> names;
    std::error_code error;
    // With the error code, an unreadable folder gives an end iterator instead of throwing. The
    // order of names is unspecified.
    for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

unsigned modeOf(const std::string& path) {
    struct stat st {};
    // EXPECT, since ASSERT cannot return from a function with a value; on failure the zeroed
    // status gives 0.
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

}  // namespace hushwarden::testing
