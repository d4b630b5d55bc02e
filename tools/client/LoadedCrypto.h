#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "platform/base/UniqueFd.h"

namespace hushwarden {

// SHA-256 and P-256 signature checks from the system's libcrypto, loaded at run time.
// The shell helper runs at every shell start and change of folder; linking libcrypto
// would cost every run its loading, while only the rare run whose verification cache
// has no answer needs it. Loaded with RTLD_LOCAL from the system's library folders by
// its versioned name, and unloaded when the object ends.
class LoadedCrypto final {
public:
    using Digest = std::array<unsigned char, 32>;
    static constexpr std::size_t publicKeySize = 65;  // 0x04 || X || Y
    static constexpr std::size_t signatureSize = 64;  // r || s

    // Nothing when the library or one of its functions is missing.
    [[nodiscard]] static std::unique_ptr<LoadedCrypto> load();
    ~LoadedCrypto();
    LoadedCrypto(const LoadedCrypto&) = delete;
    LoadedCrypto& operator=(const LoadedCrypto&) = delete;

    [[nodiscard]] std::optional<Digest> sha256(std::span<const unsigned char> bytes) const;
    // The first `length` bytes of a file, read with pread.
    [[nodiscard]] std::optional<Digest> sha256OfPrefix(const UniqueFd& file, std::int64_t length) const;
    // ECDSA P-256 over the SHA-256 of message; false for any fault, a malformed key or
    // signature included.
    [[nodiscard]] bool verifyP256(std::span<const unsigned char, publicKeySize> publicKey,
                                  std::span<const unsigned char> message,
                                  std::span<const unsigned char, signatureSize> signature) const;

    struct Functions;

private:
    LoadedCrypto(void* handle, std::unique_ptr<Functions> functions) noexcept;
    void* handle_;
    std::unique_ptr<Functions> functions_;
};

}  // namespace hushwarden
