#include "platform/base/SecretMemory.h"

#include <cstring>
#include <sys/resource.h>

namespace hushwarden {

void wipeSecretMemory(void* p, std::size_t size) noexcept {
    if (p != nullptr && size != 0) ::explicit_bzero(p, size);
}

// Out of line and through volatile reads, so the optimizer can neither stop at the
// first difference nor see through the loop to an early exit.
__attribute__((noinline)) bool equalInConstantTime(const void* a, const void* b, std::size_t size) noexcept {
    const volatile unsigned char* x = static_cast<const volatile unsigned char*>(a);
    const volatile unsigned char* y = static_cast<const volatile unsigned char*>(b);
    unsigned char difference = 0;
    for (std::size_t i = 0; i < size; ++i) difference = static_cast<unsigned char>(difference | (x[i] ^ y[i]));
    return difference == 0;
}

void forbidCoreFiles() noexcept {
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

}  // namespace hushwarden
