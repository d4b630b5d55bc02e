#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/UniqueFd.h"
#include "platform/codesign/SignatureBlock.h"
#include "platform/codesign/TeamIdentity.h"
#include "platform/crypto/P256.h"
#include "platform/crypto/Sha256.h"

namespace hushwarden {

// One entry of an application bundle, named by its path relative to the bundle folder.
struct BundleEntry {
    enum class Type { directory, file };

    std::string path;
    Type type = Type::file;
    std::uint32_t mode = 0;              // permission, set-id and sticky bits
    std::optional<Sha256Digest> sha256;  // files only

    friend bool operator==(const BundleEntry&, const BundleEntry&) = default;
};

// The sealed manifest Contents/CodeSignature/manifest: canonical JSON listing every other
// entry of the bundle (path, type, mode, SHA-256), signed with the team key like a
// program. A bundle holds only folders and regular files; links and special files are
// refused, so nothing in it can point outside.
class BundleManifest final {
public:
    BundleManifest() = delete;

    static constexpr std::string_view kContentsFolder = "Contents";
    static constexpr std::string_view kSignatureFolder = "CodeSignature";
    static constexpr std::string_view kManifestName = "manifest";
    static constexpr std::string_view kManifestPath = "Contents/CodeSignature/manifest";
    static constexpr std::size_t kMaximumEntries = 4096;
    static constexpr std::size_t kMaximumDepth = 32;
    static constexpr std::size_t kMaximumManifestSize = 16 * 1024 * 1024;
    static constexpr std::uint64_t kFormatVersion = 1;

    // Every entry below the open bundle folder except the manifest, in ascending byte
    // order of path. Throws CodeSigningError (unsafeBundle, ioFailure).
    [[nodiscard]] static std::vector<BundleEntry> scan(const UniqueFd& bundle);

    [[nodiscard]] static std::string encodeContent(const std::vector<BundleEntry>& entries);
    // Nothing unless the text is exactly the canonical encoding of a valid, sorted list.
    [[nodiscard]] static std::optional<std::vector<BundleEntry>> decodeContent(std::string_view content);

    // Writes the manifest of the bundle as it is now, replacing an older one. Programs
    // inside must be signed first: the manifest seals their final bytes.
    static void seal(const UniqueFd& bundle, std::string_view identifier, const P256PrivateKey& key);

    // The manifest's bytes read without following links: a regular file with one link,
    // 1 byte to 16 MiB, unchanged while it was read. Nothing otherwise.
    [[nodiscard]] static std::optional<std::vector<unsigned char>> readManifestBytes(const UniqueFd& bundle);

    struct Sealed {
        VerifiedSignature signature;
        std::vector<BundleEntry> entries;

        [[nodiscard]] const BundleEntry* find(std::string_view path) const noexcept;
    };
    // The manifest read safely, its signature verified against the anchors, its content
    // decoded. Nothing when any step fails.
    [[nodiscard]] static std::optional<Sealed> readVerified(const UniqueFd& bundle, const TrustAnchors& anchors);

    // True when the bundle holds exactly the sealed entries, with the same types, modes
    // and bytes; false on any difference or failure.
    [[nodiscard]] static bool matchesBundle(const Sealed& sealed, const UniqueFd& bundle);
};

}  // namespace hushwarden
