#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/Sha256.h"

namespace hushwarden::installer {

// The receipt manifest-v1.json: what one installation placed, from which version, with
// which digests and signing identifiers, and which zsh startup file holds the block. The
// refresh's trusted baseline; its file name keeps v1 while the schema inside is 2.
struct Manifest {
    struct Artifact {
        std::string role;
        std::string path;
        std::string applicationVersion;
        std::uint64_t applicationBuildVersion = 0;
        std::optional<std::string> codeSigningIdentifier;
        std::string sha256;
        friend bool operator==(const Artifact&, const Artifact&) = default;
    };
    struct ZshIntegration {
        std::string zshrcPath;
        std::string managedStanzaSHA256;
        // The .zshenv that holds the block taking a replaced shell's mark before any line of
        // the user's runs, and that block's digest: both; the path alone where the
        // installation left that file alone (its file rules refused it); or neither in a
        // receipt of a build that wrote no such block (which a refresh then updates).
        std::optional<std::string> zshenvPath;
        std::optional<std::string> environmentStanzaSHA256;
        // The same for the .zshenv in the folder ZDOTDIR names, where that is not the home: a
        // zsh started with ZDOTDIR in its environment (by `exec` in a shell that exported it)
        // reads that one and not the home's. Only beside zshenvPath.
        std::optional<std::string> zdotdirZshenvPath;
        std::optional<std::string> zdotdirEnvironmentStanzaSHA256;
        friend bool operator==(const ZshIntegration&, const ZshIntegration&) = default;
    };

    std::int64_t schemaVersion = 2;
    std::int64_t integrationProtocolVersion = 1;
    std::string applicationVersion;
    std::uint64_t applicationBuildVersion = 0;
    std::vector<Artifact> artifacts;
    ZshIntegration zshIntegration;

    friend bool operator==(const Manifest&, const Manifest&) = default;
};

inline constexpr std::int64_t kManifestSchemaVersion = 2;
inline constexpr std::int64_t kIntegrationProtocolVersion = 1;

// Pretty-printed JSON with sorted keys and unescaped slashes, then one line feed; an
// absent signing identifier has no key. invalidBundledResource above 1 MiB.
[[nodiscard]] std::vector<unsigned char> encodeManifest(const Manifest& manifest);

// The receipt's bytes read strictly: exactly the known keys at every level, none of them
// twice, and the typed values (unsigned build numbers, a null identifier taken as
// absent). Any failure is invalidManagedInstallation.
[[nodiscard]] Manifest decodeManifest(std::span<const unsigned char> bytes);

// The validity rules on read that need nothing but the receipt and the running bundle's
// build: schema and protocol, the version's length, a build from 1 up to the bundle's,
// one entry per role and as many roles as specs. invalidManagedInstallation otherwise.
void requireValidManifest(const Manifest& manifest, std::uint64_t bundleBuildVersion, std::size_t specCount);

// The application version rule shared by the install and the receipt: 1 to 64 bytes.
[[nodiscard]] bool isValidApplicationVersion(std::string_view version) noexcept;

// 64 lower-case hexadecimal digits.
[[nodiscard]] std::string lowerHex(const Sha256Digest& digest);

}  // namespace hushwarden::installer
