#pragma once

#include <cstddef>

namespace hushwarden {

// Wiping and comparing secret memory with libc alone: the shell helper links this
// library, and every shared library costs it at each start, so it does not take
// libcrypto for two small loops.

// Zeroes size bytes at p in a way the compiler may not drop as a dead store.
void wipeSecretMemory(void* p, std::size_t size) noexcept;

// Compares two buffers of size bytes in time that depends on size only, never on where
// they first differ, so a peer timing our answers learns nothing of a secret.
[[nodiscard]] bool equalInConstantTime(const void* a, const void* b, std::size_t size) noexcept;

}  // namespace hushwarden
