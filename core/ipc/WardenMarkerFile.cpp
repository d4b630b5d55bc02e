#include "core/ipc/WardenMarkerFile.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "core/model/EnvironmentVariableName.h"
#include "core/model/HushwardenError.h"
#include "platform/files/FileDescriptorSecurityPolicy.h"

namespace hushwarden {

namespace {

constexpr std::size_t kReadChunk = 4096;

[[noreturn]] void refuse() { throw HushwardenError(HushwardenError::Code::unsafeMarkerFile); }

// A file we may read names from: the user's own, writable by nobody else (read bits are
// fine: the file holds names, never values), and reachable only through this name.
bool isAcceptable(int fd, const struct stat& status) noexcept {
    if (!S_ISREG(status.st_mode)) return false;
    if (status.st_uid != ::getuid()) return false;
    // A second link is a name elsewhere, perhaps in a folder someone else controls,
    // through which the file can be rewritten.
    if (status.st_nlink != 1) return false;
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    if (!FileDescriptorSecurityPolicy::hasNoExtendedACL(fd)) return false;
    return status.st_size >= 0 && static_cast<std::size_t>(status.st_size) <= WardenMarkerFile::maximumSize;
}

bool sameVersion(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

std::vector<std::string> WardenMarkerFile::read(std::string_view folderPath) {
    if (folderPath.find('\0') != std::string_view::npos) refuse();
    const std::string path(folderPath);
    const UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) refuse();
    return readAt(folder);
}

std::vector<std::string> WardenMarkerFile::readAt(const UniqueFd& folder) {
    // O_NOFOLLOW refuses a link in the open itself; O_NONBLOCK keeps a planted FIFO from
    // stalling the shell before fstat refuses it; O_NOCTTY keeps a terminal from
    // becoming ours.
    const UniqueFd file(::openat(folder.get(), std::string(name).c_str(),
                                 O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!file.valid()) {
        if (errno == ENOENT) return {};
        refuse();
    }

    struct stat before {};
    if (::fstat(file.get(), &before) != 0 || !isAcceptable(file.get(), before)) refuse();

    std::string content;
    content.reserve(static_cast<std::size_t>(before.st_size));
    char chunk[kReadChunk];
    for (;;) {
        const ssize_t n = ::read(file.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            refuse();
        }
        if (n == 0) break;
        content.append(chunk, static_cast<std::size_t>(n));
        if (content.size() > maximumSize) refuse();
    }

    // A writer between the two looks would give us a mix of two versions.
    struct stat after {};
    if (::fstat(file.get(), &after) != 0 || !sameVersion(before, after)) refuse();
    return parse(content);
}

std::vector<std::string> WardenMarkerFile::parse(std::span<const unsigned char> bytes) {
    return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::vector<std::string> WardenMarkerFile::parse(std::string_view text) {
    if (text.size() > maximumSize) refuse();
    // No separate UTF-8 pass: every byte outside ASCII lies on a non-empty line, and no
    // such line passes the name syntax.
    std::vector<std::string> names;
    std::unordered_set<std::string_view> seen;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty()) continue;
        if (!EnvironmentVariableName::matchesSyntax(line)) refuse();
        if (!seen.insert(line).second) refuse();
        if (names.size() == maximumNames) refuse();
        names.emplace_back(line);
    }
    return names;
}

}  // namespace hushwarden
