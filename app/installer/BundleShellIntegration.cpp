/*
 * Ties a shell integration to one home and bundle through a factory that builds a new installer on
 * each call, with both validators made for that same bundle.
 */
#include "app/installer/ShellIntegrationInstalling.h"

#include "app/installer/ToolSignatureCheck.h"

namespace hushwarden::installer {

std::shared_ptr<ShellIntegrationInstalling> BundleShellIntegration::forBundle(std::string home, std::string bundlePath) {
    // home is copied into both arguments: their evaluation order is unspecified, so moving it into
    // one could leave the other empty.
    return std::make_shared<BundleShellIntegration>(home, [home, bundle = std::move(bundlePath)](bool waitForZsh) {
        ShellIntegrationInstaller integration(home, std::nullopt, waitForZsh);
        integration.bundlePath = bundle;
        const ToolSignatureCheck check(bundle);
        integration.stagedToolValidator = check.toolValidator();
        integration.sealedResourceValidator = check.resourceValidator();
        return integration;
    });
}

}  // namespace hushwarden::installer
