#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/UniqueFd.h"

namespace hushwarden {

// Thin wrappers over system calls that retry EINTR and throw std::system_error with
// errno on any other failure. Components turn those into their own fixed cases.
[[noreturn]] void throwErrno(const char* call);
[[noreturn]] void throwErrno(int error, const char* call);

void writeAll(const UniqueFd& fd, std::span<const unsigned char> bytes);
void writeAll(const UniqueFd& fd, std::string_view text);
// The same on a descriptor this code does not own (standard output and error).
void writeAllTo(int fd, std::span<const unsigned char> bytes);
void writeAllTo(int fd, std::string_view text);
void fsyncOrThrow(const UniqueFd& fd);

// Reads up to cap + 1 bytes so callers can tell "exactly cap" from "too large" without
// ever reading an unbounded file into memory. Returns what was read.
std::string readAtMost(const UniqueFd& fd, std::size_t cap);

}  // namespace hushwarden
