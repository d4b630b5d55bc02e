#pragma once

#include <optional>
#include <string_view>

#include "core/authorization/CodeSignatureIdentity.h"
#include "core/model/HushwardenPaths.h"

namespace hushwarden {

// Whether this build is a team-signed build that may use protected storage, and whether
// the helper and the tool inside its bundle belong to it.
class ApplicationSigningPolicy final {
public:
    ApplicationSigningPolicy() = delete;

    static constexpr std::string_view applicationIdentifier = HushwardenApplicationIdentity::bundleIdentifier;
    static constexpr std::string_view shellHelperIdentifier = "com.hushwarden.Hushwarden.shell-helper";
    static constexpr std::string_view commandIdentifier = "com.hushwarden.Hushwarden.cli";

    // The bundle's sealed manifest can be read safely: reached without links, a regular
    // file with one link, 1 byte to 16 MiB, unchanged while read. Its signature is not
    // judged here.
    [[nodiscard]] static bool hasSafeBundleManifestFile(std::string_view bundlePath);

    // True only with a sealed manifest and an application identity "com.hushwarden.app"
    // that has a non-empty team. False means the development preview.
    [[nodiscard]] static bool canUseProtectedApplicationStorage(const std::optional<CodeSignatureIdentity>& app,
                                                                bool hasSealedManifest);

    // True only with a sealed manifest, all three identities present with their own
    // identifiers, and the helper's and the tool's team equal to the application's.
    [[nodiscard]] static bool canInstallShellIntegration(const std::optional<CodeSignatureIdentity>& app,
                                                         const std::optional<CodeSignatureIdentity>& shellHelper,
                                                         const std::optional<CodeSignatureIdentity>& command,
                                                         bool hasSealedManifest);
};

}  // namespace hushwarden
