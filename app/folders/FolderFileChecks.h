#pragma once

#include <cstddef>
#include <span>

// Descriptor checks shared by the selector editor and the dotenv importer.
namespace hushwarden::folderfiles {

// No flag that would make the file behave unlike a plain file we may replace or delete:
// only immutable and append-only count (ext4 sets others, such as extents, on every file).
// A file system without flags passes; any other failure of the query refuses.
[[nodiscard]] bool hasNoProtectingFileFlags(int fd) noexcept;

// Extended attributes: the security label the system puts on every file is allowed,
// any other name (or a list we cannot read, or one above 4096 bytes) refuses.
[[nodiscard]] bool hasOnlySystemLabelAttribute(int fd) noexcept;

// Fills out with the file's first out.size() bytes by positioned reads from offset 0, so
// the descriptor's offset does not matter; EINTR is retried. False on an early end of
// file or any other error.
[[nodiscard]] bool readExactly(int fd, std::span<unsigned char> out) noexcept;

// The selector editor's update rule, on top of the selector file's acceptance rule: an
// update puts a new file in place of the old one, and must not silently drop what the old
// one carried. Neither protecting flag (hasNoProtectingFileFlags) nor any extended
// attribute but the system's label (hasOnlySystemLabelAttribute).
[[nodiscard]] bool keepsMetadataAcrossReplacement(int fd) noexcept;

}  // namespace hushwarden::folderfiles
