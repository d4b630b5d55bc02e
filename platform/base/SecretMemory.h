#pragma once

#include <cstddef>

namespace hushwarden {

// Wiping and comparing secret memory, and keeping it out of core files, with libc alone:
// the shell helper links this library, and every shared library costs it at each start, so
// it does not take libcrypto for two small loops.

// Zeroes size bytes at p in a way the compiler may not drop as a dead store.
void wipeSecretMemory(void* p, std::size_t size) noexcept;

// Compares two buffers of size bytes in time that depends on size only, never on where
// they first differ, so a peer timing our answers learns nothing of a secret.
[[nodiscard]] bool equalInConstantTime(const void* a, const void* b, std::size_t size) noexcept;

// Sets this process's core file size to 0, its hard limit too, so nothing it runs later can
// raise it again: a crash would otherwise write out its memory and its threads' registers,
// with whatever secret they held at that moment. Called first thing by every program that
// handles released values or keys.
void forbidCoreFiles() noexcept;

}  // namespace hushwarden
