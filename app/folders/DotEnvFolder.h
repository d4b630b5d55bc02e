#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "core/model/VariableRecords.h"
#include "platform/base/SecretBytes.h"
#include "platform/base/UniqueFd.h"

// The dotenv importer's view of the folder the user picked: the folder held open as
// itself, which names are dotenv files, and a fingerprint of each file that later steps
// compare so that nothing is deleted unless it is exactly what the user reviewed. Every
// failure is a DotEnvImportError.
namespace hushwarden::dotenvfolder {

inline constexpr std::size_t maximumEntries = 4096;
inline constexpr std::size_t maximumSourceFiles = 16;
inline constexpr std::size_t maximumSourceBytes = 524288;

// One version of a dotenv or selector file. Unlike the selector editor's, it records the
// owner as well.
struct SourceFingerprint {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t mode = 0;
    std::uint32_t owner = 0;
    std::uint64_t linkCount = 0;
    std::int64_t size = 0;
    std::int64_t modificationSeconds = 0;
    std::int64_t modificationNanoseconds = 0;
    std::int64_t changeSeconds = 0;
    std::int64_t changeNanoseconds = 0;
    std::array<unsigned char, 32> digest{};

    [[nodiscard]] static SourceFingerprint of(const struct stat& status, const std::array<unsigned char, 32>& digest);
    // Every field but the change time, which a rename moves: the same inode with the
    // same content and metadata.
    [[nodiscard]] bool sameFileIgnoringChangeTime(const SourceFingerprint& other) const noexcept;
    friend bool operator==(const SourceFingerprint&, const SourceFingerprint&) = default;
};

struct SourceSnapshot {
    std::string name;
    SourceFingerprint fingerprint;
    friend bool operator==(const SourceSnapshot&, const SourceSnapshot&) = default;
};

struct SelectorSnapshot {
    std::vector<std::string> names;
    SourceFingerprint fingerprint;
    friend bool operator==(const SelectorSnapshot&, const SelectorSnapshot&) = default;
};

struct SourceContent {
    SecretBytes bytes;
    SourceFingerprint fingerprint;
};

class DirectoryHandle {
public:
    // Throws unsafeDirectory, or sourceChanged from the first revalidation.
    [[nodiscard]] static DirectoryHandle open(const ScopedDirectory& directory);
    // Throws sourceChanged unless the path still names the same safe folder.
    void revalidate() const;

    [[nodiscard]] const ScopedDirectory& directory() const noexcept { return directory_; }
    [[nodiscard]] const UniqueFd& descriptor() const noexcept { return descriptor_; }

private:
    DirectoryHandle(ScopedDirectory directory, UniqueFd descriptor, const struct stat& status)
        : directory_(std::move(directory)), descriptor_(std::move(descriptor)), status_(status) {}

    ScopedDirectory directory_;
    UniqueFd descriptor_;
    struct stat status_ {};
};

// ".env", or ".env." and dot-separated parts of [A-Za-z0-9_-]+ none of which is, in any
// case, warden, example, sample or template; 1 to 255 bytes.
[[nodiscard]] bool isCandidateFileName(std::string_view name) noexcept;

// The folder's dotenv file names in ascending order. Throws unsafeDirectory,
// directoryTooLarge, tooManySourceFiles or sourceChanged.
[[nodiscard]] std::vector<std::string> candidateFileNames(const DirectoryHandle& folder);

// A dotenv file's bytes (a secret) and fingerprint. Throws unsafeSourceFile or sourceChanged.
[[nodiscard]] SourceContent readSource(std::string_view name, const DirectoryHandle& folder);

// ".env.warden": a missing file and every failure are selectorUnavailable.
[[nodiscard]] SelectorSnapshot readSelector(const DirectoryHandle& folder);

// The entry of that name is still the fingerprinted file (metadata only, no digest).
[[nodiscard]] bool entryMatches(const SourceFingerprint& fingerprint, std::string_view name,
                                const DirectoryHandle& folder) noexcept;

}  // namespace hushwarden::dotenvfolder
