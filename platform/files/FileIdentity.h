#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <sys/stat.h>
#include <sys/types.h>

#include "platform/base/UniqueFd.h"

namespace hushwarden {

// What identifies one version of a file: enough to notice that a name now leads to
// another inode, or that the bytes were rewritten in place. The one notion of "the same
// file" in the system; every store, folder reader and cache compares with it.
//
// The content digest is optional and never computed here: hashing reads the whole file
// and needs a crypto library, which the shell helper does not load. Callers that read
// the bytes anyway (the project-folder files) hash them and set it.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t mode = 0;
    std::uint32_t owner = 0;
    std::uint64_t linkCount = 0;
    std::int64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanoseconds = 0;
    std::optional<std::array<unsigned char, 32>> contentDigest{};

    [[nodiscard]] static FileIdentity of(const struct stat& status) noexcept;
    // fstat of the descriptor; nothing when fstat fails.
    [[nodiscard]] static std::optional<FileIdentity> ofDescriptor(const UniqueFd& fd) noexcept;

    // The same object: device and inode. A rename keeps it; a replacement does not.
    [[nodiscard]] bool sameInode(const FileIdentity& other) const noexcept;

    // The same object, not changed since: type and mode, owner, link count, size and both
    // times. When either side carries a digest, both must, and they must be equal
    // (compared in constant time): a known digest is never taken on trust.
    [[nodiscard]] bool unmodified(const FileIdentity& other) const noexcept;

    // unmodified, except the change time: a rename of the file itself moves its ctime.
    [[nodiscard]] bool unmodifiedExceptChangeTime(const FileIdentity& other) const noexcept;

    friend bool operator==(const FileIdentity& a, const FileIdentity& b) noexcept { return a.unmodified(b); }
};

}  // namespace hushwarden
