#include "core/ipc/SelectorFile.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "core/model/EnvironmentVariableName.h"
#include "core/model/HushwardenError.h"
#include "platform/files/FileDescriptorSecurityPolicy.h"
#include "platform/files/FolderLookup.h"

namespace hushwarden {

namespace {

using Outcome = SelectorFile::Outcome;

[[noreturn]] void refuse() { throw HushwardenError(HushwardenError::Code::unsafeSelectorFile); }

// The acceptance rule. The ACL test is the one every trusted file gets, read through
// extended attributes, so the shell helper, which judges this file on every change of
// folder, needs no ACL library.
Outcome judge(int fd, const struct stat& status) noexcept {
    if (!S_ISREG(status.st_mode)) return Outcome::unsafe;
    if (status.st_uid != ::getuid()) return Outcome::unsafe;
    // A second link is a name elsewhere, perhaps in a folder someone else controls,
    // through which the file can be rewritten.
    if (status.st_nlink != 1) return Outcome::unsafe;
    if (status.st_size < 0 || static_cast<std::size_t>(status.st_size) > SelectorFile::maximumSize) {
        return Outcome::unsafe;
    }
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) return Outcome::writableByOthers;
    if (!FileDescriptorSecurityPolicy::hasNoExtendedAcl(fd)) return Outcome::unsafe;
    return Outcome::accepted;
}

// Positioned reads from offset 0 until the end of the file, but never more than one byte
// past expected, so a file that grew since its fstat is noticed without reading it all.
// False on a read error; a read interrupted by a signal is repeated.
bool readFromStart(int fd, std::size_t expected, std::vector<unsigned char>& out) {
    out.resize(expected + 1);
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return true;
}

// Judges and reads an opened file; sets identity and bytes. Parsing is left to the
// caller, so a name that moved is reported as a change before the content is looked at.
void judgeAndRead(const UniqueFd& file, SelectorFile::Reading& reading) {
    struct stat before {};
    if (::fstat(file.get(), &before) != 0) {
        reading.outcome = Outcome::unsafe;
        return;
    }
    reading.outcome = judge(file.get(), before);
    if (!reading.accepted()) return;
    const auto expected = static_cast<std::size_t>(before.st_size);
    // A writer between the two looks would give us a mix of two versions.
    struct stat after {};
    if (!readFromStart(file.get(), expected, reading.bytes) || reading.bytes.size() != expected) {
        reading.outcome = Outcome::changed;
    } else if (::fstat(file.get(), &after) != 0) {
        reading.outcome = Outcome::unsafe;
    } else {
        reading.identity = FileIdentity::of(after);
        if (!FileIdentity::of(before).unmodified(reading.identity)) reading.outcome = Outcome::changed;
    }
    if (!reading.accepted()) reading.bytes.clear();
}

std::optional<std::vector<std::string>> parseNames(std::string_view text) {
    if (text.size() > SelectorFile::maximumSize) return std::nullopt;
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
        if (!EnvironmentVariableName::matchesSyntax(line)) return std::nullopt;
        if (!seen.insert(line).second) return std::nullopt;
        if (names.size() == SelectorFile::maximumNames) return std::nullopt;
        names.emplace_back(line);
    }
    return names;
}

void parseInto(SelectorFile::Reading& reading) {
    const std::string_view text(reinterpret_cast<const char*>(reading.bytes.data()), reading.bytes.size());
    std::optional<std::vector<std::string>> names = parseNames(text);
    if (!names) {
        reading.outcome = Outcome::malformed;
        reading.bytes.clear();
        return;
    }
    reading.names = std::move(*names);
}

}  // namespace

std::vector<std::string> SelectorFile::read(std::string_view folderPath) {
    if (folderPath.find('\0') != std::string_view::npos) refuse();
    const std::string path(folderPath);
    const UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) refuse();
    return readAt(folder);
}

std::vector<std::string> SelectorFile::readAt(const UniqueFd& folder) {
    Reading reading = readIn(folder);
    if (reading.outcome == Outcome::missing) return {};
    if (!reading.accepted()) refuse();
    return std::move(reading.names);
}

SelectorFile::Reading SelectorFile::readIn(const UniqueFd& folder, std::string_view fileName) {
    Reading reading;
    reading.file = ProjectFolder::openFileAt(folder, fileName);
    if (!reading.file.valid()) {
        reading.outcome = errno == ENOENT ? Outcome::missing : Outcome::unsafe;
        return reading;
    }
    judgeAndRead(reading.file, reading);
    if (!reading.accepted()) return reading;
    // The name must still lead to the file read: a file renamed over it meanwhile is not
    // what the folder selects now.
    const std::optional<FileIdentity> entry = ProjectFolder::entryAt(folder, fileName);
    if (!entry || !entry->unmodified(reading.identity)) {
        reading.outcome = Outcome::changed;
        reading.bytes.clear();
        return reading;
    }
    parseInto(reading);
    return reading;
}

SelectorFile::Reading SelectorFile::readOpened(const UniqueFd& file) {
    Reading reading;
    judgeAndRead(file, reading);
    if (reading.accepted()) parseInto(reading);
    return reading;
}

std::vector<std::string> SelectorFile::parse(std::span<const unsigned char> bytes) {
    return parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::vector<std::string> SelectorFile::parse(std::string_view text) {
    std::optional<std::vector<std::string>> names = parseNames(text);
    if (!names) refuse();
    return std::move(*names);
}

std::optional<bool> SelectorFile::folderLists(std::string_view folderPath, std::uint64_t deviceID, std::uint64_t inode,
                                              std::string_view variableName) {
    const UniqueFd opened = FolderLookup::openSameFolder(folderPath, deviceID, inode);
    if (!opened.valid()) return std::nullopt;
    const Reading reading = readIn(opened);
    return reading.accepted() &&
           std::find(reading.names.begin(), reading.names.end(), variableName) != reading.names.end();
}

}  // namespace hushwarden
