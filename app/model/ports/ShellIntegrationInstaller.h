#pragma once

// Seam with the shell integration installer: the model asks it only to refresh an
// existing installation at start. The lead reconciles this header with app/installer
// when both land.
namespace hushwarden {

enum class ShellIntegrationRefreshOutcome { current, updated, notInstalled, unmanagedArtifactsPresent };

class ShellIntegrationInstaller {
public:
    virtual ~ShellIntegrationInstaller() = default;
    // Brings an installation that matches its receipt up to the versions in the bundle.
    // Throws on any failure (the model counts a failure as an unsafe installation).
    virtual ShellIntegrationRefreshOutcome refreshIfInstalled() = 0;
};

}  // namespace hushwarden
