#pragma once

#include <span>

#include "platform/codesign/TeamIdentity.h"

namespace hushwarden {

// The teams this build trusts: exactly the team whose key signed the build's own programs,
// compiled in from the public half of that key. Nothing at run time (no environment
// variable, no file) adds or replaces an anchor. Empty for an unsigned build, which then
// runs as the development preview.
[[nodiscard]] const TrustAnchors& compiledTrustAnchors();

namespace generated {
// Written by the signing program into the build folder: the 65-byte public key, or an
// empty span when the build is unsigned.
[[nodiscard]] std::span<const unsigned char> compiledTeamPublicKey() noexcept;
}  // namespace generated

}  // namespace hushwarden
