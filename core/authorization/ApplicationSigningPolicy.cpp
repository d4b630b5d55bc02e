/*
 * Judges a build from code-signing identities that the caller has already obtained, and checks on
 * disk that a bundle's manifest can be read. The two identity checks touch no files and take the
 * manifest verdict as a plain bool, so the caller has to establish it first.
 */
#include "core/authorization/ApplicationSigningPolicy.h"

#include <fcntl.h>
#include <string>
#include <unistd.h>

#include "platform/codesign/BundleManifest.h"

namespace hushwarden {

bool ApplicationSigningPolicy::hasSafeBundleManifestFile(std::string_view bundlePath) {
    const std::string path(bundlePath);
    // O_DIRECTORY makes the open fail when the path names something other than a directory, and
    // the manifest is then read relative to this descriptor.
    const UniqueFd bundle(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return bundle.valid() && BundleManifest::readManifestBytes(bundle).has_value();
}

bool ApplicationSigningPolicy::canUseProtectedApplicationStorage(const std::optional<CodeSignatureIdentity>& app,
                                                                 bool hasSealedManifest) {
    return hasSealedManifest && app && app->identifier == applicationIdentifier && app->teamIdentifier &&
           !app->teamIdentifier->empty();
}

bool ApplicationSigningPolicy::canInstallShellIntegration(const std::optional<CodeSignatureIdentity>& app,
                                                          const std::optional<CodeSignatureIdentity>& shellHelper,
                                                          const std::optional<CodeSignatureIdentity>& command,
                                                          bool hasSealedManifest) {
    if (!hasSealedManifest || !app || !shellHelper || !command) return false;
    // This must come before the team comparisons: two absent optionals compare equal, so three
    // identities without a team would otherwise count as one team.
    if (!app->teamIdentifier || app->teamIdentifier->empty()) return false;
    return shellHelper->teamIdentifier == app->teamIdentifier && command->teamIdentifier == app->teamIdentifier &&
           app->identifier == applicationIdentifier && shellHelper->identifier == shellHelperIdentifier &&
           command->identifier == commandIdentifier;
}

}  // namespace hushwarden
