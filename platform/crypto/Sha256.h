#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

#include "platform/crypto/OpenSslHandles.h"

namespace hushwarden {

inline constexpr std::size_t kSha256DigestSize = 32;
using Sha256Digest = std::array<unsigned char, kSha256DigestSize>;

// SHA-256, in one call or fed in chunks (a program file hashed while it is read).
// Compare digests with constantTimeEqual, never with ==, where one side is expected.
class Sha256 final {
public:
    Sha256();

    void update(std::span<const unsigned char> bytes);
    void update(std::string_view text);
    // Returns the digest of everything fed since construction or the last finish, and
    // starts a new message.
    [[nodiscard]] Sha256Digest finish();
    // A second hasher that has been fed what this one has so far; from here the two go on
    // apart, in any order. One pass over a file's content then gives both the content's
    // digest and, fed the rest on the branch, the whole file's.
    [[nodiscard]] Sha256 branch() const;

    [[nodiscard]] static Sha256Digest hash(std::span<const unsigned char> bytes);
    [[nodiscard]] static Sha256Digest hash(std::string_view text);

private:
    explicit Sha256(EvpMdCtx context) noexcept : context_(std::move(context)) {}

    EvpMdCtx context_;
};

}  // namespace hushwarden
