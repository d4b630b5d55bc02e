#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "core/model/VariableRecords.h"
#include "platform/base/FixedMessageError.h"
#include "platform/base/UniqueFd.h"

// The selector editor's view of a project folder: a folder held open as itself, and
// snapshots of files in it whose fingerprints later steps compare, so that a file that
// was modified, replaced or moved between two looks is noticed. Used by
// WardenSelectorEditor only; the dotenv importer has its own types (DotEnvFolder.h).
namespace hushwarden {

// The editor's error. Its sentences are for logs; each caller shows its own text per case.
class WardenSelectorEditorError final : public FixedMessageError {
public:
    enum class Code {
        unsafeDirectory,
        unsafeDirectoryPermissions,
        unsafeSelector,
        unsafeSelectorPermissions,
        unsupportedSelectorMetadata,
        changed,
        capacityExceeded,
        cleanupFailed,
    };

    explicit WardenSelectorEditorError(Code code);
    [[nodiscard]] Code code() const noexcept { return code_; }

private:
    Code code_;
};

const char* sentence(WardenSelectorEditorError::Code code) noexcept;

namespace selectorfolder {

// One version of a file: which inode, its metadata and the SHA-256 of its content.
struct FileFingerprint {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint32_t mode = 0;
    std::uint64_t linkCount = 0;
    std::int64_t size = 0;
    std::int64_t modificationSeconds = 0;
    std::int64_t modificationNanoseconds = 0;
    std::int64_t changeSeconds = 0;
    std::int64_t changeNanoseconds = 0;
    std::array<unsigned char, 32> digest{};

    [[nodiscard]] static FileFingerprint of(const struct stat& status, const std::array<unsigned char, 32>& digest);
    friend bool operator==(const FileFingerprint&, const FileFingerprint&) = default;
};

struct FileSnapshot {
    std::vector<unsigned char> data;  // names only, never values
    std::vector<std::string> names;
    struct stat status {};            // taken before the content was read
    FileFingerprint fingerprint;      // from the stat taken after it
};

class DirectoryHandle {
public:
    // Throws unsafeDirectory or unsafeDirectoryPermissions, or what the first
    // revalidation throws.
    [[nodiscard]] static DirectoryHandle open(const ScopedDirectory& directory);

    // The canonical path still leads to this same safe folder; throws changed or
    // unsafeDirectoryPermissions.
    void revalidate() const;

    [[nodiscard]] const ScopedDirectory& directory() const noexcept { return directory_; }
    [[nodiscard]] const UniqueFd& descriptor() const noexcept { return descriptor_; }
    [[nodiscard]] const struct stat& status() const noexcept { return status_; }

private:
    DirectoryHandle(ScopedDirectory directory, UniqueFd descriptor, const struct stat& status)
        : directory_(std::move(directory)), descriptor_(std::move(descriptor)), status_(status) {}

    ScopedDirectory directory_;
    UniqueFd descriptor_;
    struct stat status_ {};
};

// The file of that name in the folder; nothing when no entry of that name exists.
[[nodiscard]] std::optional<FileSnapshot> readSnapshot(std::string_view name, const DirectoryHandle& folder);
// An already opened file, read from offset 0.
[[nodiscard]] FileSnapshot readSnapshot(const UniqueFd& file);

}  // namespace selectorfolder
}  // namespace hushwarden
