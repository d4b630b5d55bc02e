#pragma once

#include <span>

namespace hushwarden {

// Equality whose time does not depend on where two equal-length inputs first differ, for
// tags, digests, nonces and chain links. Lengths are public and compared first.
[[nodiscard]] bool constantTimeEqual(std::span<const unsigned char> a,
                                     std::span<const unsigned char> b) noexcept;

}  // namespace hushwarden
