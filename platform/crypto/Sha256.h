#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string_view>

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
    // The digest of everything fed so far followed by `more`, leaving this message as it
    // was: one pass over a file's content gives both the content's and the whole file's.
    [[nodiscard]] Sha256Digest finishWith(std::span<const unsigned char> more) const;

    [[nodiscard]] static Sha256Digest hash(std::span<const unsigned char> bytes);
    [[nodiscard]] static Sha256Digest hash(std::string_view text);

private:
    EvpMdCtx context_;
};

}  // namespace hushwarden
