#pragma once

#include <span>
#include <string_view>

#include "core/ipc/ShellExportRecord.h"
#include "platform/base/SecretBytes.h"

namespace hushwarden {

// The byte stream the shell helper prints and the zsh plugin applies:
//
//   "HUSHWARDEN2" NUL, then per record (by name, "G" before "S")
//   letter NUL name NUL value NUL, and one more NUL at the end.
//
// NUL is the one byte no environment value can hold, so every value passes through as
// it is: newlines, quotes, "$" and UTF-8 need no escaping the shell could misread. No
// records is the 13 bytes of the marker and two NULs. apply-export-stream.zsh.in in this
// folder is the reader, completed by the build with the names the name rule refuses.
namespace ShellExportProtocol {

inline constexpr std::string_view magic = "HUSHWARDEN2";

// All or nothing: a name that fails the full name rule or repeats (once global and once
// scoped included) throws HushwardenError(invalidEnvironmentName), a value holding a
// NUL throws valueContainsNullByte, and no byte of the stream is returned. The stream
// is built at its exact size in wiped memory.
[[nodiscard]] SecretBytes encode(std::span<const ShellExportRecord> records);

}  // namespace ShellExportProtocol

}  // namespace hushwarden
