/*
 * Puts files into the states tests need: an extra ACL entry, a symbolic or hard link, or changed
 * bytes in an existing file. Failures are fatal gtest failures, which end only the helper itself,
 * so the calling test runs on unless it checks for them.
 */
#include "tests/testkit/Attacks.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/base/UniqueFd.h"
#include "tests/testkit/TempDirectory.h"

extern char** environ;

namespace hushwarden::testing {

void setfacl(const std::vector<std::string>& arguments) {
    // words is complete before argv takes pointers into it, since a growing vector would move the
    // strings.
    std::vector<std::string> words{"setfacl"};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "setfacl", nullptr, nullptr, argv.data(), environ);
    // posix_spawnp returns the error number itself instead of setting errno.
    if (spawned != 0) {
        FAIL() << "cannot run setfacl: " << std::strerror(spawned);
    }
    int status = 0;
    pid_t reaped;
    do {
        reaped = ::waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reaped != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        FAIL() << "setfacl failed on " << (arguments.empty() ? std::string() : arguments.back());
    }
}

void plantAcl(const std::string& path, const std::string& entry) { setfacl({"-m", entry, path}); }

void plantSymlink(const std::string& target, const std::string& linkPath) {
    if (::symlink(target.c_str(), linkPath.c_str()) != 0) {
        FAIL() << "cannot link " << linkPath << " to " << target << ": " << std::strerror(errno);
    }
}

void plantHardLink(const std::string& existing, const std::string& newPath) {
    if (::link(existing.c_str(), newPath.c_str()) != 0) {
        FAIL() << "cannot link " << newPath << " to " << existing << ": " << std::strerror(errno);
    }
}

// Overwrites the end of the file: 3 bytes of tail in a 10-byte file go to offset 7. Opening
// without truncation keeps the inode, the size and the bytes before the tail.
void rewriteInPlace(const std::string& path, std::string_view tail) {
    const std::string bytes = readFile(path);
    ASSERT_GE(bytes.size(), tail.size()) << path;
    const UniqueFd file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(file.valid()) << path;
    ASSERT_EQ(::pwrite(file.get(), tail.data(), tail.size(), static_cast<off_t>(bytes.size() - tail.size())),
              static_cast<ssize_t>(tail.size()))
        << path;
}

void changeLastByteInPlace(const std::string& path) {
    const std::string bytes = readFile(path);
    ASSERT_FALSE(bytes.empty()) << path;
    // Inverting all bits guarantees a different byte whatever was there: 0x41 becomes 0xBE.
    rewriteInPlace(path, std::string(1, static_cast<char>(~static_cast<unsigned char>(bytes.back()))));
}

}  // namespace hushwarden::testing
