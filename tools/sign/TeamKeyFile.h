#pragma once

#include <string>
#include <string_view>

#include "platform/crypto/P256.h"

namespace hushwarden {

// The team key of a build, kept as one PEM file (PKCS#8, or SEC1 "EC PRIVATE KEY") outside
// the source tree. Only the signing program reads it; the programs it signs carry only
// the public half.
class TeamKeyFile final {
public:
    TeamKeyFile() = delete;

    // Reads a P-256 private key; throws CodeSigningError(invalidKey) for anything else
    // and CodeSigningError(ioFailure) when the file cannot be read.
    [[nodiscard]] static P256PrivateKey read(std::string_view path);

    // Creates a new team key at path with mode 0600 (and its folder with mode 0700 when
    // missing). An existing file is never overwritten: when it already holds a key,
    // nothing happens and false is returned, so a build keeps its team.
    static bool generateIfMissing(std::string_view path);
};

}  // namespace hushwarden
